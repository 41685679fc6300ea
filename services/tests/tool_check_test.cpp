/*
 * Checks that check_tools answers a path for ffmpeg and ffprobe only when the tool runs and exits
 * 0, whether it comes from LORVEX_FFMPEG/LORVEX_FFPROBE or from a PATH search. It also checks that
 * open_output_dir creates the folder before handing it to the app context's opener. Tools are
 * small shell scripts in a temporary bin folder, and ScopedEnv sets the environment each test
 * reads.
 */
#include "lorvex/services/tool_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/scoped_env.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;

using fixtures::ScopedEnv;

// Writes a shell script and marks it executable (0755), so that a PATH search can find and run it.
void script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(CheckTools, WorkingToolsOnly) {
  TempDir t;
  // ffmpeg exits 1 and ffprobe exits 0, so only ffprobe is expected to count as working.
  script(t / "bin" / "ffmpeg", "exit 1");
  script(t / "bin" / "ffprobe", "exit 0");
  ScopedEnv env;
  // Clearing both override variables leaves the PATH search as the only way to find a tool.
  env.set("LORVEX_FFMPEG", std::nullopt);
  env.set("LORVEX_FFPROBE", std::nullopt);
  env.set("PATH", (t / "bin").string());
  const ToolPaths found = check_tools();
  EXPECT_EQ(found.ffmpeg_path, std::nullopt);
  EXPECT_EQ(found.ffprobe_path, (t / "bin" / "ffprobe").string());
  // The JSON form keeps the field order ffmpegPath then ffprobePath, and writes a missing tool as
  // null.
  nlohmann::ordered_json j = found;
  EXPECT_EQ(j.dump(), R"({"ffmpegPath":null,"ffprobePath":")" + (t / "bin" / "ffprobe").string() + "\"}");

  env.set("LORVEX_FFMPEG", "/usr/bin/ffmpeg");
  // An override that names a file that does not exist is expected to give no path, not a fallback
  // to PATH.
  env.set("LORVEX_FFPROBE", (t / "missing-ffprobe").string());
  const ToolPaths real = check_tools();
  EXPECT_EQ(real.ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(real.ffprobe_path, std::nullopt);
}

// Each script prints a version and exits 0 while its background child still holds its outputs, so
// the check must take the answer at the tool's exit. The helpers must be found still running, not
// ended by the check.
TEST(CheckTools, ToolsThatLeaveAHelperHoldingTheirOutputsAnswerWhenTheyEnd) {
  // Each tool starts a helper in the background that keeps its outputs for ten minutes.
  TempDir t;
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    script(t / "bin" / tool, fixtures::leave_a_child(t / (std::string(tool) + ".pid")) + "echo " + tool +
                                 " version 6\nexit 0");
  }
  fixtures::LeftBehind ffmpeg_helper(t / "ffmpeg.pid");
  fixtures::LeftBehind ffprobe_helper(t / "ffprobe.pid");
  ScopedEnv env;
  env.set("LORVEX_FFMPEG", std::nullopt);
  env.set("LORVEX_FFPROBE", std::nullopt);
  env.set("PATH", (t / "bin").string());
  const ToolPaths found = check_tools();
  EXPECT_FALSE(ffmpeg_helper.had_to_end()) << "the check waited for ffmpeg's helper";
  EXPECT_FALSE(ffprobe_helper.had_to_end()) << "the check waited for ffprobe's helper";
  EXPECT_TRUE(ffmpeg_helper.running());
  EXPECT_TRUE(ffprobe_helper.running());
  EXPECT_EQ(found.ffmpeg_path, (t / "bin" / "ffmpeg").string());
  EXPECT_EQ(found.ffprobe_path, (t / "bin" / "ffprobe").string());
}

TEST(OpenOutputDir, CreatesTheFolderThenOpensIt) {
  TempDir t;
  fixtures::RecordingAppContext app;
  Settings s;
  s.output_dir = (t / "new" / "out").string();
  ASSERT_TRUE(open_output_dir(app, s));
  EXPECT_TRUE(fs::is_directory(t / "new" / "out"));
  ASSERT_EQ(app.opened().size(), 1u);
  EXPECT_EQ(app.opened()[0], t / "new" / "out");

  // The second call must fail with the opener's own text, even though the folder cannot be made
  // below a regular file.
  app.fail_opener_with("no handler");
  write_file(t / "file", "x");
  s.output_dir = (t / "file" / "sub").string();
  auto r = open_output_dir(app, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no handler");
}

// With HOME pointed at a temporary folder and XDG_CONFIG_HOME cleared, an empty output_dir must
// create and open HOME/Lorvex.
TEST(OpenOutputDir, AnEmptyOutputFolderOpensTheDefaultOne) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  fixtures::RecordingAppContext app;
  Settings s;
  s.output_dir = "";
  ASSERT_TRUE(open_output_dir(app, s));
  ASSERT_EQ(app.opened().size(), 1u);
  EXPECT_EQ(app.opened()[0], home / "Lorvex");
  EXPECT_TRUE(fs::is_directory(home / "Lorvex"));
}

}  // namespace
}  // namespace lorvex::services
