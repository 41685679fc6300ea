#pragma once
// The command line: "--open" (exactly, as the first argument) and a second argument
// mark that text as the folder to open; everything else gives none. "--automation",
// first or right after "--open DIR", lets a WebDriver session drive the window.

#include <optional>
#include <string>
#include <vector>

namespace lorvex::desktop {

// `args` excludes the program path.
std::optional<std::string> pending_folder_from_args(const std::vector<std::string>& args);
bool automation_from_args(const std::vector<std::string>& args);
std::vector<std::string> args_of(int argc, char** argv);

}  // namespace lorvex::desktop
