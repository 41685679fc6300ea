#include "lorvex/services/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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
// How often a wait tries the lock again where no timer can be had.
constexpr std::chrono::milliseconds kPoll{5};
// How often the timer of a wait rings again after its time, until it is set anew: a
// signal that comes just before flock blocks interrupts nothing, the next one does.
constexpr std::chrono::milliseconds kRingAgain{10};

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

// flock has no time-out. A wait blocks in flock in the waiting thread itself, so that
// the kernel wakes it as the holder lets go (a wait that only tries now and then loses
// to a holder that takes the lock again at once), and a timer of that thread's own
// interrupts it with a signal when the deadline asks for a look. The signal is a
// real-time one that nothing else in the program uses, its handler does nothing and
// does not restart the call; it is let through only inside flock. A wait that ends
// leaves no thread, descriptor, timer or signal behind.
class WakeTimer {
 public:
  WakeTimer() {
    ::sigemptyset(&signal_);
    ::sigaddset(&signal_, signal_number());
    if (!handler_installed() || ::pthread_sigmask(SIG_BLOCK, &signal_, &mask_) != 0) return;
    sigevent to_this_thread{};
    to_this_thread.sigev_notify = SIGEV_THREAD_ID;
    to_this_thread.sigev_signo = signal_number();
    to_this_thread._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc does not name
    made_ = ::timer_create(CLOCK_MONOTONIC, &to_this_thread, &timer_) == 0;
    if (!made_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  ~WakeTimer() {
    if (!made_) return;
    ::timer_delete(timer_);
    // A signal it sent after the last flock is still pending: taken here, so that it
    // interrupts nothing of the caller's.
    const timespec at_once{};
    while (::sigtimedwait(&signal_, nullptr, &at_once) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  explicit operator bool() const { return made_; }

  // Interrupts flock_until_rung at `when`, and every kRingAgain after until set anew.
  void ring_at(Clock::time_point when) {
    const auto in = std::max<Clock::duration>(when - Clock::now(), std::chrono::nanoseconds(1));
    itimerspec spec{};
    spec.it_value = timespec_of(in);
    spec.it_interval = timespec_of(kRingAgain);
    ::timer_settime(timer_, 0, &spec, nullptr);
  }
  // flock(LOCK_EX) with the signal let through: 0, or -1 with errno (EINTR: it rang).
  int flock_until_rung(int fd) {
    ::pthread_sigmask(SIG_UNBLOCK, &signal_, nullptr);
    const int r = ::flock(fd, LOCK_EX);
    const int err = errno;
    ::pthread_sigmask(SIG_BLOCK, &signal_, nullptr);
    errno = err;
    return r;
  }

 private:
  static int signal_number() { return SIGRTMAX - 1; }
  static void on_signal(int) {}
  static bool handler_installed() {
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = on_signal;
      ::sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART: flock ends with EINTR
      return ::sigaction(signal_number(), &action, nullptr) == 0;
    }();
    return installed;
  }
  static timespec timespec_of(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  sigset_t signal_{};
  sigset_t mask_{};
  timer_t timer_{};
  bool made_ = false;
};

// The lock, tried at once, then waited for in flock (where no timer can be had: tried
// without blocking every kPoll), looked at (the lock file's time read) only as often as
// the deadline asks.
Got flock_within(int fd, Deadline& until) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Got::Locked;
  if (errno != EWOULDBLOCK && errno != EINTR) return Got::Refused;
  WakeTimer timer;
  for (auto look = until.next();;) {
    if (Clock::now() >= look) {
      if (until.over()) return Got::TimedOut;
      look = until.next();
    }
    int r;
    if (timer) {
      timer.ring_at(look);
      r = timer.flock_until_rung(fd);
    } else {
      std::this_thread::sleep_for(kPoll);
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (r == 0) return Got::Locked;
    if (errno != EWOULDBLOCK && errno != EINTR) return Got::Refused;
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
  switch (flock_within(fd, until)) {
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
