#include "lorvex/core/remux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kTokenPoll = 150ms;      // longest wait without looking at the token
// Once ffmpeg's output has closed, it is asked about at least every 30 ms; the wait ends
// as soon as it exits, so a finished run costs no fixed sleep.
constexpr auto kExitPoll = 30ms;
// ffmpeg ended well and left its output empty.
constexpr const char* kNothingWritten = "ffmpeg 没有写出输出文件";

// The one way progress updates cross from the progress reader to the runner.
class ProgressQueue {
 public:
  enum class Got { Update, Timeout, Gone };

  // False once the runner has gone.
  bool send(const ProgressUpdate& u) {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    q_.push_back(u);
    cv_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lk(mu_);
    sender_gone_ = true;
    cv_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    q_.clear();
  }
  // Gone only when the reader has ended and nothing is left.
  Got recv_for(std::chrono::milliseconds limit, ProgressUpdate& out) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !q_.empty() || sender_gone_; });
    if (!q_.empty()) {
      out = q_.front();
      q_.pop_front();
      return Got::Update;
    }
    return sender_gone_ ? Got::Gone : Got::Timeout;
  }
  std::deque<ProgressUpdate> drain() {
    std::lock_guard lk(mu_);
    return std::exchange(q_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProgressUpdate> q_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

std::optional<std::uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = v.data() + v.size();
  const auto [ptr, ec] = std::from_chars(v.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

bool has_line_break(const std::string& bytes) {
  return bytes.find_first_of("\r\n") != std::string::npos;
}

CoreResult<fs::path> absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return CoreError::io(ec);
  return abs;
}

// Absolute segment paths (ffmpeg reads relative entries against the list's folder),
// refused when a line break would make the list say something else.
CoreResult<fs::path> prepare_concat_list(const std::vector<fs::path>& segments) {
  std::vector<fs::path> abs;
  abs.reserve(segments.size());
  for (const auto& seg : segments) {
    auto a = absolute_path(seg);
    if (!a) return a.error();
    if (has_line_break(path_arg(*a))) {
      return CoreError::io("segment path holds a line break, which a concat list cannot hold: " +
                           path_to_text(*a));
    }
    abs.push_back(std::move(*a));
  }
  return write_concat_list(ffconcat_list_text(abs));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

bool parse_progress_line(std::string_view line, ProgressUpdate& update) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = trim_unicode(line.substr(0, eq));
  const std::string_view value = trim_unicode(line.substr(eq + 1));
  if (key == "speed") {
    if (!value.empty() && value.back() == 'x') {
      update.speed = parse_decimal_f64(value.substr(0, value.size() - 1));
    } else {
      update.speed.reset();
    }
    return true;
  }
  if (key == "out_time_us" || key == "out_time_ms") {
    update.out_time_us = parse_u64(value);
    return true;
  }
  return false;
}

bool is_suspicious(std::optional<double> probed_secs, std::optional<std::uint64_t> expected_ms) {
  if (!probed_secs || !expected_ms) return false;
  // A NaN compares false, so it is never suspicious.
  return std::fabs(*probed_secs * 1000.0 - static_cast<double>(*expected_ms)) > 2000.0;
}

CoreResult<fs::path> write_concat_list(std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return CoreError::io(ec);
  for (int attempt = 0;; ++attempt) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                                   1'000'000'000;
    const fs::path path = dir / ("lorvex-concat-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                 "-" + std::to_string(counter++) + ".ffconcat");
    // Created exclusively: a name taken by another run is never shared or truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return CoreError::io(std::error_code(errno, std::generic_category()));
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        remove_quietly(path);
        return CoreError::io(std::error_code(e, std::generic_category()));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) {
      const int e = errno;
      remove_quietly(path);
      return CoreError::io(std::error_code(e, std::generic_category()));
    }
    return path;
  }
}

void StderrTail::push(std::string line) {
  if (line.size() > kMaxBytes) {
    std::size_t keep = kMaxBytes;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    line.resize(keep);
  }
  std::lock_guard lk(mu_);
  while (!lines_.empty() && (lines_.size() >= kMaxLines || bytes_ + line.size() > kMaxBytes)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
}

void StderrTail::finish() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> StderrTail::lines_after_end(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return ended_; });
  return {lines_.begin(), lines_.end()};
}

TempFileGuard::~TempFileGuard() {
  if (path_) remove_quietly(*path_);
}

void for_each_line(OutputStream& stream, const std::function<bool(std::string_view)>& on_line) {
  char buf[8192];
  std::string line;
  line.reserve(256);
  auto keep = [&](const char* from, const char* to) {
    // What does not fit a line's bound is dropped up to its line end.
    const std::size_t room = kMaxLineBytes - line.size();
    line.append(from, std::min(static_cast<std::size_t>(to - from), room));
  };
  auto emit = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A stray byte that is not UTF-8 must not end the reader: that would close the
    // pipe and kill ffmpeg with SIGPIPE at its next write.
    const bool ok = is_valid_utf8(line) ? on_line(line) : on_line(utf8_lossy(line));
    line.clear();
    return ok;
  };
  for (;;) {
    auto got = stream.read(buf, sizeof buf);
    if (!got || *got == 0) break;
    const char* p = buf;
    const char* end = buf + *got;
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        keep(p, end);
        break;
      }
      keep(p, nl);
      if (!emit()) return;
      p = nl + 1;
    }
  }
  if (!line.empty()) emit();
}

void read_progress_lines(OutputStream& stream, const std::function<bool(const ProgressUpdate&)>& send) {
  ProgressUpdate update;
  for_each_line(stream, [&](std::string_view line) {
    if (!parse_progress_line(line, update)) return true;
    return send(update);
  });
}

void keep_stderr_tail(OutputStream& stream, StderrTail& tail) {
  for_each_line(stream, [&](std::string_view line) {
    tail.push(std::string(line));
    return true;
  });
  tail.finish();
}

CoreResult<RemuxOutcome> remux_with_progress(const RemuxJob& job, const RemuxOptions& opts,
                                             const FfmpegTools& tools, const CancelToken& token,
                                             const ProgressCallback& on_progress, ProcessLauncher& launcher) {
  if (token.is_cancelled()) return CoreError::cancelled();
  const bool legacy = !job.segments.empty();
  if (!legacy && !job.video) return CoreError::no_streams(path_to_text(job.output));

  std::optional<fs::path> list_path;
  if (legacy) {
    auto written = prepare_concat_list(job.segments);
    if (!written) return written.error();
    list_path = std::move(*written);
  }
  const TempFileGuard list_guard(list_path);

  // Other programs may write into the same folder: the temporary file is this run's own.
  auto temp = OwnTempFile::create(job.output);
  if (!temp) return temp.error();
  const fs::path part = temp->path();

  // Absolute paths: a relative name starting with '-' or holding "name:" would read as
  // an option or a protocol to ffmpeg.
  RemuxJob abs_job = job;
  auto abs_part = absolute_path(part);
  if (!abs_part) return abs_part.error();
  for (auto* p : {&abs_job.video, &abs_job.audio}) {
    if (!*p) continue;
    auto a = absolute_path(**p);
    if (!a) return a.error();
    *p = std::move(*a);
  }
  const Command cmd{tools.ffmpeg, build_ffmpeg_args(abs_job, opts, list_path, *abs_part)};

  auto started = launcher.start(cmd);
  if (!started) {
    if (is_program_not_found(started.error())) return CoreError::ffmpeg_unavailable(path_to_text(tools.ffmpeg));
    return CoreError::io(started.error());
  }
  ChildProcess& child = *started.value();

  auto queue = std::make_shared<ProgressQueue>();
  auto tail = std::make_shared<StderrTail>();
  struct ReceiverGone {
    ProgressQueue& q;
    ~ReceiverGone() { q.close_receiver(); }
  } receiver_gone{*queue};

  // The readers end with the run: once ffmpeg has been reaped its streams give what
  // the pipes hold and then end, even while a process ffmpeg left behind holds them
  // open, so joining them waits at most that long. Every exit from here on reaps
  // ffmpeg before the join (an unwinding one here, should a reader fail to start).
  struct Readers {
    explicit Readers(ChildProcess& c) : child(c) {}
    ChildProcess& child;
    std::thread out, err;
    int uncaught = std::uncaught_exceptions();
    void join() {
      for (auto* t : {&out, &err}) {
        if (t->joinable()) t->join();
      }
    }
    ~Readers() {
      if (std::uncaught_exceptions() > uncaught) {
        (void)child.kill();
        (void)child.wait();
      }
      join();
    }
  } readers{child};
  if (auto out = child.take_stdout()) {
    readers.out = std::thread([stream = std::move(out), queue]() mutable {
      read_progress_lines(*stream, [&](const ProgressUpdate& u) { return queue->send(u); });
      stream.reset();
      queue->close_sender();
    });
  } else {
    queue->close_sender();
  }
  if (auto err = child.take_stderr()) {
    readers.err = std::thread([stream = std::move(err), tail]() mutable {
      keep_stderr_tail(*stream, *tail);
    });
  } else {
    tail->finish();
  }

  auto stop = [&] {
    (void)child.kill();
    (void)child.wait();
    temp->discard();
  };
  // Should the callback throw, ffmpeg must not go on running unobserved.
  struct StopOnUnwind {
    decltype(stop)& stop_now;
    int uncaught = std::uncaught_exceptions();
    ~StopOnUnwind() {
      if (std::uncaught_exceptions() > uncaught) stop_now();
    }
  } stop_on_unwind{stop};
  auto deliver = [&](const ProgressUpdate& u) {
    if (on_progress) on_progress(u);
  };

  int exit_code = 0;
  for (;;) {
    if (token.is_cancelled()) {
      stop();
      return CoreError::cancelled();
    }
    ProgressUpdate u;
    const auto got = queue->recv_for(kTokenPoll, u);
    if (got == ProgressQueue::Got::Update) {
      deliver(u);
    } else if (got == ProgressQueue::Got::Gone) {
      auto ended = child.wait_for(kExitPoll);
      if (!ended) {
        // Never leave ffmpeg running and writing behind a returned error.
        stop();
        return CoreError::io(ended.error());
      }
      if (*ended) {
        exit_code = **ended;
        break;
      }
    }
    auto ended = child.try_wait();
    if (ended && *ended) {
      exit_code = **ended;
      break;
    }
  }
  // ffmpeg has been reaped: the readers take what its pipes still hold, and end.
  readers.join();
  for (const auto& u : queue->drain()) deliver(u);

  if (exit_code != 0) {
    temp->discard();
    return CoreError::ffmpeg_failed(join_lines(tail->lines_after_end(0ms)), exit_code);
  }

  // The file ffmpeg wrote is the one made above only while its name still names it.
  if (auto named = temp->check_named(); !named) return named.error();
  const auto bytes = temp->size();
  if (!bytes) return bytes.error();
  if (*bytes == 0) return CoreError::io(kNothingWritten);
  auto output = temp->move_to_free_name(job.output);
  if (!output) return output.error();  // the temporary file goes with `temp`

  RemuxOutcome outcome;
  outcome.probed_secs = probe_duration(*output, tools, token, launcher);
  outcome.output = std::move(*output);
  outcome.bytes = *bytes;
  outcome.suspicious = is_suspicious(outcome.probed_secs, job.expected_ms);
  return outcome;
}

}  // namespace lorvex::core
