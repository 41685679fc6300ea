#include "lorvex/services/fail_report.hpp"

#include <system_error>

#include "lorvex/core/own_temp_file.hpp"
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
  // (created exclusively, so not even two with the same process id share one) and moves
  // it to a free name, so each finds its own report whole where it was told it is.
  auto written = core::write_to_free_name(file, fail_report_text(lines));
  if (!written) return core::unexpected(written.error().detail);
  return core::path_to_text(*written);
}

}  // namespace lorvex::services
