#pragma once
// Crash reports: records of fatal program errors in the crash queue, and their upload.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vessel/analytics.hpp"
#include "vessel/backend.hpp"
#include "vessel/config.hpp"
#include "vessel/panic.hpp"
#include "vessel/storage.hpp"

namespace vessel {

inline constexpr std::size_t kStackLimit = 20000;

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character
// boundary. Invalid sequences count as one-byte characters.
std::string cut_utf8(std::string_view text, std::size_t limit);

// The message up to its first ":" (all of it without one), white space trimmed at both ends.
std::string exception_type_of(std::string_view message);

// May be used from several threads at once; report() may run on any failing thread.
class CrashReporter : public std::enable_shared_from_this<CrashReporter> {
 public:
  CrashReporter(SdkConfig config, std::string device_id, std::string sdk_version,
                std::shared_ptr<const Backend> backend, std::shared_ptr<const SdkStorage> storage,
                std::shared_ptr<Analytics> analytics);

  // Puts the crash handler in front of the process's panic hook (and routes std::terminate
  // to it). Each call chains in front of whatever was installed before. The handler, on the
  // failing thread: report(message or "panic", location and backtrace), flush(), then the
  // previous hook. It never runs nested on one thread and lets no exception out.
  void install_handler();

  // Builds the crash record, appends it to the crash queue (a failed append is ignored)
  // and records the "crash" event when analytics is attached. Gives the record.
  // Texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
  Json report(std::string_view message, std::string_view stack,
              std::optional<Json> extra = std::nullopt);

  // Uploads the crash queue one record at a time; 0 without a base address.
  std::size_t flush();

 private:
  void handle(const PanicInfo& info);

  SdkConfig config_;
  std::string device_id_;
  std::string sdk_version_;
  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<const SdkStorage> storage_;
  std::shared_ptr<Analytics> analytics_;
};

}  // namespace vessel
