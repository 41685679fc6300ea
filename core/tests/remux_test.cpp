/*
 * Tests the remux module in two parts: the pure helpers, and the runner with a fake launcher. The
 * helpers are the progress-line parser, the line reader, the bounded stderr tail, the duration
 * check and concat-list naming. A `FakeProcessLauncher` plays each started process from the next
 * pushed `FakeRun`: ffmpeg first, then ffprobe. Each `FakeRun` scripts the process's output, exit
 * and delays, and its `on_start` can act as the process would. Its records then show each command
 * and how often the runner killed and waited on it. Those records let the runner tests check
 * cancellation, start and exit failures, and the temporary output's lifecycle.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "lorvex/core/naming.hpp"
#include "lorvex/core/remux.hpp"
#include "lorvex/fixtures/fake_process.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"

#include "test_env.hpp"

namespace lorvex::core {
namespace {

using fixtures::FakeProcessLauncher;
using fixtures::FakeRun;
using fixtures::TempDir;
using namespace std::chrono_literals;
using testing::files_in;
using testing::leftover_lists;

// ---------------------------------------------------------------------------------
// Pure pieces

TEST(ProgressLine, RecognisedKeysAndValues) {
  // Each case starts from an empty update. A recognised key whose value does not parse, is
  // negative or overflows `uint64_t` clears that field but still returns true. Spaces around the
  // key and the value are trimmed, and `out_time_ms` fills the same field with its number
  // unscaled. A speed counts only with its trailing `x`.
  constexpr auto none = std::nullopt;
  struct Case {
    const char* line;
    bool recognised;
    std::optional<std::uint64_t> out_time;
    std::optional<double> speed;
  } cases[] = {
      {"out_time_us=1500000", true, 1500000, none},
      {"out_time_ms=+2000000", true, 2000000, none},
      {"out_time_us=N/A", true, none, none},
      {"out_time_us=-5", true, none, none},
      {"out_time_us=+", true, none, none},
      {"out_time_us=", true, none, none},
      {"out_time_us=18446744073709551616", true, none, none},  // does not fit
      {"out_time_us=18446744073709551615", true, std::numeric_limits<std::uint64_t>::max(), none},
      {" out_time_us = 7 ", true, 7, none},
      {"speed=1.5x", true, none, 1.5},
      {"speed= 2.0x ", true, none, 2.0},
      {"speed=N/A", true, none, none},
      {"speed=x", true, none, none},
      {"speed=1.5", true, none, none},
      {"frame=10", false, none, none},
      {"out_time=00:00:01.500000", false, none, none},
      {"progress=end", false, none, none},
      {"no equals sign", false, none, none},
  };
  for (const auto& c : cases) {
    ProgressUpdate u;
    EXPECT_EQ(parse_progress_line(c.line, u), c.recognised) << c.line;
    EXPECT_EQ(u.out_time_us, c.out_time) << c.line;
    EXPECT_EQ(u.speed, c.speed) << c.line;
  }
}

// A recognised key overwrites only its own field. The speed of 1.5 stays across the reset of the
// time, and an unknown key changes nothing.
TEST(ProgressLine, FieldsKeepTheirValueUntilTheirOwnKey) {
  ProgressUpdate u;
  ASSERT_TRUE(parse_progress_line("out_time_us=1500000", u));
  ASSERT_TRUE(parse_progress_line("speed=1.5x", u));
  EXPECT_EQ(u, (ProgressUpdate{1500000, 1.5}));
  ASSERT_FALSE(parse_progress_line("frame=3", u));
  ASSERT_TRUE(parse_progress_line("out_time_us=N/A", u));
  EXPECT_EQ(u, (ProgressUpdate{std::nullopt, 1.5}));
}

// A stream that hands out its bytes in chunks of a fixed size.
class ChunkStream final : public OutputStream {
 public:
  ChunkStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  // Hands out at most `chunk_` bytes per call. At the end it returns 0, which readers take as the
  // end of the stream.
  Result<std::size_t, std::error_code> read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Every case runs with chunks of 1, 3 and 8192 bytes, so line ends and `\r\n` pairs fall across
// reads. A final line without a newline is still delivered, and a trailing newline adds no empty
// line. Each invalid byte becomes one U+FFFD, encoded as EF BF BD.
TEST(LineReader, SplitsDropsCarriageReturnsAndDecodesLossily) {
  const std::string long_line(20000, 'z');  // longer than the read buffer
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"", {}},
      {"\xff\xfe bad\nnext\n", {"\xEF\xBF\xBD\xEF\xBF\xBD bad", "next"}},
      {long_line + "\nend", {long_line, "end"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
      ChunkStream s(c.bytes, chunk);
      std::vector<std::string> got;
      for_each_line(s, [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      });
      EXPECT_EQ(got, c.lines) << "chunk " << chunk;
    }
  }
}

// With 5-byte chunks, `frame` and `progress` lines give no update. Fields carry over between
// updates, so the third is {200, 2.0}. A false return from the callback stops reading, so
// `out_time_us=300` is never sent.
TEST(ProgressReader, OneUpdatePerRecognisedLineAndStopsWhenTheRunnerHasGone) {
  ChunkStream s("frame=1\nout_time_us=100\nout_time_ms=200\nspeed=2x\nprogress=continue\nout_time_us=300\n", 5);
  std::vector<ProgressUpdate> sent;
  read_progress_lines(s, [&](const ProgressUpdate& u) {
    sent.push_back(u);
    return sent.size() < 3;  // the runner goes away after the third
  });
  EXPECT_EQ(sent, (std::vector<ProgressUpdate>{{100, std::nullopt}, {200, std::nullopt}, {200, 2.0}}));
}

TEST(StderrTailTest, KeepsTheLastFiftyOldestFirst) {
  StderrTail tail;
  for (int i = 1; i <= 60; ++i) tail.push("line " + std::to_string(i));
  tail.finish();
  // After `finish`, a zero wait returns at once.
  const auto lines = tail.lines_after_end(0ms);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "line 11");
  EXPECT_EQ(lines.back(), "line 60");
}

// `lines_after_end` blocks until `finish` or the timeout. A line pushed 50 ms later still makes
// the result.
TEST(StderrTailTest, WaitsForTheEndOfStream) {
  StderrTail tail;
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    tail.push("the real cause");
    tail.finish();
  });
  EXPECT_EQ(tail.lines_after_end(fixtures::kPatience), std::vector<std::string>{"the real cause"});
  late.join();
}

// The bound is strictly more than two seconds. Against 10000 ms, 12.5 s is 2.5 off and 7.9 s is
// 2.1 off, so both are flagged; 12.0 s and 8.0 s are exactly 2 off, so neither is. A missing value
// on either side, or NaN, is never flagged.
TEST(Suspicious, MoreThanTwoSecondsOff) {
  const double nan = std::nan("");
  struct Case {
    std::optional<double> probed;
    std::optional<std::uint64_t> expected;
    bool suspicious;
  } cases[] = {
      {12.5, 10000, true}, {12.0, 10000, false}, {7.9, 10000, true}, {8.0, 10000, false},
      {std::nullopt, 10000, false}, {12.5, std::nullopt, false}, {nan, 10000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_suspicious(c.probed, c.expected), c.suspicious);
}

TEST(LineReader, LongLinesAreCutAtTheBoundAndTheRestDropped) {
  // A tool printing one huge line must not make the reader hold it all.
  const std::string huge(1u << 20, 'z');
  // The cut at `kMaxLineBytes` lands after the first byte of the first three-byte character.
  const std::string wide = std::string(kMaxLineBytes - 1, 'a') + "汉汉";  // a cut inside a character
  ChunkStream s(huge + "\nnext\n" + wide + "\n" + huge, 8192);
  std::vector<std::string> got;
  for_each_line(s, [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  ASSERT_EQ(got.size(), 4u);
  // A line is kept up to `kMaxLineBytes` bytes, and everything after that up to its newline is
  // skipped. This holds for the last line too, which has no newline.
  EXPECT_EQ(got[0], std::string(kMaxLineBytes, 'z'));
  EXPECT_EQ(got[1], "next");
  EXPECT_EQ(got[2], std::string(kMaxLineBytes - 1, 'a') + "\xEF\xBF\xBD");  // the cut is lossy, never invalid
  EXPECT_EQ(got[3], std::string(kMaxLineBytes, 'z'));
}

TEST(StderrTailTest, StaysSmallWhateverTheLines) {
  StderrTail tail;
  for (int i = 0; i < 50; ++i) tail.push(std::to_string(i) + std::string(10000, 'x'));
  tail.push(std::string(StderrTail::kMaxBytes + 5, 'y'));
  tail.push("汉" + std::string(StderrTail::kMaxBytes, 'w'));  // cut on a character boundary
  tail.finish();
  // One line longer than the budget pushes out every older line. Its start is kept, cut to
  // `kMaxBytes` bytes, and the 3-byte character counts toward that.
  EXPECT_EQ(tail.lines_after_end(0ms), std::vector<std::string>{"汉" + std::string(StderrTail::kMaxBytes - 3, 'w')});

  StderrTail small;
  for (int i = 0; i < 50; ++i) small.push(std::to_string(i) + std::string(1000, 'x'));
  small.finish();
  const auto lines = small.lines_after_end(0ms);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  EXPECT_LE(bytes, StderrTail::kMaxBytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "49" + std::string(1000, 'x'));  // the newest stay
  // The newest lines are kept until adding one more would pass `kMaxBytes`. For lines of about
  // 1002 bytes, that leaves 16.
  EXPECT_EQ(lines.size(), 16u);
}

// Four threads each write 50 lists at once. All 200 names must differ, each file must hold what
// its writer gave, and names start with the process id.
TEST(ConcatList, NamesAreUniqueAcrossConcurrentRuns) {
  std::vector<std::vector<fs::path>> made(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto p = write_concat_list("list " + std::to_string(t) + "-" + std::to_string(i));
        ASSERT_TRUE(p);
        made[t].push_back(*p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> names;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(fixtures::read_file(made[t][i]), "list " + std::to_string(t) + "-" + std::to_string(i));
      names.insert(made[t][i]);
      fs::remove(made[t][i]);
    }
  }
  EXPECT_EQ(names.size(), 200u);
  // `rfind(prefix, 0) == 0` tests whether the smallest name begins with the prefix.
  EXPECT_EQ(names.begin()->filename().string().rfind("lorvex-concat-" + std::to_string(::getpid()) + "-", 0), 0u);
}

// ---------------------------------------------------------------------------------
// The runner with the recording fake


// A child that writes `bytes` into the file named by its last argument, then exits 0.
FakeRun writing_output(std::string bytes, std::string out = {}) {
  FakeRun r;
  r.out = std::move(out);
  r.on_start = [bytes](const Command& cmd) { fixtures::write_file(cmd.args.back(), bytes); };
  return r;
}

FakeRun probe_says(std::string secs) {
  // The fake ffprobe's whole stdout is the duration text.
  FakeRun r;
  r.out = std::move(secs);
  return r;
}

// The fake never runs these paths; it only records them.
const FfmpegTools kFakeTools{"/opt/ffmpeg", fs::path("/opt/ffprobe")};

TEST(RemuxRunner, CancelledBeforeStartTouchesNothing) {
  TempDir dir;
  // This stale file has the pid-less temporary name and must survive a run cancelled before it
  // began.
  fixtures::write_file(dir / ".x.mp4.part", "stale");
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / "x.mp4";
  FakeProcessLauncher fake;
  CancelToken token;
  token.request_cancel();
  auto r = remux_with_progress(job, {}, kFakeTools, token, {}, fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_TRUE(fs::exists(dir / ".x.mp4.part"));
  EXPECT_TRUE(fake.records().empty());
}

TEST(RemuxRunner, NoVideoAndNoSegmentsIsNoStreams) {
  RemuxJob job;
  job.audio = "/e/audio.m4s";
  job.output = "/out/x.mp4";
  FakeProcessLauncher fake;
  auto r = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
  ASSERT_FALSE(r);
  // Audio alone is not enough. The error names the output, and nothing is started.
  EXPECT_EQ(r.error(), CoreError::no_streams("/out/x.mp4"));
  EXPECT_TRUE(fake.records().empty());
}

// The runner's own temporary is a hidden name beside the output, tagged with this process id:
// "x.mp4" gives ".x.mp4.lorvex-<pid>.part".
std::string own_part(const std::string& name) { return "." + name + ".lorvex-" + std::to_string(::getpid()) + ".part"; }

TEST(RemuxRunner, SuccessMovesTheOutputAndDeliversEveryUpdate) {
  TempDir dir;
  FakeProcessLauncher fake;
  // Of these four lines, three are recognised and `progress=continue` is skipped.
  fake.push(writing_output("0123456789", "out_time_us=1000\nspeed=1.5x\nprogress=continue\nout_time_ms=2000\n"));
  fake.push(probe_says("12.5\n"));
  RemuxJob job;
  job.video = "rel/video.m4s";
  job.output = dir / "x.mp4";
  job.expected_ms = 10000;
  std::vector<ProgressUpdate> seen;
  auto r = remux_with_progress(job, {}, kFakeTools, CancelToken{}, [&](const ProgressUpdate& u) { seen.push_back(u); },
                               fake);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, dir / "x.mp4");
  EXPECT_EQ(r->bytes, 10u);
  EXPECT_EQ(r->probed_secs, 12.5);
  // 12.5 s measured against 10000 ms expected is 2.5 s off.
  EXPECT_TRUE(r->suspicious);
  EXPECT_EQ(fixtures::read_file(dir / "x.mp4"), "0123456789");
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"x.mp4"}));
  EXPECT_EQ(seen, (std::vector<ProgressUpdate>{{1000, std::nullopt}, {1000, 1.5}, {2000, 1.5}}));

  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 2u);
  // Inputs and the temporary output reach ffmpeg as absolute paths.
  const auto& args = recs[0].command.args;
  EXPECT_EQ(recs[0].command.program, fs::path("/opt/ffmpeg"));
  // Argument 5 is the video input. The relative path is made absolute against the current
  // directory.
  EXPECT_EQ(args[5], (fs::current_path() / "rel/video.m4s").string());
  EXPECT_EQ(args.back(), (dir / own_part("x.mp4")).string());
  EXPECT_EQ(recs[1].command.program, fs::path("/opt/ffprobe"));
  EXPECT_EQ(recs[1].command.args.back(), (dir / "x.mp4").string());
}

// When asking for the child's state fails, the runner kills the child once and waits on it once.
// The half-written temporary is removed, and the error is I/O.
TEST(RemuxRunner, FailedStateQueryKillsAndReapsFfmpeg) {
  TempDir dir;
  FakeProcessLauncher fake;
  FakeRun r;
  r.try_wait_error = std::make_error_code(std::errc::io_error);
  r.on_start = [](const Command& cmd) { fixtures::write_file(cmd.args.back(), "half"); };
  fake.push(r);
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / "x.mp4";
  auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, CoreErrorKind::Io);
  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kills, 1);
  EXPECT_EQ(recs[0].waits, 1);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// A DASH run into a fresh folder whose ffmpeg is the fake's next script.
CoreResult<RemuxOutcome> failed_run(FakeProcessLauncher& fake) {
  // The input path does not exist, but the fake never opens it.
  TempDir dir;
  RemuxJob job;
  job.video = "/e/video.m4s";
  job.output = dir / "x.mp4";
  return remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
}

TEST(RemuxRunner, ErrorLinesStillOnTheirWayAfterTheExitAreKept) {
  FakeProcessLauncher fake;
  FakeRun r;
  r.exit_code = 1;
  // The exit is seen at once while stderr arrives 300 ms later. The runner waits for the stream's
  // end, so the line is still in the error.
  r.ends_at_once = true;
  r.err = "Invalid data found when processing input\n";
  r.err_delay = 300ms;
  fake.push(r);
  auto res = failed_run(fake);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), CoreError::ffmpeg_failed("Invalid data found when processing input", 1));
}

TEST(RemuxRunner, HugeErrorLinesGiveASmallError) {
  FakeProcessLauncher fake;
  FakeRun r;
  r.exit_code = 1;
  const std::string huge(3u << 20, 'e');
  r.err = huge + "\n" + huge + "\nthe cause\n";
  fake.push(r);
  auto res = failed_run(fake);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().exit_code, 1);
  // The detail may hold at most `kMaxBytes` of text plus one newline per kept line.
  EXPECT_LE(res.error().detail.size(), StderrTail::kMaxBytes + StderrTail::kMaxLines);
  EXPECT_TRUE(res.error().detail.ends_with("the cause")) << res.error().detail.size();
}

TEST(RemuxRunnerFfmpeg, CancelWhileRunningKillsWaitsAndCleansUp) {
  TempDir dir;
  fixtures::make_flv_segment(dir / "e" / "1.flv", 0.2);
  FakeProcessLauncher fake;
  FakeRun r;
  // The fake runs until killed, so only the cancel can end the run.
  r.until_killed = true;
  r.on_start = [](const Command& cmd) { fixtures::write_file(cmd.args.back(), "partial"); };
  fake.push(r);
  RemuxJob job;
  job.segments = {dir / "e" / "1.flv"};
  job.output = dir / "x.mp4";
  CancelToken token;
  // The thread holds a copy of the token. The cancel still reaches the run, so copies share one
  // state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.request_cancel();
  });
  auto res = remux_with_progress(job, {}, kFakeTools, token, {}, fake);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), CoreError::cancelled());
  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kills, 1);
  EXPECT_TRUE(recs[0].reaped);
  // Only the input folder remains: the temporary output is deleted and the concat list removed.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"e"}));
  EXPECT_TRUE(leftover_lists().empty());
}

TEST(RemuxRunner, LegacyListHoldsAbsoluteSegmentsInOrder) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  FakeProcessLauncher fake;
  std::string list_text;
  FakeRun r = writing_output("mp4");
  r.on_start = [&](const Command& cmd) {
    // Argument 9 is the list path.
    list_text = fixtures::read_file(cmd.args[9]);  // "-f concat -safe 0 -i <list>"
    fixtures::write_file(cmd.args.back(), "mp4");
  };
  fake.push(r);
  RemuxJob job;
  job.segments = {"cache/e/it's/2.flv", "cache/e/it's/10.flv"};
  job.output = "x.mp4";
  auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
  fs::current_path(cwd);
  ASSERT_TRUE(res) << res.error().message();
  const std::string base = dir.path().string() + "/cache/e/it'\\''s/";
  // Segments keep the order given, not a sorted one, so 2 comes before 10. Each line is absolute
  // and single-quoted, and an apostrophe is written as `'\''`.
  EXPECT_EQ(list_text, "ffconcat version 1.0\nfile '" + base + "2.flv'\nfile '" + base + "10.flv'\n");
  EXPECT_TRUE(leftover_lists().empty());
}

TEST(RemuxRunner, SegmentWithALineBreakIsRefusedBeforeAnythingStarts) {
  FakeProcessLauncher fake;
  // A `\n` or `\r` would end a `file` line in the list and begin another entry. Both are refused
  // with an I/O error before any list is written or process started.
  for (const char* bad : {"/c/e/1.flv\nfile '/etc/passwd", "/c/e/a\rb.flv"}) {
    RemuxJob job;
    job.segments = {"/c/e/0.flv", bad};
    job.output = "/tmp/never.mp4";
    auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, CoreErrorKind::Io);
    EXPECT_NE(res.error().detail.find("line break"), std::string::npos);
  }
  EXPECT_TRUE(fake.records().empty());
  EXPECT_TRUE(leftover_lists().empty());
}

// Missing program or path errors map to FfmpegUnavailable with the program path as detail; other
// start errors map to I/O. Either way, the list and the folder are left empty.
TEST(RemuxRunner, StartFailures) {
  struct Case {
    std::errc code;
    CoreErrorKind kind;
  } cases[] = {{std::errc::no_such_file_or_directory, CoreErrorKind::FfmpegUnavailable},
               {std::errc::not_a_directory, CoreErrorKind::FfmpegUnavailable},
               {std::errc::permission_denied, CoreErrorKind::Io}};
  for (const auto& c : cases) {
    TempDir dir;
    FakeProcessLauncher fake;
    FakeRun r;
    r.start_error = std::make_error_code(c.code);
    fake.push(r);
    RemuxJob job;
    job.segments = {dir / "1.flv"};
    job.output = dir / "x.mp4";
    auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind);
    if (c.kind == CoreErrorKind::FfmpegUnavailable) {
      EXPECT_EQ(res.error().detail, "/opt/ffmpeg");
    }
    EXPECT_TRUE(leftover_lists().empty());
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

// Something takes the output's name while ffmpeg runs, and "x (2).mp4" is already taken. The
// runner keeps both and moves the result to the next free numbered name, "x (3).mp4". A dangling
// link counts as taken.
TEST(RemuxRunner, WhatAppearsAtTheOutputMeanwhileIsKeptAndTheOutputTakesTheNextFreeName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
  } cases[] = {
      {"a file", [](const fs::path& p) { fixtures::write_file(p, "the user's"); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fixtures::write_file(dir / "x (2).mp4", "an earlier numbered one");
    FakeProcessLauncher fake;
    FakeRun r = writing_output("fresh");
    r.on_start = [&](const Command& cmd) {
      fixtures::write_file(cmd.args.back(), "fresh");
      c.put(dir / "x.mp4");  // while ffmpeg runs
    };
    fake.push(r);
    fake.push(probe_says("1.0\n"));
    RemuxJob job;
    job.video = dir / "video.m4s";
    job.output = dir / "x.mp4";
    auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->output, dir / "x (3).mp4");
    EXPECT_EQ(res->bytes, 5u);
    EXPECT_EQ(fixtures::read_file(dir / "x (3).mp4"), "fresh");
    EXPECT_EQ(fixtures::read_file(dir / "x (2).mp4"), "an earlier numbered one");
    if (std::string_view(c.what) == "a file") {
      EXPECT_EQ(fixtures::read_file(dir / "x.mp4"), "the user's");
    }
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"x.mp4", "x (2).mp4", "x (3).mp4"}));
    // The measure is of the file where it really is.
    EXPECT_EQ(fake.records().at(1).command.args.back(), (dir / "x (3).mp4").string());
  }
}

TEST(RemuxRunner, RenameFailureLeavesNoTemporaryOutput) {
  TempDir dir;
  // The longest name there is, taken meanwhile: its numbered form is too long a name.
  const std::string name = std::string(kMaxFileNameBytes - 4, 'n') + ".mp4";
  FakeProcessLauncher fake;
  FakeRun r;
  r.on_start = [&](const Command& cmd) {
    fixtures::write_file(cmd.args.back(), "mp4");
    fixtures::write_file(dir / name, "the user's");
  };
  fake.push(r);
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / name;
  auto res = remux_with_progress(job, {}, kFakeTools, CancelToken{}, {}, fake);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, CoreErrorKind::Io);
  // The move fails with an I/O error; the temporary is deleted and the file placed meanwhile is
  // untouched.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{name}));
  EXPECT_EQ(fixtures::read_file(dir / name), "the user's");
}

TEST(RemuxRunner, CancelWhileTheOutputIsMeasuredEndsTheProbeAtOnce) {
  TempDir dir;
  FakeProcessLauncher fake;
  fake.push(writing_output("whole"));
  FakeRun hanging_probe;
  hanging_probe.until_killed = true;
  fake.push(hanging_probe);
  CancelToken token;
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / "x.mp4";
  job.expected_ms = 1000;
  std::thread canceller([&] {
    // The cancel is sent once the second process, the probe, has started.
    ASSERT_TRUE(fixtures::eventually([&] { return fake.records().size() == 2; }));
    token.request_cancel();
  });
  auto res = remux_with_progress(job, {}, kFakeTools, token, {}, fake);
  canceller.join();
  // ffmpeg had finished: the file is whole and in place, only its duration is unknown.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->probed_secs, std::nullopt);
  // With no measured duration, the result is never flagged.
  EXPECT_FALSE(res->suspicious);
  EXPECT_EQ(fixtures::read_file(dir / "x.mp4"), "whole");
  // The hung probe is killed once rather than left running.
  EXPECT_EQ(fake.records().at(1).kills, 1);
}

}  // namespace
}  // namespace lorvex::core
