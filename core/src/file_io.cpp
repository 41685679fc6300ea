#include "lorvex/core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "regular_file.hpp"

namespace lorvex::core {
namespace {

Unexpected<std::string> fail(int err) { return unexpected(std::generic_category().message(err)); }

}  // namespace

namespace detail {

Result<std::string, std::string> read_regular_file_at(int dir_fd, const char* name, bool follow_link) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::openat(dir_fd, name, flags);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    return unexpected(std::string(kNotARegularFile));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace detail

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  return detail::read_regular_file_at(AT_FDCWD, path.c_str(), /*follow_link=*/true);
}

Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                           Durability durability) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (durability == Durability::Synced && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  return {};
}

}  // namespace lorvex::core
