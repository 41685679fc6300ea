#pragma once
// The recursive directory walker under the scanner (one implementation per platform).

#include <cstdint>
#include <filesystem>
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

// What the walk meets, in walk order. Folders nest: every enter_folder is matched by a
// leave_folder once everything below that folder has been walked.
class TreeVisitor {
 public:
  // A folder opened for listing, the root first.
  virtual void enter_folder() = 0;
  // A regular file in the folder entered last and not yet left.
  virtual void on_file(const WalkedFile& file) = 0;
  virtual void leave_folder() = 0;

 protected:
  ~TreeVisitor() = default;
};

// Walks the tree below `root`: depth first, each folder's items in the order the file
// system lists them, a folder's items after the folder itself, regular files only.
// Paths are built as folder + separator + name (like std::filesystem's operator/), so a
// file's folder is the text before its last separator. The root is followed when it is
// a link; links below it are neither followed nor reported. A folder that cannot be
// opened or listed, and an item that vanished or cannot be examined, are skipped and the
// walk goes on; a root that cannot be opened gives nothing at all. Never throws (unless
// the visitor does).
void walk_tree(const std::filesystem::path& root, TreeVisitor& visitor);

}  // namespace lorvex::core::detail
