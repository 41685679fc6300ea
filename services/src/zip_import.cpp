#include "lorvex/services/zip_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/path_hash.hpp"

namespace lorvex::services {

using core::Result;

namespace {

std::string sys_text(int err) { return std::generic_category().message(err); }

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string archive_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }
std::string file_error_text(zip_file_t* zf) { return zip_error_strerror(zip_file_get_error(zf)); }

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes `dest`/`rel`'s folders one by one. A link or a file in the way of a folder is
// removed and a folder made in its place, so nothing outside `dest` is ever written.
Result<void, std::string> make_dirs_below(const fs::path& dest, const fs::path& rel) {
  fs::path at = dest;
  for (const auto& comp : rel) {
    at /= comp;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISLNK(st.st_mode)) return core::unexpected(sys_text(ENOTDIR));
      if (::unlink(at.c_str()) != 0) return core::unexpected(sys_text(errno));
    } else if (errno != ENOENT) {
      return core::unexpected(sys_text(errno));
    }
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return core::unexpected(sys_text(errno));
  }
  return {};
}

// Opens `path` for writing as a fresh regular file. A link there is removed first (never
// followed); a file there is replaced.
Result<int, std::string> create_output_file(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != ELOOP) return core::unexpected(sys_text(errno));
    if (::unlink(path.c_str()) != 0) return core::unexpected(sys_text(errno));
  }
  return core::unexpected(sys_text(ELOOP));
}

Result<void, std::string> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::unexpected(sys_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

bool is_dir_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

fs::path zip_extract_dir(const fs::path& base, std::string_view archive_text) {
  // The folder is named by the archive's own stem, byte for byte.
  std::string stem = core::text_to_path(archive_text).stem().native();
  if (stem.empty()) stem = "archive";
  return base / (stem + "-" + fnv1a64_hex(archive_text));
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view comp = name.substr(start, i - start);
      start = i + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
        continue;
      }
      parts.push_back(comp);
    }
  }
  fs::path rel;
  for (auto p : parts) rel /= fs::path(std::string(p));
  return rel;
}

Result<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest,
                                      const std::function<void()>& progress) {
  // Only a regular file: opening a FIFO would wait for a writer for good, with the job's
  // thread and the extraction folder's lock held.
  auto file = core::open_regular_file(archive, core::Links::Follow);
  if (!file) return core::unexpected("无法打开 zip：" + file.error());
  const int fd = file->release();
  int zerr = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
  if (!za) {
    ::close(fd);  // zip_fdopen closes it only on success
    return core::unexpected("zip 读取失败：" + zip_code_text(zerr));
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return core::unexpected("zip 读取失败：" + archive_error_text(za.get()));
  if (static_cast<std::uint64_t>(count) > kZipMaxEntries) {
    return core::unexpected(std::string("zip 条目数超过上限（100000），已中止解压"));
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return core::unexpected(ec.message());

  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, FileCloser> zf(zip_fopen_index(za.get(), index, 0));
    if (!zf) return core::unexpected(archive_error_text(za.get()));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0) return core::unexpected(archive_error_text(za.get()));
    const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    const auto rel = safe_entry_path(name);
    if (!rel) continue;
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > kZipMaxTotalBytes || total + declared > kZipMaxTotalBytes) {
      return core::unexpected(std::string("zip 解压总量超过上限（64GB），已中止"));
    }
    total += declared;

    if (is_dir_name(name) || rel->empty()) {
      if (auto r = make_dirs_below(dest, *rel); !r) return r;
      if (progress) progress();
      continue;
    }
    if (auto r = make_dirs_below(dest, rel->parent_path()); !r) return r;
    auto out = create_output_file(dest / *rel);
    if (!out) return core::unexpected(std::move(out).error());
    Fd guard{*out};
    std::uint64_t copied = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) return core::unexpected(file_error_text(zf.get()));
      if (n == 0) break;
      copied += static_cast<std::uint64_t>(n);
      // The limit trusts declared sizes, so an entry may not yield more than it declared.
      if (copied > declared) return core::unexpected(zip_code_text(ZIP_ER_INCONS));
      if (auto r = write_all(guard.fd, buf.data(), static_cast<std::size_t>(n)); !r) return r;
      if (progress) progress();
    }
    const int cfd = guard.fd;
    guard.fd = -1;
    if (::close(cfd) != 0) return core::unexpected(sys_text(errno));
    if (progress) progress();
  }
  return {};
}

namespace {

// How often an extraction at work refreshes its archive's lock: often enough for the
// idle bound of those waiting, and a clock read per entry or MiB otherwise.
constexpr std::chrono::milliseconds kRefreshEvery{500};

// Whether the folder lists at least one item (one that cannot be read counts too); a
// folder that is missing or cannot be listed holds nothing.
bool holds_something(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// Removes the temporary folders of unfinished extractions of one archive left by programs
// that ended during them ("." + hash + "." + pid + ".tmp"). Only under the archive's lock
// across processes: a live extraction holds that lock, so what is found is stale.
void remove_stale_extractions(const fs::path& base, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

}  // namespace

Result<std::string, std::string> open_zip_job(std::string_view archive_text, const fs::path& base,
                                              FileLock::Wait wait) {
  const fs::path dir = zip_extract_dir(base, archive_text);
  const std::string prefix = fmt::format(".{}.", fnv1a64_hex(archive_text));
  std::error_code ec;
  fs::create_directories(base, ec);  // for the lock file; a failure shows at the extraction
  // One extraction of an archive at a time, in this program and in any other on the same
  // cache folder: the second finds the first one's folder. Another that is stopped or
  // stuck is waited for only within `wait`.
  const auto asked = std::chrono::steady_clock::now();
  FileLock lock(base / (prefix + "lock"), wait);
  if (!lock.held()) {
    const bool at_bound = std::chrono::steady_clock::now() - asked >= wait.bound;
    return core::unexpected(std::string(at_bound ? kZipBusyText : kZipStalledText));
  }
  if (holds_something(dir)) return core::path_to_text(dir);

  // The archive is extracted into a folder of this run's own beside the target and
  // renamed into place only when whole, so that a failed extraction (a full disk, a
  // damaged archive) is never answered later as a finished one, and no reader sees half.
  if (lock.across_processes()) remove_stale_extractions(base, prefix);
  const fs::path tmp = base / (prefix + std::to_string(::getpid()) + ".tmp");
  fs::remove_all(tmp, ec);
  // Those waiting for this extraction wait on while it gets on.
  auto refreshed = std::chrono::steady_clock::now();
  auto extracted = extract_zip(core::text_to_path(archive_text), tmp, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - refreshed < kRefreshEvery) return;
    refreshed = now;
    lock.refresh();
  });
  if (!extracted) {
    fs::remove_all(tmp, ec);
    return core::unexpected(std::move(extracted).error());
  }
  // Replaces nothing but an empty folder (an earlier extraction of an empty archive).
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(tmp, ec);
    if (holds_something(dir)) return core::path_to_text(dir);  // put there meanwhile
    return core::unexpected(sys_text(err));
  }
  return core::path_to_text(dir);
}

}  // namespace lorvex::services
