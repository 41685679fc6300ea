#pragma once
// Files written into folders that other programs write too (the output folder, the
// cache folder, the settings and their logs): every temporary file is one's own, and a
// finished output never replaces another that appeared in the meantime.
//
// A temporary file is named "." + the target's file name + ".lorvex-" + the process id
// (and "-n" when that name is taken) + ".part", created exclusively and locked (flock,
// exclusive) for as long as it is held: two programs never share one, even when both
// have the same process id (in two containers). Where the file system allows, it
// appears under its name already locked (an unnamed file linked into place), so no
// other program can ever see it unlocked. A temporary file of this form whose lock
// nobody holds and whose process is gone is stale; remove_stale_temp_files removes it.
// The "lorvex-" mark keeps the user's own files that merely look alike out of the sweep.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lorvex/core/error.hpp"

namespace lorvex::core {

namespace fs = std::filesystem;

class OwnTempFile {
 public:
  // A new temporary file beside `target`, named after its file name ("output.mp4" when
  // it has none), empty, open for writing and locked. Fails with CoreError::Io.
  static CoreResult<OwnTempFile> create(const fs::path& target);

  OwnTempFile(OwnTempFile&& o) noexcept;
  OwnTempFile& operator=(OwnTempFile&&) = delete;
  OwnTempFile(const OwnTempFile&) = delete;
  ~OwnTempFile();  // discard()

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Whether the name still names this very file (nobody moved or replaced it).
  bool still_named() const;
  // The same as a result: when another program moved the file away or put one of its
  // own in its place, a Chinese text that names it (the conversion panel shows it).
  CoreResult<void> check_named() const;
  // The size of this file now.
  CoreResult<std::uint64_t> size() const;
  // Writes all of `bytes` at the current position and flushes them to the disk, so a
  // full disk shows here and not in a short file after the move.
  CoreResult<void> write_all_synced(std::string_view bytes);

  // Moves the file to `target`, or, when something is there (a file, a folder, even a
  // dangling link), to the first free "stem (n).ext"; never replaces anything. Gives
  // where the file now is; on failure the file stays held here. Fails as check_named
  // does first.
  CoreResult<fs::path> move_to_free_name(const fs::path& target);
  // Moves the file over `target`, replacing what is there (for files that are
  // rewritten whole, such as a sidecar); fails as move_to_free_name does.
  CoreResult<void> move_over(const fs::path& target);

  // Removes the file (while still holding its lock) and lets it go. Idempotent.
  void discard();

 private:
  OwnTempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  fs::path path_;
  int fd_ = -1;
};

// Replaces `target` with `bytes` whole: written into a temporary file of one's own
// beside it, flushed to the disk, then moved over it, so a reader (in this program or
// another) finds the old file or the new one, never a part, and a full disk leaves the
// old one. On failure no temporary file stays; the error's detail is the system's text
// (or the Chinese text of a temporary file moved away).
CoreResult<void> replace_whole_file(const fs::path& target, std::string_view bytes);

// Writes `bytes` whole to `target` as replace_whole_file does, but never over anything:
// when something is there (another program's file of the same name), to the first free
// "stem (n).ext". Gives where the file went.
CoreResult<fs::path> write_to_free_name(const fs::path& target, std::string_view bytes);

// The name of a temporary file for `file_name` of process `pid`, the `n`th tried
// (0: no "-n"). A name too long for the file system has its stem cut, keeping the
// extension, so the whole fits kMaxFileNameBytes.
std::string temp_file_name(std::string_view file_name, long pid, unsigned n);

// Removes the stale temporary files of this program's form in `dir` whose target is an
// MP4, a JSON sidecar or a JPEG cover: each one whose lock can be taken at once and
// whose process no longer runs. A file is removed only while its lock is held and its
// name still names it, so a temporary file that is in use is never touched; a name
// without the program's mark is never taken for one. Lists `dir` once: a conversion
// calls it once per output folder and run. Errors are ignored: what cannot be looked
// at is left alone.
void remove_stale_temp_files(const fs::path& dir);

// The ways of a move that must not replace, each the fall-back of the one before.
enum class NoReplaceMove {
  Rename,           // renameat2 with RENAME_NOREPLACE
  Link,             // a hard link, then the unlink of the old name
  CheckThenRename,  // a rename to a name found free just before (not atomic)
};

// Renames `from` to `to`, or to the first free numbered form of `to`, never replacing
// anything: by `first`, and where the file system refuses a way, by the next one. Gives
// the name taken.
CoreResult<fs::path> move_without_replacing(const fs::path& from, const fs::path& to,
                                            NoReplaceMove first = NoReplaceMove::Rename);

}  // namespace lorvex::core
