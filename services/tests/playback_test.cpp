/*
 * Exercises the playback service against real ffmpeg and ffprobe. It checks which mode play_info
 * picks for each kind of entry folder. It checks how premux_play_info builds, reuses, shares and
 * rebuilds a fragmented MP4 copy under the cache's play folder. It checks how play_external and
 * play_queue_playlist hand streams or playlists to an mpv found on PATH, or else to the app's
 * opener. Entry folders come from the helpers below, mostly copied from media built once per
 * process. The PlaybackFfmpeg fixture points the tool variables at /usr/bin and narrows PATH, so
 * the only mpv that can be found is FakeMpv's shell script. Several tests start the separate twin
 * program so that a second process contends for the same copy.
 */
#include "lorvex/services/playback.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <thread>

#include "lorvex/fixtures/scoped_env.hpp"
#include "lorvex/fixtures/fake_process.hpp"
#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/path_hash.hpp"
#include "proc_util.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeProcessLauncher;
using fixtures::FakeRun;
using fixtures::read_file;
using fixtures::RecordingAppContext;
using fixtures::TempDir;
using fixtures::write_file;

// Expected answers of mse_video_codecs: one list for h264, one for hevc, and a fallback that the
// table test expects for vp9, for unknown and for upper-case HEVC alike.
const std::string kH264 = "avc1.640028,avc1.42E01E,avc1.4D401F,avc1.640033";
const std::string kHevc = "hvc1.1.6.L93.B0,hvc1.1.6.L120.90,hev1.1.6.L93.B0,hev1.1.6.L120.90";
const std::string kFallback = "avc1.640028,avc1.42E01E,avc1.4D401F,hvc1.1.6.L93.B0,hev1.1.6.L93.B0";

using fixtures::ScopedEnv;

// The title is pasted into the JSON unescaped, so it must hold no quote or backslash. The `ms`
// written here is the durationMs that play_info reports, 1000 for every fixture entry.
void write_entry_json(const fs::path& dir, const std::string& title, std::uint64_t ms) {
  write_file(dir / "entry.json", "{\"title\":\"" + title + "\",\"is_completed\":true,\"total_time_milli\":" +
                                     std::to_string(ms) + ",\"page_data\":{\"page\":1,\"part\":\"p\"}}");
}

// A DASH entry of one second; `codec` is an ffmpeg encoder name.
fs::path make_dash_entry(const fs::path& dir, const std::string& codec = "libx264", bool audio = true) {
  fixtures::DashSpec spec;
  spec.seconds = 1.0;
  spec.video_codec = codec;
  spec.width = 64;
  spec.height = 64;
  spec.audio = audio;
  // Video always goes to 80/video.m4s; the audio file is only made when `audio` is set. An entry
  // built without it is how play_info's audio_path comes back empty.
  fixtures::make_dash(dir / "80" / "video.m4s", audio ? std::optional<fs::path>(dir / "80" / "audio.m4s") : std::nullopt,
                      spec);
  write_entry_json(dir, "标题", 1000);
  return dir;
}

// Two half-second FLV segments, indexed 0 and 1, under one lua.flv folder. The premuxed copy
// should therefore probe near one second, and play_info reports this layout as legacy.
fs::path make_legacy_entry(const fs::path& dir) {
  fixtures::make_flv_segment(dir / "lua.flv.bili2api.64" / "0.blv", 0.5, 0);
  fixtures::make_flv_segment(dir / "lua.flv.bili2api.64" / "1.blv", 0.5, 1);
  write_entry_json(dir, "老视频", 1000);
  return dir;
}

// Only a one-byte audio stream and no video. play_info answers unplayable without a duration, and
// play_external answers the error strategy.
fs::path make_audio_only_entry(const fs::path& dir) {
  write_file(dir / "80" / "audio.m4s", "a");
  write_entry_json(dir, "只有音频", 1000);
  return dir;
}

// Media made once per process and name, then copied into each test's folder.
fs::path copy_entry(const std::string& name, const fs::path& to) {
  // Function statics, so the source media outlives every test. The mutex and the map make sure
  // each name is built at most once, even if several threads ask at once.
  static TempDir dir("lorvex-play-media");
  static std::mutex mu;
  static std::map<std::string, bool> made;
  {
    std::lock_guard g(mu);
    if (!made[name]) {
      // Any name other than h264 and h264_noaudio gets the legacy layout.
      if (name == "h264") make_dash_entry(dir / name, "libx264");
      else if (name == "h264_noaudio") make_dash_entry(dir / name, "libx264", false);
      else make_legacy_entry(dir / name);
      made[name] = true;
    }
  }
  fs::create_directories(to.parent_path());
  // Each test gets a private copy, so its premuxes and removals never touch the shared source. The
  // path text of `to` is what premux_cache_file hashes into the copy's name.
  fs::copy(dir / name, to, fs::copy_options::recursive);
  return to;
}

// A stand-in for mpv: records its arguments, its session and its open descriptors,
// then stays until told to go (or 10 s have passed).
struct FakeMpv {
  // The record and release files sit beside the bin folder, in the test's temp root, not on PATH.
  explicit FakeMpv(const fs::path& bin) : record(bin.parent_path() / "mpv-record.txt"),
                                          release(bin.parent_path() / "mpv-release") {
    // The record is written to a .tmp file and then renamed, so wait_for_file never reads half of
    // it. sid is field six of /proc/<pid>/stat. The wait loop polls every 0.02 s at most 500
    // times, which gives the 10 s bound.
    write_file(bin / "mpv",
               "#!/bin/sh\nPATH=/usr/bin:/bin\nrec='" + record.string() + "'\n"
               "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
               "  printf 'pid=%s\\n' \"$$\"\n"
               "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
               "  for f in /proc/$$/fd/*; do printf 'fd=%s\\n' \"$(readlink \"$f\")\"; done\n"
               "} > \"$rec.tmp\"\nmv \"$rec.tmp\" \"$rec\"\n"
               "i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n");
    ::chmod((bin / "mpv").c_str(), 0755);
  }
  // Returns the value of every `key=` line in record order; for example, lines("arg") gives each
  // argument in turn. It reads the file on each call, so callers wait for the record first.
  std::vector<std::string> lines(const std::string& key) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(record));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(key + "=", 0) == 0) out.push_back(l.substr(key.size() + 1));
    }
    return out;
  }
  fs::path record, release;
};

class PlaybackFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LORVEX_FFMPEG", "/usr/bin/ffmpeg");
    env_.set("LORVEX_FFPROBE", "/usr/bin/ffprobe");
    // mpv is looked up on PATH: only the stand-in in bin/ is there; the fixtures still
    // find ffmpeg and ffprobe in tools/.
    fs::create_directories(t_ / "bin");
    fs::create_directories(t_ / "tools");
    // The fixtures' own media helpers still find the real tools through these links in tools/.
    fs::create_symlink("/usr/bin/ffmpeg", t_ / "tools" / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", t_ / "tools" / "ffprobe");
    // PATH is replaced rather than extended, so an mpv installed elsewhere cannot be picked up.
    env_.set("PATH", (t_ / "bin").string() + ":" + (t_ / "tools").string());
  }
  // Premuxed copies, their lock files and queue playlists all land here, under the cache dir given
  // to app_.
  fs::path play_dir() const { return t_ / "cache" / "play"; }

  // Must stay declared before app_, whose paths are built from t_ during member initialisation.
  TempDir t_{"lorvex-play"};
  ScopedEnv env_;
  RecordingAppContext app_{t_ / "data", t_ / "cache"};
};

// The files of the play folder but the copies' lock files, sorted.
std::vector<std::string> copies_in(const fs::path& play) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(play)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".lock")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The name lookup is case-sensitive: HEVC gets the fallback list, not the hevc one.
TEST(MseCodecs, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"av1", "av01.0.08M.08"}, {"h264", kH264}, {"hevc", kHevc}, {"HEVC", kFallback}, {"vp9", kFallback},
      {"unknown", kFallback}};
  for (const auto& [name, codecs] : cases) EXPECT_EQ(mse_video_codecs(name), codecs) << name;
}

// Each case scripts one run of the fake launcher. Output is trimmed of spaces and CR/LF. Empty
// output, a nonzero exit code or a launch error each yield unknown.
TEST(ProbeVideoCodec, ReadsFfprobesAnswer) {
  struct Case {
    FakeRun run;
    std::string codec;
  };
  auto run = [](std::string out, int code = 0) {
    FakeRun r;
    r.out = std::move(out);
    r.exit_code = code;
    return r;
  };
  FakeRun cannot_start;
  cannot_start.start_error = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::vector<Case> cases = {
      {run("hevc\n"), "hevc"},
      {run("  vp9 \r\n"), "vp9"},
      {run(""), "unknown"},
      {run("h264\n", 1), "unknown"},
      {cannot_start, "unknown"},
  };
  for (const auto& c : cases) {
    FakeProcessLauncher fake;
    fake.push(c.run);
    // The probe must run the ffprobe path from FfmpegTools, never the ffmpeg one.
    const core::FfmpegTools tools{"ffmpeg", fs::path("/opt/ffprobe")};
    EXPECT_EQ(probe_video_codec("rel/-v.m4s", tools, fake), c.codec);
    const auto rec = fake.records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].command.program, "/opt/ffprobe");
    // The relative path beginning with "-v" is made absolute against the working directory, so
    // ffprobe cannot read it as an option.
    const std::vector<std::string> want = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=codec_name", "-of", "default=nw=1:nk=1",
                                           (fs::current_path() / "rel/-v.m4s").string()};
    EXPECT_EQ(rec[0].command.args, want);
  }
  FakeProcessLauncher none;
  // With no ffprobe configured, the answer is unknown and no process is launched at all.
  EXPECT_EQ(probe_video_codec("x", core::FfmpegTools{"ffmpeg", std::nullopt}, none), "unknown");
  EXPECT_TRUE(none.records().empty());
}

TEST(PremuxCacheFile, HashOfTheTextAsGiven) {
  EXPECT_EQ(premux_cache_file("/c/play", ""), fs::path("/c/play/cbf29ce484222325.mp4"));
  // The name hashes the path text exactly as given, so a trailing slash gives a different copy.
  EXPECT_NE(premux_cache_file("/c/play", "/a/e"), premux_cache_file("/c/play", "/a/e/"));
  EXPECT_EQ(premux_cache_file("/c/play", "/a/e"), fs::path("/c/play") / (fnv1a64_hex("/a/e") + ".mp4"));
}

TEST_F(PlaybackFfmpeg, PlayInfoByEntryKind) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  const fs::path noaudio = copy_entry("h264_noaudio", t_ / "lib" / "noaudio");
  const fs::path legacy = copy_entry("legacy", t_ / "lib" / "legacy");
  const fs::path audio_only = make_audio_only_entry(t_ / "lib" / "audio_only");

  // A trailing slash is accepted, yet the stream paths come back built from the folder without it.
  auto d = play_info(dash.string() + "/");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (PlayInfo{"mse", (dash / "80" / "video.m4s").string(), (dash / "80" / "audio.m4s").string(), kH264,
                          "mp4a.40.2", 1000, "h264", "MSE 双流直读"}));
  auto n = play_info(noaudio.string());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->mode, "mse");
  EXPECT_EQ(n->audio_path, std::nullopt);
  // The audio codec string stays mp4a.40.2 even when there is no audio stream.
  EXPECT_EQ(n->audio_codecs, "mp4a.40.2");
  // An empty audio file beside the video is left out as a missing one is.
  const fs::path empty_audio = copy_entry("h264", t_ / "lib" / "empty_audio");
  // An audio file truncated to zero bytes must count as no audio.
  fs::resize_file(empty_audio / "80" / "audio.m4s", 0);
  auto ea = play_info(empty_audio.string());
  ASSERT_TRUE(ea) << ea.error();
  EXPECT_EQ(*ea, (PlayInfo{"mse", (empty_audio / "80" / "video.m4s").string(), std::nullopt, kH264, "mp4a.40.2", 1000, "h264",
                           "MSE 双流直读"}));

  auto l = play_info(legacy.string());
  ASSERT_TRUE(l);
  // Legacy entries report no stream paths, codecs or codec name, but still carry the duration from
  // entry.json.
  EXPECT_EQ(*l, (PlayInfo{"legacy", std::nullopt, std::nullopt, "", "", 1000, "", "老格式分段需先预混流"}));
  auto a = play_info(audio_only.string());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (PlayInfo{"unplayable", std::nullopt, std::nullopt, "", "", std::nullopt, "", "该条目没有可播放的视频流"}));
  // Serialising shows camelCase keys in field order, and null for each absent optional.
  nlohmann::ordered_json j = *a;
  EXPECT_EQ(j.dump(), R"({"mode":"unplayable","videoPath":null,"audioPath":null,"videoCodecs":"","audioCodecs":"",)"
                      R"("durationMs":null,"codecName":"","detail":"该条目没有可播放的视频流"})");

  // The library root itself and a folder that does not exist are both refused, with the path
  // echoed in the error.
  for (const fs::path& bad : {t_ / "lib", t_ / "nothing-here"}) {
    auto r = play_info(bad.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法识别的条目目录：" + bad.string());
  }
}

TEST_F(PlaybackFfmpeg, PlayInfoAnswersWhenFfprobeEndsThoughAHelperItLeftHoldsItsOutputs) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  write_file(t_ / "ffprobe", "#!/bin/sh\n" + fixtures::leave_a_child(t_ / "ffprobe.pid") +
                                 "exec /usr/bin/ffprobe \"$@\"\n");
  ::chmod((t_ / "ffprobe").c_str(), 0755);
  env_.set("LORVEX_FFPROBE", (t_ / "ffprobe").string());
  fixtures::LeftBehind helper(t_ / "ffprobe.pid");
  auto d = play_info(dash.string());
  // The helper must still be running on its own and never have needed ending for play_info to
  // return.
  EXPECT_FALSE(helper.had_to_end()) << "play_direct waited for ffprobe's helper";
  EXPECT_TRUE(helper.running());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->codec_name, "h264");
}

TEST_F(PlaybackFfmpeg, PlayInfoProbesHevcAndAv1) {
  for (const auto& [encoder, codec] : std::vector<std::pair<std::string, std::string>>{{"libx265", "hevc"},
                                                                                      {"libaom-av1", "av1"}}) {
    // These entries have no audio. codec_name is what ffprobe reports, and video_codecs follows
    // from it through mse_video_codecs.
    const fs::path e = make_dash_entry(t_ / "lib" / codec, encoder, false);
    auto r = play_info(e.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->codec_name, codec);
    EXPECT_EQ(r->video_codecs, mse_video_codecs(codec));
  }
}

TEST_F(PlaybackFfmpeg, PremuxMakesTheCopyOnceAndReusesIt) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  auto first = premux_play_info(app_, dash.string());
  ASSERT_TRUE(first) << first.error();
  const fs::path copy = premux_cache_file(play_dir(), dash.string());
  // Audio is muxed into the copy: there is no audio path, and the video and audio codecs are
  // joined into the one string.
  EXPECT_EQ(*first, (PlayInfo{"mse", copy.string(), std::nullopt, kH264 + ",mp4a.40.2", "", 1000, "h264",
                              "预混流完成，应用内播放"}));
  EXPECT_NEAR(fixtures::probe_seconds(copy), 1.0, 0.2);

  // The second call runs no ffmpeg: one that cannot start changes nothing.
  env_.set("LORVEX_FFMPEG", (t_ / "no-ffmpeg").string());
  auto second = premux_play_info(app_, dash.string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  // Another text of the folder is another copy, and a failed premux leaves no file.
  auto other = premux_play_info(app_, dash.string() + "/");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), premux_error_text(core::CoreError::ffmpeg_unavailable((t_ / "no-ffmpeg").string())));
  EXPECT_FALSE(fs::exists(premux_cache_file(play_dir(), dash.string() + "/")));
  // Only the first copy remains; the failed run left no partial file behind.
  EXPECT_EQ(copies_in(play_dir()), std::vector<std::string>{copy.filename().string()});
}

// True when there is a top-level moof, a moov before it and no mdat before it. That is the layout
// of a fragmented MP4, as media-source buffers need.
bool fragments_before_media(const fs::path& file) {
  const auto boxes = fixtures::top_level_boxes(file);
  const auto moof = std::find(boxes.begin(), boxes.end(), "moof");
  return moof != boxes.end() && std::find(boxes.begin(), moof, "mdat") == moof &&
         std::find(boxes.begin(), moof, "moov") != moof;
}

// Media-source buffers take only fragmented MP4: the copy is made so, with its audio,
// and a plain copy left by an earlier version (or a cut one, or a folder in its way) is
// removed and made again under the copy's own name.
TEST_F(PlaybackFfmpeg, PremuxedCopiesAreFragmentedAndPlainOnesAreRemade) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  const fs::path legacy = copy_entry("legacy", t_ / "lib" / "legacy");
  for (const fs::path& entry : {dash, legacy}) {
    auto r = premux_play_info(app_, entry.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fragments_before_media(*r->video_path)) << entry;
    EXPECT_EQ(fixtures::ffprobe_entries(*r->video_path, "stream=codec_type"), "video\naudio\n") << entry;
    EXPECT_NEAR(fixtures::probe_seconds(*r->video_path), 1.0, 0.3) << entry;
  }

  const fs::path copy = premux_cache_file(play_dir(), dash.string());
  const fs::path plain = t_ / "plain.mp4";
  // A faststart MP4 has its moov up front but no moof at all, so it fails the check.
  ASSERT_EQ(fixtures::run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", (dash / "80" / "video.m4s").string(), "-c",
                                   "copy", "-movflags", "+faststart", plain.string()}),
            0);
  ASSERT_FALSE(fragments_before_media(plain));
  // The first 600 bytes of a good copy serve as the cut file.
  const std::string cut = read_file(copy).substr(0, 600);
  // Stale forms in turn: the plain file, an empty file, the cut copy, and nullopt, meaning an
  // empty folder. Each must be replaced at the same path by a whole copy with both streams.
  for (const std::optional<std::string>& stale :
       {std::optional(read_file(plain)), std::optional(std::string()), std::optional(cut),
        std::optional<std::string>()}) {
    SCOPED_TRACE(stale ? std::to_string(stale->size()) + " bytes" : std::string("a folder"));
    fs::remove(copy);
    if (stale) write_file(copy, *stale);
    else fs::create_directory(copy);  // an empty folder in the copy's way
    auto again = premux_play_info(app_, dash.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->video_path, copy.string());
    EXPECT_TRUE(fragments_before_media(copy));
    EXPECT_EQ(fixtures::ffprobe_entries(copy, "stream=codec_type"), "video\naudio\n");
  }
  // Removals and remakes never added a name, so only the two entries' copies exist.
  EXPECT_EQ(copies_in(play_dir()).size(), 2u);  // the DASH and the legacy entry's
}

TEST_F(PlaybackFfmpeg, PremuxOfLegacySegmentsAndErrors) {
  const fs::path legacy = copy_entry("legacy", t_ / "lib" / "legacy");
  auto r = premux_play_info(app_, legacy.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->codec_name, "h264");
  EXPECT_NEAR(fixtures::probe_seconds(*r->video_path), 1.0, 0.3);

  auto unplayable = premux_play_info(app_, make_audio_only_entry(t_ / "lib" / "ao").string());
  ASSERT_TRUE(unplayable);
  EXPECT_EQ(unplayable->mode, "unplayable");

  // A context without a cache dir fails with that context's own error text.
  RecordingAppContext no_cache(t_ / "data");
  auto nc = premux_play_info(no_cache, legacy.string());
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error(), "unknown path");

  // A file named play sits where the play folder must go. Creating the folder fails, and that
  // error is passed on without the premux-failure prefix seen in the hang test.
  write_file(t_ / "blocked" / "play", "a file in the way");
  RecordingAppContext blocked(t_ / "data", t_ / "blocked");
  auto b = premux_play_info(blocked, legacy.string());
  ASSERT_FALSE(b);
  EXPECT_FALSE(b.error().empty());
  EXPECT_EQ(b.error().find("预混流失败"), std::string::npos);
}

TEST_F(PlaybackFfmpeg, ConcurrentPremuxesOfOneEntryShareOneCopy) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  std::vector<Result<PlayInfo, std::string>> results;
  std::mutex mu;
  std::vector<std::thread> threads;
  // Three threads of one process premux the same entry. Every result must succeed with the same
  // path, and the single file must be whole.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = premux_play_info(app_, dash.string());
      std::lock_guard g(mu);
      results.push_back(std::move(r));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->video_path, premux_cache_file(play_dir(), dash.string()).string());
  }
  EXPECT_NEAR(fixtures::probe_seconds(premux_cache_file(play_dir(), dash.string())), 1.0, 0.2);
}

// Two programs premuxing one entry at once (the user opened the program twice, or plays
// one entry in both): one ffmpeg run makes the copy, the other program waits for it and
// answers the same whole copy.
TEST_F(PlaybackFfmpeg, TwoProgramsPremuxingOneEntryAtOnceShareOneRun) {
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  // An ffmpeg that notes each run and starts slowly, so that both programs look for the
  // copy before either has made it.
  const fs::path runs = t_ / "ffmpeg-runs.txt";
  // Each run appends a line to the runs file and sleeps a second before the real ffmpeg starts.
  // That leaves both processes time to look for the copy while it is still missing.
  write_file(t_ / "slow-ffmpeg", "#!/bin/sh\necho run >> '" + runs.string() + "'\nsleep 1\nexec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod((t_ / "slow-ffmpeg").c_str(), 0755);
  env_.set("LORVEX_FFMPEG", (t_ / "slow-ffmpeg").string());
  std::array<std::future<std::pair<int, std::string>>, 2> twins;
  for (auto& twin : twins) {
    twin = std::async(std::launch::async, [&] {
      std::string out;
      // Both twins get the same barrier file and a count of 2 before the premux command, the cache
      // dir and the entry.
      const int code = fixtures::run_program({LORVEX_BINARY_DIR "/services/lorvex-services-twin", "--barrier",
                                              (t_ / "barrier").string(), "2", "premux", (t_ / "cache").string(),
                                              dash.string()},
                                             &out);
      return std::make_pair(code, out);
    });
  }
  const fs::path copy = premux_cache_file(play_dir(), dash.string());
  // Each twin must exit 0 and print video= followed by the same copy path.
  for (auto& twin : twins) EXPECT_EQ(twin.get(), std::make_pair(0, "video=" + copy.string() + "\n"));
  // Exactly one line, so only one ffmpeg run happened across both processes.
  EXPECT_EQ(read_file(runs), "run\n");
  EXPECT_TRUE(fragments_before_media(copy));
  EXPECT_NEAR(fixtures::probe_seconds(copy), 1.0, 0.2);
  EXPECT_EQ(copies_in(play_dir()), std::vector<std::string>{copy.filename().string()});
}

// A premux whose ffmpeg hangs (it stopped reporting progress) holds its copy's lock: a
// second program asking for the same copy is not kept waiting for it, and answers the
// premux's failure text once the first has shown no progress for the idle bound.
TEST(PremuxLock, ASecondProgramGivesUpOnAPremuxThatHangs) {
  TempDir t("lorvex-play");
  ScopedEnv env;
  const fs::path entry = t / "lib" / "e";
  write_file(entry / "80" / "video.m4s", "v");
  write_file(entry / "80" / "audio.m4s", "a");
  write_entry_json(entry, "标题", 1000);
  // An ffmpeg that reports progress once, then hangs until it is let go.
  const fs::path started = t / "started", release = t / "release";
  write_file(t / "ffmpeg", "#!/bin/sh\nprintf 'out_time_us=1\\nprogress=continue\\n'\n: > '" + started.string() +
                               "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nexit 1\n");
  ::chmod((t / "ffmpeg").c_str(), 0755);
  env.set("LORVEX_FFMPEG", (t / "ffmpeg").string());
  RecordingAppContext app{t / "data", t / "cache"};
  std::future<Result<PlayInfo, std::string>> first;
  std::future<std::pair<int, std::string>> second;
  // Whatever happens, the hanging ffmpeg goes before the calls are waited for.
  struct LetGo {
    fs::path file;
    ~LetGo() { write_file(file, ""); }
  } let_go{release};

  first = std::async(std::launch::async, [&] { return premux_play_info(app, entry.string()); });
  // The first premux must hold the copy's lock before the second program starts.
  ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(started); }));
  second = std::async(std::launch::async, [&] {
    std::string out;
    const int code = fixtures::run_program(
        {LORVEX_BINARY_DIR "/services/lorvex-services-twin", "premux", (t / "cache").string(), entry.string()}, &out);
    return std::make_pair(code, out);
  });
  // The second program must finish within the fixtures' patience while the first is still hung.
  ASSERT_TRUE(fixtures::ready_within(second)) << "still waiting for the hanging premux";
  // The second program exits 1 with the busy text, not the first run's eventual failure.
  EXPECT_EQ(second.get(), std::make_pair(1, "error=" + std::string(kPremuxBusyText) + "\n"));
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  write_file(release, "");
  ASSERT_TRUE(fixtures::ready_within(first));
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("预混流失败：ffmpeg")) << r.error();
}

TEST_F(PlaybackFfmpeg, PlayExternalStartsMpvDetachedOnTheStreams) {
  FakeMpv mpv(t_ / "bin");
  // A relative entry folder whose name begins with "-": mpv gets absolute paths.
  const fs::path old_cwd = fs::current_path();
  // The entry is created relative to this working directory, so play_external sees the bare text
  // "-e".
  fs::current_path(t_.path());
  copy_entry("h264", t_ / "-e");
  // A descriptor left inheritable on purpose: mpv must not get it.
  const int leak = ::open((t_ / "leak-marker").c_str(), O_CREAT | O_WRONLY, 0644);
  auto r = play_external(app_, "-e");
  // The old directory is restored before any ASSERT, so a failure cannot leave the process in the
  // temp folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ExternalPlayResult{"mpv-direct", "mpv 双流直读，零等待"}));
  ASSERT_TRUE(testproc::wait_for_file(mpv.record));
  // The audio goes through --audio-file and the video path comes last; both are absolute, so
  // neither begins with "-".
  const std::vector<std::string> args = {"--audio-file=" + (t_ / "-e" / "80" / "audio.m4s").string(),
                                         (t_ / "-e" / "80" / "video.m4s").string()};
  EXPECT_EQ(mpv.lines("arg"), args);
  // Its own session, and still running after the call returned.
  ASSERT_EQ(mpv.lines("pid").size(), 1u);
  // The session id equals the pid, so mpv leads a session of its own.
  EXPECT_EQ(mpv.lines("sid"), mpv.lines("pid"));
  const pid_t pid = std::stoi(mpv.lines("pid")[0]);
  // Signal 0 only tests that the process exists; mpv must outlive the call.
  EXPECT_EQ(::kill(pid, 0), 0);
  for (const auto& fd : mpv.lines("fd")) EXPECT_EQ(fd.find("leak-marker"), std::string::npos) << fd;
  EXPECT_TRUE(app_.opened().empty());
  // Releasing mpv lets it exit. Then no exited child may stay unreaped under this test process.
  write_file(mpv.release, "");
  ::close(leak);
  EXPECT_EQ(testproc::zombies_after(), 0);
}

TEST_F(PlaybackFfmpeg, PlayExternalFallsBackToThePremuxedCopy) {
  const fs::path legacy = copy_entry("legacy", t_ / "lib" / "legacy");
  const fs::path dash = copy_entry("h264", t_ / "lib" / "dash");
  {
    // Legacy segments never go to mpv.
    FakeMpv mpv(t_ / "bin");
    // This scope's FakeMpv exists, yet legacy segments are premuxed and opened with the system
    // player. The record file never appears.
    auto r = play_external(app_, legacy.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ExternalPlayResult{"remux-player", "已预混流到缓存并用系统播放器打开"}));
    EXPECT_FALSE(fs::exists(mpv.record));
    ASSERT_EQ(app_.opened().size(), 1u);
    // The opener receives the premuxed copy itself.
    EXPECT_EQ(app_.opened()[0], premux_cache_file(play_dir(), legacy.string()));
  }
  // An mpv that is found but cannot start.
  write_file(t_ / "bin" / "mpv", "#!/nonexistent/interpreter\n");
  // mpv is found on PATH, but its interpreter is missing, so exec fails. The call still succeeds
  // by falling back to the premux.
  auto r = play_external(app_, dash.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->strategy, "remux-player");
  EXPECT_TRUE(fs::exists(premux_cache_file(play_dir(), dash.string())));

  auto ao = play_external(app_, make_audio_only_entry(t_ / "lib" / "ao").string());
  ASSERT_TRUE(ao);
  // An unplayable entry is a successful result with the error strategy, not a failed call.
  EXPECT_EQ(*ao, (ExternalPlayResult{"error", "该条目没有可播放的视频流"}));

  // With mpv gone, the next calls go straight to premuxing and the opener.
  fs::remove(t_ / "bin" / "mpv");
  RecordingAppContext no_cache(t_ / "data");
  auto nc = play_external(no_cache, dash.string());
  ASSERT_FALSE(nc);
  // The cache-dir error is wrapped in play_external's own prefix.
  EXPECT_EQ(nc.error(), "缓存目录不可用：unknown path");

  // From here on every opener call fails with this text; play_external wraps it in its own prefix.
  app_.fail_opener_with("no handler");
  auto op = play_external(app_, dash.string());
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "无法调用系统播放器：no handler");
}

TEST_F(PlaybackFfmpeg, QueuePlaylistWithAndWithoutMpv) {
  const fs::path a = copy_entry("h264", t_ / "lib" / "a");
  const fs::path b = copy_entry("legacy", t_ / "lib" / "b");
  const fs::path bad = make_audio_only_entry(t_ / "lib" / "bad");
  const std::vector<std::string> queue = {a.string(), bad.string(), b.string()};
  // Only playable entries are listed, in queue order, each as its premuxed copy.
  const std::string body = "#EXTM3U\n" + premux_cache_file(play_dir(), a.string()).string() + "\n" +
                           premux_cache_file(play_dir(), b.string()).string() + "\n";
  {
    FakeMpv mpv(t_ / "bin");
    auto r = play_queue_playlist(app_, queue);
    ASSERT_TRUE(r) << r.error();
    // The detail counts the two played entries and the one skipped.
    EXPECT_EQ(*r, (ExternalPlayResult{"mpv-playlist", "mpv 播放列表连播 2 条（预混流完成，跳过 1 条不可播放）"}));
    ASSERT_TRUE(testproc::wait_for_file(mpv.record));
    const auto args = mpv.lines("arg");
    ASSERT_EQ(args.size(), 1u);
    // The playlist sits in the play folder under a name beginning with queue-.
    ASSERT_EQ(args[0].rfind("--playlist=" + play_dir().string() + "/queue-", 0), 0u) << args[0];
    const fs::path playlist = args[0].substr(std::string("--playlist=").size());
    EXPECT_EQ(playlist.extension(), ".m3u");
    EXPECT_EQ(read_file(playlist), body);
    write_file(mpv.release, "");
    // The next calls find no mpv and fall back to the system player with an m3u.
    fs::remove(t_ / "bin" / "mpv");
  }
  auto r = play_queue_playlist(app_, {a.string(), b.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ExternalPlayResult{"m3u-system", "已生成 m3u 播放列表（2 条）交系统关联播放器"}));
  ASSERT_EQ(app_.opened().size(), 1u);
  EXPECT_EQ(read_file(app_.opened()[0]), body);
  auto skipped = play_queue_playlist(app_, queue);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->detail, "已生成 m3u 播放列表（2 条）交系统关联播放器，跳过 1 条不可播放");

  // Nothing playable: an error, and no new playlist.
  for (const auto& e : fs::directory_iterator(play_dir())) {
    if (e.path().extension() == ".m3u") fs::remove(e.path());
  }
  // An unplayable entry and a missing folder are both skipped, leaving nothing to play.
  auto none = play_queue_playlist(app_, {bad.string(), (t_ / "nowhere").string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "队列里没有可播放的条目");
  for (const auto& e : fs::directory_iterator(play_dir())) EXPECT_NE(e.path().extension(), ".m3u");

  app_.fail_opener_with("no handler");
  auto op = play_queue_playlist(app_, {a.string()});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "无法打开播放列表：no handler");
}

// Another program's playlist of the same second, which its player may not have opened
// yet (here: a file linked under every name of the coming seconds), is neither written
// into nor replaced; this program's list goes whole to a name of its own.
TEST_F(PlaybackFfmpeg, QueuePlaylistNeverWritesIntoAnotherProgramsPlaylist) {
  const fs::path a = copy_entry("h264", t_ / "lib" / "a");
  fs::create_directories(play_dir());
  const fs::path others = t_ / "others.m3u";
  const std::string their_list = "#EXTM3U\n/their/entry.mp4\n";
  write_file(others, their_list);
  const auto now = static_cast<long long>(std::time(nullptr));
  std::vector<fs::path> taken;
  // The one file is hard-linked as queue-<second>.m3u for every second from one before now to 119
  // after. Every time-based name the call could try is therefore taken.
  for (long long s = now - 1; s < now + 120; ++s) {
    taken.push_back(play_dir() / ("queue-" + std::to_string(s) + ".m3u"));
    fs::create_hard_link(others, taken.back());
  }
  auto r = play_queue_playlist(app_, {a.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(others), their_list);
  // Every link count is unchanged, so no taken name was removed or replaced by a new file.
  for (const auto& t : taken) EXPECT_EQ(fs::hard_link_count(t), taken.size() + 1) << t;
  ASSERT_EQ(app_.opened().size(), 1u);
  const fs::path ours = app_.opened()[0];
  // The list the opener received bears a name outside all the taken ones.
  EXPECT_EQ(std::find(taken.begin(), taken.end(), ours), taken.end()) << ours;
  EXPECT_EQ(read_file(ours), "#EXTM3U\n" + premux_cache_file(play_dir(), a.string()).string() + "\n");
}

TEST_F(PlaybackFfmpeg, QueueMpvThatCannotStartIsAnError) {
  const fs::path a = copy_entry("h264", t_ / "lib" / "a");
  write_file(t_ / "bin" / "mpv", "#!/nonexistent/interpreter\n");
  ::chmod((t_ / "bin" / "mpv").c_str(), 0755);
  // For a queue, an mpv that cannot start is an error, not a fallback to the system player as in
  // play_external.
  auto r = play_queue_playlist(app_, {a.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mpv 启动失败：", 0), 0u) << r.error();
  EXPECT_TRUE(app_.opened().empty());
}

}  // namespace
}  // namespace lorvex::services
