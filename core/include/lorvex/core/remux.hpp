#pragma once
// The remux runner: one ffmpeg run that copies an entry's streams into one MP4 file,
// with progress, cancellation, a kept tail of ffmpeg's errors, and a duration check.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/cancel.hpp"
#include "lorvex/core/error.hpp"
#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/process.hpp"

namespace lorvex::core {

struct RemuxOutcome {
  std::optional<double> probed_secs;  // ffprobe's measure of the finished file
  fs::path output;                    // the job's output, where the file now is
  std::uint64_t bytes = 0;            // size of the file just before it was moved
  bool suspicious = false;            // measured duration strays > 2000 ms from expected
};

// One report of ffmpeg's progress output; each field keeps its latest value.
struct ProgressUpdate {
  std::optional<std::uint64_t> out_time_us;
  std::optional<double> speed;

  bool operator==(const ProgressUpdate&) const = default;
};

// Called on the runner's caller's thread only, from inside remux_with_progress.
using ProgressCallback = std::function<void(const ProgressUpdate&)>;

// Runs ffmpeg once for the job and blocks until the result is in place. ffmpeg writes
// a temporary file of this run's own beside the output (OwnTempFile: "." + output's
// file name + ".lorvex-" + process id + ".part", locked while held), which is moved to
// the output on success; when a file has appeared at the output meanwhile, it takes the
// first free "stem (n).ext" instead and never replaces anything (the outcome's `output`
// says where it is). Sweeping the stale temporary files of the output's folder is the
// caller's, once per folder (remove_stale_temp_files). The token is looked at least every 150 ms, while ffprobe
// measures the result too; once set, ffmpeg is killed and reaped and the run ends with
// CoreError::Cancelled (a cancel during the measure only leaves the duration unknown).
// No list file and no temporary output stay behind when the run fails. The run ends
// when ffmpeg (and ffprobe) end, not when their pipes close: a process they left behind
// is not waited for, and no reader thread or pipe of the run outlives it. May run on
// several threads at once, and in several programs into one folder.
CoreResult<RemuxOutcome> remux_with_progress(const RemuxJob& job, const RemuxOptions& opts,
                                             const FfmpegTools& tools, const CancelToken& token,
                                             const ProgressCallback& on_progress,
                                             ProcessLauncher& launcher = system_processes());

// Reads one progress line (without its line end) into `update`; returns whether the
// line was recognised ("speed", "out_time_us" or "out_time_ms").
bool parse_progress_line(std::string_view line, ProgressUpdate& update);

// True only when both are present and |probed * 1000 - expected| > 2000.
bool is_suspicious(std::optional<double> probed_secs, std::optional<std::uint64_t> expected_ms);

// Writes the ffconcat list into a new file of the temporary folder, created exclusively
// under a name no other run of this process or another one uses at the same time.
CoreResult<fs::path> write_concat_list(std::string_view text);

// The last lines of ffmpeg's standard error, shared by the tail reader and the runner.
// Small whatever ffmpeg prints: at most kMaxLines lines and kMaxBytes bytes in all.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 50;
  static constexpr std::size_t kMaxBytes = 16u << 10;

  // Keeps the line (cut to kMaxBytes on a character boundary), dropping the oldest
  // lines beyond kMaxLines or kMaxBytes.
  void push(std::string line);
  // The reader reached the end of its stream.
  void finish();
  // Waits up to `limit` for the end of the stream, then copies the lines, oldest first.
  std::vector<std::string> lines_after_end(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
};

// Deletes its file when it goes out of scope, ignoring any error.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::optional<fs::path> p) : path_(std::move(p)) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

// Splits a stream into lines through one 8192-byte buffer: split at "\n", a "\r" before
// it dropped, a last line without a line end still counted. A line is kept up to
// kMaxLineBytes; the rest of a longer one is read and dropped. Lines that are not UTF-8
// are decoded lossily, never ending the stream early. `on_line` returns false to stop.
// Ends at the end of the stream, a read error, or a false from `on_line`.
inline constexpr std::size_t kMaxLineBytes = 64u << 10;
void for_each_line(OutputStream& stream, const std::function<bool(std::string_view)>& on_line);

// The two reader thread bodies. The progress reader sends a copy of its update after
// every recognised line and stops when `send` returns false (the runner has gone).
void read_progress_lines(OutputStream& stream, const std::function<bool(const ProgressUpdate&)>& send);
void keep_stderr_tail(OutputStream& stream, StderrTail& tail);

}  // namespace lorvex::core
