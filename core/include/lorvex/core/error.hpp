#pragma once
// CoreError: the one error type of the library core. Its display text (message()) is
// the only form in which it leaves the core.

#include <cstdint>
#include <string>
#include <system_error>

#include "lorvex/core/result.hpp"

namespace lorvex::core {

enum class CoreErrorKind : std::uint8_t {
  Io,
  EntryJson,
  Json,
  FfmpegUnavailable,
  FfmpegFailed,
  NoStreams,
  Cancelled,
};

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Io;
  // Io: the system's description; EntryJson/Json: the reader's text;
  // FfmpegUnavailable: the path tried; FfmpegFailed: the kept tail of ffmpeg's error
  // output; NoStreams: the output path; Cancelled: empty.
  std::string detail;
  std::int32_t exit_code = 0;  // FfmpegFailed only

  static CoreError io(std::error_code ec);
  static CoreError io(std::string description);
  static CoreError entry_json(std::string text);
  static CoreError json(std::string text);
  static CoreError ffmpeg_unavailable(std::string tried_path);
  static CoreError ffmpeg_failed(std::string tail, std::int32_t exit_code);
  static CoreError no_streams(std::string output);
  static CoreError cancelled();

  // The display text, e.g. "IO 错误: No such file or directory".
  std::string message() const;

  bool operator==(const CoreError&) const = default;
};

// The display form of a CoreError (same as e.message()).
std::string fmt_core_error(const CoreError& e);

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace lorvex::core
