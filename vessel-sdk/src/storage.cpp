#include "vessel/storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace vessel {
namespace fs = std::filesystem;

// The lock of one storage folder: re-entrant within the process, and flock on the
// folder's lock file across processes, taken by the outermost holder only (a second
// flock through another descriptor of the same process would wait for itself).
struct SdkStorage::FolderLock {
  explicit FolderLock(fs::path file) : lock_file(std::move(file)) {}
  std::recursive_timed_mutex mu;
  fs::path lock_file;
  int depth = 0;  // guarded by mu
  int fd = -1;    // guarded by mu
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::generic_category().message(err); }

// What a write answers when the folder's lock was not had in time.
std::string busy_text(const fs::path& lock_file) {
  return "the lock of the storage folder is held elsewhere (" + lock_file.string() + ")";
}

// flock has no time-out. A wait blocks in flock in the waiting thread itself, so that
// the kernel wakes it as the holder lets go (a wait that only tries now and then loses
// to a holder that takes the lock again at once), and a timer of that thread's own
// interrupts it with a signal at the wait's end: a real-time signal that nothing else in
// the process uses, whose handler does nothing and does not restart the call, let
// through only inside flock. A wait that ends leaves no thread, descriptor, timer or
// signal behind.
class Interrupter {
 public:
  Interrupter() {
    ::sigemptyset(&signal_);
    ::sigaddset(&signal_, wake_signal());
    if (!handled() || ::pthread_sigmask(SIG_BLOCK, &signal_, &saved_mask_) != 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_signal();
    event._sigev_un._tid = ::gettid();  // glibc has no name for this member
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0) {
      armed_ = true;
    } else {
      ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
  }
  ~Interrupter() {
    if (!armed_) return;
    ::timer_delete(timer_);
    // Taken here if it came after the last flock, so that it interrupts nothing else.
    const timespec no_wait{};
    while (::sigtimedwait(&signal_, nullptr, &no_wait) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  bool usable() const { return armed_; }

  // flock(LOCK_EX), interrupted (EINTR) at `until` and then every 10 ms: a signal that
  // lands just before flock blocks interrupts nothing, the next one does.
  int lock(int fd, Clock::time_point until) {
    using std::chrono::nanoseconds;
    const long long left = std::max<long long>(std::chrono::duration_cast<nanoseconds>(until - Clock::now()).count(), 1);
    itimerspec when{};
    when.it_value = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    when.it_interval = {0, 10'000'000};
    ::timer_settime(timer_, 0, &when, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &signal_, nullptr);
    const int r = ::flock(fd, LOCK_EX);
    const int err = errno;
    ::pthread_sigmask(SIG_BLOCK, &signal_, nullptr);
    errno = err;
    return r;
  }

 private:
  static int wake_signal() { return SIGRTMAX - 1; }
  static void ignore(int) {}
  static bool handled() {
    static const bool ok = [] {
      struct sigaction sa {};
      sa.sa_handler = ignore;
      ::sigemptyset(&sa.sa_mask);
      return ::sigaction(wake_signal(), &sa, nullptr) == 0;  // without SA_RESTART
    }();
    return ok;
  }

  sigset_t signal_{};
  sigset_t saved_mask_{};
  timer_t timer_{};
  bool armed_ = false;
};

// The lock by `until`: tried at once, then waited for in flock (where no timer can be
// had: tried without blocking every 5 ms). Whether it was had, or, in `refused`, that
// the file system refused it.
bool flock_until(int fd, Clock::time_point until, bool& refused) {
  refused = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  std::optional<Interrupter> interrupter;
  for (;;) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      refused = true;
      return false;
    }
    const auto now = Clock::now();
    if (now >= until) return false;
    if (!interrupter) interrupter.emplace();
    if (interrupter->usable()) {
      if (interrupter->lock(fd, until) == 0) return true;
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), until - now));
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    }
  }
}

constexpr int kTimedOut = -2;

// The lock file's descriptor, locked; -1 when it cannot be opened or its file system
// refuses the lock (then only this process's threads are kept apart); kTimedOut when
// another holder kept it until `until`. Close-on-exec, so that no child keeps it.
int lock_across_processes(const fs::path& path, Clock::time_point until) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  bool refused = false;
  if (flock_until(fd, until, refused)) return fd;
  ::close(fd);
  return refused ? -1 : kTimedOut;
}

// One lock per storage folder for the whole process. Entries are never removed: a process
// has a handful of storage folders at most.
std::shared_ptr<SdkStorage::FolderLock> folder_lock(const fs::path& root) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<SdkStorage::FolderLock>> locks;
  std::lock_guard guard(map_mutex);
  auto& slot = locks[key.native()];
  if (!slot) slot = std::make_shared<SdkStorage::FolderLock>(key / kLockFile);
  return slot;
}

// The whole file when it is a regular file of at most kReadCap bytes. The open never
// waits: a FIFO in a file's place would wait for a writer for good.
std::optional<std::string> read_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kReadCap) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The file may have grown since fstat.
      if (static_cast<std::size_t>(n) > kReadCap - out.size()) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::nullopt;
    }
  }
}

// Writes `data` into a new temporary file of its own beside `target` and renames it over
// `target`. Created exclusively, so no other writer, in this program or another, can
// write into it or rename it away; removed when anything fails.
Result<void> replace_file(const fs::path& root, std::string_view name, const std::string& data) {
  constexpr std::string_view kSuffix = ".tmp";
  std::string file = ".";
  file.append(name).append(".XXXXXX").append(kSuffix);
  std::string temp = (root / file).native();
  const int fd = ::mkostemps(temp.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) return SdkError::io(errno_text(errno));
  auto fail = [&](int err) -> Result<void> {
    ::unlink(temp.c_str());
    return SdkError::io(errno_text(err));
  };
  ::fchmod(fd, 0644);  // as a file made by open() would be (mkstemp makes 0600)
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  const fs::path target = root / name;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done < size) {
    // Kernels without getrandom: the random device gives the same bytes.
    std::ifstream dev("/dev/urandom", std::ios::binary);
    dev.read(reinterpret_cast<char*>(out + done), static_cast<std::streamsize>(size - done));
  }
}

}  // namespace

Result<SdkStorage> SdkStorage::init(const SdkConfig& config) {
  fs::path root = storage_root(config);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return SdkError::io(ec.message());
  if (!fs::is_directory(root, ec)) return SdkError::io(errno_text(ENOTDIR));
  auto lock = folder_lock(root);
  return SdkStorage(std::move(root), std::move(lock));
}

SdkStorage::Turn::Turn(FolderLock& lock) : lock_(lock) {
  const auto until = Clock::now() + kLockWait;
  if (!lock_.mu.try_lock_until(until)) return;
  if (lock_.depth == 0) {
    const int fd = lock_across_processes(lock_.lock_file, until);
    if (fd == kTimedOut) {
      lock_.mu.unlock();
      return;
    }
    lock_.fd = fd;
  }
  ++lock_.depth;
  held_ = true;
}

SdkStorage::Turn::~Turn() {
  if (!held_) return;
  if (--lock_.depth == 0 && lock_.fd >= 0) {
    ::flock(lock_.fd, LOCK_UN);
    ::close(lock_.fd);
    lock_.fd = -1;
  }
  lock_.mu.unlock();
}

std::optional<Json> SdkStorage::read_json(std::string_view name) const {
  auto text = read_file(root_ / name);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<void> SdkStorage::write_json(std::string_view name, const Json& value) const {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception& e) {
    return SdkError::json(e.what());
  }
  Turn turn(*lock_);
  if (!turn.held()) return SdkError::io(busy_text(lock_->lock_file));
  return replace_file(root_, name, text);
}

Result<void> SdkStorage::write_queue(std::string_view name, std::vector<Json> items) const {
  // Each item's own text, so that the oldest can be dropped until the array fits: a
  // queue written here is always one the next read takes.
  std::vector<std::string> texts;
  texts.reserve(items.size());
  std::size_t total = 2;  // the brackets
  try {
    for (const auto& item : items) {
      texts.push_back(item.dump());
      total += texts.back().size() + 1;
    }
  } catch (const Json::exception& e) {
    return SdkError::json(e.what());
  }
  std::size_t first = 0;
  while (first < texts.size() && total > kReadCap) total -= texts[first++].size() + 1;
  std::string text = "[";
  text.reserve(total);
  for (std::size_t i = first; i < texts.size(); ++i) {
    if (i > first) text += ',';
    text += texts[i];
  }
  text += ']';
  Turn turn(*lock_);
  if (!turn.held()) return SdkError::io(busy_text(lock_->lock_file));
  return replace_file(root_, name, text);
}

std::vector<Json> SdkStorage::read_queue(std::string_view name) const {
  std::vector<Json> items;
  auto value = read_json(name);
  if (!value || !value->is_array()) return items;
  for (auto& element : *value) {
    if (items.size() == kQueueLimit) break;
    if (element.is_object()) items.push_back(std::move(element));
  }
  return items;
}

Result<void> SdkStorage::append_queue(std::string_view name, Json item) const {
  Turn turn(*lock_);
  if (!turn.held()) return SdkError::io(busy_text(lock_->lock_file));
  auto items = read_queue(name);
  items.push_back(std::move(item));
  if (items.size() > kQueueLimit) {
    items.erase(items.begin(), items.begin() + static_cast<long>(items.size() - kQueueLimit));
  }
  return write_queue(name, std::move(items));
}

Result<void> SdkStorage::remove_from_queue(std::string_view name,
                                           const std::vector<Json>& sent) const {
  Turn turn(*lock_);
  if (!turn.held()) return SdkError::io(busy_text(lock_->lock_file));
  auto items = read_queue(name);
  for (const auto& item : sent) {
    auto it = std::find(items.begin(), items.end(), item);
    if (it != items.end()) items.erase(it);
  }
  return write_queue(name, std::move(items));
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

namespace {

std::optional<std::string> stored_device_id(const SdkStorage& storage) {
  if (auto value = storage.read_json(kDeviceFile); value && value->is_object()) {
    auto it = value->find("device_id");
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string load_or_create_device_id(const SdkStorage& storage) {
  // Files are replaced whole, so a stored id is read without the lock: a start never
  // waits for another program once the id exists.
  if (auto id = stored_device_id(storage)) return *id;
  auto turn = storage.take_turn();
  if (turn.held()) {
    if (auto id = stored_device_id(storage)) return *id;  // made meanwhile by another program
  }
  std::string id = new_uuid_v4();
  if (turn.held()) (void)storage.write_json(kDeviceFile, Json{{"device_id", id}});
  return id;
}

}  // namespace vessel
