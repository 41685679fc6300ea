#include "lorvex/desktop/background_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "lorvex/core/text.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {
namespace {

constexpr std::size_t kLastRootsMax = 30;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string system_text(int err) { return std::system_category().message(err); }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Folders whose listings stay open at once while a tree is removed; deeper ones are
// closed and found again through "..", so the descriptors used do not grow with depth.
constexpr std::size_t kOpenListings = 16;

// How many times the removal of one entry starts over from the entry folder because a
// folder it was inside was removed meanwhile by someone else (another program deleting
// the same entry); each start over follows such a removal, so the count stays small.
constexpr int kStartsOver = 64;

constexpr const char* kOutside = "不在已打开的缓存目录内";
constexpr const char* kNotAnEntry = "不是缓存条目目录（没有 entry.json）";
constexpr const char* kOtherFileSystem = "条目目录内挂载着另一个文件系统，不会进入其中删除";
constexpr const char* kMoved = "删除途中目录被移走";

// Which folder an open descriptor is, and on which mount.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mount = 0;
  bool has_mount = false;
  bool same_folder(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
  // A bind mount keeps the device, so the mount is compared where the system tells it.
  bool same_mount(const FolderId& o) const {
    return dev == o.dev && (!has_mount || !o.has_mount || mount == o.mount);
  }
};

// Whether the open folder has been removed (by anyone): a removed folder has no links.
bool removed(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

bool identify(int fd, FolderId& out) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &stx) != 0) return false;
  out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.ino = stx.stx_ino;
  out.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = stx.stx_mnt_id;
  return true;
}

// Components of a path's text; empty ones and "." dropped.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    const std::string_view c = text.substr(at, slash - at);
    if (!c.empty() && c != ".") parts.emplace_back(c);
    at = slash + 1;
  }
  return parts;
}

// The name under which the open folder `dir` stands in its open parent, found in the
// parent's listing by the folder's identity; empty when it is in none (it is "/", or it
// moved).
std::string name_in_parent(int parent, int dir) {
  struct stat self {};
  if (::fstat(dir, &self) != 0) return {};
  const int listing = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return {};
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return {};
  }
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_ino != self.st_ino) continue;
    struct stat st {};
    if (::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == self.st_dev &&
        st.st_ino == self.st_ino) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A folder named by a path of any length, reached as the walk of a scan reaches it:
// each component opened relative to the folder before it (the system follows a link or
// ".." in one component as it would in the whole path), so a path longer than PATH_MAX
// is found too. Gives the folder, its parent and its own name there (never a link;
// empty for "/"). The error is an errno value.
struct FoundFolder {
  Fd dir;
  Fd parent;
  std::string name;
};

core::Result<FoundFolder, int> find_folder(const fs::path& path) {
  constexpr int kFollow = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  const std::string& text = path.native();
  if (text.empty()) return core::unexpected(ENOENT);
  const std::vector<std::string> parts = components(text);
  Fd cur(::open(text.front() == '/' ? "/" : ".", kFollow));
  if (!cur.ok()) return core::unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(cur.get(), parts[i].c_str(), kFollow));
    if (!next.ok()) return core::unexpected(errno);
    cur = std::move(next);
  }
  FoundFolder out;
  if (parts.empty()) {  // "/" or the working folder itself
    out.dir = std::move(cur);
  } else {
    const std::string& last = parts.back();
    struct stat st {};
    const bool up = last == "..";
    if (!up && ::fstatat(cur.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::unexpected(errno);
    if (!up && S_ISDIR(st.st_mode)) {
      out.dir = Fd(::openat(cur.get(), last.c_str(), kDirFlags));
      if (!out.dir.ok()) return core::unexpected(errno);
      out.parent = std::move(cur);
      out.name = last;
      return out;
    }
    if (!up && !S_ISLNK(st.st_mode)) return core::unexpected(ENOTDIR);
    out.dir = Fd(::openat(cur.get(), last.c_str(), kFollow));  // through the link, or up
    if (!out.dir.ok()) return core::unexpected(errno);
  }
  // Named through a link or "..": the folder's own name is looked up in its parent.
  out.parent = Fd(::openat(out.dir.get(), "..", kDirFlags));
  if (!out.parent.ok()) return core::unexpected(errno);
  out.name = name_in_parent(out.parent.get(), out.dir.get());
  return out;
}

// Whether the open folder lies strictly below one of `allowed`: one of its ancestors,
// found through ".." from the folder itself, is one of them. This holds at any path
// length and for the folder actually opened.
bool strictly_below_any(int dir, const std::vector<fs::path>& allowed) {
  std::vector<FolderId> roots;
  for (const auto& a : allowed) {
    Fd fd(::open(a.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderId id;
    if (fd.ok() && identify(fd.get(), id)) roots.push_back(id);
  }
  if (roots.empty()) return false;
  FolderId cur_id;
  if (!identify(dir, cur_id)) return false;
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  while (cur.ok()) {
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderId up_id;
    if (!up.ok() || !identify(up.get(), up_id)) return false;
    if (up_id.same_folder(cur_id)) return false;  // "/": no ancestor was allowed
    for (const auto& r : roots) {
      if (up_id.same_folder(r)) return true;
    }
    cur = std::move(up);
    cur_id = up_id;
  }
  return false;
}

// One folder of the tree being removed.
struct Level {
  std::string name;      // in its parent
  FolderId id;
  DIR* dir = nullptr;    // its listing; null while closed (see kOpenListings)
};

// Removes everything inside the open entry folder `entry` except its entry.json, which
// the caller removes last, so that a removal that stops part way leaves an entry that
// a scan still lists and a second deletion can finish. Works through descriptors, so
// no link is followed whatever is swapped in meanwhile; never enters a folder on
// another file system (a mount inside the entry); holds at most kOpenListings listings
// however deep the tree. What vanishes meanwhile (another program deleting the same
// entry) counts as removed. The error is the reason alone.
core::Result<void, std::string> remove_contents(int entry) {
  FolderId top;
  if (!identify(entry, top)) return core::unexpected(system_text(errno));
  std::vector<Level> stack;
  std::size_t open_listings = 0;
  auto close_level = [&](Level& l) {
    if (l.dir) {
      ::closedir(l.dir);
      l.dir = nullptr;
      --open_listings;
    }
  };
  auto open_listing = [&](int fd) -> DIR* {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return nullptr;
    }
    ++open_listings;
    return d;
  };
  {
    DIR* d = open_listing(::fcntl(entry, F_DUPFD_CLOEXEC, 0));
    if (!d) return core::unexpected(system_text(errno));
    stack.push_back({std::string(), top, d});
  }
  std::optional<std::string> failure;
  auto fail = [&](std::string reason) { failure = std::move(reason); };
  int starts = 0;
  // A folder whose parent's listing is closed was removed meanwhile, so its parent
  // cannot be found through it: the walk starts over from the entry folder, which stays
  // open, and finds what is left.
  auto start_over = [&] {
    if (++starts > kStartsOver) return fail(kMoved);
    while (stack.size() > 1) {
      close_level(stack.back());
      stack.pop_back();
    }
    ::rewinddir(stack.front().dir);
  };
  while (!failure) {
    Level& cur = stack.back();
    errno = 0;
    const dirent* e = ::readdir(cur.dir);
    if (!e) {
      // A folder removed meanwhile lists nothing more (ENOENT).
      if (errno != 0 && errno != ENOENT) {
        fail(system_text(errno));
        break;
      }
      if (stack.size() == 1) break;  // only entry.json is left
      // The folder is empty: remove it from its parent, whose listing may have been
      // closed; it is found again through "..", and must be the folder it was.
      Level& parent = stack[stack.size() - 2];
      if (!parent.dir) {
        Fd up(::openat(::dirfd(cur.dir), "..", kDirFlags));
        FolderId up_id;
        if (!up.ok()) {
          if (errno == ENOENT) {
            start_over();
            continue;
          }
          fail(system_text(errno));
          break;
        }
        if (!identify(up.get(), up_id) || !up_id.same_folder(parent.id)) {
          fail(kMoved);
          break;
        }
        parent.dir = open_listing(up.release());
        if (!parent.dir) {
          fail(system_text(errno));
          break;
        }
      }
      const std::string name = std::move(cur.name);
      close_level(cur);
      stack.pop_back();
      if (::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail(system_text(errno));
      }
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (stack.size() == 1 && name == "entry.json") continue;  // goes last
    const int parent_fd = ::dirfd(cur.dir);
    Fd child(::openat(parent_fd, e->d_name, kDirFlags));
    if (!child.ok()) {
      if (errno == ENOENT) continue;  // removed meanwhile
      if (errno != ENOTDIR && errno != ELOOP) {
        fail(system_text(errno));
      } else if (::unlinkat(parent_fd, e->d_name, 0) != 0 && errno != ENOENT) {  // a file, or a link itself
        fail(system_text(errno));
      }
      continue;
    }
    FolderId id;
    if (!identify(child.get(), id)) {
      fail(system_text(errno));
      continue;
    }
    if (!id.same_mount(top)) {
      fail(kOtherFileSystem);
      continue;
    }
    std::string child_name(name);
    DIR* d = open_listing(child.release());
    if (!d) {
      fail(system_text(errno));
      continue;
    }
    stack.push_back({std::move(child_name), id, d});  // `cur` is not used past here
    if (open_listings > kOpenListings) {
      // The shallowest open listing below the entry folder closes; its folder is found
      // again on the way back up.
      for (std::size_t i = 1; i < stack.size(); ++i) {
        if (stack[i].dir) {
          close_level(stack[i]);
          break;
        }
      }
    }
  }
  for (auto& l : stack) close_level(l);
  if (failure) return core::unexpected(std::move(*failure));
  return {};
}

// Removes one entry folder after checking it. Gives false when the path names no
// folder (nothing there, a file, a link loop); the error is the reason alone. A folder
// found here that is removed meanwhile by someone else (another program deleting the
// same entry) counts as removed, whichever step finds it gone.
core::Result<bool, std::string> remove_entry_folder(const fs::path& given,
                                                    const std::vector<fs::path>& allowed) {
  auto found = find_folder(given);
  if (!found) {
    const int err = found.error();
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
    return core::unexpected(system_text(err));
  }
  const int dir = found->dir.get();
  // The failure, unless the folder is gone by now.
  auto unless_gone = [dir](std::string reason) -> core::Result<bool, std::string> {
    if (removed(dir)) return true;
    return core::unexpected(std::move(reason));
  };
  const std::string& name = found->name;
  if (name.empty() || !strictly_below_any(dir, allowed)) return unless_gone(kOutside);
  // What the name in the parent stands for must be the folder checked.
  const int parent = found->parent.get();
  struct stat self {}, named {};
  if (::fstat(dir, &self) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      self.st_dev != named.st_dev || self.st_ino != named.st_ino) {
    return unless_gone(kMoved);
  }
  struct stat st {};
  if (::fstatat(dir, "entry.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    // Another program deleting the same entry removes its entry.json last, just before
    // the folder: an empty folder is what such a removal leaves for a moment, and goes;
    // a folder that holds anything is no entry.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return true;
    return unless_gone(kNotAnEntry);
  }

  if (auto done = remove_contents(dir); !done) return unless_gone(std::move(done).error());
  if (::unlinkat(dir, "entry.json", 0) != 0 && errno != ENOENT) return unless_gone(system_text(errno));
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return unless_gone(system_text(errno));
  return true;
}

}  // namespace

std::vector<fs::path> existing_scan_roots(const std::vector<std::string>& texts, std::ostream& err) {
  std::vector<fs::path> kept;
  for (const auto& text : texts) {
    fs::path p = core::text_to_path(text);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      kept.push_back(std::move(p));
    } else {
      err << "扫描目录不存在，已忽略：" << text << '\n';
    }
  }
  return kept;
}

std::vector<std::string> updated_last_roots(std::vector<std::string> last,
                                            const std::vector<std::string>& roots) {
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    std::erase(last, *it);
    last.insert(last.begin(), *it);
  }
  if (last.size() > kLastRootsMax) last.resize(kLastRootsMax);
  return last;
}

void record_scan_roots(services::AppContext& app, const std::vector<std::string>& roots) {
  // A failure to load or save only means the lists are not stored this time; the scan
  // answers all the same.
  auto recorded = services::update_settings_file(app, [&](services::Settings& s) {
    s.roots = roots;
    s.last_roots = updated_last_roots(std::move(s.last_roots), roots);
  });
  if (!recorded) std::cerr << "扫描目录未记录到设置：" << recorded.error() << '\n';
  std::vector<fs::path> folders;
  for (const auto& root : roots) folders.push_back(core::text_to_path(root));
  services::allow_media_paths(app, folders);
}

core::Result<std::uint32_t, std::string> delete_roots_worker(const std::vector<std::string>& roots,
                                                             const std::vector<fs::path>& allowed) {
  std::uint32_t removed = 0;
  for (const auto& text : roots) {
    auto done = remove_entry_folder(core::text_to_path(text), allowed);
    if (!done) return core::unexpected("删除失败 " + text + "：" + done.error());
    if (*done) ++removed;  // else a file, nothing, or anything but a folder
  }
  return removed;
}

}  // namespace lorvex::desktop
