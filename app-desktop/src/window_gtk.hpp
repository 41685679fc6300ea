#pragma once
// The program's start-up over GTK and WebKitGTK (the window "main" and its loop).

#include <filesystem>

namespace lorvex::desktop {

// Runs the start-up and the event loop; returns the process's exit code.
int run_window_app(int argc, char** argv, const std::filesystem::path& ui_dir);

}  // namespace lorvex::desktop
