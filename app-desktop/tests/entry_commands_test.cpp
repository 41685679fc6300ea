// The short wrappers of the entry services through the dispatcher: each passes its
// argument on and its service's answer back unchanged.
#include <gtest/gtest.h>

#include <future>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;
using testing::call_command;
using testing::RecordingShell;

// Turns an Answer into text for failure messages: the error text itself on failure, or the dumped
// JSON wrapped in "<ok: ...>" on success. Because a failure passes through unchanged, the danmaku
// test below can compare error_of(tree) with a text answer's error directly.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

// One command environment per test. Members are built in declaration order and each initializer
// reads the ones above it (app needs dir; env needs app, shell and runtime), so reordering them
// would use an unbuilt member. The constructor body runs after all members exist, so the shared
// states are registered on a finished app.
struct Env {
  Env() { register_shared_states(app, std::nullopt); }
  TempDir dir{"lorvex-entrycmd"};
  fixtures::RecordingAppContext app{dir / "data", dir / "cache"};
  RecordingShell shell;
  Runtime runtime;
  CommandEnv env{app, shell, runtime};
  // Runs one command through call_command and keeps only its answer, dropping whatever else the
  // call reports.
  Answer call(std::string_view name, Json args) { return call_command(env, name, std::move(args)).answer; }
};

// A found cover and a missing cover both succeed: the first as a base64 PNG data URL, the second
// as JSON null rather than an error. Danmaku from a missing folder likewise succeeds, with kind
// "none".
TEST(EntryCommands, CoverAndDanmakuOfFixtureEntries) {
  const auto& tree = fixtures::shared_cache_tree(false);
  Env e;
  auto cover = e.call("read_cover", Json{{"entryRoot", core::path_to_text(tree.dir("bangumi"))}});
  ASSERT_TRUE(cover) << error_of(cover);
  ASSERT_TRUE(cover->is_string());
  EXPECT_TRUE(cover->get<std::string>().starts_with("data:image/png;base64,")) << *cover;
  auto none = e.call("read_cover", Json{{"entryRoot", core::path_to_text(tree.dir("legacy"))}});
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(*none, Json(nullptr));

  auto dm = e.call("read_danmaku", Json{{"entryRoot", core::path_to_text(tree.dir("dash"))}});
  ASSERT_TRUE(dm) << error_of(dm);
  EXPECT_EQ((*dm)["kind"], "pb");
  EXPECT_FALSE((*dm)["items"].empty());
  EXPECT_EQ((*dm)["xml"], nullptr);
  auto nothing = e.call("read_danmaku", Json{{"entryRoot", core::path_to_text(e.dir / "nowhere")}});
  ASSERT_TRUE(nothing);
  // Compares the dumped text rather than a tree, so the key order kind, items, xml is fixed as
  // well as the values.
  EXPECT_EQ(core::dump_json(*nothing), R"({"kind":"none","items":[],"xml":null})");
}

// Whole-file reads and the tool runs never hold the window: they answer from the
// blocking pool, and the page's other calls answer meanwhile. The pool's one thread is
// held here, so an answer before its release could only come from the caller's thread.
TEST(EntryCommands, ReadsAndToolCheckLeaveTheCallersThread) {
  const auto& tree = fixtures::shared_cache_tree(false);
  TempDir dir{"lorvex-entrycmd"};
  fixtures::RecordingAppContext app{dir / "data", dir / "cache"};
  register_shared_states(app, std::nullopt);
  RecordingShell shell;
  Runtime::Options options;
  options.max_blocking_threads = 1;
  Runtime runtime(options);
  CommandEnv env{app, shell, runtime};

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task only waits on the shared future, and its result handler ignores the outcome. Its sole
  // job is to keep the single blocking thread busy.
  runtime.spawn_blocking<int>([released] { released.wait(); return 0; }, [](core::Result<int, std::string>) {});

  const std::pair<const char*, Json> calls[] = {
      {"read_cover", Json{{"entryRoot", core::path_to_text(tree.dir("bangumi"))}}},
      {"read_danmaku", Json{{"entryRoot", core::path_to_text(tree.dir("dash"))}}},
      {"check_ffmpeg", Json::object()},
  };
  std::vector<std::future<Answer>> answers;
  for (const auto& [name, args] : calls) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    // The promise sits in a shared_ptr so the callback lambda stays copyable, which a captured
    // std::promise, being move-only, would not allow. Each dispatch must be accepted at once.
    ASSERT_TRUE(dispatch_command(env, name, args, [promise](Answer a) { promise->set_value(std::move(a)); }));
  }
  // load_settings answers while the pool is still held, showing that the page's other calls are
  // not queued behind the blocked reads.
  auto settings = call_command(env, "load_settings", Json::object());
  ASSERT_TRUE(settings.answer) << error_of(settings.answer);
  // A zero wait only polls. With the one pool thread held, any answer already ready could only
  // have run on the calling thread.
  for (auto& a : answers) EXPECT_NE(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Releasing the held thread lets the three queued jobs run. Each must then answer, and succeed,
  // within the fixture's patience.
  release.set_value();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(fixtures::ready_within(answers[i])) << calls[i].first;
    const Answer a = answers[i].get();
    EXPECT_TRUE(a) << calls[i].first << ": " << error_of(a);
  }
}

// The danmaku answer travels as JSON text to a transport that takes text, an error as
// its text; one without a text reply gets the same value as a tree.
TEST(EntryCommands, DanmakuTravelsAsText) {
  Env e;
  // The two items are written out of time order (800 before 200), yet the expected text lists 200
  // first, so the answer is sorted by timeMs. The embedded quotes must come out escaped as \".
  write_file(e.dir / "entry" / "danmaku.pb", fixtures::make_danmaku_pb({{800, "第二条"}, {200, "第一条 \"引号\""}}));
  // This file carries a DOCTYPE and is refused. The test checks only the leading text of the
  // error, which names danmaku.xml.
  write_file(e.dir / "bad" / "danmaku.xml", "<?xml version=\"1.0\"?><!DOCTYPE i><i></i>");
  const std::string want =
      R"({"kind":"pb","items":[{"timeMs":200,"mode":1,"color":16777215,"text":"第一条 \"引号\""},)"
      R"({"timeMs":800,"mode":1,"color":16777215,"text":"第二条"}],"xml":null})";
  for (const char* folder : {"entry", "bad"}) {
    SCOPED_TRACE(folder);
    auto text = std::make_shared<std::promise<TextAnswer>>();
    // Both a tree callback and a text callback are given. With a text callback present, the tree
    // one must never fire, so reaching it is recorded as a failure.
    ASSERT_TRUE(dispatch_command(
        e.env, "read_danmaku", Json{{"entryRoot", core::path_to_text(e.dir / folder)}},
        [](Answer a) { ADD_FAILURE() << "a tree answer: " << error_of(a); },
        [text](TextAnswer a) { text->set_value(std::move(a)); }));
    auto got = text->get_future();
    ASSERT_TRUE(fixtures::ready_within(got));
    const TextAnswer a = got.get();
    // The same folder is read again through the tree path. Dumped, it must equal the text answer,
    // and its error text must match exactly.
    auto tree = e.call("read_danmaku", Json{{"entryRoot", core::path_to_text(e.dir / folder)}});
    if (std::string(folder) == "entry") {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->text, want);
      ASSERT_TRUE(tree) << error_of(tree);
      EXPECT_EQ(core::dump_json(*tree), want);
    } else {
      ASSERT_FALSE(a) << a->text;
      EXPECT_TRUE(a.error().starts_with("弹幕文件已拒绝：danmaku.xml")) << a.error();
      EXPECT_EQ(error_of(tree), a.error());
    }
  }
}

TEST(EntryCommands, ToolsOutputFolderAndFailReport) {
  Env e;
  // The unknown "extra" key is ignored rather than refused. The answer carries a string path for
  // each of the two tools.
  auto tools = e.call("check_ffmpeg", Json{{"extra", 1}});
  ASSERT_TRUE(tools) << error_of(tools);
  EXPECT_TRUE((*tools)["ffmpegPath"].is_string()) << *tools;
  EXPECT_TRUE((*tools)["ffprobePath"].is_string()) << *tools;

  // Missing settings keys take their defaults; the folder given is created and opened.
  const fs::path out = e.dir / "out";
  auto reveal = e.call("reveal_output_dir", Json{{"settings", Json{{"outputDir", core::path_to_text(out)}}}});
  ASSERT_TRUE(reveal) << error_of(reveal);
  EXPECT_EQ(*reveal, Json(nullptr));
  EXPECT_TRUE(fs::is_directory(out));
  ASSERT_EQ(e.app.opened().size(), 1u);
  EXPECT_EQ(e.app.opened()[0], out);
  // From here on, opening a path fails. The opener's error text becomes the command's error
  // unchanged, and the empty settings object falls back to the default folder.
  e.app.fail_opener_with("no file manager");
  EXPECT_EQ(error_of(e.call("reveal_output_dir", Json{{"settings", Json::object()}})), "no file manager");

  // The command writes the lines to a file and answers with that file's path.
  auto report = e.call("export_fail_log", Json{{"lines", Json::array({"a.mp4: 失败", "b.mp4: 失败"})}});
  ASSERT_TRUE(report) << error_of(report);
  ASSERT_TRUE(report->is_string());
  const std::string text = fixtures::read_file(report->get<std::string>());
  // find gives npos, the largest value, when a line is absent. A missing a.mp4 line therefore
  // fails this check, but a missing b.mp4 line would still pass it, which is why the next line
  // checks b separately.
  EXPECT_LT(text.find("a.mp4: 失败\n"), text.find("b.mp4: 失败\n"));
  EXPECT_NE(text.find("b.mp4: 失败\n"), std::string::npos);

  // no_folders is built only to lend its shell and runtime. The default-built context has no data
  // or cache folder, so writing the log fails with "unknown path".
  Env no_folders;
  fixtures::RecordingAppContext none;
  CommandEnv env{none, no_folders.shell, no_folders.runtime};
  EXPECT_EQ(error_of(call_command(env, "export_fail_log", Json{{"lines", Json::array()}}).answer),
            "unknown path");
}

}  // namespace
}  // namespace lorvex::desktop
