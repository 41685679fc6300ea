// The convert job: selection, options, the lx-task payloads, and whole runs with the
// real ffmpeg on the fixture cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "lorvex/core/json.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/fixtures/scoped_env.hpp"
#include "lorvex/services/convert_job.hpp"

namespace lorvex::services {
namespace {

using core::TaskEvent;
using core::TaskStatus;
using fixtures::TempDir;

// The third field of Skipped, the trailing number of Started, Progress and Cancelled, and the
// output path of Done do not appear in any expected text, so they are not part of the payload.
TEST(TaskEventPayload, EachKindWithItsKeysInByteOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TaskEvent event;
    std::string want;
  };
  // Any status other than the three skip kinds gives reason "other". NaN and infinite speeds
  // become null. The largest uint64 expectUs is written exactly, not as a double.
  const Case cases[] = {
      {{TaskEvent::Skipped{"a.mp4", 3, TaskStatus::SkippedExisting}},
       R"({"kind":"skipped","name":"a.mp4","reason":"existing"})"},
      {{TaskEvent::Skipped{"b.mp4", 0, TaskStatus::SkippedIncomplete}},
       R"({"kind":"skipped","name":"b.mp4","reason":"incomplete"})"},
      {{TaskEvent::Skipped{"c.mp4", 0, TaskStatus::SkippedNoStreams}},
       R"({"kind":"skipped","name":"c.mp4","reason":"noStreams"})"},
      {{TaskEvent::Skipped{"d.mp4", 0, TaskStatus::Failed}},
       R"({"kind":"skipped","name":"d.mp4","reason":"other"})"},
      {{TaskEvent::Started{"视频 - P1.mp4", 1}}, R"({"kind":"started","name":"视频 - P1.mp4"})"},
      {{TaskEvent::Progress{"p.mp4", 5000000, 1250000, 2.5, 0}},
       R"({"expectUs":5000000,"kind":"progress","name":"p.mp4","outTimeUs":1250000,"speed":2.5})"},
      // Nothing known yet: nulls, and the name still there.
      {{TaskEvent::Progress{"p.mp4", std::nullopt, std::nullopt, std::nullopt, 0}},
       R"({"expectUs":null,"kind":"progress","name":"p.mp4","outTimeUs":null,"speed":null})"},
      {{TaskEvent::Progress{"p.mp4", 18446744073709551615ULL, 0, nan, 0}},
       R"({"expectUs":18446744073709551615,"kind":"progress","name":"p.mp4","outTimeUs":0,"speed":null})"},
      {{TaskEvent::Progress{"p.mp4", 1, 1, inf, 0}},
       R"({"expectUs":1,"kind":"progress","name":"p.mp4","outTimeUs":1,"speed":null})"},
      {{TaskEvent::Done{"d.mp4", "/out/d.mp4", 2, 4096, true}},
       R"({"bytes":4096,"kind":"done","name":"d.mp4","suspicious":true})"},
      {{TaskEvent::Failed{"f.mp4", "ffmpeg 转换失败", 0, true}},
       R"({"error":"ffmpeg 转换失败","kind":"failed","name":"f.mp4","willRetry":true})"},
      {{TaskEvent::Failed{"f.mp4", "x", 0, false}},
       R"({"error":"x","kind":"failed","name":"f.mp4","willRetry":false})"},
      {{TaskEvent::Cancelled{"c.mp4", 9}}, R"({"kind":"cancelled","name":"c.mp4"})"},
  };
  // The dumped text is compared byte for byte, so key order and number formatting are checked as
  // well.
  for (const auto& c : cases) {
    EXPECT_EQ(core::dump_json(task_event_payload(c.event)), c.want);
  }
}

// An application whose emit fails: the conversion must go on.
class FailingEmit final : public fixtures::RecordingAppContext {
 public:
  // Throws on every call, so any event emitted through this context fails.
  void emit(std::string_view, const nlohmann::json&) override {
    throw std::runtime_error("page gone");
  }
};

TEST(TaskEventPayload, AFailedEmitIsDropped) {
  FailingEmit app;
  // emit_task_event must absorb the exception from emit rather than pass it on to the conversion.
  EXPECT_NO_THROW(emit_task_event(app, TaskEvent{TaskEvent::Started{"a.mp4", 0}}));
}

TEST(ConvertOptionsFromSettings, FieldByField) {
  Settings s;
  s.output_dir = "relative/out";
  s.normal_template = "{title}";
  s.bangumi_template = "{season}";
  s.faststart = false;
  s.write_title = false;
  s.sidecar = true;
  s.cover = true;
  s.include_incomplete = true;
  // Pairs of (concurrency setting, expected workers): 0 becomes 1 worker, and other values pass
  // through unchanged.
  const std::pair<std::uint64_t, std::size_t> workers[] = {{0, 1}, {1, 1}, {3, 3}, {16, 16}};
  for (const auto& [concurrency, want] : workers) {
    s.concurrency = concurrency;
    const auto o = convert_options_from_settings(s);
    EXPECT_EQ(o.workers, want) << concurrency;
    EXPECT_EQ(o.output_dir, fs::path("relative/out"));
    EXPECT_EQ(o.normal_template, "{title}");
    EXPECT_EQ(o.bangumi_template, "{season}");
    // state_file stays unset whatever the settings hold.
    EXPECT_FALSE(o.state_file);
    EXPECT_FALSE(o.faststart);
    EXPECT_FALSE(o.write_title);
    EXPECT_TRUE(o.sidecar);
    EXPECT_TRUE(o.cover);
    EXPECT_TRUE(o.include_incomplete);
  }
}

TEST(ConvertOptionsFromSettings, AnEmptyOutputFolderIsTheDefaultOne) {
  TempDir home;
  fixtures::ScopedEnv env("HOME", home.path().string());
  // XDG_CONFIG_HOME is unset so that the expectation depends on HOME alone.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  Settings s;
  s.output_dir = "";
  EXPECT_EQ(convert_options_from_settings(s).output_dir, home / "Lorvex");
  // Only the empty text selects the default; the value is not trimmed.
  s.output_dir = " ";  // a folder named by a blank is a folder
  EXPECT_EQ(convert_options_from_settings(s).output_dir, fs::path(" "));
}

// Turns each item's root into text, so that orders of scan entries or task results can be compared
// as strings.
template <class Entries>
std::vector<std::string> roots_of(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(core::path_to_text(e.root));
  return out;
}

TEST(SelectEntries, ExactTextsInTheScansOrder) {
  const auto& tree = fixtures::shared_cache_tree(false);
  const core::ScanReport report = core::scan_roots_quiet({tree.root});
  const std::string dash = core::path_to_text(tree.dir("dash"));
  const std::string legacy = core::path_to_text(tree.dir("legacy"));
  std::vector<std::string> scan_order = roots_of(report.entries);
  // pos gives the index of a root text, or the list's size when it is absent; the two assertions
  // below make sure both fixture folders were found.
  const auto pos = [&](const std::string& t) {
    return std::find(scan_order.begin(), scan_order.end(), t) - scan_order.begin();
  };
  ASSERT_LT(pos(dash), static_cast<long>(scan_order.size()));
  ASSERT_LT(pos(legacy), static_cast<long>(scan_order.size()));
  // The expected order for a two-folder selection follows the scan, whatever order the selection
  // lists them in.
  std::vector<std::string> both_in_scan_order = pos(dash) < pos(legacy)
                                                    ? std::vector<std::string>{dash, legacy}
                                                    : std::vector<std::string>{legacy, dash};
  struct Case {
    const char* what;
    EntrySelection selection;
    std::vector<std::string> want;
  };
  // Matching is on exact text: a trailing separator or a different letter case selects nothing,
  // and unknown texts are skipped. nullopt means everything, while an empty set means nothing.
  const Case cases[] = {
      {"no selection: everything", std::nullopt, scan_order},
      {"empty selection: nothing", std::set<std::string>{}, {}},
      {"any order, duplicates collapse", std::set<std::string>{legacy, dash, legacy},
       both_in_scan_order},
      {"trailing separator", std::set<std::string>{dash + "/"}, {}},
      {"letter case", std::set<std::string>{core::ascii_upper(dash)}, {}},
      {"unknown text ignored", std::set<std::string>{"/no/such/entry", dash}, {dash}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roots_of(select_entries(report, c.selection)), c.want) << c.what;
  }
}

// Lists a task's event kinds in the order they were emitted, leaving out progress events, whose
// count depends on how fast ffmpeg runs.
std::vector<std::string> kinds(const std::vector<fixtures::RecordingAppContext::Event>& events,
                               const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.payload["name"] == name && e.payload["kind"] != "progress") {
      out.push_back(e.payload["kind"].get<std::string>());
    }
  }
  return out;
}

Settings settings_for(const fs::path& out, std::uint64_t concurrency) {
  Settings s;
  s.output_dir = out.string();
  s.concurrency = concurrency;
  return s;
}

// Runs with two workers on the fixture tree. The incomplete folder is expected to be skipped, and
// the other two are expected to convert.
TEST(ConvertJobFfmpeg, ConvertsTheSelectionWithEventsInOrderPerTask) {
  TempDir dir;
  const auto& tree = fixtures::shared_cache_tree(true);
  fixtures::RecordingAppContext app;
  const std::vector<std::string> selection{core::path_to_text(tree.dir("legacy")),
                                           core::path_to_text(tree.dir("incomplete")),
                                           core::path_to_text(tree.dir("dash"))};
  auto r = convert_job(app, {tree.root}, selection, settings_for(dir / "out", 2),
                       core::new_cancel_token());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  // Results are looked up by root text, so the checks do not depend on the order of results.
  std::map<std::string, TaskStatus> status;
  for (const auto& t : *r) {
    status[core::path_to_text(t.entry.root)] = t.status;
    if (t.status == TaskStatus::Done) {
      ASSERT_TRUE(t.output);
      // Probing a duration above half a second shows that real media was written, not an empty
      // file.
      EXPECT_GT(fixtures::probe_seconds(*t.output), 0.5) << t.name;
    }
  }
  EXPECT_EQ(status[selection[0]], TaskStatus::Done);
  EXPECT_EQ(status[selection[1]], TaskStatus::SkippedIncomplete);
  EXPECT_EQ(status[selection[2]], TaskStatus::Done);

  const auto events = app.events();
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "lx-task");
    EXPECT_TRUE(e.payload.contains("kind") && e.payload.contains("name")) << e.payload.dump();
  }
  // Each task's events must be exactly started then done, or a single skipped, even with two
  // workers running side by side.
  for (const auto& t : *r) {
    const auto want = t.status == TaskStatus::Done ? std::vector<std::string>{"started", "done"}
                                                   : std::vector<std::string>{"skipped"};
    EXPECT_EQ(kinds(events, t.name), want) << t.name;
  }
  // A done event carries the bytes the task reports.
  for (const auto& e : events) {
    // Each done event is paired with its task by name; find_if assumes that such a task exists.
    if (e.payload["kind"] != "done") continue;
    const auto& t = *std::find_if(r->begin(), r->end(),
                                  [&](const auto& t) { return t.name == e.payload["name"]; });
    EXPECT_EQ(e.payload["bytes"], *t.bytes);
    EXPECT_EQ(e.payload["suspicious"], false);
  }
}

// An empty vector is a real selection, unlike nullopt: no tasks, no events, and the output folder
// is not even created.
TEST(ConvertJob, AnEmptySelectionConvertsNothing) {
  TempDir dir;
  const auto& tree = fixtures::shared_cache_tree(false);
  fixtures::RecordingAppContext app;
  auto r = convert_job(app, {tree.root}, std::vector<std::string>{}, settings_for(dir / "out", 4),
                       core::new_cancel_token());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// The selection holds a missing path, the incomplete folder, the dash folder with a trailing
// separator, and the missing path again.
TEST(ConvertJob, SelectedFoldersTheScanDoesNotFindFailWithTheirEvent) {
  TempDir dir;
  const auto& tree = fixtures::shared_cache_tree(false);
  fixtures::RecordingAppContext app;
  const std::string incomplete = core::path_to_text(tree.dir("incomplete"));
  const std::string moved = core::path_to_text(dir / "moved-away");
  const std::string trailing = core::path_to_text(tree.dir("dash")) + "/";
  const std::vector<std::string> selection{moved, incomplete, trailing, moved};
  auto r = convert_job(app, {tree.root}, selection, settings_for(dir / "out", 2),
                       core::new_cancel_token());
  ASSERT_TRUE(r) << r.error();
  struct Want {
    std::string name;
    TaskStatus status;
  };
  // Expected results: unfound texts first in selection order, with the duplicate collapsed, then
  // the found entry. Each failed task is named by its selection text exactly as given. The empty
  // name of the skipped task is never compared, because the loop continues before the name check.
  const std::vector<Want> want{{moved, TaskStatus::Failed},
                               {trailing, TaskStatus::Failed},
                               {"", TaskStatus::SkippedIncomplete}};
  ASSERT_EQ(r->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& t = (*r)[i];
    EXPECT_EQ(t.status, want[i].status) << i;
    if (want[i].status != TaskStatus::Failed) continue;
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.error, std::string(kEntryNotFoundError));
    EXPECT_EQ(kinds(app.events(), t.name), std::vector<std::string>{"failed"}) << t.name;
  }
  // The third result is the scanned incomplete entry.
  EXPECT_EQ(core::path_to_text((*r)[2].entry.root), incomplete);
  for (const auto& e : app.events()) {
    if (e.payload["kind"] != "failed") continue;
    // A failed event for an unfound entry carries exactly these four keys, with willRetry false.
    EXPECT_EQ(e.payload, (nlohmann::json{{"kind", "failed"}, {"name", e.payload["name"]},
                                         {"error", std::string(kEntryNotFoundError)}, {"willRetry", false}}));
  }
  EXPECT_EQ(core::count_tasks_with_status(*r, TaskStatus::Failed), 2u);
}

// A regular file stands where the output folder's parent should be. The whole job fails, and its
// error text must start with the IO error prefix.
TEST(ConvertJob, ABatchThatFailsAsAWholeGivesItsText) {
  TempDir dir;
  const auto& tree = fixtures::shared_cache_tree(false);
  fixtures::write_file(dir / "blocker", "a file where the output folder should be");
  fixtures::RecordingAppContext app;
  // nullopt selects every scanned entry.
  auto r = convert_job(app, {tree.root}, std::nullopt, settings_for(dir / "blocker" / "out", 1),
                       core::new_cancel_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("IO 错误: ")) << r.error();
}

// Cancels the token as soon as the first task has started.
class CancelOnStart final : public fixtures::RecordingAppContext {
 public:
  // The test hands this same token to convert_job, so a cancel requested here is the job's cancel.
  explicit CancelOnStart(core::CancelToken token) : token_(std::move(token)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // Records the event first, so the started event is in events() even though it triggers the
    // cancel.
    RecordingAppContext::emit(event, payload);
    if (payload["kind"] == "started") token_.request_cancel();
  }

 private:
  core::CancelToken token_;
};

TEST(ConvertJobFfmpeg, CancellingStopsTheRunAndMarksTheRestCancelled) {
  TempDir dir;
  const auto& tree = fixtures::shared_cache_tree(true);
  const core::CancelToken token = core::new_cancel_token();
  CancelOnStart app(token);
  const std::vector<std::string> selection{core::path_to_text(tree.dir("dash")),
                                           core::path_to_text(tree.dir("legacy")),
                                           core::path_to_text(tree.dir("bangumi"))};
  // With a single worker, only the first task can start before the cancel lands.
  auto r = convert_job(app, {tree.root}, selection, settings_for(dir / "out", 1), token);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  const auto events = app.events();
  std::size_t started = 0;
  for (const auto& t : *r) {
    const auto k = kinds(events, t.name);
    if (!k.empty() && k.front() == "started") ++started;
    // The started one was cancelled or had already finished; the rest never started.
    EXPECT_TRUE(t.status == TaskStatus::Cancelled || t.status == TaskStatus::Done) << t.name;
    if (t.status == TaskStatus::Cancelled) {
      EXPECT_EQ(k.back(), "cancelled") << t.name;
    }
  }
  // Exactly one task started. The other two never started and must be marked Cancelled, hence at
  // least two.
  EXPECT_EQ(started, 1u);
  EXPECT_GE(core::count_tasks_with_status(*r, TaskStatus::Cancelled), 2u);
}

}  // namespace
}  // namespace lorvex::services
