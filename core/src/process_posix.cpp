// The POSIX child-process launcher: posix_spawn with close-on-exec pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

Result<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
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

// Blocks in waitpid on a thread of its own, so a child nobody waits for leaves no zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class PipeStream final : public OutputStream {
 public:
  explicit PipeStream(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  Result<std::size_t, std::error_code> read(char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return errno_code(errno);
    }
  }

 private:
  Fd fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd out, Fd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), pidfd_(open_pidfd(pid)) {}
  ~PosixChild() override {
    if (!exit_code_ && !gone_) {
      auto done = try_wait();
      if (done && !done.value() && !gone_) reap_in_background(pid_);
    }
  }

  std::unique_ptr<OutputStream> take_stdout() override {
    if (out_.get() < 0) return nullptr;
    return std::make_unique<PipeStream>(std::move(out_));
  }
  std::unique_ptr<OutputStream> take_stderr() override {
    if (err_.get() < 0) return nullptr;
    return std::make_unique<PipeStream>(std::move(err_));
  }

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
        return std::optional<int>(*exit_code_);
      }
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == ECHILD) gone_ = true;  // someone else reaped it: nothing left to wait for
      return errno_code(e);
    }
  }

  pid_t pid_;
  Fd out_;
  Fd err_;
  Fd pidfd_;  // absent on kernels without pidfd_open: wait_for then sleeps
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

class PosixLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>, std::error_code> start(const Command& cmd) override {
    if (cmd.program.empty()) return errno_code(ENOENT);
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();
    FileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(fa.get(), out->second.get(), 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), err->second.get(), 2);
    SpawnAttr attr(0);
    auto pid = spawn(cmd, fa, attr);
    if (!pid) return pid.error();
    // Only the child keeps the writing ends, so the pipes close when it ends.
    out->second.reset();
    err->second.reset();
    return std::unique_ptr<ChildProcess>(
        std::make_unique<PosixChild>(*pid, std::move(out->first), std::move(err->first)));
  }

  Result<CapturedRun, std::error_code> run_captured(const Command& cmd) override {
    auto started = start(cmd);
    if (!started) return started.error();
    auto& child = *started.value();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    CapturedRun run;
    // Both pipes are drained together so a child filling one of them never stalls.
    auto* out_pipe = static_cast<PipeStream*>(out.get());
    auto* err_pipe = static_cast<PipeStream*>(err.get());
    std::error_code read_error;
    drain(*out_pipe, run.out, *err_pipe, run.err, read_error);
    out.reset();
    err.reset();
    auto code = child.wait();
    if (!code) return code.error();
    if (read_error) return read_error;
    run.exit_code = *code;
    return run;
  }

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
  static void drain(PipeStream& a, std::string& a_out, PipeStream& b, std::string& b_out,
                    std::error_code& error);
};

// Reads two pipes to their ends with poll().
void PosixLauncher::drain(PipeStream& a, std::string& a_out, PipeStream& b, std::string& b_out,
                          std::error_code& error) {
  struct Side {
    PipeStream* stream;
    std::string* sink;
    bool open = true;
  } sides[2] = {{&a, &a_out}, {&b, &b_out}};
  char buf[8192];
  while (sides[0].open || sides[1].open) {
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!sides[i].open) continue;
      pfds[n] = {sides[i].stream->fd(), POLLIN, 0};
      which[n++] = i;
    }
    const int r = ::poll(pfds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno_code(errno);
      return;
    }
    for (int k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      Side& s = sides[which[k]];
      auto got = s.stream->read(buf, sizeof buf);
      if (!got) {
        error = got.error();
        return;
      }
      if (*got == 0) {
        s.open = false;
      } else {
        s.sink->append(buf, *got);
      }
    }
  }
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
