/*
 * Reports an unrecoverable error and ends the process: the atomically stored handler, if one is
 * set, sees the message first, then it is written to standard error and abort is called.
 */
#include "lorvex/core/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace lorvex::core {
namespace {

std::atomic<FatalHandler>& handler_slot() {
  static std::atomic<FatalHandler> slot{nullptr};
  return slot;
}

}  // namespace

void set_fatal_handler(FatalHandler handler) { handler_slot().store(handler); }

void fatal_error(const std::string& message, std::source_location where) {
  if (const FatalHandler handler = handler_slot().load()) handler(message, where);
  const std::string line = message + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace lorvex::core
