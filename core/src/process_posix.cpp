// The POSIX child-process launcher. Children that are waited for (ffmpeg, ffprobe)
// are made on one thread that lives as long as the process, with the parent-death
// signal armed before their exec, so that the kernel kills them when the process ends,
// however it ends (posix_spawn cannot arm it; the child is made as posix_spawn makes
// its own: clone with CLONE_VM and CLONE_VFORK, on a stack of its own). Detached
// children (mpv) are made by posix_spawn in a session of their own and outlive the
// program. Either way a child gets its three standard descriptors and nothing else.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "lorvex/core/process.hpp"

extern char** environ;

namespace lorvex::core {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec copy at 3 or above, so that no pipe end is one of the child's
// standard descriptors before they are set up (a process may run with 0-2 closed).
Result<Fd, std::error_code> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno_code(errno);
  return Fd(moved);
}

Result<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
  auto r = above_stdio(Fd(fds[0]));
  if (!r) return r.error();
  auto w = above_stdio(Fd(fds[1]));
  if (!w) return w.error();
  return std::pair<Fd, Fd>{std::move(*r), std::move(*w)};
}

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Raised once a child has been reaped; shared by the child and the readers of its
// pipes, which then stop waiting for the pipes to close (a process the child left
// behind may hold them open for as long as it runs).
class ExitSignal {
 public:
  static Result<std::shared_ptr<ExitSignal>, std::error_code> make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno_code(errno);
    return std::shared_ptr<ExitSignal>(new ExitSignal(Fd(fd)));
  }
  int fd() const { return fd_.get(); }
  // Stays readable from then on, for every reader.
  void raise() {
    const std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  explicit ExitSignal(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Blocks in waitpid on a thread of its own, so a child nobody waits for leaves no zombie.
void reap_in_background(pid_t pid, std::shared_ptr<ExitSignal> exited = nullptr) {
  std::thread([pid, exited = std::move(exited)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exited) exited->raise();
  }).detach();
}

bool readable_now(int fd, std::error_code& error) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r >= 0) return r > 0;
    if (errno != EINTR) {
      error = errno_code(errno);
      return false;
    }
  }
}

class PipeStream final : public OutputStream {
 public:
  PipeStream(Fd fd, std::shared_ptr<ExitSignal> exited) : fd_(std::move(fd)), exited_(std::move(exited)) {}
  int fd() const { return fd_.get(); }
  Result<std::size_t, std::error_code> read(char* buf, std::size_t size) override {
    for (;;) {
      if (!draining_) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {exited_->fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return errno_code(errno);
        }
        if (p[1].revents != 0) {
          draining_ = true;
          drain_until_ = std::chrono::steady_clock::now() + kOutputDrain;
          continue;
        }
        return read_once(buf, size);
      }
      // The child has ended, so what the pipe holds now is all it wrote: once it is
      // empty, or the bound has passed, the stream ends.
      if (std::chrono::steady_clock::now() >= drain_until_) return std::size_t{0};
      std::error_code error;
      if (!readable_now(fd_.get(), error)) {
        if (error) return error;
        return std::size_t{0};
      }
      return read_once(buf, size);
    }
  }

 private:
  Result<std::size_t, std::error_code> read_once(char* buf, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return errno_code(errno);
    }
  }

  Fd fd_;
  std::shared_ptr<ExitSignal> exited_;
  bool draining_ = false;
  std::chrono::steady_clock::time_point drain_until_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd out, Fd err, std::shared_ptr<ExitSignal> exited)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), pidfd_(open_pidfd(pid)), exited_(std::move(exited)) {}
  ~PosixChild() override {
    if (!exit_code_ && !gone_) {
      auto done = try_wait();
      if (done && !done.value() && !gone_) reap_in_background(pid_, exited_);
    }
  }

  std::unique_ptr<OutputStream> take_stdout() override {
    if (out_.get() < 0) return nullptr;
    return std::make_unique<PipeStream>(std::move(out_), exited_);
  }
  std::unique_ptr<OutputStream> take_stderr() override {
    if (err_.get() < 0) return nullptr;
    return std::make_unique<PipeStream>(std::move(err_), exited_);
  }
  // Readable once the child has ended; -1 where the kernel has no pidfd.
  int exit_fd() const { return pidfd_.get(); }

  Result<void, std::error_code> kill() override {
    // Once reaped (or lost), the pid may belong to another process: never signal it.
    if (exit_code_ || gone_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_code(errno);
    return {};
  }

  Result<std::optional<int>, std::error_code> try_wait() override { return reap(WNOHANG); }

  Result<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds limit) override {
    auto now = reap(WNOHANG);
    if (!now || now.value()) return now;
    if (pidfd_.get() >= 0) {
      // Readable as soon as the child ends: no sleeping past its exit. The pidfd is
      // close-on-exec by the kernel's default.
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (r < 0 && errno != EINTR) return errno_code(errno);
    } else {
      std::this_thread::sleep_for(limit);
    }
    return reap(WNOHANG);
  }

  Result<int, std::error_code> wait() override {
    auto r = reap(0);
    if (!r) return r.error();
    return r.value().value_or(-1);
  }

 private:
  Result<std::optional<int>, std::error_code> reap(int flags) {
    if (exit_code_) return std::optional<int>(*exit_code_);
    if (gone_) return errno_code(ECHILD);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, flags);
      if (r == 0) return std::optional<int>();
      if (r == pid_) {
        exit_code_ = decode_status(status);
        exited_->raise();
        return std::optional<int>(*exit_code_);
      }
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == ECHILD) {
        gone_ = true;  // someone else reaped it: nothing left to wait for
        exited_->raise();
      }
      return errno_code(e);
    }
  }

  pid_t pid_;
  Fd out_;
  Fd err_;
  Fd pidfd_;  // absent on kernels without pidfd_open: wait_for then sleeps
  std::shared_ptr<ExitSignal> exited_;
  std::optional<int> exit_code_;
  bool gone_ = false;
};

std::vector<char*> make_argv(const Command& cmd) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawn attributes shared by every start: the child gets the default signal mask and
// the default SIGPIPE action even when this process blocks or ignores them.
class SpawnAttr {
 public:
  explicit SpawnAttr(short extra_flags) {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                          extra_flags));
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

Result<pid_t, std::error_code> spawn(const Command& cmd, FileActions& fa, SpawnAttr& attr) {
  auto argv = make_argv(cmd);
  pid_t pid = 0;
  // A bare name is searched on PATH; anything with a '/' is taken as a path.
  const bool bare = cmd.program.native().find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv.data(), environ)
                      : ::posix_spawn(&pid, argv[0], fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return errno_code(rc);
  return pid;
}

// The programs to try for a command, in order, as execvp would: a name holding a '/'
// as it stands, a bare name in each folder of PATH (an empty folder meaning the
// current one; the system's default list when PATH is unset).
std::vector<std::string> exec_candidates(const Command& cmd) {
  const std::string& program = cmd.program.native();
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = std::getenv("PATH");
  const std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    const std::string_view folder = path.substr(from, colon == std::string_view::npos ? path.npos : colon - from);
    out.push_back(folder.empty() ? "./" + program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return out;
}

// Everything a child needs, made before it is made: the child shares this process's
// memory until its exec (as posix_spawn's does), so it may only read this and make
// system calls.
struct ForkRequest {
  std::vector<std::string> candidates;
  std::vector<char*> argv;
  int out_fd = -1;  // becomes the child's 1
  int err_fd = -1;  // becomes the child's 2
  // Filled by the spawner thread.
  Result<pid_t, std::error_code> result = errno_code(EAGAIN);
  bool done = false;
};

struct ChildStart {
  const ForkRequest* req;
  pid_t parent;
  volatile int error;  // set by the child when it cannot exec
};

bool try_next_candidate(int e) {
  return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT;
}

// The child, until its exec: on a stack of its own, in the memory of the process whose
// thread waits (CLONE_VFORK) until it has exec'd or ended. No allocation, no lock, and
// no handler of the program may run here; it only reads its request and makes calls
// that are async-signal-safe.
__attribute__((no_sanitize("address", "undefined"))) int exec_child(void* arg) {
  auto& start = *static_cast<ChildStart*>(arg);
  const ForkRequest& req = *start.req;
  // Killed when the thread that made it ends; that thread lives as long as the
  // process. Armed before the parent is looked at: a parent that ended before this
  // line is told by getppid() no longer being it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) {
    start.error = errno;
    ::_exit(127);
  }
  // dup2 leaves the copies without close-on-exec; the pipe ends are above 2.
  if (null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  ::dup2(req.out_fd, 1);
  ::dup2(req.err_fd, 2);
  // Only 0, 1 and 2 pass to the program: what others in this process opened without
  // close-on-exec (the web engine's files, a server's sockets) stays here. closefrom
  // allocates nothing (close_range, else a walk of /proc/self/fd), as posix_spawn's
  // own child does the same.
  ::closefrom(3);
  // Every signal is blocked here (the spawner thread blocks them all). The program's
  // handlers go before the mask does, and SIGPIPE gets its default even when ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const auto& c : req.candidates) {
    ::execve(c.c_str(), req.argv.data(), environ);
    error = errno;
    // The path search's rules: a candidate that is not there, or not runnable, lets
    // the next one be tried; a denied one is remembered.
    if (error == EACCES) {
      denied = true;
      continue;
    }
    if (!try_next_candidate(error)) break;
  }
  if (denied && try_next_candidate(error)) error = EACCES;
  start.error = error;
  ::_exit(127);
}

// The child's own stack: made once, used by one child at a time, with a guard page
// below it.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256u << 10;
  ChildStack() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    ::mprotect(p, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
    base_ = static_cast<char*>(p);
  }
  // The top (stacks grow down here), or nullptr when none could be made.
  void* top() const { return base_ ? base_ + kSize : nullptr; }

 private:
  char* base_ = nullptr;
};

Result<pid_t, std::error_code> fork_exec(const ForkRequest& req, const ChildStack& stack) {
  if (!stack.top()) return errno_code(ENOMEM);
  ChildStart start{&req, ::getpid(), 0};
  // CLONE_VFORK: back here once the child has exec'd or ended, so `start.error` is
  // final; no page of this process is copied for a child that execs at once.
  const pid_t pid = ::clone(&exec_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (pid < 0) return errno_code(errno);
  if (start.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errno_code(start.error);
  }
  return pid;
}

// The one thread that makes waited-for children. The kernel's parent-death signal fires
// when the thread that made the child ends, not the process: a child made on a pool
// thread would be killed when that thread ends, whoever waits for the child. This thread
// never ends and blocks every signal, so no handler of the program runs in a child
// before its exec.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: children live on its thread
    return *s;
  }

  Result<pid_t, std::error_code> spawn(ForkRequest& req) {
    std::unique_lock lk(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lk, [&] { return req.done; });
    return req.result;
  }

 private:
  Spawner() {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
    std::thread([this] { run(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      ForkRequest* req = queue_.front();
      queue_.pop_front();
      lk.unlock();
      auto r = fork_exec(*req, stack_);
      lk.lock();
      req->result = r;
      req->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ForkRequest*> queue_;
  ChildStack stack_;  // used on the spawner thread only
};

class PosixLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>, std::error_code> start(const Command& cmd) override {
    if (cmd.program.empty()) return errno_code(ENOENT);
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();
    auto exited = ExitSignal::make();
    if (!exited) return exited.error();
    ForkRequest req;
    req.candidates = exec_candidates(cmd);
    req.argv = make_argv(cmd);
    req.out_fd = out->second.get();
    req.err_fd = err->second.get();
    auto pid = Spawner::instance().spawn(req);
    if (!pid) return pid.error();
    // Only the child keeps the writing ends, so the pipes close when it ends.
    out->second.reset();
    err->second.reset();
    return std::unique_ptr<ChildProcess>(
        std::make_unique<PosixChild>(*pid, std::move(out->first), std::move(err->first), std::move(*exited)));
  }

  using ProcessLauncher::run_captured;
  Result<CapturedRun, std::error_code> run_captured(const Command& cmd, const CancelToken& cancel) override;

  Result<void, std::error_code> start_detached(const Command& cmd) override {
    if (cmd.program.empty()) return errno_code(ENOENT);
    FileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    // Descriptors of other libraries may lack close-on-exec: close them all.
    ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    SpawnAttr attr(POSIX_SPAWN_SETSID);
    auto pid = spawn(cmd, fa, attr);
    if (!pid) return pid.error();
    reap_in_background(*pid);
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kCancelPoll{150};

  // Kills a cancelled child; it is reaped in the background once it has ended.
  static Result<CapturedRun, std::error_code> stop(ChildProcess& child) {
    (void)child.kill();
    return errno_code(ECANCELED);
  }
};

// Reads both pipes together, so a child filling one of them never stalls, until the
// child has ended; then what they hold, for at most kOutputDrain. A process the child
// left behind with its outputs is not waited for.
Result<CapturedRun, std::error_code> PosixLauncher::run_captured(const Command& cmd, const CancelToken& cancel) {
  auto started = start(cmd);
  if (!started) return started.error();
  auto& child = static_cast<PosixChild&>(*started.value());
  const auto out = child.take_stdout();
  const auto err = child.take_stderr();
  CapturedRun run;
  struct Side {
    int fd;
    std::string* sink;
    bool open = true;
  } sides[2] = {{static_cast<PipeStream*>(out.get())->fd(), &run.out},
                {static_cast<PipeStream*>(err.get())->fd(), &run.err}};
  std::optional<int> code;
  std::chrono::steady_clock::time_point drain_until;
  std::error_code read_error;
  char buf[8192];
  for (;;) {
    if (cancel.is_cancelled()) return stop(child);
    if (!code) {
      auto ended = child.try_wait();
      if (!ended) return ended.error();
      if (*ended) {
        code = **ended;
        drain_until = std::chrono::steady_clock::now() + kOutputDrain;
      }
    }
    if (code && std::chrono::steady_clock::now() >= drain_until) break;
    pollfd pfds[3];
    Side* which[3] = {};
    nfds_t n = 0;
    for (auto& s : sides) {
      if (!s.open) continue;
      pfds[n] = {s.fd, POLLIN, 0};
      which[n++] = &s;
    }
    if (n == 0) {
      if (code) break;
      // The outputs have closed and the child runs on: wait for its end.
      auto ended = child.wait_for(kCancelPoll);
      if (!ended) return ended.error();
      continue;
    }
    if (!code && child.exit_fd() >= 0) pfds[n++] = {child.exit_fd(), POLLIN, 0};
    // Once the child has ended, only what the pipes hold already is read.
    const int r = ::poll(pfds, n, code ? 0 : static_cast<int>(kCancelPoll.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    for (nfds_t k = 0; k < n; ++k) {
      Side* s = which[k];
      if (s == nullptr) continue;  // the child's end: looked at above, next time round
      if (pfds[k].revents == 0) {
        if (code) s->open = false;  // empty after the end: all the child wrote is in
        continue;
      }
      const ssize_t got = ::read(s->fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (!read_error) read_error = errno_code(errno);
        s->open = false;
      } else if (got == 0) {
        s->open = false;
      } else if (s->sink->size() < CapturedRun::kMaxCapturedBytes) {
        s->sink->append(buf, std::min(static_cast<std::size_t>(got), CapturedRun::kMaxCapturedBytes - s->sink->size()));
      }
    }
  }
  if (read_error) return read_error;
  run.exit_code = *code;
  return run;
}

}  // namespace

bool is_program_not_found(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

ProcessLauncher& system_processes() {
  static PosixLauncher launcher;
  return launcher;
}

}  // namespace lorvex::core
