#include "lorvex/desktop/background_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <system_error>

#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {
namespace {

constexpr std::size_t kLastRootsMax = 30;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string system_text(int err) { return std::system_category().message(err); }

bool strictly_below_any(const fs::path& canonical, const std::vector<fs::path>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& f) {
    return core::path_in_folder(canonical, f) && !core::path_in_folder(f, canonical);
  });
}

std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Removes everything inside the open folder `dir`, working through descriptors so that
// no link is followed, whatever is swapped in meanwhile. Returns 0 or an errno value.
int remove_contents(int dir) {
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return errno;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    const int err = errno;
    ::close(listing);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Fd child(::openat(dir, e->d_name, kDirFlags));
    if (child.ok()) {
      err = remove_contents(child.get());
      if (err == 0 && ::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0) err = errno;
    } else if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, e->d_name, 0) != 0) err = errno;  // a file or a link itself
    } else {
      err = errno;
    }
    if (err != 0) break;
  }
  ::closedir(d);
  return err;
}

// Removes one entry folder after checking it; the error is the reason alone.
core::Result<void, std::string> remove_entry_folder(const fs::path& given,
                                                    const std::vector<fs::path>& allowed) {
  constexpr const char* kOutside = "不在已打开的缓存目录内";
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return core::unexpected(ec.message());
  if (!strictly_below_any(canonical, allowed)) return core::unexpected(std::string(kOutside));

  Fd parent(::open(canonical.parent_path().c_str(), kDirFlags));
  if (!parent.ok()) return core::unexpected(system_text(errno));
  const std::string name = canonical.filename().string();
  Fd dir(::openat(parent.get(), name.c_str(), kDirFlags));
  if (!dir.ok()) return core::unexpected(system_text(errno));
  // The checks above were made on a path; what counts is the folder actually opened.
  const auto real = opened_path(dir.get());
  if (!real || !strictly_below_any(*real, allowed)) return core::unexpected(std::string(kOutside));
  struct stat st {};
  if (::fstatat(dir.get(), "entry.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return core::unexpected(std::string("不是缓存条目目录（没有 entry.json）"));
  }

  if (const int err = remove_contents(dir.get()); err != 0) return core::unexpected(system_text(err));
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return core::unexpected(system_text(errno));
  }
  return {};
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
  // A failure to load or save only means the lists are not stored this time.
  (void)services::update_settings_file(app, [&](services::Settings& s) {
    s.roots = roots;
    s.last_roots = updated_last_roots(std::move(s.last_roots), roots);
  });
  std::vector<fs::path> folders;
  for (const auto& root : roots) folders.push_back(core::text_to_path(root));
  services::allow_media_paths(app, folders);
}

core::Result<std::uint32_t, std::string> delete_roots_worker(const std::vector<std::string>& roots,
                                                             const std::vector<fs::path>& allowed) {
  std::uint32_t removed = 0;
  for (const auto& text : roots) {
    const fs::path p = core::text_to_path(text);
    std::error_code ec;
    if (!fs::is_directory(p, ec)) continue;  // a file, nothing, or anything but a folder
    auto done = remove_entry_folder(p, allowed);
    if (!done) return core::unexpected("删除失败 " + text + "：" + done.error());
    ++removed;
  }
  return removed;
}

}  // namespace lorvex::desktop
