// The playback and archive commands through the dispatcher: what each passes to its body
// and how the body's record or error text comes back, with the real ffmpeg on the
// fixture cache and a recording stand-in for mpv on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/services/path_hash.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using testing::call_command;
using testing::RecordingShell;
using namespace std::chrono_literals;

// On success it returns the record wrapped in "<ok: …>", so a test that expects an error text
// fails and shows the record it got instead.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

// The codecs expected for the fixture's video stream. A premuxed file adds the audio codec after
// them.
const std::string kH264Codecs = "avc1.640028,avc1.42E01E,avc1.4D401F,avc1.640033";

// PATH holds only bin/ (for a stand-in mpv) and tools/ (ffmpeg and ffprobe).
class ScopedPath {
 public:
  explicit ScopedPath(const fs::path& where) : bin(where / "bin") {
    if (const char* p = std::getenv("PATH")) old_ = p;
    fs::create_directories(bin);
    fs::create_directories(where / "tools");
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      std::string found;
      if (fixtures::run_program({"sh", "-c", std::string("command -v ") + tool}, &found) != 0) {
        throw std::runtime_error(std::string(tool) + " not on PATH");
      }
      // `command -v` ends its output with a newline, which the trim removes before the text is
      // used as a link target.
      fs::create_symlink(std::string(core::trim_unicode(found)), where / "tools" / tool);
    }
    setenv("PATH", (bin.string() + ":" + (where / "tools").string()).c_str(), 1);
  }
  // If PATH was unset at the start, `old_` stays empty and PATH ends up set to an empty string
  // rather than unset.
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  fs::path bin;

 private:
  std::string old_;
};

// A stand-in mpv that writes its arguments, one per line, then ends.
struct FakeMpv {
  // The script sets its own PATH because the narrowed one has no `printf` or `mv` in it. It writes
  // to a temporary file and then renames it, so `args()` never sees a record that is only partly
  // written.
  explicit FakeMpv(const fs::path& bin) : record(bin.parent_path() / "mpv-args.txt") {
    write_file(bin / "mpv", "#!/bin/sh\nPATH=/usr/bin:/bin\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                                record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                record.string() + "'\n");
    // Owner read, write and execute permission is what lets the dispatcher run the script as
    // `mpv`.
    fs::permissions(bin / "mpv", fs::perms::owner_all);
  }
  std::vector<std::string> args() const {
    // Waits for the record to appear, because the command may answer before the script has run.
    fixtures::eventually([&] { return fs::exists(record); });
    std::vector<std::string> out;
    std::istringstream in(read_file(record));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path record;
};

// Members are built in the order they are declared. `path_` needs `dir_`, `app_` puts its data and
// cache folders under `dir_`, and `env_` refers to `app_`, `shell_` and `runtime_`, so it must
// come last. The shared states are registered in the constructor body, after all of them exist.
class PlaybackCommandsFfmpeg : public ::testing::Test {
 protected:
  PlaybackCommandsFfmpeg() { register_shared_states(app_, std::nullopt); }
  fs::path play_dir() const { return dir_ / "cache" / "play"; }
  fs::path premux_file(const std::string& entry_text) const {
    // The premuxed file is named after the 64-bit FNV-1a hex hash of the entry root's text, with
    // ".mp4" appended, inside `cache/play`.
    return play_dir() / (services::fnv1a64_hex(entry_text) + ".mp4");
  }
  Answer call(std::string_view name, Json args) { return call_command(env_, name, std::move(args)).answer; }

  const fixtures::CacheTree& tree_ = fixtures::shared_cache_tree(true);
  TempDir dir_{"lorvex-playcmd"};
  ScopedPath path_{dir_.path()};
  fixtures::RecordingAppContext app_{dir_ / "data", dir_ / "cache"};
  RecordingShell shell_;
  Runtime runtime_;
  CommandEnv env_{app_, shell_, runtime_};
};

// Each kind of entry gets its own mode: "mse" with both streams for dash, "legacy" with no paths,
// and "unplayable" for audio only.
TEST_F(PlaybackCommandsFfmpeg, PlayDirectAnswersByKindOfEntry) {
  const std::string dash = core::path_to_text(tree_.dir("dash"));
  const auto& d = tree_.at("dash");
  auto a = call("play_direct", Json{{"entryRoot", dash}});
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ(core::dump_json(*a),
            core::dump_json(Json{{"mode", "mse"},
                                 {"videoPath", core::path_to_text(*d.video)},
                                 {"audioPath", core::path_to_text(*d.audio)},
                                 {"videoCodecs", kH264Codecs},
                                 {"audioCodecs", "mp4a.40.2"},
                                 {"durationMs", (*a)["durationMs"]},
                                 {"codecName", "h264"},
                                 {"detail", "MSE 双流直读"}}));
  EXPECT_TRUE((*a)["durationMs"].is_number());

  auto legacy = call("play_direct", Json{{"entryRoot", core::path_to_text(tree_.dir("legacy"))}});
  ASSERT_TRUE(legacy) << error_of(legacy);
  EXPECT_EQ((*legacy)["mode"], "legacy");
  EXPECT_EQ((*legacy)["videoPath"], nullptr);
  EXPECT_EQ((*legacy)["detail"], "老格式分段需先预混流");

  auto none = call("play_direct", Json{{"entryRoot", core::path_to_text(tree_.dir("audio_only"))}});
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ((*none)["mode"], "unplayable");
  EXPECT_EQ((*none)["detail"], "该条目没有可播放的视频流");

  // The body's error text, unprefixed.
  const std::string nowhere = core::path_to_text(dir_ / "nowhere");
  // An unrecognised folder gives the body's error text exactly, with no command name in front of
  // it.
  EXPECT_EQ(error_of(call("play_direct", Json{{"entryRoot", nowhere}})), "无法识别的条目目录：" + nowhere);
}

TEST_F(PlaybackCommandsFfmpeg, RemuxForPlayPremuxesIntoTheCacheFolder) {
  // Both kinds of entry end as a single file with the audio muxed in: `audioPath` is null and the
  // codec list adds the audio codec. The length is checked by probing the file, within 0.3 s of
  // the fixture.
  for (const char* role : {"legacy", "dash"}) {
    const std::string text = core::path_to_text(tree_.dir(role));
    auto a = call("remux_for_play", Json{{"entryRoot", text}});
    ASSERT_TRUE(a) << role << ": " << error_of(a);
    EXPECT_EQ((*a)["mode"], "mse") << role;
    EXPECT_EQ((*a)["videoPath"], core::path_to_text(premux_file(text))) << role;
    EXPECT_EQ((*a)["audioPath"], nullptr) << role;
    EXPECT_EQ((*a)["videoCodecs"], kH264Codecs + ",mp4a.40.2") << role;
    EXPECT_EQ((*a)["detail"], "预混流完成，应用内播放") << role;
    EXPECT_NEAR(fixtures::probe_seconds(premux_file(text)), tree_.at(role).seconds, 0.3) << role;
  }
  auto none = call("remux_for_play", Json{{"entryRoot", core::path_to_text(tree_.dir("audio_only"))}});
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ((*none)["mode"], "unplayable");

  // Without a cache folder the body's text comes back as it is.
  fixtures::RecordingAppContext no_cache(dir_ / "data");
  register_shared_states(no_cache, std::nullopt);
  CommandEnv env{no_cache, shell_, runtime_};
  auto nc = call_command(env, "remux_for_play", Json{{"entryRoot", core::path_to_text(tree_.dir("legacy"))}});
  EXPECT_EQ(error_of(nc.answer).find("unknown path") != std::string::npos, true) << error_of(nc.answer);
}

// A dash entry starts `mpv` directly, passing the audio as `--audio-file=` and then the video, and
// opens nothing through the app. A legacy entry is premuxed, and the app opens the premuxed file.
TEST_F(PlaybackCommandsFfmpeg, PlayStartsMpvOnTheStreamsOrHandsACopyToThePlayer) {
  FakeMpv mpv(path_.bin);
  const auto& d = tree_.at("dash");
  auto a = call("play", Json{{"entryRoot", core::path_to_text(d.dir)}});
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ(core::dump_json(*a), R"({"strategy":"mpv-direct","detail":"mpv 双流直读，零等待"})");
  EXPECT_EQ(mpv.args(), (std::vector<std::string>{"--audio-file=" + d.audio->string(), d.video->string()}));
  EXPECT_TRUE(app_.opened().empty());

  const std::string legacy = core::path_to_text(tree_.dir("legacy"));
  auto l = call("play", Json{{"entryRoot", legacy}});
  ASSERT_TRUE(l) << error_of(l);
  EXPECT_EQ((*l)["strategy"], "remux-player");
  ASSERT_EQ(app_.opened().size(), 1u);
  EXPECT_EQ(app_.opened()[0], premux_file(legacy));
}

TEST_F(PlaybackCommandsFfmpeg, PlayQueueExternalKeepsThePagesOrderAndDuplicates) {
  FakeMpv mpv(path_.bin);
  const std::string dash = core::path_to_text(tree_.dir("dash"));
  const std::string legacy = core::path_to_text(tree_.dir("legacy"));
  // The legacy entry is listed twice, and the playlist must keep both copies in the page's order.
  // Every entry, dash included, appears in it as its premuxed file.
  auto a = call("play_queue_external", Json{{"entryRoots", Json::array({legacy, dash, legacy})}});
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ((*a)["strategy"], "mpv-playlist");
  const auto args = mpv.args();
  // `mpv` gets a single argument, the playlist file, rather than one argument per entry.
  ASSERT_EQ(args.size(), 1u);
  const std::string prefix = "--playlist=";
  ASSERT_TRUE(args[0].starts_with(prefix)) << args[0];
  EXPECT_EQ(read_file(args[0].substr(prefix.size())),
            "#EXTM3U\n" + premux_file(legacy).string() + "\n" + premux_file(dash).string() + "\n" +
                premux_file(legacy).string() + "\n");

  // An empty list gives an error text rather than a playlist with nothing in it.
  EXPECT_EQ(error_of(call("play_queue_external", Json{{"entryRoots", Json::array()}})),
            "队列里没有可播放的条目");
}

TEST_F(PlaybackCommandsFfmpeg, OpenZipExtractsOnceIntoTheCacheFolder) {
  // An archive of the dash entry's folder.
  const fs::path archive = dir_ / "my cache.zip";
  const fs::path old_cwd = fs::current_path();
  // Moving into the fixture's parent folder makes the archive hold the entry's folder under its
  // own name. The old folder is restored before the assertion, because a failing `ASSERT_EQ`
  // returns and would otherwise leave the process in the fixture's folder.
  fs::current_path(tree_.dir("dash").parent_path());
  const int rc = fixtures::run_program(
      {"/usr/bin/zip", "-r", "-q", archive.string(), tree_.dir("dash").filename().string()});
  fs::current_path(old_cwd);
  ASSERT_EQ(rc, 0);

  const std::string text = core::path_to_text(archive);
  // The extraction folder is the archive's stem, keeping its space, then "-" and the hash of the
  // archive path's text, inside `cache/zip`.
  const fs::path want = dir_ / "cache" / "zip" / ("my cache-" + services::fnv1a64_hex(text));
  auto a = call("open_zip", Json{{"path", text}});
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ(*a, Json(core::path_to_text(want)));
  const fs::path extracted = want / tree_.dir("dash").filename();
  EXPECT_EQ(read_file(extracted / "entry.json"), read_file(tree_.dir("dash") / "entry.json"));
  // Playable from there.
  auto p = call("play_direct", Json{{"entryRoot", core::path_to_text(extracted)}});
  ASSERT_TRUE(p) << error_of(p);
  EXPECT_EQ((*p)["mode"], "mse");
  // A second call answers the same folder.
  auto again = call("open_zip", Json{{"path", text}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *a);

  // A missing archive: the import's own text.
  auto missing = call("open_zip", Json{{"path", core::path_to_text(dir_ / "none.zip")}});
  EXPECT_FALSE(missing);
}

TEST_F(PlaybackCommandsFfmpeg, OpenZipWithoutACacheFolderAnswersTheShellsTextAlone) {
  fixtures::RecordingAppContext no_cache(dir_ / "data");
  register_shared_states(no_cache, std::nullopt);
  CommandEnv env{no_cache, shell_, runtime_};
  write_file(dir_ / "a.zip", "not read at all");
  // The archive's content is not valid, but the call fails on the missing cache folder first. No
  // `cache` folder is created as a side effect.
  auto r = call_command(env, "open_zip", Json{{"path", core::path_to_text(dir_ / "a.zip")}});
  EXPECT_EQ(error_of(r.answer), "unknown path");
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
}

}  // namespace
}  // namespace lorvex::desktop
