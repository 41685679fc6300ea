#include "lorvex/services/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace lorvex::services {

struct FileLock::Slot {
  std::timed_mutex mu;
  int users = 0;  // guarded by the registry lock
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a wait with an idle bound looks at the holder's refreshes.
constexpr std::chrono::milliseconds kLookAgain{250};
// How often a wait tries the lock again.
constexpr std::chrono::milliseconds kPoll{5};

std::mutex registry_mu;
// Slots live while someone holds or waits for them, so the map stays small.
std::map<std::string, std::shared_ptr<FileLock::Slot>>& registry() {
  static std::map<std::string, std::shared_ptr<FileLock::Slot>> r;
  return r;
}

std::shared_ptr<FileLock::Slot> enter_slot(const std::string& key) {
  std::lock_guard g(registry_mu);
  auto& s = registry()[key];
  if (!s) s = std::make_shared<FileLock::Slot>();
  ++s->users;
  return s;
}

void leave_slot(const std::string& key, FileLock::Slot& slot) {
  std::lock_guard g(registry_mu);
  if (--slot.users == 0) registry().erase(key);
}

// The lock file's modification time in nanoseconds (its holder's last refresh); -1 when
// it cannot be read.
std::int64_t modified_at(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Where a bounded wait ends: at its bound, or earlier once the holder has gone `idle`
// without a refresh.
class Deadline {
 public:
  Deadline(fs::path file, const FileLock::Wait& wait)
      : file_(std::move(file)), idle_(wait.idle), end_(Clock::now() + wait.bound) {
    if (watching()) {
      idle_end_ = Clock::now() + idle_;
      seen_ = modified_at(file_);
    }
  }
  // When to look again.
  Clock::time_point next() const {
    if (!watching()) return end_;
    return std::min({end_, idle_end_, Clock::now() + kLookAgain});
  }
  // Whether the wait is over; a refresh seen since the last look moves its idle end on.
  bool over() {
    const auto now = Clock::now();
    if (watching()) {
      if (const auto t = modified_at(file_); t != seen_) {
        seen_ = t;
        idle_end_ = now + idle_;
      }
      if (now >= idle_end_) return true;
    }
    return now >= end_;
  }

 private:
  bool watching() const { return idle_.count() > 0; }
  fs::path file_;
  std::chrono::milliseconds idle_;
  Clock::time_point end_;
  Clock::time_point idle_end_{};
  std::int64_t seen_ = -1;
};

enum class Got { Locked, Refused, TimedOut };

// flock has no time-out, and a thread blocked in it could not be called back when the
// wait runs out: the lock is tried without blocking, with short sleeps between, until
// the deadline, so that a wait that ends leaves no thread and no descriptor behind. The
// deadline is looked at (the lock file's time read) only as often as it asks.
Got flock_polling(int fd, Deadline& until) {
  for (auto look = until.next();; std::this_thread::sleep_for(kPoll)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Got::Locked;
    if (errno != EWOULDBLOCK && errno != EINTR) return Got::Refused;
    if (Clock::now() < look) continue;
    if (until.over()) return Got::TimedOut;
    look = until.next();
  }
}

// Close-on-exec: a child started while the lock is held (ffmpeg, mpv) must not keep it.
int open_lock_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileLock::FileLock(const fs::path& lock_path, Wait wait) : key_(lock_path.native()) { take(lock_path, wait); }

void FileLock::take(const fs::path& lock_path, const Wait& wait) {
  std::shared_ptr<Slot> slot = enter_slot(key_);
  Deadline until(lock_path, wait);
  auto give_up = [&] { leave_slot(key_, *slot); };

  while (!slot->mu.try_lock_until(until.next())) {
    if (until.over()) return give_up();
  }
  slot_ = slot;  // held within the process from here on

  const int fd = open_lock_file(lock_path);
  if (fd < 0) {
    open_error_ = std::generic_category().message(errno);
    return;
  }
  switch (flock_polling(fd, until)) {
    case Got::Locked:
      fd_ = fd;
      return;
    case Got::Refused:  // a file system without locks: only this process's threads are kept apart
      ::close(fd);
      return;
    case Got::TimedOut:
      ::close(fd);
      slot_.reset();
      slot->mu.unlock();
      return give_up();
  }
}

FileLock::~FileLock() {
  if (!slot_) return;
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  slot_->mu.unlock();
  leave_slot(key_, *slot_);
}

void FileLock::refresh() const {
  if (fd_ >= 0) ::futimens(fd_, nullptr);
}

}  // namespace lorvex::services
