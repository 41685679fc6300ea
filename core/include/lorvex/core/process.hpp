#pragma once
// Child processes: the seam through which the core starts ffmpeg, ffprobe and mpv.
// Programs are always started directly (never through a shell), with the arguments
// passed one by one and standard input from the null device. The POSIX version lives
// in process_posix.cpp; tests use the recording fake of the fixtures library.
//
// A child gets its three standard descriptors and nothing else: every other descriptor
// of the program, close-on-exec or not, is closed in the child before its exec, so
// children never hold each other's pipes or the program's files and sockets. Callers
// must not set SIGCHLD to SIG_IGN: children are reaped with waitpid, and an ignored
// SIGCHLD would make the system reap them first.
// A child that is waited for (start, run_captured) ends with the program, even when the
// program is killed outright; a detached one does not.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lorvex/core/cancel.hpp"
#include "lorvex/core/result.hpp"

namespace lorvex::core {

// What to start. A program holding a '/' is used as it stands (relative to the current
// folder when relative); a bare name is looked up on PATH by the system.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name; native bytes, passed unchanged

  bool operator==(const Command&) const = default;
};

// True for the start errors that mean "there is no such program" (ENOENT, ENOTDIR);
// every other start error is an I/O error of the caller's choosing.
bool is_program_not_found(std::error_code ec);

// How long the outputs of a child that has ended are still read. What the pipes hold
// when it ends is read at once; the bound only cuts a process the child left behind
// that keeps writing into them.
inline constexpr std::chrono::milliseconds kOutputDrain{250};

// The reading end of one of a child's output pipes. Destroying it closes the pipe, so
// the child's next write there fails; readers keep it until the end of the stream.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Blocks until bytes arrive; returns how many were stored, 0 at the end of the stream.
  // The stream ends when the pipe closes, or once the child has been reaped and the
  // pipe is empty (at the latest kOutputDrain later): a process the child left behind
  // holding the pipe open is not waited for.
  virtual Result<std::size_t, std::error_code> read(char* buf, std::size_t size) = 0;
};

// A started child whose output goes into two pipes. Used from one thread at a time.
// Exit codes: the child's own code, or 128 + the signal number when a signal ended it.
// Destroying an unreaped child neither kills nor waits for it; it is reaped in the
// background once it ends, so no zombie stays.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Each pipe end can be taken once; later calls return nullptr.
  virtual std::unique_ptr<OutputStream> take_stdout() = 0;
  virtual std::unique_ptr<OutputStream> take_stderr() = 0;
  // Forcibly ends the child (SIGKILL). Succeeds when it has already ended.
  virtual Result<void, std::error_code> kill() = 0;
  // Without waiting: the exit code once the child has ended, nothing while it runs.
  virtual Result<std::optional<int>, std::error_code> try_wait() = 0;
  // Waits at most `limit` for the child to end: its exit code, or nothing while it runs.
  virtual Result<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds limit) = 0;
  // Blocks until the child ends.
  virtual Result<int, std::error_code> wait() = 0;
};

// The output of a child that ran to its end: each stream whole up to kMaxCapturedBytes,
// the rest read and dropped.
struct CapturedRun {
  static constexpr std::size_t kMaxCapturedBytes = 1u << 20;
  int exit_code = 0;
  std::string out;
  std::string err;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts with standard output and standard error into pipes.
  virtual Result<std::unique_ptr<ChildProcess>, std::error_code> start(const Command& cmd) = 0;
  // Starts, reads both outputs and waits for the child's end; no time limit. It answers
  // when the child ends, with what its outputs hold then (read for at most
  // kOutputDrain); a process the child left behind is neither waited for nor ended.
  // Once `cancel` is set (it is looked at least every 150 ms) the child is killed and
  // the call fails with std::errc::operation_canceled without waiting for its output.
  virtual Result<CapturedRun, std::error_code> run_captured(const Command& cmd, const CancelToken& cancel) = 0;
  // The same, never cancelled.
  Result<CapturedRun, std::error_code> run_captured(const Command& cmd) { return run_captured(cmd, CancelToken{}); }
  // Starts in a session of its own with 0, 1 and 2 on the null device and no other
  // inherited descriptor. The caller never waits for it; it is reaped in the background
  // and outlives the program.
  virtual Result<void, std::error_code> start_detached(const Command& cmd) = 0;
};

// The real launcher of this platform. May be used from several threads at once.
ProcessLauncher& system_processes();

}  // namespace lorvex::core
