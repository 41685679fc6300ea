#include "lorvex/core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lorvex::core {
namespace {

std::string sys_text(int err) { return std::generic_category().message(err); }
Unexpected<std::string> fail(int err) { return unexpected(sys_text(err)); }

// The text of a refusal: the system's, or kNotARegularFile for 0 (a file of another kind).
std::string refusal_text(int err) { return err != 0 ? sys_text(err) : std::string(kNotARegularFile); }

FileReadError read_error(int err) { return FileReadError{refusal_text(err), false, err}; }

FileReadError too_large(std::uint64_t cap) {
  return FileReadError{"larger than " + std::to_string(cap) + " bytes", true};
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// open_regular_file_at's refusal: the system's error number, or 0 for kNotARegularFile.
Result<RegularFile, int> open_regular(int dir_fd, const char* name, Links links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::openat(dir_fd, name, flags);
  if (fd < 0) return unexpected(errno);
  RegularFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(errno);
  if (S_ISDIR(st.st_mode)) return unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(0);
  // Reads of a regular file never wait; blocking mode is what every reader expects.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return RegularFile(file.release(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

Result<RegularFile, std::string> open_regular_file_at(int dir_fd, const char* name, Links links) {
  auto file = open_regular(dir_fd, name, links);
  if (!file) return unexpected(refusal_text(file.error()));
  return std::move(file).value();
}

Result<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, Links links) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), links);
}

Result<std::string, FileReadError> read_regular_file_at(int dir_fd, const char* name, Links links,
                                                         std::uint64_t cap) {
  auto file = open_regular(dir_fd, name, links);
  if (!file) return unexpected(read_error(file.error()));
  if (file->size() > cap) return unexpected(too_large(cap));
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size()));
  char buf[65536];
  for (;;) {
    // Whole buffers only (some /proc files refuse other sizes); what runs past the cap
    // tells a file over it.
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::uint64_t>(n) > cap - out.size()) return unexpected(too_large(cap));
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return unexpected(read_error(errno));
    }
  }
}

Result<std::string, FileReadError> read_entry_file(const std::filesystem::path& entry_dir,
                                                    const std::filesystem::path& name, std::uint64_t cap) {
  // O_PATH: the folder is only a base for the open, so a folder that may be searched
  // but not listed still gives its files.
  const int dir_fd = ::open(entry_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return unexpected(read_error(errno));
  auto out = read_regular_file_at(dir_fd, name.c_str(), Links::Refuse, cap);
  ::close(dir_fd);
  return out;
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto out = read_regular_file_at(AT_FDCWD, path.c_str(), Links::Follow);
  if (!out) return unexpected(std::move(out).error().text);
  return std::move(out).value();
}

Result<void, std::string> write_all(int fd, std::string_view bytes, Durability durability) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  if (durability == Durability::Synced && ::fdatasync(fd) != 0) return fail(errno);
  return {};
}

Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  auto written = write_all(fd, bytes, Durability::Buffered);
  if (::close(fd) != 0 && written) return fail(errno);
  return written;
}

}  // namespace lorvex::core
