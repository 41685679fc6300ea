#pragma once
// The report of failed conversions that the page composes and the user exports.

#include <string>
#include <vector>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

class AppContext;

// The report's text: "没有失败任务" alone for no lines, else the header and each line,
// every line ended by a line feed.
std::string fail_report_text(const std::vector<std::string>& lines);

// Writes the report as logs/convert-fail-<unix seconds>.txt below the application data
// folder (created with its parents) and answers its path as text. A second report in
// the same second replaces the first.
core::Result<std::string, std::string> export_fail_log_file(AppContext& app, const std::vector<std::string>& lines);

}  // namespace lorvex::services
