/*
 * Runs ffmpeg and ffprobe with "-version" to learn which of them work, and reports their paths as
 * JSON. It also opens the output folder, creating it first.
 */
#include "lorvex/services/tool_check.hpp"

#include <system_error>

#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::services {

void to_json(nlohmann::ordered_json& j, const ToolPaths& t) {
  j = nlohmann::ordered_json::object();
  // A tool that did not pass is written as null, so both keys are always present.
  j["ffmpegPath"] = t.ffmpeg_path ? nlohmann::ordered_json(*t.ffmpeg_path) : nlohmann::ordered_json(nullptr);
  j["ffprobePath"] = t.ffprobe_path ? nlohmann::ordered_json(*t.ffprobe_path) : nlohmann::ordered_json(nullptr);
}

bool probe_tool_version(const core::fs::path& tool, core::ProcessLauncher& launcher) {
  auto run = launcher.run_captured(core::Command{tool, {"-version"}});
  // A tool counts only if it was launched and exited with 0; a failed launch and a nonzero exit
  // both leave its path empty.
  return run && run->exit_code == 0;
}

ToolPaths check_tools(core::ProcessLauncher& launcher) {
  const core::FfmpegTools tools = core::resolve_ffmpeg_tools();
  ToolPaths out;
  if (probe_tool_version(tools.ffmpeg, launcher)) out.ffmpeg_path = core::path_to_text(tools.ffmpeg);
  // ffprobe may be unresolved, and then it is not run at all.
  if (tools.ffprobe && probe_tool_version(*tools.ffprobe, launcher)) {
    out.ffprobe_path = core::path_to_text(*tools.ffprobe);
  }
  return out;
}

core::Result<void, std::string> open_output_dir(AppContext& app, const Settings& settings) {
  const fs::path dir = output_folder(settings);
  std::error_code ec;
  fs::create_directories(dir, ec);  // opening shows the failure, if any
  return app.open_path(dir);
}

}  // namespace lorvex::services
