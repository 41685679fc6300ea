#include "lorvex/services/fail_report.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/file_io.hpp"

namespace lorvex::services {

std::string fail_report_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return "没有失败任务\n";
  std::string text = "Lorvex 转换失败报告\n";
  for (const auto& l : lines) {
    // The page's lines hold paths in its escaped form; the file gets what a reader can show.
    text += core::display_text(l);
    text += '\n';
  }
  return text;
}

Result<std::string, std::string> export_fail_log_file(AppContext& app, const std::vector<std::string>& lines) {
  auto data = app.app_data_dir();
  if (!data) return core::unexpected(data.error());
  const fs::path logs = *data / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return core::unexpected(ec.message());
  const std::string name = "convert-fail-" + std::to_string(unix_seconds_now()) + ".txt";
  const fs::path file = logs / name;
  // Two programs may export within one second: each writes a temporary file of its own
  // and renames it over the report, so a reader always finds one report whole.
  const fs::path tmp = logs / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
  if (auto r = write_whole_file(tmp, fail_report_text(lines), core::Durability::Synced); !r) {
    fs::remove(tmp, ec);
    return core::unexpected(std::move(r).error());
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    const std::string text = ec.message();
    fs::remove(tmp, ec);
    return core::unexpected(text);
  }
  return core::path_to_text(file);
}

}  // namespace lorvex::services
