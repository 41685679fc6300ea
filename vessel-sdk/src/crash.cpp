#include "vessel/crash.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "vessel/log.hpp"
#include "vessel/platform.hpp"

namespace vessel {
namespace {

thread_local bool t_in_crash_handler = false;

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that the record can
// always be written: a crash must not be lost to a bad byte in its message.
std::string valid_utf8(std::string_view text) {
  const Json wrapped = std::string(text);
  const std::string dumped = wrapped.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(dumped).get<std::string>();
}

// Length of the UTF-8 sequence starting at `lead`, 1 for anything that is not a lead byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Code point of the well-formed sequence at `pos` of `len` bytes.
std::uint32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the character that `limit`
  // would split; keep it when it ends exactly at `limit`.
  std::size_t lead = end;
  while (lead > 0 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
  if (lead < end && lead + sequence_length(static_cast<unsigned char>(text[lead])) > end) {
    end = lead;
  }
  return std::string(text.substr(0, end));
}

std::string exception_type_of(std::string_view message) {
  std::string_view head = message.substr(0, message.find(':'));
  // Splits into (start, length) of well-formed characters; trims white space at both ends.
  std::vector<std::pair<std::size_t, std::size_t>> chars;
  for (std::size_t i = 0; i < head.size();) {
    std::size_t len = sequence_length(static_cast<unsigned char>(head[i]));
    bool ok = i + len <= head.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = is_continuation(static_cast<unsigned char>(head[i + k]));
    }
    if (!ok) len = 1;
    chars.emplace_back(i, len);
    i += len;
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  auto space_at = [&](std::size_t k) {
    return is_unicode_space(decode(head, chars[k].first, chars[k].second));
  };
  while (first < last && space_at(first)) ++first;
  while (last > first && space_at(last - 1)) --last;
  if (first == last) return {};
  const std::size_t from = chars[first].first;
  const std::size_t to = chars[last - 1].first + chars[last - 1].second;
  return std::string(head.substr(from, to - from));
}

CrashReporter::CrashReporter(SdkConfig config, std::string device_id, std::string sdk_version,
                             std::shared_ptr<const Backend> backend,
                             std::shared_ptr<const SdkStorage> storage,
                             std::shared_ptr<Analytics> analytics)
    : config_(std::move(config)),
      device_id_(std::move(device_id)),
      sdk_version_(std::move(sdk_version)),
      backend_(std::move(backend)),
      storage_(std::move(storage)),
      analytics_(std::move(analytics)) {}

void CrashReporter::install_handler() {
  install_terminate_handler();
  PanicHook previous = take_panic_hook();
  std::shared_ptr<CrashReporter> self = shared_from_this();
  set_panic_hook([self, previous](const PanicInfo& info) {
    self->handle(info);
    previous(info);
  });
}

void CrashReporter::handle(const PanicInfo& info) {
  if (t_in_crash_handler) return;
  t_in_crash_handler = true;
  try {
    const std::string message = info.message.value_or("panic");
    std::string stack = info.location ? info.location->text() : std::string("<unknown>");
    if (!info.backtrace.empty()) stack += "\n" + info.backtrace;
    report(message, stack);
    flush();
  } catch (...) {
    // A failing report must not keep the previous hook from running.
  }
  t_in_crash_handler = false;
}

Json CrashReporter::report(std::string_view message, std::string_view stack,
                           std::optional<Json> extra) {
  const std::string text = valid_utf8(message);
  const std::string exception_type = exception_type_of(text);
  Json environment{{"arch", std::string(kArch)}, {"os", std::string(kPlatform)}};
  if (extra && extra->is_object()) environment["extra"] = std::move(*extra);
  Json record{
      {"crash_id", new_uuid_v4()},
      {"device_id", device_id_},
      {"environment", std::move(environment)},
      {"exception", text},
      {"exception_type", exception_type},
      {"platform", std::string(kPlatform)},
      {"product_id", config_.product_id},
      {"sdk_version", sdk_version_},
      {"stacktrace", cut_utf8(valid_utf8(stack), kStackLimit)},
      {"timestamp", unix_millis_now()},
      {"version", config_.app_version},
  };
  [[maybe_unused]] auto ignored = storage_->append_queue(kCrashQueue, record);
  if (analytics_) analytics_->track("crash", Json{{"exception_type", exception_type}});
  return record;
}

std::size_t CrashReporter::flush() {
  return upload_one_by_one(*backend_, *storage_,
                           {kCrashQueue, kCrashPath, "crash upload failed: ",
                            "crash upload got http ", "vessel_sdk::crash"});
}

}  // namespace vessel
