/*
 * Tests the scan job's progress events and its result JSON. ScanThrottle lets through at most one
 * lx-scan event per 250 ms. emit_scan_progress sends only what the throttle passes. scan_job
 * drives core::scan_roots with an injected clock, ends every run with a done event, and answers
 * compact JSON of the roots, entries, unrecognized files and whole-millisecond duration. FakeClock
 * makes the timing exact, and ScanFixture supplies a copied cache tree plus junk files so the
 * scanner calls its sink several times.
 */
#include "lorvex/services/scan_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::services {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordingAppContext;
using fixtures::TempDir;
using fixtures::write_file;
using TimePoint = std::chrono::steady_clock::time_point;

// Throttles start at this point, and FakeClock offsets count from it.
const TimePoint kStart{std::chrono::seconds(1000)};

// The answer's JSON text, read back.
nlohmann::ordered_json answer_of(const std::string& json) {
  auto j = core::parse_json(json);
  if (!j) ADD_FAILURE() << j.error();
  return j ? std::move(j).value() : nlohmann::ordered_json();
}

// Answers the given offsets from kStart, one per call; the last one from then on.
struct FakeClock {
  std::vector<std::chrono::nanoseconds> offsets;
  std::size_t calls = 0;
  TimePoint operator()() {
    // Calls past the end reuse the last offset. With {260, 400, 520} ms, the fourth and later
    // calls all give 520 ms.
    const auto i = std::min(calls++, offsets.size() - 1);
    return kStart + offsets[i];
  }
};

TEST(ScanThrottle, OneEventPerQuarterSecond) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> calls;
    std::vector<bool> passes;
  };
  // A call passes when at least 250 ms have gone by since the last pass, or since the start. For
  // 260, 400, 520: 260 passes, 400 is only 140 after it, and 520 is 260 after it, so it passes.
  const Case cases[] = {
      {"early calls dropped", {10ms, 249ms}, {false, false}},
      {"260 400 520", {260ms, 400ms, 520ms}, {true, false, true}},
      {"exactly 250 after the last passes", {250ms, 500ms, 749ms, 750ms}, {true, true, false, true}},
      {"a nanosecond short", {250ms - 1ns}, {false}},
      {"long gaps", {2s, 5s}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanThrottle throttle(kStart);
    std::vector<bool> got;
    for (auto t : c.calls) got.push_back(throttle.pass(kStart + t));
    EXPECT_EQ(got, c.passes);
  }
}

TEST(ScanJob, EmitScanProgressSendsOnlyWhatPasses) {
  RecordingAppContext app;
  ScanThrottle throttle(kStart);
  // Only the calls at 260 and 520 ms emit, and the counts are sent as files then entries.
  FakeClock clock{{260ms, 400ms, 520ms}};
  const MonotonicClock fn = std::ref(clock);
  emit_scan_progress(app, throttle, fn, 32, 1);
  emit_scan_progress(app, throttle, fn, 64, 2);
  emit_scan_progress(app, throttle, fn, 96, 3);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "lx-scan");
  // The payload's keys come out in alphabetical order in the dump.
  EXPECT_EQ(core::dump_json(events[0].payload), R"({"entriesFound":1,"filesSeen":32,"phase":"scanning"})");
  EXPECT_EQ(core::dump_json(events[1].payload), R"({"entriesFound":3,"filesSeen":96,"phase":"scanning"})");
}

// A copy of the cache tree plus enough other files for several sink calls.
struct ScanFixture {
  TempDir tmp;
  fixtures::CacheTree tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(false), tmp / "a");
  fs::path other = tmp / "b";
  ScanFixture() {
    // Seventy extra files in a second root make the scanner report progress several times.
    for (int i = 0; i < 70; ++i) write_file(other / "junk" / (std::to_string(i) + ".txt"), "x");
  }
  std::vector<fs::path> roots() const { return {tree.root, other}; }
  // The sink calls the scanner makes for these roots.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sink_calls() const {
    // The same roots are scanned with no job, to learn the sink calls and their counts. This
    // relies on repeated scans of unchanged folders giving the same calls.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    (void)core::scan_roots(roots(), [&](std::uint64_t f, std::uint64_t e) { calls.emplace_back(f, e); });
    return calls;
  }
};

TEST(ScanJob, FastScanSendsOnlyDone) {
  ScanFixture fx;
  RecordingAppContext app;
  // Every clock read gives the start time, so no progress event passes and only done is sent.
  FakeClock clock{{0ms}};  // time stands still: under 250 ms throughout
  const auto result = answer_of(scan_job(app, fx.roots(), std::ref(clock)).json.text);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& done = events[0].payload;
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["entriesFound"], result["entries"].size());
  // filesSeen counts the entries plus the unrecognized files.
  EXPECT_EQ(done["filesSeen"], result["entries"].size() + result["unrecognized"].size());
  EXPECT_EQ(done["durationMs"], result["durationMs"]);
  // The done payload's dump begins with durationMs, ahead of the other keys.
  EXPECT_EQ(core::dump_json(done).substr(0, 14), R"({"durationMs":)");
}

TEST(ScanJob, SlowScanSendsThrottledCountsThenDone) {
  ScanFixture fx;
  const auto calls = fx.sink_calls();
  ASSERT_GE(calls.size(), 4u);
  // Start at 0, then one sink call every 130 ms: every second call passes.
  FakeClock clock{{}};
  // The first read gives the throttle its start at 0 ms, and sink call k, counting from 0, reads
  // 130(k+1) ms. Call 0 at 130 is dropped, call 1 at 260 passes, call 2 at 390 is dropped and call
  // 3 at 520 passes. The done event reuses the last offset.
  for (std::size_t i = 0; i <= calls.size(); ++i) clock.offsets.push_back(130ms * i);
  RecordingAppContext app;
  const auto result = answer_of(scan_job(app, fx.roots(), std::ref(clock)).json.text);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  // So the odd-indexed sink calls are the ones expected as scanning events.
  for (std::size_t i = 1; i < calls.size(); i += 2) expected.push_back(calls[i]);
  const auto events = app.events_named("lx-scan");
  ASSERT_EQ(events.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].payload["phase"], "scanning");
    EXPECT_EQ(events[i].payload["filesSeen"], expected[i].first);
    EXPECT_EQ(events[i].payload["entriesFound"], expected[i].second);
    EXPECT_FALSE(events[i].payload.contains("durationMs"));
  }
  EXPECT_EQ(events.back().payload["phase"], "done");
  EXPECT_EQ(events.back().payload["filesSeen"], result["entries"].size() + result["unrecognized"].size());
}

TEST(ScanJob, ResultListsRootsEntriesAndUnrecognizedInScanOrder) {
  ScanFixture fx;
  RecordingAppContext app;
  const ScanResult result = scan_job(app, fx.roots());
  const auto j = answer_of(result.json.text);
  const auto report = core::scan_roots_quiet(fx.roots());
  EXPECT_EQ(result.roots, (std::vector<std::string>{fx.tree.root.string(), fx.other.string()}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The key order is fixed: roots, entries, unrecognized, durationMs.
  EXPECT_EQ(keys, (std::vector<std::string>{"roots", "entries", "unrecognized", "durationMs"}));
  EXPECT_EQ(j["roots"], nlohmann::ordered_json(result.roots));
  ASSERT_EQ(j["entries"].size(), report.entries.size());
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    EXPECT_EQ(j["entries"][i], answer_of(entry_view_json(build_entry_view(report.entries[i]))));
  }
  std::vector<std::string> unrecognized;
  for (const auto& u : fx.tree.unrecognized) unrecognized.push_back(u.string());
  EXPECT_EQ(j["unrecognized"], nlohmann::ordered_json(unrecognized));
  // Compact, as dumping the tree gives it.
  EXPECT_EQ(core::dump_json(j), result.json.text);
}

TEST(ScanJob, EmptyScanStillEndsWithDone) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  RecordingAppContext app;
  // A root with no files still ends with a done event showing zero counts.
  const auto result = answer_of(scan_job(app, {tmp / "empty"}).json.text);
  EXPECT_TRUE(result["entries"].empty() && result["unrecognized"].empty());
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["phase"], "done");
  EXPECT_EQ(events.back().payload["filesSeen"], 0);
  EXPECT_EQ(events.back().payload["entriesFound"], 0);
}

TEST(ScanJob, RootThatIsNotTextIsWrittenEscapedAndReadsBackAsItself) {
  TempDir tmp;
  // The byte 0xff is not valid UTF-8.
  const fs::path odd = tmp / "caché\xff";
  fs::create_directories(odd);
  RecordingAppContext app;
  const ScanResult result = scan_job(app, {odd});
  ASSERT_EQ(result.roots.size(), 1u);
  // The invalid byte is written as a replacement character followed by a NUL and its two hex
  // digits. text_to_path reads that back as the original byte.
  EXPECT_EQ(result.roots[0], tmp.path().string() + "/caché\uFFFD" + std::string("\0ff", 3));
  EXPECT_EQ(core::text_to_path(result.roots[0]), odd);
  EXPECT_EQ(answer_of(result.json.text)["roots"][0], result.roots[0]);
}

TEST(ScanJob, DurationIsWholeMillisecondsRoundedDown) {
  core::ScanReport report;
  // 1,999,900,000 ns is 1999.9 ms, floored to 1999. filesSeen is 5, from the 3 entries plus the 2
  // unrecognized files.
  report.elapsed = std::chrono::nanoseconds(1'999'900'000);
  report.entries.resize(3);
  report.unrecognized.resize(2);
  report.roots = {"/r"};
  const ScanProgress done = scan_done_progress(report);
  EXPECT_EQ(done, (ScanProgress{"done", 5, 3, 1999}));
  EXPECT_EQ(core::dump_json(scan_progress_to_json(done)),
            R"({"durationMs":1999,"entriesFound":3,"filesSeen":5,"phase":"done"})");
  EXPECT_EQ(answer_of(scan_result_json(report).text)["durationMs"], 1999u);
  // 999,999 ns is just under one millisecond, so it gives 0.
  EXPECT_EQ(whole_millis(999'999ns), 0u);
}

}  // namespace
}  // namespace lorvex::services
