/*
 * Builds CoreError values, each made of a kind, a detail string and an exit code, and renders them
 * as user-facing messages. Every factory except ffmpeg_failed sets the exit code to 0, and
 * message() joins the kind's fixed text with detail.
 */
#include "lorvex/core/error.hpp"

#include <fmt/format.h>

namespace lorvex::core {

CoreError CoreError::io(std::error_code ec) { return {CoreErrorKind::Io, ec.message(), 0}; }
CoreError CoreError::io(std::string description) {
  return {CoreErrorKind::Io, std::move(description), 0};
}
CoreError CoreError::entry_json(std::string text) {
  return {CoreErrorKind::EntryJson, std::move(text), 0};
}
CoreError CoreError::json(std::string text) { return {CoreErrorKind::Json, std::move(text), 0}; }
CoreError CoreError::ffmpeg_unavailable(std::string tried_path) {
  return {CoreErrorKind::FfmpegUnavailable, std::move(tried_path), 0};
}
CoreError CoreError::ffmpeg_failed(std::string tail, std::int32_t exit_code) {
  return {CoreErrorKind::FfmpegFailed, std::move(tail), exit_code};
}
CoreError CoreError::no_streams(std::string output) {
  return {CoreErrorKind::NoStreams, std::move(output), 0};
}
CoreError CoreError::cancelled() { return {CoreErrorKind::Cancelled, {}, 0}; }

std::string CoreError::message() const {
  switch (kind) {
    case CoreErrorKind::Io:
      return "IO 错误: " + detail;
    case CoreErrorKind::EntryJson:
      return "entry.json 解析失败: " + detail;
    case CoreErrorKind::Json:
      return "JSON 错误: " + detail;
    case CoreErrorKind::FfmpegUnavailable:
      return "ffmpeg 不可用（尝试路径: " + detail + "）";
    case CoreErrorKind::FfmpegFailed:
      // Only this message shows exit_code; the detail, the tail of the log, goes on its own lines
      // below a separator.
      return fmt::format("ffmpeg 转换失败（exit code {}）\n--- 日志末尾 ---\n{}", exit_code, detail);
    case CoreErrorKind::NoStreams:
      return "无可用流文件: " + detail;
    case CoreErrorKind::Cancelled:
      return "操作已取消";
  }
  // Reached only for a kind that is none of the listed cases; the bare detail is returned.
  return detail;
}

std::string fmt_core_error(const CoreError& e) { return e.message(); }

}  // namespace lorvex::core
