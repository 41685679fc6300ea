#pragma once
// Whole-file reads and writes with the system's error text, shared by every module.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "lorvex/core/result.hpp"

namespace lorvex::core {

// The text of the refusal of a file that is neither regular nor a folder.
inline constexpr const char* kNotARegularFile = "not a regular file";

// Whether the last component of a path may be a link.
enum class Links { Follow, Refuse };

// A regular file open for reading: owns its descriptor (close-on-exec).
class RegularFile {
 public:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // as the file system gave it at the open
  // Hands the descriptor to the caller, who closes it.
  int release();

 private:
  int fd_;
  std::uint64_t size_;
};

// The one rule for opening a file of the user's for reading: the open never waits (a
// FIFO put in the file's place would wait for a writer for good), and only a regular
// file is taken: a folder fails with EISDIR's text, a FIFO, socket or device with
// kNotARegularFile. With Links::Refuse a link as the last component fails with ELOOP's
// text. `dir_fd` is an open folder the name is relative to (AT_FDCWD: the working
// folder, or an absolute name). Other failures give the system's text.
Result<RegularFile, std::string> open_regular_file_at(int dir_fd, const char* name, Links links);
Result<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, Links links);

// The whole file, read only when it is a regular file (links followed); fails with the
// system's text as open_regular_file does.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// A capped read that did not give the file.
struct FileReadError {
  std::string text;        // the system's text, or the size refusal
  bool too_large = false;  // the file holds more than the cap
  int code = 0;            // the system's error number; 0 for a refusal of ours (size, kind)
};

inline constexpr std::uint64_t kNoReadCap = std::numeric_limits<std::uint64_t>::max();

// The whole regular file `name` of an open folder, as open_regular_file_at takes it, and
// at most `cap` bytes of it: a file that holds more, by its size or by what its reads
// give (a /proc file reports no size and may never end), is too large and is not read
// on.
Result<std::string, FileReadError> read_regular_file_at(int dir_fd, const char* name, Links links,
                                                         std::uint64_t cap = kNoReadCap);

// A file of an entry folder, by the rule of every such read: `entry_dir` is opened by
// its path (a link to it is followed, as a scan root's is), the file `name` relative to
// it and never through a link, only while it is a regular file, and at most `cap`
// bytes (see read_regular_file_at).
Result<std::string, FileReadError> read_entry_file(const std::filesystem::path& entry_dir,
                                                    const std::filesystem::path& name, std::uint64_t cap);

enum class Durability { Buffered, Synced };

// Writes all of `bytes` to the open `fd` at its position (Synced: flushed to the disk
// too). The descriptor stays open.
Result<void, std::string> write_all(int fd, std::string_view bytes, Durability durability);

// Creates or truncates `path` and writes `bytes` into it, in place: a reader may find
// it part-written. A file that must never be seen half-written, or that other programs
// write too, goes through replace_whole_file (own_temp_file.hpp).
Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lorvex::core
