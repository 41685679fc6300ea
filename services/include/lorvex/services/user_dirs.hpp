#pragma once
// Per-user folders on Linux by the XDG rules. The environment is a parameter so that
// callers (and tests) decide where the values come from.

#include <filesystem>
#include <map>
#include <string>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;

// The application's identifier, the name of its folders below the XDG base folders.
inline constexpr const char* kAppIdentifier = "com.lorvex.desktop";
// The error of a per-user folder that cannot be resolved.
inline constexpr const char* kUnknownPath = "unknown path";

// Variable name to value; a variable that is absent or empty counts as unset.
using UserEnvironment = std::map<std::string, std::string>;

// HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME of this process; HOME from the user
// database when the variable is unset.
UserEnvironment process_user_environment();

// $XDG_CONFIG_HOME/com.lorvex.desktop, else $HOME/.config/com.lorvex.desktop;
// "unknown path" without either. Relative XDG values are ignored. Nothing is created.
core::Result<fs::path, std::string> user_app_data_dir(const UserEnvironment& env);
// $XDG_CACHE_HOME/com.lorvex.desktop, else $HOME/.cache/com.lorvex.desktop.
core::Result<fs::path, std::string> user_cache_dir(const UserEnvironment& env);

// XDG_VIDEOS_DIR of the user-dirs.dirs file in the XDG config folder ("$HOME"
// expanded; relative values ignored), else the home folder, else ".". Never fails.
fs::path user_videos_dir(const UserEnvironment& env);

}  // namespace lorvex::services
