#pragma once
// The recursive directory walker under the scanner (one implementation per platform).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lorvex/core/result.hpp"

namespace lorvex::core::detail {

// A regular file as the walk lists it; valid only during the on_file call.
class WalkedFile {
 public:
  // The file's path text: folder + separator + name.
  virtual const std::string& path() const = 0;
  // The whole file, opened relative to the open folder the walk is listing (so a path
  // longer than the system resolves in one piece is read too), not through a link, only
  // while it is a regular file and at most `cap` bytes (see read_regular_file_at); else
  // the system's text or the size refusal.
  virtual Result<std::string, std::string> read(std::uint64_t cap) const = 0;

 protected:
  ~WalkedFile() = default;
};

// Calls on_file for every regular file below `root`: depth first, each folder's items
// in the order the file system lists them, a folder's items after the folder itself.
// Paths are built as folder + separator + name (like std::filesystem's operator/), so a
// file's folder is the text before its last separator. The root is followed when it is
// a link; links below it are neither followed nor reported. A folder that cannot be
// opened or listed, and an item that vanished or cannot be examined, are skipped and the
// walk goes on. Never throws (unless on_file does).
void walk_regular_files(const std::filesystem::path& root,
                        const std::function<void(const WalkedFile& file)>& on_file);

}  // namespace lorvex::core::detail
