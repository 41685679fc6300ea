#pragma once
// Which of ffmpeg and ffprobe can actually be run, and opening the output folder.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/process.hpp"
#include "lorvex/core/result.hpp"

namespace lorvex::services {

class AppContext;
struct Settings;

struct ToolPaths {
  std::optional<std::string> ffmpeg_path;   // ffmpegPath
  std::optional<std::string> ffprobe_path;  // ffprobePath

  bool operator==(const ToolPaths&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ToolPaths& t);

// True when the tool starts with the one argument "-version" and exits with 0; its
// output is not looked at. Waits for it without a time limit.
bool probe_tool_version(const core::fs::path& tool, core::ProcessLauncher& launcher);

// The resolved tools that work; a tool that cannot be started or fails gives null.
ToolPaths check_tools(core::ProcessLauncher& launcher = core::system_processes());

// Creates the settings' output folder (errors ignored) and opens it with the system's
// file manager; fails with the opener's text.
core::Result<void, std::string> open_output_dir(AppContext& app, const Settings& settings);

}  // namespace lorvex::services
