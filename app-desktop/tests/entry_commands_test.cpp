// The short wrappers of the entry services through the dispatcher: each passes its
// argument on and its service's answer back unchanged.
#include <gtest/gtest.h>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using testing::call_command;
using testing::RecordingShell;

std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

struct Env {
  Env() { register_shared_states(app, std::nullopt); }
  TempDir dir{"lorvex-entrycmd"};
  fixtures::RecordingAppContext app{dir / "data", dir / "cache"};
  RecordingShell shell;
  Runtime runtime;
  CommandEnv env{app, shell, runtime};
  Answer call(std::string_view name, Json args) { return call_command(env, name, std::move(args)).answer; }
};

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
  EXPECT_EQ(core::dump_json(*nothing), R"({"kind":"none","items":[],"xml":null})");
}

TEST(EntryCommands, ToolsOutputFolderAndFailReport) {
  Env e;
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
  e.app.fail_opener_with("no file manager");
  EXPECT_EQ(error_of(e.call("reveal_output_dir", Json{{"settings", Json::object()}})), "no file manager");

  auto report = e.call("export_fail_log", Json{{"lines", Json::array({"a.mp4: 失败", "b.mp4: 失败"})}});
  ASSERT_TRUE(report) << error_of(report);
  ASSERT_TRUE(report->is_string());
  const std::string text = fixtures::read_file(report->get<std::string>());
  EXPECT_LT(text.find("a.mp4: 失败\n"), text.find("b.mp4: 失败\n"));
  EXPECT_NE(text.find("b.mp4: 失败\n"), std::string::npos);

  Env no_folders;
  fixtures::RecordingAppContext none;
  CommandEnv env{none, no_folders.shell, no_folders.runtime};
  EXPECT_EQ(error_of(call_command(env, "export_fail_log", Json{{"lines", Json::array()}}).answer),
            "unknown path");
}

}  // namespace
}  // namespace lorvex::desktop
