#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/naming.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

constexpr std::string_view kTempSuffix = ".part";
// This program's mark before the process id: the sweep takes no file of the user's
// that merely looks like a temporary one.
constexpr std::string_view kOwnMark = "lorvex-";
// Targets whose temporary files the stale sweep knows: outputs, sidecars, covers.
constexpr std::string_view kSweptTargets[] = {".mp4", ".json", ".jpg"};
// Names tried per target before giving up ("-n" forms of one process id).
constexpr unsigned kMaxNameTries = 1000;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The parent folder to pass to *at() calls ("." for a bare name).
fs::path folder_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// An unnamed file in `dir`, locked, then linked in under `name`: it never shows under
// its name unlocked. -1 with errno EEXIST when the name is taken; -1 with another
// errno when the file system cannot do it (the caller then creates by name).
int create_linked_locked(const fs::path& dir, const fs::path& path) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // By the descriptor itself where the kernel lets this process, else by its /proc name.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return fd;
  if (errno != EEXIST) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
  }
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
#else
  (void)dir;
  (void)path;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// The exclusive create by name, then the lock. Another program that looks in between
// sees an unlocked file, but one whose process runs, which it leaves alone too.
int create_by_name_locked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The process id of a temporary file's name, when the name is one this program makes
// for one of the swept targets; -1 otherwise.
long swept_temp_pid(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTempSuffix)) return -1;
  name.remove_suffix(kTempSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return -1;
  std::string_view id = name.substr(dot + 1);
  const std::string_view target = name.substr(0, dot);
  if (!id.starts_with(kOwnMark)) return -1;
  id.remove_prefix(kOwnMark.size());
  if (const auto dash = id.find('-'); dash != std::string_view::npos) {
    const std::string_view n = id.substr(dash + 1);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    id = id.substr(0, dash);
  }
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  bool known = false;
  for (const auto ext : kSweptTargets) known = known || (target.size() > ext.size() + 1 && target.ends_with(ext));
  if (!known) return -1;
  return std::stol(std::string(id));
}

// Whether a process of that id runs (here: in this process's view of the system).
bool process_runs(long pid) {
  if (pid <= 0) return true;  // never taken for gone
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string temp_file_name(std::string_view file_name, long pid, unsigned n) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict) where an optimised build inlines
  // a literal put before a temporary string.
  std::string tail = ".";
  tail.append(kOwnMark).append(std::to_string(pid));
  if (n > 0) tail.append("-").append(std::to_string(n));
  tail.append(kTempSuffix);
  std::string name(file_name);
  const std::size_t room = kMaxFileNameBytes - 1 - tail.size();
  if (name.size() > room) {
    // Cut the stem, keep the extension, and never split a UTF-8 sequence.
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    std::string stem = name.substr(0, name.size() - ext.size());
    std::size_t keep = room > ext.size() ? room - ext.size() : 0;
    if (keep > stem.size()) keep = stem.size();
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    name = stem.substr(0, keep) + ext.substr(0, room - keep);
  }
  return "." + name + tail;
}

CoreResult<OwnTempFile> OwnTempFile::create(const fs::path& target) {
  const fs::path dir = folder_of(target);
  const std::string file_name = target.has_filename() ? target.filename().native() : std::string("output.mp4");
  const long pid = static_cast<long>(::getpid());
  bool linking = true;
  for (unsigned n = 0; n < kMaxNameTries; ++n) {
    const fs::path path = target.parent_path() / temp_file_name(file_name, pid, n);
    int fd = -1;
    if (linking) {
      fd = create_linked_locked(dir, path);
      if (fd < 0 && errno != EEXIST) linking = false;  // not on this file system
    }
    if (fd < 0 && !linking) fd = create_by_name_locked(path);
    if (fd >= 0) return OwnTempFile(path, fd);
    if (errno != EEXIST) return CoreError::io(last_error());
  }
  return CoreError::io(std::make_error_code(std::errc::file_exists));
}

OwnTempFile::OwnTempFile(OwnTempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
  o.fd_ = -1;
  o.path_.clear();
}

OwnTempFile::~OwnTempFile() { discard(); }

bool OwnTempFile::still_named() const {
  if (fd_ < 0) return false;
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
  return same_file(mine, named);
}

CoreResult<void> OwnTempFile::check_named() const {
  if (!still_named()) return CoreError::io("临时文件已被移走或替换：" + path_to_text(path_));
  return {};
}

CoreResult<std::uint64_t> OwnTempFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return CoreError::io(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

CoreResult<void> OwnTempFile::write_all_synced(std::string_view bytes) {
  if (auto written = write_all(fd_, bytes, Durability::Synced); !written) return CoreError::io(written.error());
  return {};
}

void OwnTempFile::release() {
  if (fd_ >= 0) ::close(fd_);  // lets the lock go
  fd_ = -1;
  path_.clear();
}

void OwnTempFile::discard() {
  if (fd_ < 0) return;
  // Only while the name is still this file's: another's file is never removed.
  if (still_named()) ::unlink(path_.c_str());
  release();
}

CoreResult<fs::path> OwnTempFile::move_to_free_name(const fs::path& target) {
  if (auto named = check_named(); !named) return named.error();
  auto moved = move_without_replacing(path_, target);
  if (!moved) return moved.error();
  release();
  return moved;
}

CoreResult<void> OwnTempFile::move_over(const fs::path& target) {
  if (auto named = check_named(); !named) return named.error();
  if (::rename(path_.c_str(), target.c_str()) != 0) return CoreError::io(last_error());
  release();
  return {};
}

CoreResult<fs::path> move_without_replacing(const fs::path& from, const fs::path& to, NoReplaceMove first) {
  using Way = NoReplaceMove;
  Way way = first;
  fs::path candidate = to;
  for (int tries = 0; tries < kMaxNumberedTries;) {
    int rc = 0;
    switch (way) {
      case Way::Rename:
        rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          way = Way::Link;  // the file system refuses the flag
          continue;
        }
        break;
      case Way::Link:
        rc = ::link(from.c_str(), candidate.c_str());
        if (rc == 0) {
          ::unlink(from.c_str());
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) {
          way = Way::CheckThenRename;  // no hard links here either
          continue;
        }
        break;
      case Way::CheckThenRename: {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) {
          rc = -1;
          errno = EEXIST;
        } else if (errno != ENOENT) {
          rc = -1;
        } else {
          rc = ::rename(from.c_str(), candidate.c_str());
        }
        break;
      }
    }
    if (rc == 0) return candidate;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR) return CoreError::io(last_error());
    candidate = next_numbered_path(candidate);
    ++tries;
  }
  return no_free_numbered_name(to);
}

CoreResult<void> replace_whole_file(const fs::path& target, std::string_view bytes) {
  auto temp = OwnTempFile::create(target);
  if (!temp) return temp.error();
  if (auto written = temp->write_all_synced(bytes); !written) return written.error();
  return temp->move_over(target);  // a failure discards the temporary file with `temp`
}

CoreResult<fs::path> write_to_free_name(const fs::path& target, std::string_view bytes) {
  auto temp = OwnTempFile::create(target);
  if (!temp) return temp.error();
  if (auto written = temp->write_all_synced(bytes); !written) return written.error();
  return temp->move_to_free_name(target);
}

void remove_stale_temp_files(const fs::path& dir) {
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    if (swept_temp_pid(e->d_name) > 0) names.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Held by a live writer: its lock is taken. An unlocked one of a running process
    // may be one that is being made this very moment.
    const bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       !process_runs(swept_temp_pid(name));
    // Removed under its lock and only while the name still names it, so another
    // sweeper that got here first and a writer that took the name since are safe.
    if (stale && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::close(dir_fd);
}

}  // namespace lorvex::core
