/*
 * Small POSIX file helpers: the current Unix time in seconds, and whole-file writes and reads
 * through raw descriptors. Both file helpers retry on EINTR and report failures as errno message
 * text.
 */
#include "lorvex/services/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace lorvex::services {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping around to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

core::Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fail = [](int err) { return core::unexpected(std::generic_category().message(err)); };
  // An existing file is truncated first. A failure partway through therefore leaves a partial
  // file, not the old contents.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write can accept fewer bytes than asked, so the loop advances and writes the rest.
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
  // The result of close is checked because close can report a failed write.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

core::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto fail = [](int err) { return core::unexpected(std::generic_category().message(err)); };
  // There is no size cap: the whole file is read into memory in 64 KiB chunks until read returns
  // 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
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

}  // namespace lorvex::services
