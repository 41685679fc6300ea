// The batch on the recording process fake: retry order, cancellation, the choice
// between the caller's thread and the pool, and the state file around a run.
#include "lorvex/core/batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "lorvex/core/entry.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/remux.hpp"
#include "lorvex/core/state_file.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/fake_process.hpp"
#include "lorvex/fixtures/file_size_limit.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "test_env.hpp"

namespace lorvex::core {
namespace {

using fixtures::FakeProcessLauncher;
using fixtures::FakeRun;
using fixtures::TempDir;
using fixtures::write_file;
using namespace std::chrono_literals;

// Every run in these tests goes through FakeProcessLauncher, which plays back the scripted FakeRun
// instead of starting this path.
const FfmpegTools kTools{"/fake/ffmpeg", std::nullopt};

Entry dash_entry(const TempDir& dir, const std::string& title) {
  Entry e;
  e.root = dir / "cache" / title;
  e.entry_json = e.root / "entry.json";
  e.meta.title = title;
  // 2000 ms becomes the 2,000,000 µs that Progress events carry as expected_us.
  e.meta.duration_ms = 2000;
  e.streams.video = e.root / "video.m4s";
  e.streams.audio = e.root / "audio.m4s";
  // The streams are one byte each. The damaged-state test makes its output far larger than these 2
  // bytes so that only the recorded size can make the second run skip it.
  write_file(*e.streams.video, "v");
  write_file(*e.streams.audio, "a");
  return e;
}

// The output folder is not created here. run_batch makes it itself, except for an empty list, and
// fails when a file stands in its place.
ConvertOptions options_for(const TempDir& dir, std::size_t workers) {
  ConvertOptions o;
  o.output_dir = dir / "out";
  o.normal_template = "{title} - P{page} {part}";
  o.bangumi_template = "{season} - {index:2} {episode}";
  o.workers = workers;
  return o;
}

// A child that writes its output (the last argument) and ends with 0 after two
// progress blocks.
FakeRun succeeding(std::string bytes = "mp4-bytes") {
  FakeRun r;
  // Four progress lines per attempt; the first test counts four Progress events for one task, so
  // on the caller's thread none are dropped.
  r.out = "out_time_us=500000\nspeed=2.0x\nout_time_us=1000000\nspeed=2.0x\n";
  // The last argument is the temporary .part path the child writes to, as the moved-away test
  // reads it back from the recorded command.
  r.on_start = [bytes](const Command& c) { write_file(c.args.back(), bytes); };
  return r;
}

FakeRun failing(const std::string& message) {
  FakeRun r;
  // The stderr text ends up inside the task's error, which is how the first test tells the
  // attempts of A and B apart.
  r.err = message + "\n";
  r.exit_code = 1;
  return r;
}

// One event as a short text: "S0" started, "P0" progress, "D0" done, "F0+" failed
// with retry, "F0" final failure, "C0" cancelled, "K0" skipped.
std::string code(const TaskEvent& e) {
  // e.index() gives the task's position in the list, so the codes of different tasks can be told
  // apart in one sequence.
  const std::string i = std::to_string(e.index());
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TaskEvent::Skipped>) return "K" + i;
        if constexpr (std::is_same_v<T, TaskEvent::Started>) return "S" + i;
        if constexpr (std::is_same_v<T, TaskEvent::Progress>) return "P" + i;
        if constexpr (std::is_same_v<T, TaskEvent::Done>) return "D" + i;
        // The "+" marks a failure that will be retried, so a final failure reads as plain "F0".
        if constexpr (std::is_same_v<T, TaskEvent::Failed>) return "F" + i + (v.will_retry ? "+" : "");
        if constexpr (std::is_same_v<T, TaskEvent::Cancelled>) return "C" + i;
      },
      e.value);
}

// The sink is locked because pooled runs call it from worker threads. The id of the calling thread
// is kept with each event so the thread-count test can count distinct threads.
struct Recorder {
  std::mutex mu;
  std::vector<TaskEvent> events;
  std::vector<std::thread::id> threads;
  TaskEventSink sink() {
    return [this](const TaskEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      threads.push_back(std::this_thread::get_id());
    };
  }
  // The codes of every event but Progress.
  std::vector<std::string> codes() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (!e.is_progress()) out.push_back(code(e));
    }
    return out;
  }
  // Unlike codes(), this keeps Progress events too, though they are filtered to one task.
  std::vector<std::string> codes_of(std::size_t index) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.index() == index) out.push_back(code(e));
    }
    return out;
  }
};

// Temporaries end in ".part". Tests check that none are left after a success, a failure or a
// cancel.
bool part_files_in(const fs::path& dir) {
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().extension() == ".part") return true;
  }
  return false;
}

TEST(Batch, SequentialRetriesAfterTheRestAndKeepsTheFirstError) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 1);
  o.state_file = dir / "state.json";
  const std::vector<Entry> entries = {dash_entry(dir, "A"), dash_entry(dir, "B"),
                                      dash_entry(dir, "C")};
  // The fake hands out runs in push order, so the order of these pushes is the launch order the
  // run must keep: every first attempt, then the retries in task order.
  FakeProcessLauncher fake;
  fake.push(failing("first A"));   // A, attempt 1
  fake.push(failing("first B"));   // B, attempt 1
  fake.push(succeeding());         // C
  fake.push(failing("second A"));  // A, attempt 2
  fake.push(succeeding());         // B, attempt 2
  Recorder rec;
  auto r = run_batch(entries, o, kTools, new_cancel_token(), rec.sink(), fake);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& tasks = *r;

  // Each task is tried at most twice: A's second failure is final ("F0"), and B's retry succeeds
  // after C is already done.
  EXPECT_EQ(rec.codes(), (std::vector<std::string>{"S0", "F0+", "S1", "F1+", "S2", "D2", "S0", "F0",
                                                   "S1", "D1"}));
  EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
  EXPECT_EQ(tasks[0].attempts, 2u);
  ASSERT_TRUE(tasks[0].error);
  EXPECT_NE(tasks[0].error->find("second A"), std::string::npos);
  EXPECT_EQ(tasks[1].status, TaskStatus::Done);
  EXPECT_EQ(tasks[1].attempts, 2u);
  ASSERT_TRUE(tasks[1].error);  // a retried success keeps the first failure's text
  EXPECT_NE(tasks[1].error->find("first B"), std::string::npos);
  // 9 is the length of "mp4-bytes", the text the succeeding child wrote.
  EXPECT_EQ(tasks[1].bytes, 9u);
  EXPECT_EQ(tasks[1].output, o.output_dir / "B.mp4");
  EXPECT_TRUE(fs::is_regular_file(o.output_dir / "B.mp4"));
  EXPECT_FALSE(part_files_in(o.output_dir));

  // The failed event carries the error's display text.
  for (const auto& e : rec.events) {
    // Only A's final failure is compared; the retried one carried the first error.
    if (const auto* f = std::get_if<TaskEvent::Failed>(&e.value); f && f->index == 0 && !f->will_retry) {
      EXPECT_EQ(f->error, *tasks[0].error);
    }
  }
  // Every attempt passed all its progress on (no throttle on the caller's thread):
  // two blocks of two lines each.
  std::size_t progress_of_c = 0;
  for (const auto& e : rec.events) {
    if (const auto* p = std::get_if<TaskEvent::Progress>(&e.value); p && p->index == 2) {
      ++progress_of_c;
      EXPECT_EQ(p->expected_us, 2000000u);
      EXPECT_EQ(p->name, "C.mp4");
    }
  }
  EXPECT_EQ(progress_of_c, 4u);

  // The state file holds the final list.
  auto state = load_state_file(fixtures::read_file(*o.state_file));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->tasks, state_tasks_of(tasks));
  EXPECT_EQ(state->tasks[1].status, TaskStatus::Done);
  EXPECT_EQ(state->tasks[1].attempts, 2u);
  EXPECT_EQ(state->tasks[1].size, 9u);
}

TEST(Batch, TitleIsTheNameWithoutTrailingMp4WhenAsked) {
  EXPECT_EQ(title_from_name("Show - P1.mp4"), "Show - P1");
  // Every trailing ".mp4" is removed, but the match is case-sensitive, so ".MP4" stays and ".mp4"
  // alone becomes empty.
  EXPECT_EQ(title_from_name("a.mp4.mp4"), "a");
  EXPECT_EQ(title_from_name("a.MP4"), "a.MP4");
  EXPECT_EQ(title_from_name(".mp4"), "");

  TempDir dir;
  ConvertTask t;
  t.name = "Show - P1.mp4";
  t.planned_output = dir / "Show - P1.mp4";
  ConvertOptions o = options_for(dir, 1);
  // The remux job carries no title unless write_title is set.
  EXPECT_FALSE(remux_job_for(t, o).title);
  o.write_title = true;
  EXPECT_EQ(remux_job_for(t, o).title, "Show - P1");
}

// The entry.json as the scan read it (its text, kept as read), written as the JSON
// writer prints a tree of it: every object sorted by its keys' bytes, the last of
// repeated keys, escapes decoded, numbers of every kind.
TEST(Batch, SidecarSortsEveryObjectByBytesAndPrintsTwoSpaces) {
  Entry e;
  e.root = "/cache/a";
  e.streams.video = fs::path("/cache/a/80/video.m4s");
  auto meta = parse_entry_json(
      "{\n  \"title\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\",\n"
      "  \"B\": {\"\u00e9\": 1, \"z\": [], \"a\": {}, \"nested\": {\"y\": [1, {\"k\": null, \"b\": true}]}},\n"
      "  \"a\": -2, \"n\": 1.5, \"e\": 1E2, \"tenth\": 0.1, \"zero\": -0.0,\n"
      "  \"u\": 18446744073709551615, \"min\": -9223372036854775808,\n"
      "  \"dup\": 1, \"ctl\": \"tab\\tnl\\n\\u0001\", \"dup\": [2]\n}\n");
  ASSERT_TRUE(meta) << meta.error().message();
  e.meta = *meta;
  // The time is passed in, so the text is fixed. Top-level keys are sorted too, a missing
  // entry_json or audio prints null, and 1E2 prints as 100.0.
  EXPECT_EQ(sidecar_text(e, 1700000000),
            "{\n"
            "  \"converted_at_unix\": 1700000000,\n"
            "  \"entry\": {\n"
            "    \"B\": {\n"
            "      \"a\": {},\n"
            "      \"nested\": {\n"
            "        \"y\": [\n"
            "          1,\n"
            "          {\n"
            "            \"b\": true,\n"
            "            \"k\": null\n"
            "          }\n"
            "        ]\n"
            "      },\n"
            "      \"z\": [],\n"
            "      \"\u00e9\": 1\n"
            "    },\n"
            "    \"a\": -2,\n"
            "    \"ctl\": \"tab\\tnl\\n\\u0001\",\n"
            "    \"dup\": [\n"
            "      2\n"
            "    ],\n"
            "    \"e\": 100.0,\n"
            "    \"min\": -9223372036854775808,\n"
            "    \"n\": 1.5,\n"
            "    \"tenth\": 0.1,\n"
            "    \"title\": \"caf\u00e9 \U0001F600 \\\"q\\\"\",\n"
            "    \"u\": 18446744073709551615,\n"
            "    \"zero\": -0.0\n"
            "  },\n"
            "  \"source_entry_json\": null,\n"
            "  \"source_root\": \"/cache/a\",\n"
            "  \"streams\": {\n"
            "    \"audio\": null,\n"
            "    \"segments\": [],\n"
            "    \"video\": \"/cache/a/80/video.m4s\"\n"
            "  },\n"
            "  \"tool\": \"LorvexEngine 0.2.1\"\n"
            "}");
  // Both paths replace only the .mp4 extension and keep the numbered stem.
  EXPECT_EQ(sidecar_path("/out/Show (2).mp4"), fs::path("/out/Show (2).meta.json"));
  EXPECT_EQ(cover_copy_path("/out/Show (2).mp4"), fs::path("/out/Show (2).jpg"));
}

TEST(Batch, SidecarHoldsTheDeepestAcceptedEntryJsonWhole) {
  Entry e;
  e.root = "/cache/a";
  // One object plus kMaxJsonDepth - 1 arrays is the deepest entry.json that parse_entry_json still
  // accepts; the sidecar must hold it whole under "entry".
  auto meta = parse_entry_json(R"({"title":"t","x":)" + fixtures::nested_json_arrays(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(meta);
  e.meta = *meta;
  const auto sidecar = nlohmann::json::parse(sidecar_text(e, 1700000000));
  EXPECT_EQ(sidecar["entry"], nlohmann::json::parse(*e.meta.raw));
}

TEST(Batch, SidecarHoldsPathsInTheirDisplayFormNeverThePagesEscape) {
  Entry e;
  e.root = "/cache/caf\xe9 \xff\xfe";
  e.entry_json = e.root / "entry.json";
  e.streams.video = e.root / "video.m4s";
  e.streams.segments = {e.root / "1.flv"};
  const auto sidecar = nlohmann::json::parse(sidecar_text(e, 1));
  const std::string root = "/cache/caf\uFFFD \uFFFD\uFFFD";  // one U+FFFD per invalid byte
  EXPECT_EQ(sidecar["source_root"], root);
  EXPECT_EQ(sidecar["source_entry_json"], root + "/entry.json");
  EXPECT_EQ(sidecar["streams"]["video"], root + "/video.m4s");
  EXPECT_EQ(sidecar["streams"]["segments"][0], root + "/1.flv");
  // The text holds no escaped NUL anywhere.
  EXPECT_EQ(sidecar_text(e, 1).find("\\u0000"), std::string::npos);
}

TEST(Batch, SidecarAndCoverThatCannotBeWrittenWholeLeaveTheEarlierOnes) {
  TempDir dir;
  Entry e = dash_entry(dir, "Show");
  write_file(e.root / "cover.jpg", std::string(4000, 'c'));
  ConvertOptions o = options_for(dir, 1);
  o.sidecar = true;
  o.cover = true;
  write_file(dir / "out" / "Show.meta.json", "the earlier sidecar");
  write_file(dir / "out" / "Show.jpg", "the earlier cover");
  FakeProcessLauncher fake;
  fake.push(succeeding("mp4"));
  ConvertTask t;
  t.entry = e;
  t.name = "Show.mp4";
  t.planned_output = dir / "out" / "Show.mp4";
  {
    // The 3-byte output fits under the 100-byte limit, while the 4000-byte cover and the sidecar
    // do not; the limit ends with this scope.
    const fixtures::FileSizeLimit full(100);  // the output fits, the sidecar and the cover do not
    // Index 0, a default token and an empty sink; convert_task returns the updated task.
    t = convert_task(t, 0, o, kTools, CancelToken{}, {}, fake);
  }
  // A sidecar or cover that cannot be written does not fail the task, and the earlier files are
  // kept whole.
  EXPECT_EQ(t.status, TaskStatus::Done);
  EXPECT_EQ(fixtures::read_file(dir / "out" / "Show.meta.json"), "the earlier sidecar");
  EXPECT_EQ(fixtures::read_file(dir / "out" / "Show.jpg"), "the earlier cover");
  EXPECT_FALSE(part_files_in(dir / "out"));

  // With room, both are replaced whole.
  fake.push(succeeding("mp4"));
  t.output.reset();
  // The second conversion targets Again.mp4, so its cover and sidecar are Again.jpg and
  // Again.meta.json.
  t.planned_output = dir / "out" / "Again.mp4";
  t = convert_task(t, 0, o, kTools, CancelToken{}, {}, fake);
  ASSERT_EQ(t.status, TaskStatus::Done);
  EXPECT_EQ(fixtures::read_file(dir / "out" / "Again.jpg"), std::string(4000, 'c'));
  EXPECT_EQ(nlohmann::json::parse(fixtures::read_file(dir / "out" / "Again.meta.json"))["source_root"],
            e.root.native());
  EXPECT_FALSE(part_files_in(dir / "out"));
}

TEST(Batch, CancelDuringASequentialRun) {
  TempDir dir;
  const ConvertOptions o = options_for(dir, 1);
  const std::vector<Entry> entries = {dash_entry(dir, "A"), dash_entry(dir, "B"),
                                      dash_entry(dir, "C"), dash_entry(dir, "D")};
  const CancelToken token = new_cancel_token();
  FakeProcessLauncher fake;
  fake.push(succeeding());  // A is done before the cancel
  FakeRun hangs;
  hangs.until_killed = true;
  hangs.on_start = [](const Command& c) { write_file(c.args.back(), "partial"); };
  fake.push(hangs);
  Recorder rec;
  std::thread canceller([&] {
    // The canceller waits until B's child has been launched, then waits 20 ms so that the child is
    // running and has written its partial output before the cancel.
    fixtures::eventually([&] { return fake.records().size() >= 2; });
    std::this_thread::sleep_for(20ms);
    token.request_cancel();
  });
  auto r = run_batch(entries, o, kTools, token, rec.sink(), fake);
  canceller.join();
  ASSERT_TRUE(r.ok());
  // B is cancelled during its one attempt; C and D are cancelled without starting, so their
  // attempts stay 0.
  EXPECT_EQ(rec.codes(), (std::vector<std::string>{"S0", "D0", "S1", "C1", "C2", "C3"}));
  EXPECT_EQ((*r)[0].status, TaskStatus::Done);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ((*r)[i].status, TaskStatus::Cancelled) << i;
  EXPECT_EQ((*r)[1].attempts, 1u);
  EXPECT_EQ((*r)[2].attempts, 0u);
  const auto records = fake.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].kills, 1);
  EXPECT_FALSE(part_files_in(o.output_dir));
  // Neither B's partial output nor its temporary is left behind.
  EXPECT_FALSE(fs::exists(o.output_dir / "B.mp4"));
}

TEST(Batch, CancelDuringAPooledRun) {
  TempDir dir;
  const ConvertOptions o = options_for(dir, 4);
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back(dash_entry(dir, fmt::format("T{}", i)));
  const CancelToken token = new_cancel_token();
  FakeProcessLauncher fake;
  FakeRun hangs;
  hangs.until_killed = true;
  hangs.on_start = [](const Command& c) { write_file(c.args.back(), "partial"); };
  // Every launch hangs, so four launches mean that each of the four workers holds one task when
  // the cancel comes.
  fake.set_fallback(hangs);
  Recorder rec;
  std::thread canceller([&] {
    fixtures::eventually([&] { return fake.records().size() >= 4; });
    token.request_cancel();
  });
  auto r = run_batch(entries, o, kTools, token, rec.sink(), fake);
  canceller.join();
  ASSERT_TRUE(r.ok());
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*r)[i].status, TaskStatus::Cancelled) << i;
    const auto codes = rec.codes_of(i);
    const std::string c = "C" + std::to_string(i);
    // Cancelled once: after its one attempt, or while it waited in the queue.
    EXPECT_TRUE(codes == std::vector<std::string>{c} ||
                codes == (std::vector<std::string>{"S" + std::to_string(i), c}))
        << i << ": " << codes.size();
  }
  const auto records = fake.records();
  // The other four tasks are cancelled straight from the queue.
  EXPECT_EQ(records.size(), 4u);  // one per worker; nothing starts after the cancel
  for (const auto& rc : records) EXPECT_EQ(rc.kills, 1);
  EXPECT_FALSE(part_files_in(o.output_dir));
}

TEST(Batch, ThreadsFollowThePendingCountAndTheWorkerLimit) {
  struct Case {
    std::size_t workers;
    std::size_t entries;
    std::size_t threads;
    bool caller_thread;
  };
  // The number of threads is the smaller of the worker limit and the pending count. When that
  // number is 1, the caller's thread runs the tasks, as in 4/1 and 1/3; otherwise only pool
  // threads do.
  const std::vector<Case> cases = {{8, 3, 3, false}, {4, 1, 1, true}, {1, 3, 1, true}, {2, 4, 2, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const ConvertOptions o = options_for(dir, c.workers);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back(dash_entry(dir, fmt::format("T{}", i)));
    FakeProcessLauncher fake;
    FakeRun slow = succeeding();
    auto write = slow.on_start;
    // Long enough for every started worker to take a task of its own.
    slow.on_start = [write](const Command& cmd) {
      // The 100 ms keeps each worker busy long enough that no worker finishes and takes a second
      // task before every worker has started one.
      std::this_thread::sleep_for(100ms);
      write(cmd);
    };
    fake.set_fallback(slow);
    Recorder rec;
    auto r = run_batch(entries, o, kTools, new_cancel_token(), rec.sink(), fake);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(count_tasks_with_status(*r, TaskStatus::Done), c.entries);
    const std::set<std::thread::id> threads(rec.threads.begin(), rec.threads.end());
    EXPECT_EQ(threads.size(), c.threads) << c.workers << "/" << c.entries;
    EXPECT_EQ(threads.count(std::this_thread::get_id()) == 1, c.caller_thread) << c.workers << "/" << c.entries;
  }
}

TEST(Batch, EmptyListDoesNothingAndAFolderInTheWayFails) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 4);
  o.state_file = dir / "state.json";
  FakeProcessLauncher fake;
  Recorder rec;
  auto empty = run_batch({}, o, kTools, new_cancel_token(), rec.sink(), fake);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An empty list creates neither the output folder nor the state file.
  EXPECT_FALSE(fs::exists(o.output_dir));
  EXPECT_FALSE(fs::exists(*o.state_file));
  EXPECT_TRUE(rec.events.empty());

  // A file at the output path makes the run fail with an Io error before any event or launch.
  write_file(o.output_dir, "a file where the folder goes");
  const std::vector<Entry> entries = {dash_entry(dir, "A")};
  auto blocked = run_batch(entries, o, kTools, new_cancel_token(), rec.sink(), fake);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, CoreErrorKind::Io);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(fake.records().empty());
}

// A run into a folder removes what runs of this program that have ended left there,
// once, before its first task: never a file of the user's that is merely named alike,
// nor a temporary file that a live program holds.
TEST(Batch, ARunSweepsItsFolderOnceAndOnlyOfThisProgramsStaleTemporaries) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 1);
  // The pid of a process that is no longer running. The user's names below lack the "lorvex-"
  // marker, so even a dead pid does not make them removable.
  const std::string gone = std::to_string(testing::gone_pid());
  const std::vector<std::string> users = {".家庭录像.mp4.999999.part", ".备份.meta.json.888888.part",
                                          ".家庭录像.mp4." + gone + ".part"};
  for (const auto& n : users) write_file(o.output_dir / n, "the user's");
  const auto users_file_kept = [&](const std::string& n) {
    return fs::exists(o.output_dir / n) && fixtures::read_file(o.output_dir / n) == "the user's";
  };
  const fs::path stale = o.output_dir / (".A.mp4.lorvex-" + gone + ".part");
  const fs::path held = o.output_dir / (".B.mp4.lorvex-" + gone + ".part");
  write_file(stale, "left by a run that ended");
  write_file(held, "a live run's");
  // The exclusive lock stands for a live program that holds the temporary; closing it below
  // releases the lock before the next run.
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Left by a run that ends while this one converts its first task.
  const fs::path late = o.output_dir / (".C.mp4.lorvex-" + gone + ".part");
  FakeRun first = succeeding();
  // The first task's child writes its output and then leaves a stale temporary, which appears
  // after the sweep has already run.
  first.on_start = [late, write_output = first.on_start](const Command& c) {
    write_output(c);
    write_file(late, "left meanwhile");
  };
  FakeProcessLauncher fake;
  fake.push(first);
  fake.set_fallback(succeeding());
  auto r = run_batch(std::vector<Entry>{dash_entry(dir, "A"), dash_entry(dir, "B")}, o, kTools, new_cancel_token(),
                     nullptr, fake);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[1].status, TaskStatus::Done);
  for (const auto& n : users) EXPECT_TRUE(users_file_kept(n)) << n;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(late)) << "the folder was swept again after the run's first task";
  ::close(lock);

  // The next run sweeps what this one found live or left meanwhile.
  ASSERT_TRUE(run_batch(std::vector<Entry>{dash_entry(dir, "D")}, o, kTools, new_cancel_token(), nullptr, fake).ok());
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(held));
  for (const auto& n : users) EXPECT_TRUE(users_file_kept(n)) << n;
}

// A temporary output that another program moved away or replaced fails the task with
// a text the conversion panel shows as it stands.
TEST(Batch, ATemporaryOutputMovedAwayFailsTheTaskInChinese) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 1);
  FakeRun replaced = succeeding();
  // The child writes a sibling file and renames it over the .part path, so another file now stands
  // where the temporary was.
  replaced.on_start = [](const Command& c) {
    const fs::path part = c.args.back();
    write_file(part.string() + ".theirs", "theirs");
    fs::rename(part.string() + ".theirs", part);
  };
  FakeProcessLauncher fake;
  fake.set_fallback(replaced);
  Recorder rec;
  auto r = run_batch(std::vector<Entry>{dash_entry(dir, "A")}, o, kTools, new_cancel_token(), rec.sink(), fake);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ConvertTask& t = (*r)[0];
  EXPECT_EQ(t.status, TaskStatus::Failed);
  // The last argument of the recorded command is the temporary path that the error text names.
  const std::string part = fake.records().at(1).command.args.back();
  EXPECT_EQ(t.error, "IO 错误: 临时文件已被移走或替换：" + path_to_text(part));
  const auto& last = std::get<TaskEvent::Failed>(rec.events.back().value);
  // The failed event carries the same text as the task.
  EXPECT_EQ(last.error, t.error);
  EXPECT_FALSE(fs::exists(o.output_dir / "A.mp4"));
}

TEST(Batch, FinalStateSaveFailureIsTheBatchError) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 1);
  // The state file's folder does not exist, so the final save fails with an Io error, and that
  // becomes the batch's result.
  o.state_file = dir / "no-such-folder" / "state.json";
  FakeProcessLauncher fake;
  fake.set_fallback(succeeding());
  const std::vector<Entry> entries = {dash_entry(dir, "A")};
  auto r = run_batch(entries, o, kTools, new_cancel_token(), nullptr, fake);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
  EXPECT_TRUE(fs::is_regular_file(o.output_dir / "A.mp4"));  // the conversion itself ran
}

TEST(Batch, DamagedStateFileIsIgnoredAndDoneOutputsAreSkipped) {
  TempDir dir;
  ConvertOptions o = options_for(dir, 1);
  o.state_file = dir / "state.json";
  const std::vector<Entry> entries = {dash_entry(dir, "A")};
  // The state file is cut off, so it does not parse. The run goes ahead as if there were no state.
  write_file(*o.state_file, "{\"version\":1,\"tasks\":[");
  FakeProcessLauncher fake;
  // 100 KiB is far outside the tolerance of the 2-byte streams, so the second run can only skip
  // A.mp4 through its recorded size.
  fake.set_fallback(succeeding(std::string(100 * 1024, 'm')));  // far from the 2-byte streams
  auto first = run_batch(entries, o, kTools, new_cancel_token(), nullptr, fake);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].status, TaskStatus::Done);

  // The second run finds A.mp4 recorded as done with its exact size.
  Recorder rec;
  auto second = run_batch(entries, o, kTools, new_cancel_token(), rec.sink(), fake);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0].status, TaskStatus::SkippedExisting);
  EXPECT_EQ(rec.codes(), (std::vector<std::string>{"K0"}));
  // The second run launches nothing; the one record is the first run's conversion.
  EXPECT_EQ(fake.records().size(), 1u);
}

}  // namespace
}  // namespace lorvex::core
