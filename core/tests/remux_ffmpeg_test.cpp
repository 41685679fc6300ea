// The runner against the real ffmpeg and ffprobe on small generated media, and against
// small scripts standing in for ffmpeg where the real one cannot show a case.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lorvex/core/remux.hpp"
#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "test_env.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;
using testing::ScopedEnv;
using testing::write_executable;
using testing::files_in;
using testing::leftover_lists;
using namespace std::chrono_literals;

// Bare program names rather than paths, so these tests need a real ffmpeg and ffprobe that can be
// found under those names.
const FfmpegTools kRealTools{"ffmpeg", fs::path("ffprobe")};

using fixtures::ffprobe_entries;
using fixtures::top_level_boxes;

// Gives the position of `x` in `v`, or -1 when it is absent. A missing box therefore orders before
// every present one, which is why callers assert presence before comparing positions.
std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& x) {
  const auto it = std::find(v.begin(), v.end(), x);
  return it == v.end() ? -1 : it - v.begin();
}


TEST(RemuxFfmpeg, DashPairWithQuotedCjkTitleAndFaststart) {
  TempDir dir;
  fixtures::make_dash(dir / "e" / "video.m4s", dir / "e" / "audio.m4s", {.seconds = 1.0});
  fs::create_directories(dir / "out");
  const fs::path output = dir / "out" / "标题 \"q\" 'x'.mp4";
  // Left by a program that ended while it converted the same entry: the run writes a
  // temporary file of its own beside it (sweeping it is the batch's, once per run).
  const std::string stale = ".标题 \"q\" 'x'.mp4.lorvex-" + std::to_string(testing::gone_pid()) + ".part";
  fixtures::write_file(dir / "out" / stale, "stale");
  RemuxJob job;
  job.video = dir / "e" / "video.m4s";
  job.audio = dir / "e" / "audio.m4s";
  job.output = output;
  job.expected_ms = 1000;
  job.title = "他说\"你好\" 'it's' & $HOME \\ 完";
  std::vector<ProgressUpdate> seen;
  auto r = remux_with_progress(job, {.faststart = true, .write_title = true}, kRealTools, CancelToken{},
                               [&](const ProgressUpdate& u) { seen.push_back(u); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, output);
  EXPECT_EQ(r->bytes, fs::file_size(output));
  ASSERT_TRUE(r->probed_secs);
  // The duration comes from ffprobe's measure of the finished file. A tolerance of 0.2 s allows
  // for the container's rounding of a one-second stream.
  EXPECT_NEAR(*r->probed_secs, 1.0, 0.2);
  // An expected 1000 ms against about 1 s is well inside the two-second bound.
  EXPECT_FALSE(r->suspicious);
  EXPECT_EQ(ffprobe_entries(output, "stream=codec_type"), "video\naudio\n");
  EXPECT_EQ(ffprobe_entries(output, "format_tags=title"), *job.title + "\n");
  const auto boxes = top_level_boxes(output);
  ASSERT_GE(index_of(boxes, "moov"), 0);
  // Without faststart, ffmpeg writes `mdat` before `moov`; the next test shows that order.
  EXPECT_LT(index_of(boxes, "moov"), index_of(boxes, "mdat")) << "faststart puts the index first";
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const ProgressUpdate& u) { return u.out_time_us > 0u; }));
  // Only the output and the untouched stale file remain, so the run's own pid-named temporary was
  // renamed away rather than left behind.
  EXPECT_EQ(files_in(dir / "out"), (std::set<std::string>{output.filename().string(), stale}));
  EXPECT_EQ(fixtures::read_file(dir / "out" / stale), "stale");
}

// With default options, the title is ignored even though the job sets one, and the index stays
// after the media data. A result more than two seconds off the expected length is still a success,
// only flagged.
TEST(RemuxFfmpeg, VideoOnlyWithoutOptionsAndTheSuspiciousFlag) {
  TempDir dir;
  fixtures::make_dash(dir / "e" / "video.m4s", std::nullopt, {.seconds = 1.0});
  RemuxJob job;
  job.video = dir / "e" / "video.m4s";
  job.output = dir / "v.mp4";
  job.expected_ms = 10000;  // the file holds 1 s: far off
  job.title = "not written";
  auto r = remux_with_progress(job, {}, kRealTools, CancelToken{}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->suspicious);
  EXPECT_EQ(ffprobe_entries(job.output, "stream=codec_type"), "video\n");
  EXPECT_EQ(ffprobe_entries(job.output, "format_tags=title"), "");
  const auto boxes = top_level_boxes(job.output);
  EXPECT_GT(index_of(boxes, "moov"), index_of(boxes, "mdat"));
}

// Segment and output paths are relative to the working directory. The directory is restored before
// any assertion, so a failing ASSERT cannot leave the rest of the process inside the temporary
// folder.
TEST(RemuxFfmpeg, LegacySegmentsUnderARelativeRoot) {
  TempDir dir;
  fixtures::make_flv_segment(dir / "cache" / "e" / "1.flv", 0.6, 0);
  fixtures::make_flv_segment(dir / "cache" / "e" / "2.flv", 1.0, 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  RemuxJob job;
  job.segments = {"cache/e/1.flv", "cache/e/2.flv"};
  job.output = "out.mp4";
  job.expected_ms = 1600;
  auto r = remux_with_progress(job, {.faststart = true, .write_title = false}, kRealTools, CancelToken{}, {});
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->probed_secs);
  // The segments last 0.6 s and 1.0 s, so 1.6 s in all. This matches the 1600 ms expected, so the
  // flag stays clear.
  EXPECT_NEAR(*r->probed_secs, 1.6, 0.25);
  EXPECT_FALSE(r->suspicious);
  EXPECT_EQ(ffprobe_entries(dir / "out.mp4", "stream=codec_type"), "video\naudio\n");
  // The concat list written for the segments is removed after the run.
  EXPECT_TRUE(leftover_lists().empty());
}

// The folder and output names hold bytes that are not valid UTF-8, plus an apostrophe. Both the
// segment route and the DASH route must still reach ffmpeg and ffprobe with these paths intact.
TEST(RemuxFfmpeg, NamesThatAreNotUtf8) {
  TempDir dir;
  const fs::path entry = dir / "\xff\xfe it's";
  fixtures::make_flv_segment(entry / "1.flv", 0.5, 0);
  fixtures::make_dash(entry / "video.m4s", std::nullopt, {.seconds = 0.5});
  RemuxJob legacy;
  legacy.segments = {entry / "1.flv"};
  legacy.output = entry / "\xfe-legacy.mp4";
  auto a = remux_with_progress(legacy, {}, kRealTools, CancelToken{}, {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(fs::exists(legacy.output));
  RemuxJob dash;
  dash.video = entry / "video.m4s";
  dash.output = entry / "\xfe-dash.mp4";
  auto b = remux_with_progress(dash, {}, kRealTools, CancelToken{}, {});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(fs::exists(dash.output));
  EXPECT_TRUE(b->probed_secs.has_value());
}

TEST(RemuxFfmpeg, UndecodableStreamFailsWithTheTail) {
  TempDir dir;
  // 4096 copies of one byte, which ffmpeg cannot read as media.
  fixtures::write_file(dir / "video.m4s", std::string(4096, '\x17'));
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / "x.mp4";
  auto r = remux_with_progress(job, {}, kRealTools, CancelToken{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::FfmpegFailed);
  EXPECT_NE(r.error().exit_code, 0);
  // The detail is ffmpeg's stderr tail, which names the input it could not read.
  EXPECT_NE(r.error().detail.find("video.m4s"), std::string::npos) << r.error().detail;
  // Neither an output nor a temporary is left beside the input.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"video.m4s"}));
}

// Each wrapper starts a background helper that keeps the tool's stdout and stderr open for ten
// minutes. A runner that read those pipes to their end would hang until the helper ended. The
// runner must instead return once the tool itself exits, in both the converting and the failing
// case.
TEST(RemuxFfmpeg, RunEndsWhenItsToolsEndThoughHelpersTheyLeftHoldTheirOutputs) {
  // ffmpeg and ffprobe that each start a helper in the background first, which keeps
  // their standard output and standard error for ten minutes.
  struct Case {
    const char* name;
    std::string video;  // empty: a real one-second stream
    bool works;
  } cases[] = {{"converted", "", true}, {"failed", std::string(4096, '\x17'), false}};
  ASSERT_TRUE(system_processes().run_captured({"true", {}}));  // what is made once is made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.video.empty()) {
      fixtures::make_dash(dir / "video.m4s", std::nullopt, {.seconds = 1.0});
    } else {
      fixtures::write_file(dir / "video.m4s", c.video);
    }
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      // Each wrapper records its helper's pid in a file, then replaces itself with the real tool
      // of the same name.
      write_executable(dir / tool, "#!/bin/sh\n" + fixtures::leave_a_child(dir / (std::string(tool) + ".pid")) +
                                       "exec " + tool + " \"$@\"\n");
    }
    fixtures::LeftBehind ffmpeg_helper(dir / "ffmpeg.pid");
    fixtures::LeftBehind ffprobe_helper(dir / "ffprobe.pid");
    const fixtures::Held before = fixtures::held_now();
    RemuxJob job;
    job.video = dir / "video.m4s";
    job.output = dir / "x.mp4";
    std::vector<ProgressUpdate> seen;
    auto r = remux_with_progress(job, {}, FfmpegTools{dir / "ffmpeg", dir / "ffprobe"}, CancelToken{},
                                 [&](const ProgressUpdate& u) { seen.push_back(u); });
    // `had_to_end` reports whether the fixture had to stop a helper itself.
    EXPECT_FALSE(ffmpeg_helper.had_to_end()) << "the run waited for ffmpeg's helper";
    EXPECT_FALSE(ffprobe_helper.had_to_end()) << "the run waited for ffprobe's helper";
    EXPECT_TRUE(ffmpeg_helper.running());
    if (c.works) {
      // The ffprobe helper is checked only when conversion worked; a failed ffmpeg ends the run
      // before anything is measured.
      EXPECT_TRUE(ffprobe_helper.running());
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->probed_secs);
      EXPECT_NEAR(*r->probed_secs, 1.0, 0.2);
      EXPECT_FALSE(seen.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CoreErrorKind::FfmpegFailed);
      EXPECT_NE(r.error().detail.find("video.m4s"), std::string::npos) << r.error().detail;
    }
    // Nothing of the run stays: no reader thread, no pipe end.
    EXPECT_EQ(fixtures::held_now(), before);
  }
}

TEST(RemuxFfmpeg, FfmpegNotFoundNamesTheTriedPath) {
  TempDir dir;
  fixtures::make_flv_segment(dir / "1.flv", 0.2, 0);
  // `resolve_ffmpeg_tools` takes this variable over the usual lookup. The path does not exist, so
  // starting the tool fails.
  ScopedEnv env("LORVEX_FFMPEG", (dir / "no" / "ffmpeg").string());
  RemuxJob job;
  job.segments = {dir / "1.flv"};
  job.output = dir / "x.mp4";
  auto r = remux_with_progress(job, {}, resolve_ffmpeg_tools(), CancelToken{}, {});
  ASSERT_FALSE(r);
  // The error names exactly the path that was tried.
  EXPECT_EQ(r.error(), CoreError::ffmpeg_unavailable((dir / "no" / "ffmpeg").string()));
  EXPECT_TRUE(leftover_lists().empty());
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"1.flv"}));
}

// --- scripts standing in for ffmpeg -------------------------------------------------

struct ScriptRun {
  // What one scripted run leaves behind: its result, every progress update in the order delivered,
  // and the folder's file names taken before the folder is deleted.
  CoreResult<RemuxOutcome> result;
  std::vector<ProgressUpdate> updates;
  std::set<std::string> files_after;
};

// Runs a DASH job whose ffmpeg is the given script, set through LORVEX_FFMPEG.
ScriptRun run_script(const std::string& body, const CancelToken& token = {}) {
  TempDir dir;
  write_executable(dir / "fake-ffmpeg", "#!/bin/sh\n" + body);
  // The script never reads its input, so one byte is enough.
  fixtures::write_file(dir / "video.m4s", "v");
  // `ScopedEnv` restores the variable when this function returns, so each test gets its own fake.
  ScopedEnv env("LORVEX_FFMPEG", (dir / "fake-ffmpeg").string());
  RemuxJob job;
  job.video = dir / "video.m4s";
  job.output = dir / "x.mp4";
  std::vector<ProgressUpdate> updates;
  auto r = remux_with_progress(job, {}, resolve_ffmpeg_tools(), token,
                               [&](const ProgressUpdate& u) { updates.push_back(u); });
  return {std::move(r), std::move(updates), files_in(dir.path())};
}

// The folder's content after a run that must leave no output and no temporary.
const std::set<std::string> kInputsOnly = {"fake-ffmpeg", "video.m4s"};

TEST(RemuxScript, SixtyErrorLinesKeepTheLastFifty) {
  auto run = run_script("i=1\nwhile [ $i -le 60 ]; do echo \"error line $i\" >&2; i=$((i+1)); done\nexit 1\n");
  ASSERT_FALSE(run.result);
  std::string expected;
  for (int i = 11; i <= 60; ++i) expected += fmt::format("{}error line {}", i > 11 ? "\n" : "", i);
  EXPECT_EQ(run.result.error(), CoreError::ffmpeg_failed(expected, 1));
  EXPECT_EQ(run.files_after, kInputsOnly);
}

// A zero exit with no output file is not a tool failure; it surfaces as an I/O error when the
// temporary cannot be found.
TEST(RemuxScript, ExitZeroWithoutWritingIsAnIoError) {
  auto run = run_script("exit 0\n");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind, CoreErrorKind::Io);
  EXPECT_EQ(run.files_after, kInputsOnly);
}

TEST(RemuxScript, KilledBySignalReportsOneHundredTwentyEightPlusIt) {
  // The shell kills itself with signal 9, so the expected code is 128 + 9 = 137. The stderr line
  // written before the signal is still in the detail.
  auto run = run_script("echo \"going down\" >&2\nkill -9 $$\n");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), CoreError::ffmpeg_failed("going down", 137));
}

TEST(RemuxScript, LinesThatAreNotUtf8DoNotStopTheReaders) {
  // After a bad line, far more than a pipe buffer follows on both streams: a reader that
  // stopped would close its pipe and the script would die of SIGPIPE (exit 141).
  auto run = run_script(
      "printf 'out_time_us=\\377\\n'\n"
      "printf '\\377\\376 bad\\n' >&2\n"
      "i=0\nwhile [ $i -lt 3000 ]; do echo \"frame=$i padding padding padding padding padding\"; "
      "echo \"filler $i padding padding padding padding padding padding\" >&2; i=$((i+1)); done\n"
      "echo out_time_us=5000\n"
      "echo 'the last word' >&2\n"
      "exit 2\n");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().exit_code, 2);
  const std::string& tail = run.result.error().detail;
  ASSERT_GE(tail.size(), 13u);
  // The final stderr line survives 3000 filler lines and the bad bytes before it.
  EXPECT_EQ(tail.substr(tail.size() - 13), "the last word");
  ASSERT_FALSE(run.updates.empty());
  // An unparsable `out_time_us` value still counts as a recognised line. It yields an update with
  // no time.
  EXPECT_EQ(run.updates.front().out_time_us, std::nullopt);
}

// `exec` makes `sleep` the child itself, so killing the child ends it. Otherwise it would run for
// ten minutes.
TEST(RemuxScript, CancelIsActedOnPromptly) {
  CancelToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    token.request_cancel();
  });
  auto run = run_script("echo out_time_us=1\nexec sleep 600\n", token);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), CoreError::cancelled());
  // About 150 ms plus the kill; the bound is for a loaded machine, far below the child's
  // own end.
  EXPECT_LT(returned_at - cancelled_at, fixtures::kPatience);
  EXPECT_EQ(run.files_after, kInputsOnly);
  // Only the single progress line printed before the sleep arrives.
  EXPECT_EQ(run.updates, (std::vector<ProgressUpdate>{{1, std::nullopt}}));
}

}  // namespace
}  // namespace lorvex::core
