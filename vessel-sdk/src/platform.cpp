/*
 * Returns wall-clock milliseconds since the Unix epoch, clamped to 0 for a clock set before it.
 */
#include "vessel/platform.hpp"

#include <chrono>

namespace vessel {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vessel
