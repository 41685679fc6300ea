/*
 * Tests locating the ffmpeg and ffprobe programs, building ffmpeg's argument list and the ffconcat
 * list for a remux job, and reading a duration back from ffprobe. The Windows search works on
 * strings, with a callback that says which candidate files exist. The POSIX search and tool
 * resolution work on real folders under a temporary directory, with PATH and the LORVEX_ variables
 * set in each block. Duration probing goes through FakeProcessLauncher, which hands back a queued
 * FakeRun and records each command, so the tests check both the parsed result and the exact
 * ffprobe command line. A last test runs a real ffprobe on generated media.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/fixtures/fake_process.hpp"
#include "lorvex/fixtures/media.hpp"
#include "test_env.hpp"

namespace lorvex::core {
namespace {

using fixtures::FakeProcessLauncher;
using fixtures::FakeRun;
using fixtures::TempDir;

using testing::ScopedEnv;
using testing::write_executable;

// Quotes only group text and are dropped from the result. A semicolon inside quotes stays part of
// its folder, and a quote in the middle of an element just disappears. An empty list still yields
// one empty element, and every semicolon adds an element even when nothing lies between.
TEST(WindowsPathList, SplitsAtSemicolonsOutsideQuotes) {
  struct Case {
    const char* list;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {";a;", {"", "a", ""}},
      {R"("C:\my;dir";D:\x)", {R"(C:\my;dir)", R"(D:\x)"}},
      {R"(C:\"pro"gram)", {R"(C:\program)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_path_list(c.list), c.parts) << c.list;
}

TEST(WindowsPathSearch, FoldersOuterExtensionsInnerUpperCased) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    std::set<std::string> files;  // candidates that exist as regular files
    std::optional<std::string> found;
  } cases[] = {
      // Default extensions; the result carries the upper-cased extension.
      {"no PATHEXT", R"(C:\tools\bin)", std::nullopt, {R"(C:\tools\bin\ffmpeg.EXE)"}, R"(C:\tools\bin\ffmpeg.EXE)"},
      // A bare file is no candidate with the default list.
      {"bare not found", R"(C:\bin)", std::nullopt, {R"(C:\bin\ffmpeg)"}, std::nullopt},
      // ".exe;" gives ffmpeg.EXE, then the bare name.
      {"trailing empty ext", R"(C:\bin)", ".exe;", {R"(C:\bin\ffmpeg)"}, R"(C:\bin\ffmpeg)"},
      // The first folder wins over an earlier extension in a later folder.
      {"folder order", R"(C:\a;C:\b)", std::nullopt, {R"(C:\a\ffmpeg.EXE)", R"(C:\b\ffmpeg.COM)"},
       R"(C:\a\ffmpeg.EXE)"},
      // Within one folder .COM comes first.
      {"extension order", R"(C:\a)", std::nullopt, {R"(C:\a\ffmpeg.EXE)", R"(C:\a\ffmpeg.COM)"},
       R"(C:\a\ffmpeg.COM)"},
      // An empty element gives bare names, relative to the current folder.
      {"empty element", R"(;C:\a)", std::nullopt, {"ffmpeg.EXE"}, "ffmpeg.EXE"},
      {"no PATH", std::nullopt, std::nullopt, {"ffmpeg.EXE"}, std::nullopt},
      // PATHEXT that is not UTF-8 falls back to the default list.
      {"bad PATHEXT", R"(C:\a)", "\xff.X", {R"(C:\a\ffmpeg.EXE)"}, R"(C:\a\ffmpeg.EXE)"},
      // A match that is not UTF-8 ends the search with nothing.
      {"bad match", "C:\\\xff;C:\\a", std::nullopt, {"C:\\\xff\\ffmpeg.EXE", R"(C:\a\ffmpeg.EXE)"},
       std::nullopt},
      {"quoted folder", R"("C:\x;y")", ".exe", {R"(C:\x;y\ffmpeg.EXE)"}, R"(C:\x;y\ffmpeg.EXE)"},
  };
  for (const auto& c : cases) {
    // The cases own their strings for the whole loop, so views taken from them stay valid through
    // the call. An empty optional models an unset variable, which differs from an empty one.
    std::optional<std::string_view> path, ext;
    if (c.path) path = *c.path;
    if (c.pathext) ext = *c.pathext;
    // The callback answers from the case's set, so the search order is checked without touching
    // the disk: folders are walked in the outer loop, and extensions in order within each folder.
    auto found = find_in_windows_path("ffmpeg", path, ext, [&](const std::string& p) { return c.files.count(p) > 0; });
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(FindInPath, PosixRulesOnRealFolders) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
  fs::create_directories(a / "ffmpeg");  // a folder named like the program is passed over
  // This file is present but not executable, so the search has to move on to c.
  fixtures::write_file(b / "ffmpeg", "not executable");
  write_executable(c / "ffmpeg");
  write_executable(c / "ffmpeg.EXE");
  {
    // The order is a, b, c. Both a and b hold something named ffmpeg that is not a runnable file,
    // so only c's program can match, and the exact name wins there over ffmpeg.EXE.
    ScopedEnv path("PATH", a.string() + ":" + b.string() + ":" + c.string());
    EXPECT_EQ(find_in_path("ffmpeg"), (c / "ffmpeg").string());
    EXPECT_EQ(find_in_path("mpv"), std::nullopt);
  }
  {
    // A link to the program counts (links are followed).
    fs::create_directories(dir / "l");
    fs::create_symlink(c / "ffmpeg", dir / "l" / "ffmpeg");
    ScopedEnv path("PATH", (dir / "l").string());
    // The result is the path through the link, not the link's target.
    EXPECT_EQ(find_in_path("ffmpeg"), (dir / "l" / "ffmpeg").string());
  }
  {
    // An empty element is the current folder.
    const fs::path cwd = fs::current_path();
    // An empty element resolves against the process's current folder, so the test moves there and
    // moves back afterwards. The change is process-wide and would leak into later tests if it were
    // left in place.
    fs::current_path(c);
    ScopedEnv path("PATH", ":" + a.string());
    // The found path is given as relative with a leading ./, not made absolute.
    EXPECT_EQ(find_in_path("ffmpeg"), "./ffmpeg");
    fs::current_path(cwd);
  }
  {
    // With PATH unset there is no folder to search, not even the current one.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(find_in_path("ffmpeg"), std::nullopt);
  }
}

TEST(ResolveTools, VariableThenSearchThenBareName) {
  TempDir dir;
  write_executable(dir / "ffmpeg");
  write_executable(dir / "ffprobe");
  {
    // Empty acts as unset; a value is used unchanged without looking at the disk.
    ScopedEnv path("PATH", dir.path().string());
    ScopedEnv f("LORVEX_FFMPEG", "");
    ScopedEnv p("LORVEX_FFPROBE", " /nowhere/ffprobe ");
    const FfmpegTools t = resolve_ffmpeg_tools();
    EXPECT_EQ(t.ffmpeg, dir / "ffmpeg");
    EXPECT_EQ(t.ffprobe, fs::path(" /nowhere/ffprobe "));
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    ScopedEnv f("LORVEX_FFMPEG", std::nullopt);
    ScopedEnv p("LORVEX_FFPROBE", std::nullopt);
    const FfmpegTools t = resolve_ffmpeg_tools();
    // With no variable set and nothing found on PATH, the bare program names are kept.
    EXPECT_EQ(t.ffmpeg, fs::path("ffmpeg"));
    EXPECT_EQ(t.ffprobe, fs::path("ffprobe"));
  }
}

using Args = std::vector<std::string>;

TEST(FfmpegArgs, RowsByJobKindAndOptions) {
  const fs::path out = "/o/.x.mp4.part";
  const fs::path list = "/tmp/l.ffconcat";
  RemuxJob dash;
  dash.video = "/e/video.m4s";
  dash.audio = "/e/audio.m4s";
  dash.title = "T";
  RemuxJob video_only;
  video_only.video = "/e/video.m4s";
  RemuxJob legacy;
  legacy.segments = {"/e/1.flv"};
  legacy.audio = "/e/audio.m4s";  // ignored for a legacy job
  // An empty title still counts as a title. The legacy case below emits title= with no text, while
  // video_only, whose title is never set, emits no -metadata at all.
  legacy.title = "";

  // Every argument list starts with head and ends with tail, so each case spells out only its
  // middle part. The output path is always the last argument, and progress goes to pipe:1.
  const Args head = {"-y", "-hide_banner", "-loglevel", "error"};
  const Args tail = {"-f", "mp4", "-progress", "pipe:1", "-nostats", out.string()};
  // Joins the argument lists, in the given order, into one list.
  auto cat = [](std::initializer_list<Args> parts) {
    Args a;
    for (const auto& p : parts) a.insert(a.end(), p.begin(), p.end());
    return a;
  };
  // The three option flags are set by position. As the rows show, the first adds faststart, the
  // second adds the title when the job has one, and the third replaces faststart with fragmented
  // movflags.
  struct Case {
    const char* name;
    const RemuxJob* job;
    RemuxOptions opts;
    std::optional<fs::path> list;
    Args expected;
  } cases[] = {
      {"dash pair, title off", &dash, {false, false}, std::nullopt,
       cat({head, {"-i", "/e/video.m4s", "-i", "/e/audio.m4s", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy"},
            tail})},
      {"dash pair, both on", &dash, {true, true}, std::nullopt,
       cat({head,
            {"-i", "/e/video.m4s", "-i", "/e/audio.m4s", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy",
             "-metadata", "title=T", "-movflags", "+faststart"},
            tail})},
      {"dash pair, fragmented over faststart", &dash, {true, false, true}, std::nullopt,
       cat({head,
            {"-i", "/e/video.m4s", "-i", "/e/audio.m4s", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy",
             "-movflags", "+frag_keyframe+empty_moov+default_base_moof"},
            tail})},
      {"video only, title on but none", &video_only, {false, true}, std::nullopt,
       cat({head, {"-i", "/e/video.m4s", "-map", "0:v:0", "-c", "copy"}, tail})},
      {"legacy, empty title", &legacy, {false, true}, list,
       cat({head,
            {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-bsf:a", "aac_adtstoasc",
             "-metadata", "title="},
            tail})},
  };
  // A legacy job reads its segments through the concat demuxer from the list file. It passes -safe
  // 0 so that absolute paths in the list are accepted, and it ignores any separate audio.
  for (const auto& c : cases) EXPECT_EQ(build_ffmpeg_args(*c.job, c.opts, c.list, out), c.expected) << c.name;
  // A legacy job with no list file is a caller error, so the call throws instead of returning
  // arguments.
  EXPECT_THROW(build_ffmpeg_args(legacy, {}, std::nullopt, out), std::logic_error);
}

TEST(FfconcatList, QuotesEscapedPathsKeptAsBytes) {
  // Paths are treated as filesystem bytes, so single quotes and a pair of bytes that is not UTF-8
  // both reach the text.
  const std::vector<fs::path> segs = {"/c/it's/o'k'/1.blv", "/c/plain/2.blv", "/c/\xff\xfe/3.flv"};
  // Each path sits in single quotes, and each quote inside it becomes '\'' (close, escaped quote,
  // reopen), so it's becomes it'\''s. Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(ffconcat_list_text(segs),
            "ffconcat version 1.0\n"
            "file '/c/it'\\''s/o'\\''k'\\''/1.blv'\n"
            "file '/c/plain/2.blv'\n"
            "file '/c/\xff\xfe/3.flv'\n");
  // An empty segment list still gives the version header line.
  EXPECT_EQ(ffconcat_list_text({}), "ffconcat version 1.0\n");
}

TEST(DecimalNumber, WholeTextOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"12.345", 12.345}, {"+1.5", 1.5}, {"-2", -2.0}, {"1e3", 1000.0}, {"N/A", std::nullopt},
               {"", std::nullopt},  {"+", std::nullopt}, {"++1", std::nullopt}, {"1.5x", std::nullopt},
               {" 1", std::nullopt}};
  // Only the whole text is parsed: one optional sign, with exponents allowed. Any leading space,
  // trailing character or second sign makes it fail.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_f64(c.text), c.value) << c.text;
}

// Builds a FakeRun that prints out and ends with exit_code.
FakeRun printing(std::string out, int exit_code = 0) {
  FakeRun r;
  r.out = std::move(out);
  r.exit_code = exit_code;
  return r;
}

// Builds a FakeRun whose launch fails with ENOENT, as when the program file does not exist.
FakeRun not_startable() {
  FakeRun r;
  r.start_error = std::make_error_code(std::errc::no_such_file_or_directory);
  return r;
}

TEST(ProbeDuration, ReadsFfprobeOutput) {
  struct Case {
    const char* name;
    FakeRun run;
    std::optional<double> secs;
  } cases[] = {
      {"number", printing("12.345000\n"), 12.345},
      {"blank around", printing(" \t3\r\n"), 3.0},
      {"N/A", printing("N/A\n"), std::nullopt},
      {"exit 1", printing("5.0\n", 1), std::nullopt},
      {"not UTF-8", printing("5.0\xff\n"), std::nullopt},
      {"cannot start", not_startable(), std::nullopt},
  };
  // Each case gets a fresh launcher holding one queued run, so exactly one command must be
  // recorded even when the run fails or cannot start.
  for (auto& c : cases) {
    FakeProcessLauncher fake;
    fake.push(c.run);
    const FfmpegTools tools{"ffmpeg", fs::path("/opt/ffprobe")};
    // Blanks around the number are trimmed. A non-zero exit, N/A, or output that is not UTF-8
    // gives no duration.
    EXPECT_EQ(probe_duration("/m/\xff.mp4", tools, fake), c.secs) << c.name;
    ASSERT_EQ(fake.records().size(), 1u);
    // ffprobe is asked only for the format duration, printed without wrapper or key, and the media
    // path is passed as its raw bytes.
    EXPECT_EQ(fake.records()[0].command,
              (Command{"/opt/ffprobe",
                       {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", "/m/\xff.mp4"}}));
  }
  FakeProcessLauncher fake;
  // With no ffprobe path, nothing is launched at all.
  EXPECT_EQ(probe_duration("/m/x.mp4", FfmpegTools{"ffmpeg", std::nullopt}, fake), std::nullopt);
  EXPECT_TRUE(fake.records().empty());
}

// This test needs a real ffprobe and the media generator on the system.
TEST(ProbeDurationFfmpeg, RealFfprobeOnGeneratedMedia) {
  TempDir dir;
  fixtures::make_dash(dir / "video.m4s", std::nullopt, {.seconds = 2.0});
  const FfmpegTools tools{"ffmpeg", fs::path("ffprobe")};
  const auto secs = probe_duration(dir / "video.m4s", tools);
  ASSERT_TRUE(secs.has_value());
  // Generated media need not last exactly 2 s, so a tolerance of 0.2 s is allowed.
  EXPECT_NEAR(*secs, 2.0, 0.2);
  fixtures::write_file(dir / "junk.mp4", "not media at all");
  // A file ffprobe cannot read gives an empty result, not an error.
  EXPECT_EQ(probe_duration(dir / "junk.mp4", tools), std::nullopt);
}

}  // namespace
}  // namespace lorvex::core
