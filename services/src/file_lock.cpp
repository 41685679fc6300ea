#include "lorvex/services/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace lorvex::services {

struct FileLock::Slot {
  std::mutex mu;
  int users = 0;  // guarded by the registry lock
};

namespace {
std::mutex registry_mu;
// Slots live while someone holds or waits for them, so the map stays small.
std::map<std::string, std::shared_ptr<FileLock::Slot>>& registry() {
  static std::map<std::string, std::shared_ptr<FileLock::Slot>> r;
  return r;
}

// The lock file's descriptor, locked; -1 when it cannot be had, with the open's errno in
// `open_errno` (0 when the open worked and only the lock failed). Close-on-exec: a child
// started while the lock is held (ffmpeg, mpv) must not keep it.
int lock_file(const std::filesystem::path& path, int& open_errno) {
  open_errno = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    open_errno = errno;
    return -1;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_path) : key_(lock_path.native()) {
  {
    std::lock_guard g(registry_mu);
    auto& s = registry()[key_];
    if (!s) s = std::make_shared<Slot>();
    ++s->users;
    slot_ = s;
  }
  slot_->mu.lock();
  int open_errno = 0;
  fd_ = lock_file(lock_path, open_errno);
  if (open_errno != 0) open_error_ = std::generic_category().message(open_errno);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  slot_->mu.unlock();
  std::lock_guard g(registry_mu);
  if (--slot_->users == 0) registry().erase(key_);
}

}  // namespace lorvex::services
