/*
 * Drives plan_batch over entries whose video streams are real files in a temporary folder, and
 * checks the task list it returns. The checks cover the name each task gets from the templates,
 * how names that clash with earlier tasks or with files already in the output folder are numbered,
 * which skip status an entry gets, and which events reach the sink. Each test builds entries with
 * entry_with_video and options with options_for, plans, then reads tasks, queue and the recorded
 * events. single_part_flags is checked on its own, and then through the names the normal template
 * gives.
 */
#include "lorvex/core/batch_plan.hpp"

#include <gtest/gtest.h>

#include "lorvex/core/naming.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;
using fixtures::write_file;

// Used for entries that are not single parts; the last test shows a single-part entry named by its
// title alone instead.
constexpr std::string_view kNormal = "{title} - P{page} {part}";
constexpr std::string_view kSeries = "{season} - {index:2} {episode}";

// An entry whose one video stream holds `bytes` bytes, named "<title>.mp4" when alone.
Entry entry_with_video(const TempDir& dir, const std::string& folder, const std::string& title,
                       std::size_t bytes = 1000) {
  // Only the video stream is set, and its file really holds `bytes` bytes, because planning
  // compares existing outputs against the size of the streams.
  Entry e;
  e.root = dir / "cache" / folder;
  e.entry_json = e.root / "entry.json";
  e.meta.title = title;
  e.streams.video = e.root / "video.m4s";
  write_file(*e.streams.video, std::string(bytes, 'v'));
  return e;
}

// The output folder is created here so that tests can place existing outputs in it before
// planning.
ConvertOptions options_for(const TempDir& dir) {
  ConvertOptions o;
  o.output_dir = dir / "out";
  o.normal_template = kNormal;
  o.bangumi_template = kSeries;
  fs::create_directories(o.output_dir);
  return o;
}

// Keeps every event the sink receives, in order. The lambda captures this, so the Recorder must
// outlive the plan_batch call that uses its sink.
struct Recorder {
  std::vector<TaskEvent> events;
  TaskEventSink sink() {
    return [this](const TaskEvent& e) { events.push_back(e); };
  }
};

// Three tasks want Show.mp4 and "Show (2).mp4" already exists. The first task claims Show.mp4; the
// second tries (2), finds it taken on disk and moves on to (3); the third gets (4).
TEST(BatchPlan, ClashingNamesAreNumberedAndExistingNumberedFilesLeftAlone) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  write_file(o.output_dir / "Show (2).mp4", "someone else's file");
  const std::vector<Entry> entries = {entry_with_video(dir, "1", "Show"),
                                      entry_with_video(dir, "2", "Show"),
                                      entry_with_video(dir, "3", "Show")};
  Recorder rec;
  auto plan = plan_batch(entries, o, {}, rec.sink());
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->tasks.size(), 3u);
  const std::vector<std::string> names = {"Show.mp4", "Show (3).mp4", "Show (4).mp4"};
  for (std::size_t i = 0; i < 3; ++i) {
    const ConvertTask& t = plan->tasks[i];
    EXPECT_EQ(t.status, TaskStatus::Pending);
    EXPECT_EQ(t.name, names[i]);
    EXPECT_EQ(t.output, o.output_dir / names[i]);
    // planned_output stays the unnumbered template path even when the task's output had to be
    // numbered.
    EXPECT_EQ(t.planned_output, o.output_dir / "Show.mp4");
  }
  // Every pending task is queued in entry order, and pending tasks send no event while planning.
  EXPECT_EQ(plan->queue, (std::deque<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(rec.events.empty());
  // Planning never writes over a file that is already in the folder.
  EXPECT_EQ(fixtures::read_file(o.output_dir / "Show (2).mp4"), "someone else's file");
}

// An existing output claimed by an earlier task must not leave the later task
// "existing" at a numbered path where nothing exists: it has to be converted.
TEST(BatchPlan, ExistingOutputClaimedEarlierMakesTheLaterTaskPending) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  // 1000 bytes equals the 1000-byte stream of each entry, so this file counts as the output of
  // either entry.
  write_file(o.output_dir / "Show.mp4", std::string(1000, 'm'));
  const std::vector<Entry> entries = {entry_with_video(dir, "1", "Show"),
                                      entry_with_video(dir, "2", "Show")};
  Recorder rec;
  auto plan = plan_batch(entries, o, {}, rec.sink());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->tasks[0].status, TaskStatus::SkippedExisting);
  EXPECT_EQ(plan->tasks[0].output, o.output_dir / "Show.mp4");
  EXPECT_EQ(plan->tasks[1].status, TaskStatus::Pending);
  EXPECT_EQ(plan->tasks[1].output, o.output_dir / "Show (2).mp4");
  EXPECT_EQ(plan->tasks[1].name, "Show (2).mp4");
  // The skipped task stays out of the queue, and its single event is the only one recorded.
  EXPECT_EQ(plan->queue, (std::deque<std::size_t>{1}));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].index(), 0u);
}

// "Show" and "show" both keep their unnumbered names, so a claim only clashes with a byte-for-byte
// identical name.
TEST(BatchPlan, ClaimsAreCaseSensitive) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  const std::vector<Entry> entries = {entry_with_video(dir, "1", "Show"),
                                      entry_with_video(dir, "2", "show")};
  // A null sink is accepted when no events are wanted.
  auto plan = plan_batch(entries, o, {}, nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->tasks[0].name, "Show.mp4");
  EXPECT_EQ(plan->tasks[1].name, "show.mp4");
}

TEST(BatchPlan, SkipRulesInOrderWithTheirEvents) {
  TempDir dir;
  struct Case {
    const char* what;
    bool video;
    std::vector<EntryProblem> problems;
    bool include_incomplete;
    TaskStatus expected;
  };
  // The order of the rules is as follows. A missing video stream gives SkippedNoStreams even when
  // incomplete entries are included. Incomplete alone skips unless include_incomplete is set.
  // NoAudio never skips.
  const std::vector<Case> cases = {
      {"no streams", false, {}, false, TaskStatus::SkippedNoStreams},
      {"missing video and incomplete", true, {EntryProblem::Incomplete, EntryProblem::MissingVideo}, true,
       TaskStatus::SkippedNoStreams},
      {"incomplete", true, {EntryProblem::Incomplete}, false, TaskStatus::SkippedIncomplete},
      {"incomplete included", true, {EntryProblem::Incomplete}, true, TaskStatus::Pending},
      {"no audio", true, {EntryProblem::NoAudio}, false, TaskStatus::Pending},
  };
  for (const auto& c : cases) {
    // The options are rebuilt for each case so that include_incomplete does not leak into the next
    // one; each entry's folder and title come from c.what, so the cases do not clash.
    ConvertOptions o = options_for(dir);
    o.include_incomplete = c.include_incomplete;
    Entry e = entry_with_video(dir, c.what, c.what);
    // Without the video stream the entry has no streams at all.
    if (!c.video) e.streams.video.reset();
    e.problems = c.problems;
    Recorder rec;
    const std::vector<Entry> entries = {e};
    auto plan = plan_batch(entries, o, {}, rec.sink());
    ASSERT_TRUE(plan.ok());
    const ConvertTask& t = plan->tasks[0];
    EXPECT_EQ(t.status, c.expected) << c.what;
    if (c.expected == TaskStatus::Pending) {
      EXPECT_TRUE(rec.events.empty()) << c.what;
      EXPECT_EQ(t.output, o.output_dir / (std::string(c.what) + ".mp4")) << c.what;
    } else {
      // A skipped task gets no output path, yet its Skipped event still carries the name the
      // template would give.
      EXPECT_FALSE(t.output) << c.what;
      ASSERT_EQ(rec.events.size(), 1u) << c.what;
      const auto* s = std::get_if<TaskEvent::Skipped>(&rec.events[0].value);
      ASSERT_NE(s, nullptr) << c.what;
      EXPECT_EQ(s->status, c.expected) << c.what;
      EXPECT_EQ(s->name, std::string(c.what) + ".mp4") << c.what;
    }
  }
}

TEST(BatchPlan, ExistingOutputWithinToleranceIsSkippedOtherwiseNumbered) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  // Streams of 200 KiB: the tolerance is 64 KiB.
  write_file(o.output_dir / "Near.mp4", std::string(200 * 1024 + 60 * 1024, 'm'));
  // Near differs from its 200 KiB stream by 60 KiB, inside the tolerance. Far is 10 bytes, about
  // 200 KiB off, so Far.mp4 is left alone and the task moves on to "Far (2).mp4".
  write_file(o.output_dir / "Far.mp4", std::string(10, 'm'));
  const std::vector<Entry> entries = {entry_with_video(dir, "1", "Near", 200 * 1024),
                                      entry_with_video(dir, "2", "Far", 200 * 1024)};
  Recorder rec;
  auto plan = plan_batch(entries, o, {}, rec.sink());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->tasks[0].status, TaskStatus::SkippedExisting);
  EXPECT_EQ(plan->tasks[0].output, o.output_dir / "Near.mp4");
  EXPECT_EQ(plan->tasks[1].status, TaskStatus::Pending);
  EXPECT_EQ(plan->tasks[1].name, "Far (2).mp4");
}

TEST(BatchPlan, DoneOutputOfTheStateFileCountsOnlyAtItsExactSize) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  // Far outside the tolerance of the 200 KiB streams, but recorded as done.
  write_file(o.output_dir / "Kept.mp4", std::string(10, 'm'));
  write_file(o.output_dir / "Changed.mp4", std::string(11, 'm'));
  // The first value of each record is the size that was recorded. Kept.mp4 matches it exactly.
  // Changed.mp4 is one byte larger, so its record does not count, and 11 bytes is also outside the
  // tolerance of the 200 KiB stream.
  const DoneOutputs done = {{(o.output_dir / "Kept.mp4").string(), {10, 1}},
                            {(o.output_dir / "Changed.mp4").string(), {10, 1}}};
  const std::vector<Entry> entries = {entry_with_video(dir, "1", "Kept", 200 * 1024),
                                      entry_with_video(dir, "2", "Changed", 200 * 1024)};
  auto plan = plan_batch(entries, o, done, nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->tasks[0].status, TaskStatus::SkippedExisting);
  EXPECT_EQ(plan->tasks[1].status, TaskStatus::Pending);
  EXPECT_EQ(plan->tasks[1].name, "Changed (2).mp4");
}

TEST(BatchPlan, SinglePartFlags) {
  // Only avid and page are set, and no stream files are made: single_part_flags gets its result
  // from these two fields alone.
  auto e = [](std::optional<std::int64_t> avid, std::optional<std::uint32_t> page) {
    Entry x;
    x.meta.avid = avid;
    x.meta.page = page;
    return x;
  };
  const std::vector<Entry> entries = {
      e(1, 1),             // shares avid 1: not single
      e(1, std::nullopt),  // shares avid 1
      e(2, 0),             // alone, page 0
      e(3, 2),             // alone but page 2
      e(std::nullopt, 1),  // no avid
      e(std::nullopt, 1),  // entries without avid share nothing
      e(4, std::nullopt),  // alone, no page
  };
  // Only entries 0, 1 and 3 are false: the first two share avid 1, and the fourth has page 2. Page
  // 0, a missing page or a missing avid all leave an entry single.
  EXPECT_EQ(single_part_flags(entries),
            (std::vector<bool>{false, false, true, false, true, true, true}));
}

TEST(BatchPlan, SharedAvidNamesBothByTheNormalTemplate) {
  TempDir dir;
  const ConvertOptions o = options_for(dir);
  Entry a = entry_with_video(dir, "1", "Show");
  a.meta.avid = 7;
  a.meta.page = 1;
  a.meta.part = "One";
  // b copies a, including its video path, so both point at one stream file; only root, page and
  // part differ.
  Entry b = a;
  b.root = dir / "cache" / "2";
  b.meta.page = 2;
  b.meta.part = "Two";
  auto both = plan_batch(std::vector<Entry>{a, b}, o, {}, nullptr);
  ASSERT_TRUE(both.ok());
  // Sharing avid 7 makes both entries non-single, so each is named by the normal template with its
  // own page and part.
  EXPECT_EQ(both->tasks[0].name, "Show - P1 One.mp4");
  EXPECT_EQ(both->tasks[1].name, "Show - P2 Two.mp4");
  EXPECT_FALSE(both->tasks[0].single_part);
  auto alone = plan_batch(std::vector<Entry>{a}, o, {}, nullptr);
  ASSERT_TRUE(alone.ok());
  // Planned alone, the same entry is single and named by its title only.
  EXPECT_EQ(alone->tasks[0].name, "Show.mp4");
  EXPECT_TRUE(alone->tasks[0].single_part);
}

}  // namespace
}  // namespace lorvex::core
