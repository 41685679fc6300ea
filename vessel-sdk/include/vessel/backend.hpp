#pragma once
// The client of the upload backend: one JSON POST per call, synchronous, on the caller's
// thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vessel/error.hpp"
#include "vessel/storage.hpp"

namespace vessel {

inline constexpr std::string_view kEventsPath = "/api/events/batch";
inline constexpr std::string_view kFeedbackPath = "/api/feedback/create";
inline constexpr std::string_view kCrashPath = "/api/crash/report";

// Any HTTP answer, whatever its status.
struct BackendReply {
  std::uint16_t status = 0;
  // Absent when the answer's body cannot be read or is not JSON.
  std::optional<Json> body;
};

// ASCII letters, digits and "-._~" stay; a blank becomes "+"; every other byte "%XX".
std::string encode_query_value(std::string_view value);

// Safe to share between threads; every request uses a client of its own.
class Backend {
 public:
  // Every trailing "/" of `base_url` is removed; a time-out of 0 seconds counts as 1.
  Backend(std::optional<std::string> base_url, std::uint64_t timeout_secs);

  const std::optional<std::string>& base_url() const { return base_url_; }
  std::chrono::seconds timeout() const { return timeout_; }

  // The base address (empty when absent), the path and the escaped query pairs.
  std::string url(std::string_view path,
                  const std::vector<std::pair<std::string, std::string>>& query = {}) const;

  // POSTs `body` as application/json to url(path), http or https only, with the time-out
  // covering the whole request. No answer (no base address, connection, TLS, time-out)
  // is a Network error.
  Result<BackendReply> post_json(std::string_view path, const Json& body) const;

 private:
  std::optional<std::string> base_url_;
  std::chrono::seconds timeout_;
};

}  // namespace vessel
