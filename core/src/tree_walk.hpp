#pragma once
// The recursive directory walker under the scanner (one implementation per platform).

#include <filesystem>
#include <functional>
#include <string>

namespace lorvex::core::detail {

// Calls on_file with the path text of every regular file below `root`: depth first,
// each folder's items in the order the file system lists them, a folder's items after
// the folder itself. Paths are built as folder + separator + name (like
// std::filesystem's operator/), so a file's folder is the text before its last
// separator. The root is followed when it is a link; links below it are neither
// followed nor reported. A folder that cannot be opened or listed, and an item that
// vanished or cannot be examined, are skipped and the walk goes on. Never throws
// (unless on_file does).
void walk_regular_files(const std::filesystem::path& root,
                        const std::function<void(const std::string& path)>& on_file);

}  // namespace lorvex::core::detail
