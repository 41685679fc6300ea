// convert and cancel_convert through the dispatcher: the request record, the summary,
// ConvertState's slot, and whole runs with the real ffmpeg on the fixture cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/convert.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/services/convert_job.hpp"
#include "lorvex/services/settings.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using core::TaskStatus;
using fixtures::TempDir;
using testing::call_command;
using testing::RecordingShell;
using namespace std::chrono_literals;

// Shows an ok answer as "<ok: ...>", so a comparison with expected error text fails with the value
// visible.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

// Declaration order matters: env binds to app, shell and runtime, which are constructed before it.
struct Env {
  explicit Env(std::optional<fs::path> data_dir) : app(std::move(data_dir)) {
    // Registers the shared states, which state() later fetches ConvertState from.
    register_shared_states(app, std::nullopt);
  }
  fixtures::RecordingAppContext app;
  RecordingShell shell;
  Runtime runtime;
  CommandEnv env{app, shell, runtime};
  ConvertState& state() { return app.state<ConvertState>(); }
};

// A conversion environment: settings with an output folder of its own.
struct ConvertEnv {
  // dir is declared before e, so the folder exists when e's data path is formed.
  explicit ConvertEnv(std::uint64_t concurrency = 2) : e(dir / "data") {
    auto s = services::default_settings();
    s.output_dir = core::path_to_text(out());
    s.concurrency = concurrency;
    EXPECT_TRUE(services::save_settings_file(e.app, s));
  }
  fs::path out() const { return dir / "out"; }
  TempDir dir{"lorvex-convert"};
  Env e;
};

// Starts a long command and gives its answer later.
std::future<Answer> start(CommandEnv& env, std::string_view name, Json args) {
  // The promise is shared so the answer callback can be copied, as std::function requires.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // The dispatcher must accept the command; the answer arrives later through the callback.
  EXPECT_TRUE(dispatch_command(env, name, std::move(args), [promise](Answer a) {
    promise->set_value(std::move(a));
  }));
  return future;
}

Answer wait(std::future<Answer>& f) {
  // A bounded wait: a run that never answers gives "<no answer>" instead of hanging the test.
  if (!fixtures::ready_within(f)) return core::unexpected(std::string("<no answer>"));
  return f.get();
}

// -------------------------------------------------------------------------------------
// The request record

TEST(ConvertRequestReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::vector<std::string> roots;
    std::optional<std::vector<std::string>> entry_roots;
  };
  // In the object form, a null or missing entryRoots means none, while [] is an empty list; other
  // keys are ignored and duplicates kept. The array form is [roots, entryRoots].
  const Case cases[] = {
      {R"({"roots":["/a","/b"]})", {"/a", "/b"}, std::nullopt},
      {R"({"roots":["/a"],"entryRoots":null})", {"/a"}, std::nullopt},
      {R"({"roots":["/a"],"entryRoots":[]})", {"/a"}, std::vector<std::string>{}},
      {R"({"roots":[],"entryRoots":["/a/1","/a/1"],"other":5})", {}, std::vector<std::string>{"/a/1", "/a/1"}},
      {R"([["/a"],["/a/x"]])", {"/a"}, std::vector<std::string>{"/a/x"}},
      {R"([["/a"],null])", {"/a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = convert_request_from_json(*core::parse_json(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->roots, c.roots) << c.json;
    EXPECT_EQ(r->entry_roots, c.entry_roots) << c.json;
  }
}

TEST(ConvertRequestReader, ArgumentErrorsThroughTheDispatcher) {
  ConvertEnv c;
  const std::string head = "invalid args `req` for command `convert`: ";
  // Each malformed req is answered with its argument error, prefixed with the argument and command
  // names.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), head + "command convert missing required key req"},
      {Json{{"req", Json::object()}}, head + "missing field `roots`"},
      {Json{{"req", Json{{"entryRoots", Json::array()}}}}, head + "missing field `roots`"},
      {Json{{"req", 5}}, head + "invalid type: integer `5`, expected struct ConvertRequest"},
      {Json{{"req", Json{{"roots", "/a"}}}},
       head + "invalid type: string \"/a\", expected a sequence"},
      {Json{{"req", Json{{"roots", Json::array({"/a"})}, {"entryRoots", "/a/1"}}}},
       head + "invalid type: string \"/a/1\", expected a sequence"},
      {Json{{"req", Json{{"roots", Json::array({1})}}}},
       head + "invalid type: integer `1`, expected a string"},
      {Json{{"req", Json::array({Json::array()})}},
       head + "invalid length 1, expected struct ConvertRequest with 2 elements"},
      {Json{{"req", Json::array({Json::array(), nullptr, nullptr})}},
       head + "invalid length 3, expected struct ConvertRequest with 2 elements"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(error_of(call_command(c.e.env, "convert", args).answer), want) << args.dump();
  }
  // Nothing ran: the slot was never filled and no event went out.
  EXPECT_FALSE(c.e.state().occupied());
  EXPECT_TRUE(c.e.app.events().empty());
}

// -------------------------------------------------------------------------------------
// The summary

TEST(ConvertSummary, CountsRecordsAndNulls) {
  // One task for each status, Pending included.
  std::vector<core::ConvertTask> tasks(6);
  const TaskStatus statuses[] = {TaskStatus::Done,     TaskStatus::Done,
                                 TaskStatus::SkippedExisting, TaskStatus::Failed,
                                 TaskStatus::Cancelled, TaskStatus::Pending};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].name = fmt::format("t{}.mp4", i);
    tasks[i].status = statuses[i];
  }
  tasks[0].bytes = 1234;
  tasks[1].bytes = 99;
  tasks[1].suspicious = true;
  tasks[3].error = "ffmpeg 转换失败";
  tasks[3].suspicious = true;  // counted whatever the status
  // Each status is counted, and suspicious is counted across all tasks. Records keep task order,
  // with bytes and error null where they were never set.
  const Json j = convert_summary_to_json(convert_summary_of_tasks(tasks));
  EXPECT_EQ(core::dump_json(j),
            R"({"done":2,"skippedExisting":1,"skippedIncomplete":0,"skippedNoStreams":0,)"
            R"("failed":1,"cancelled":1,"suspicious":2,"records":[)"
            R"({"name":"t0.mp4","status":"Done","bytes":1234,"error":null},)"
            R"({"name":"t1.mp4","status":"Done","bytes":99,"error":null},)"
            R"({"name":"t2.mp4","status":"SkippedExisting","bytes":null,"error":null},)"
            R"({"name":"t3.mp4","status":"Failed","bytes":null,"error":"ffmpeg 转换失败"},)"
            R"({"name":"t4.mp4","status":"Cancelled","bytes":null,"error":null},)"
            R"({"name":"t5.mp4","status":"Pending","bytes":null,"error":null}]})");
}

// -------------------------------------------------------------------------------------
// ConvertState

TEST(ConvertStateSlot, OneLiveRunAtATimeAndARunsEndKeepsANewerToken) {
  ConvertState s;
  const core::CancelToken a, b, c;
  s.cancel();  // nothing to reach: nothing happens
  EXPECT_FALSE(s.occupied());
  // The first start fills the slot with a's token.
  ASSERT_EQ(s.start(a), ConvertState::Start::Started);
  ASSERT_TRUE(s.running_token(a));
  EXPECT_TRUE(s.running_token(a)->same_as(a));
  // A second start while a holds the slot is refused.
  EXPECT_EQ(s.start(b), ConvertState::Start::Busy);
  EXPECT_FALSE(a.is_cancelled());  // the refusal leaves the running token alone

  s.cancel();
  s.cancel();  // twice: still just set
  EXPECT_TRUE(a.is_cancelled());
  // A cancelled token does not refuse: b starts while a is still stopping.
  ASSERT_EQ(s.start(b), ConvertState::Start::Started);
  EXPECT_FALSE(b.is_cancelled());
  // Once b holds the slot, a's token is no longer the running one.
  EXPECT_EQ(s.running_token(a).error(), kConvertStateLost);

  // a's end must not drop b's token: b stays cancellable and keeps refusing c.
  s.finish(a);
  // finish clears the slot only when its token is the one held there.
  EXPECT_TRUE(s.occupied());
  EXPECT_EQ(s.start(c), ConvertState::Start::Busy);
  s.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(c.is_cancelled());
  s.finish(b);
  EXPECT_FALSE(s.occupied());
  // After b's own finish the slot is empty and b's token is gone as well.
  EXPECT_EQ(s.running_token(b).error(), kConvertStateLost);
}

// Throwing while the guard is held is what poisons the lock here. The exception is swallowed, so
// only the poisoned state remains.
void poison(core::PoisonMutex& m) {
  try {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(ConvertStateSlot, APoisonedLockRefusesAndLeavesTheSlot) {
  ConvertState s;
  const core::CancelToken a, b;
  ASSERT_EQ(s.start(a), ConvertState::Start::Started);
  // Poisoned after a started, so the slot still holds a.
  poison(s.mutex());
  EXPECT_EQ(s.start(b), ConvertState::Start::Poisoned);
  EXPECT_EQ(s.running_token(a).error(), kConvertLockPoisoned);
  s.cancel();
  // Through the poisoned lock, cancel cannot reach a and finish cannot clear the slot.
  EXPECT_FALSE(a.is_cancelled());
  s.finish(a);
  EXPECT_TRUE(s.occupied());
}

TEST(ConvertCommands, PoisonedStateLockAnswersAndCancelDoesNothing) {
  ConvertEnv c;
  poison(c.e.state().mutex());
  const Json req{{"req", Json{{"roots", Json::array({core::path_to_text(c.dir.path())})}}}};
  // convert answers with the lock's error text. cancel_convert still answers null, and no event is
  // sent.
  EXPECT_EQ(error_of(call_command(c.e.env, "convert", req).answer), "状态锁中毒");
  auto cancel = call_command(c.e.env, "cancel_convert", Json::object());
  ASSERT_TRUE(cancel.answer);
  EXPECT_EQ(*cancel.answer, Json(nullptr));
  EXPECT_TRUE(c.e.app.events().empty());
}

TEST(ConvertCommands, SettingsThatCannotBeLoadedAreTheAnswerAndLeaveTheSlot) {
  Env no_folder(std::nullopt);  // no per-user folder: "unknown path"
  const Json req{{"req", Json{{"roots", Json::array()}}}};
  // Loading settings fails first, so the slot is never filled.
  EXPECT_EQ(error_of(call_command(no_folder.env, "convert", req).answer), "unknown path");
  EXPECT_FALSE(no_folder.state().occupied());
  auto cancel = call_command(no_folder.env, "cancel_convert", Json::object());
  EXPECT_EQ(*cancel.answer, Json(nullptr));
}

// -------------------------------------------------------------------------------------
// Whole runs with the real ffmpeg

std::vector<std::string> kinds_of(const std::vector<fixtures::RecordingAppContext::Event>& events,
                                  const std::string& name) {
  // Collects, in order, the kinds of the non-progress events for one task name.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.payload["name"] == name && e.payload["kind"] != "progress") {
      out.push_back(e.payload["kind"].get<std::string>());
    }
  }
  return out;
}

TEST(ConvertCommandsFfmpeg, ConvertsTwoEntriesIntoASummaryWithEventsInOrder) {
  const auto& tree = fixtures::shared_cache_tree(true);
  ConvertEnv c;
  const std::string dash = core::path_to_text(tree.dir("dash"));
  const std::string legacy = core::path_to_text(tree.dir("legacy"));
  // The array form, selection in another order than the scan's.
  const Json req{{"req", Json::array({Json::array({core::path_to_text(tree.root)}),
                                      Json::array({legacy, dash, "/no/such/entry"})})}};
  // The unknown folder makes a third requested entry.
  auto r = call_command(c.e.env, "convert", req);
  ASSERT_TRUE(r.answer) << error_of(r.answer);
  const Json& s = *r.answer;
  EXPECT_EQ(s["done"], 2);
  // The folder that no scanned entry has is a failure of its own, recorded first.
  EXPECT_EQ(s["failed"], 1);
  for (const char* k : {"skippedExisting", "skippedIncomplete", "skippedNoStreams", "cancelled",
                        "suspicious"}) {
    EXPECT_EQ(s[k], 0) << k;
  }
  ASSERT_EQ(s["records"].size(), 3u);
  EXPECT_EQ(s["records"][0], (Json{{"name", "/no/such/entry"}, {"status", "Failed"}, {"bytes", nullptr},
                                   {"error", std::string(services::kEntryNotFoundError)}}));
  // The remaining records are the converted entries, whose names are the output file names.
  std::vector<std::string> names;
  for (const auto& rec : std::vector<Json>(s["records"].begin() + 1, s["records"].end())) {
    const std::string name = rec["name"];
    names.push_back(name);
    EXPECT_EQ(rec["status"], "Done");
    EXPECT_EQ(rec["error"], nullptr);
    const fs::path file = c.out() / name;
    ASSERT_TRUE(fs::is_regular_file(file)) << name;
    // bytes equals the written file's size.
    EXPECT_EQ(rec["bytes"], fs::file_size(file));
    // More than half a second of probed media shows the output is a real conversion.
    EXPECT_GT(fixtures::probe_seconds(file), 0.5) << name;
  }
  const auto events = c.e.app.events_named("lx-task");
  // Every event sent was an lx-task event.
  ASSERT_EQ(events.size(), c.e.app.events().size());
  for (const auto& name : names) {
    // Each task reports started and then done, with the progress events between them left out.
    EXPECT_EQ(kinds_of(events, name), (std::vector<std::string>{"started", "done"})) << name;
  }
  // The slot is empty once the answer is there: the next conversion starts (and skips
  // both, their outputs being there now).
  EXPECT_FALSE(c.e.state().occupied());
  auto again = call_command(c.e.env, "convert", req);
  ASSERT_TRUE(again.answer) << error_of(again.answer);
  EXPECT_EQ((*again.answer)["skippedExisting"], 2);
  EXPECT_EQ((*again.answer)["done"], 0);
  EXPECT_EQ((*again.answer)["records"][1]["status"], "SkippedExisting");
}

// ffmpeg behind a gate: each run waits while the gate file exists, so a test decides how
// long a conversion lasts. A cancelled run's ffmpeg is killed at the gate.
class GatedFfmpeg {
 public:
  GatedFfmpeg() {
    // Needs the real ffmpeg, which the script runs with the same arguments once the gate opens.
    const auto real = core::find_in_path("ffmpeg");
    if (!real) throw std::runtime_error("ffmpeg not on PATH");
    // The gate starts closed.
    fixtures::write_file(gate(), "");
    script_ = dir_ / "ffmpeg";
    // The script checks every 20 ms whether the gate file still exists, then replaces itself with
    // the real ffmpeg.
    fixtures::write_file(script_, "#!/bin/sh\nwhile [ -e '" + gate().string() +
                                      "' ]; do sleep 0.02; done\nexec '" + *real + "' \"$@\"\n");
    // owner_all makes the script executable.
    fs::permissions(script_, fs::perms::owner_all);
    // Points the conversion runs at the script while this object lives.
    setenv("LORVEX_FFMPEG", script_.c_str(), 1);
  }
  // Opens the gate, so that no run stays waiting at it (declare it after the
  // environment whose runtime waits for the runs).
  ~GatedFfmpeg() {
    open();
    unsetenv("LORVEX_FFMPEG");
  }
  fs::path gate() const { return dir_ / "closed"; }
  void open() { fs::remove(gate()); }

 private:
  TempDir dir_{"lorvex-gate"};
  fs::path script_;
};

bool wait_for_event(const fixtures::RecordingAppContext& app, const std::string& kind,
                    std::size_t count) {
  // Counts events of one kind across every task, and polls until there are at least count of them
  // or patience runs out.
  return fixtures::eventually([&] {
    std::size_t n = 0;
    for (const auto& e : app.events()) n += e.payload["kind"] == kind ? 1 : 0;
    return n >= count;
  });
}

TEST(ConvertCommandsFfmpeg, ASecondConvertIsRefusedWhileOneRuns) {
  const auto& tree = fixtures::shared_cache_tree(true);
  ConvertEnv c;
  GatedFfmpeg ffmpeg;
  const Json req{{"req", Json{{"roots", Json::array({core::path_to_text(tree.root)})},
                              {"entryRoots", Json::array({core::path_to_text(tree.dir("dash"))})}}}};
  auto first = start(c.e.env, "convert", req);
  // Waiting for started ensures the first run is held at the gate when the second convert arrives.
  ASSERT_TRUE(wait_for_event(c.e.app, "started", 1));
  EXPECT_EQ(error_of(call_command(c.e.env, "convert", req).answer), "已有转换任务在进行");
  ffmpeg.open();
  auto a = wait(first);
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ((*a)["done"], 1);  // the refusal did not disturb the running batch
  EXPECT_FALSE(c.e.state().occupied());
}

// Cancel, then start again while the cancelled run is still stopping: the new run gets
// a fresh token, and the old run's end leaves it in the slot, so a third convert is
// still refused and cancel_convert still reaches the new run.
TEST(ConvertCommandsFfmpeg, CancelThenStartAgainKeepsTheNewRunCancellable) {
  const auto& tree = fixtures::shared_cache_tree(true);
  // One conversion at a time, so the second entry has not begun when the first is cancelled.
  ConvertEnv c(1);
  GatedFfmpeg ffmpeg;
  const Json req{{"req", Json{{"roots", Json::array({core::path_to_text(tree.root)})},
                              {"entryRoots", Json::array({core::path_to_text(tree.dir("dash")),
                                                          core::path_to_text(tree.dir("legacy"))})}}}};
  auto old_run = start(c.e.env, "convert", req);
  ASSERT_TRUE(wait_for_event(c.e.app, "started", 1));
  auto cancel = call_command(c.e.env, "cancel_convert", Json::object());
  EXPECT_EQ(*cancel.answer, Json(nullptr));
  // Started right after the cancel, while the old run's ffmpeg may still be waiting at the gate.
  auto new_run = start(c.e.env, "convert", req);

  auto old_answer = wait(old_run);
  ASSERT_TRUE(old_answer) << error_of(old_answer);
  // Both of the old run's entries end as cancelled: the one at the gate and the one never begun.
  EXPECT_EQ((*old_answer)["cancelled"], 2);
  EXPECT_EQ((*old_answer)["done"], 0);
  for (const auto& rec : (*old_answer)["records"]) EXPECT_EQ(rec["status"], "Cancelled");

  ASSERT_TRUE(wait_for_event(c.e.app, "started", 2));  // the new run waits at the gate
  EXPECT_TRUE(c.e.state().occupied());
  EXPECT_EQ(error_of(call_command(c.e.env, "convert", req).answer), "已有转换任务在进行");
  // This cancel reaches the new run's token.
  call_command(c.e.env, "cancel_convert", Json::object());
  auto new_answer = wait(new_run);
  ASSERT_TRUE(new_answer) << error_of(new_answer);
  EXPECT_EQ((*new_answer)["cancelled"], 2);
  // The new run's own end empties the slot.
  EXPECT_FALSE(c.e.state().occupied());

  // And after both, a conversion runs to its end.
  ffmpeg.open();
  auto last = call_command(c.e.env, "convert", req);
  ASSERT_TRUE(last.answer) << error_of(last.answer);
  EXPECT_EQ((*last.answer)["done"], 2);
}

TEST(ConvertCommands, AFailedBatchIsAnsweredWithItsTextAndEmptiesTheSlot) {
  TempDir dir;
  Env e(dir / "data");
  auto s = services::default_settings();
  // A regular file stands where the output folder's parent should be, so the output folder cannot
  // be created.
  fixtures::write_file(dir / "blocker", "");
  s.output_dir = core::path_to_text(dir / "blocker" / "out");
  ASSERT_TRUE(services::save_settings_file(e.app, s));
  const auto& tree = fixtures::shared_cache_tree(false);
  const Json req{{"req", Json{{"roots", Json::array({core::path_to_text(tree.root)})}}}};
  const std::string text = error_of(call_command(e.env, "convert", req).answer);
  // The batch's IO error becomes the command's answer.
  EXPECT_TRUE(text.starts_with("IO 错误: ")) << text;
  // A failed batch still empties the slot.
  EXPECT_FALSE(e.state().occupied());
}

}  // namespace
}  // namespace lorvex::desktop
