#pragma once
// The system's opener through GIO: a file or folder with its associated program, and an
// item shown in its folder. The desktop shell's AppContext calls these; they need no
// window and no running main loop, and the started program is never waited for.

#include <filesystem>
#include <string>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

// Opens the path (made absolute) with the default handler of its content type.
// Fails with GIO's message.
core::Result<void, std::string> gio_open_path(const std::filesystem::path& path);

// Shows the item in its folder: the folder holding it is opened with its default handler.
core::Result<void, std::string> gio_reveal_item(const std::filesystem::path& path);

}  // namespace lorvex::services
