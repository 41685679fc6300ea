// Conversions of programs that share an output folder, and what becomes of a conversion
// and its children when its program is asked to end or is killed outright: real test
// hosts, each a process of its own, with real ffmpeg or stand-ins for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host_process.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;
using testing::HostProcess;
using testing::process_ended;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// An entry folder of the client's layout below `cache`: real DASH streams of `seconds`
// when given, else stand-in stream files (for a stand-in ffmpeg).
fs::path make_entry(const fs::path& cache, const std::string& title, int avid, std::optional<double> seconds) {
  const fs::path dir = cache / std::to_string(avid) / "c_1";
  const fs::path video = dir / "80" / "video.m4s";
  const fs::path audio = dir / "80" / "audio.m4s";
  if (seconds) {
    fixtures::make_dash(video, audio, {.seconds = *seconds});
  } else {
    write_file(video, "video");
    write_file(audio, "audio");
  }
  const auto bytes = fs::file_size(video) + fs::file_size(audio);
  Json j;
  j["media_type"] = 2;
  j["has_dash_audio"] = true;
  j["is_completed"] = true;
  j["total_bytes"] = bytes;
  j["downloaded_bytes"] = bytes;
  j["title"] = title;
  j["type_tag"] = "80";
  j["avid"] = avid;
  j["total_time_milli"] = static_cast<std::uint64_t>(seconds.value_or(1) * 1000);
  j["page_data"] = {{"cid", 1}, {"page", 1}, {"part", title}};
  write_file(dir / "entry.json", j.dump());
  return dir;
}

// Stand-ins for ffmpeg and ffprobe that record their process ids in `dir`. ffmpeg writes
// a little of its output (its last argument); while the file `dir`/hang exists it then
// reports progress and waits to be killed, otherwise it ends well. ffprobe, while
// `dir`/hang-probe exists, waits to be killed; otherwise it knows no duration.
struct StandIns {
  explicit StandIns(const fs::path& dir) : dir(dir) {
    write_script(dir / "ffmpeg", "for last; do :; done\necho $$ >> '" + (dir / "ffmpeg.pids").string() +
                                     "'\nprintf 'mp4 bytes' > \"$last\"\n"
                                     "if [ -e '" + (dir / "hang").string() + "' ]; then\n"
                                     "  printf 'out_time_us=1\\nprogress=continue\\n'\n  exec sleep 600\nfi\n");
    write_script(dir / "ffprobe", "echo $$ >> '" + (dir / "ffprobe.pids").string() + "'\n"
                                  "if [ -e '" + (dir / "hang-probe").string() + "' ]; then exec sleep 600; fi\nexit 1\n");
  }
  void hang(bool on) const { flag(dir / "hang", on); }
  void hang_probe(bool on) const { flag(dir / "hang-probe", on); }
  static void flag(const fs::path& p, bool on) {
    if (on) {
      write_file(p, "");
    } else {
      fs::remove(p);
    }
  }
  std::map<std::string, std::string> env() const {
    return {{"LORVEX_FFMPEG", (dir / "ffmpeg").string()}, {"LORVEX_FFPROBE", (dir / "ffprobe").string()}};
  }
  // Whether that stand-in has taken the hang and waits to be killed.
  static bool hanging(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == "sleep";
  }
  std::vector<pid_t> pids(const std::string& tool) const {
    std::vector<pid_t> out;
    std::ifstream in(dir / (tool + ".pids"));
    for (long p = 0; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
  }
  fs::path dir;
};

// The hidden temporary files in a folder.
std::set<std::string> parts_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part")) out.insert(name);
  }
  return out;
}

bool save_settings(HostProcess& host, const fs::path& out, int concurrency) {
  const Json settings{{"outputDir", core::path_to_text(out)}, {"concurrency", concurrency}, {"faststart", true}};
  return host.invoke("save_settings", Json{{"settings", settings}}).first == 200;
}

Json convert_request(const fs::path& cache) {
  return Json{{"req", Json{{"roots", Json::array({core::path_to_text(cache)})}}}};
}

int count(const Json& summary, const char* key) { return summary.value(key, -1); }

class ProgramsSharingAFolder : public ::testing::Test {
 protected:
  TempDir dir_{"lorvex-programs"};
  fs::path cache_ = dir_ / "cache";
  fs::path out_ = dir_ / "out";
};

class ProgramsSharingAFolderFfmpeg : public ProgramsSharingAFolder {};

TEST_F(ProgramsSharingAFolderFfmpeg, TwoProgramsConvertingTheSameEntriesIntoOneFolderEachWriteAWholeFile) {
  make_entry(cache_, "第一集", 101, 3.0);
  make_entry(cache_, "第二集", 102, 3.0);
  // ffmpeg reading at the media's own pace, so that the two programs' runs overlap.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  write_script(bin / "ffmpeg", "for a; do shift; [ \"$a\" = -i ] && set -- \"$@\" -re; set -- \"$@\" \"$a\"; done\n"
                               "exec ffmpeg \"$@\"\n");
  const std::map<std::string, std::string> env{{"LORVEX_FFMPEG", (bin / "ffmpeg").string()}};
  HostProcess first(dir_ / "home1", env), second(dir_ / "home2", env);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(save_settings(first, out_, 1));
  ASSERT_TRUE(save_settings(second, out_, 1));

  auto a = first.invoke_later("convert", convert_request(cache_));
  // The second starts while the first writes its first file.
  ASSERT_TRUE(fixtures::eventually([&] { return !parts_in(out_).empty(); }));
  auto b = second.invoke_later("convert", convert_request(cache_));
  ASSERT_TRUE(fixtures::ready_within(a));
  ASSERT_TRUE(fixtures::ready_within(b));
  const auto [status_a, summary_a] = a.get();
  const auto [status_b, summary_b] = b.get();
  ASSERT_EQ(status_a, 200) << summary_a;
  ASSERT_EQ(status_b, 200) << summary_b;
  EXPECT_EQ(count(summary_a, "done"), 2) << summary_a;
  EXPECT_EQ(count(summary_b, "done"), 2) << summary_b;

  // Four whole files: what each program reported done is on disk, nothing replaced.
  std::multiset<std::uint64_t> reported;
  for (const auto* summary : {&summary_a, &summary_b}) {
    for (const auto& rec : (*summary)["records"]) reported.insert(rec["bytes"].get<std::uint64_t>());
  }
  std::multiset<std::uint64_t> on_disk;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out_)) {
    const fs::path file = e.path();
    names.insert(file.filename().string());
    if (file.extension() != ".mp4") continue;
    on_disk.insert(fs::file_size(file));
    EXPECT_NEAR(fixtures::probe_seconds(file), 3.0, 0.5) << file;
    EXPECT_EQ(fixtures::ffprobe_entries(file, "stream=codec_type"), "video\naudio\n") << file;
  }
  EXPECT_EQ(names, (std::set<std::string>{"第一集.mp4", "第一集 (2).mp4", "第二集.mp4", "第二集 (2).mp4"}));
  EXPECT_EQ(on_disk, reported);
  first.signal(SIGTERM);
  second.signal(SIGTERM);
  EXPECT_TRUE(first.wait_exit());
  EXPECT_TRUE(second.wait_exit());
}

TEST_F(ProgramsSharingAFolder, WhatAKilledProgramLeftIsRemovedAndALiveOnesFileIsNot) {
  const StandIns tools(dir_.path());
  make_entry(cache_ / "a", "甲", 201, std::nullopt);
  make_entry(cache_ / "b", "乙", 202, std::nullopt);
  make_entry(cache_ / "c", "丙", 203, std::nullopt);
  tools.hang(true);

  // Killed outright in the middle of a conversion: its ffmpeg ends with it, its
  // temporary file stays behind.
  HostProcess killed(dir_ / "home1", tools.env());
  ASSERT_TRUE(killed.start());
  ASSERT_TRUE(save_settings(killed, out_, 1));
  auto lost = killed.invoke_later("convert", convert_request(cache_ / "a"));
  ASSERT_TRUE(fixtures::eventually([&] { return tools.pids("ffmpeg").size() == 1; }));
  const std::set<std::string> left = parts_in(out_);
  ASSERT_EQ(left.size(), 1u);
  killed.signal(SIGKILL);
  ASSERT_TRUE(killed.wait_exit());
  const pid_t orphan = tools.pids("ffmpeg").at(0);
  EXPECT_TRUE(fixtures::eventually([&] { return process_ended(orphan); })) << "ffmpeg outlived its program";
  EXPECT_EQ(parts_in(out_), left);

  // A live program converting into the same folder, its ffmpeg running.
  HostProcess live(dir_ / "home2", tools.env());
  ASSERT_TRUE(live.start());
  ASSERT_TRUE(save_settings(live, out_, 1));
  auto running = live.invoke_later("convert", convert_request(cache_ / "b"));
  // Hanging already, so that the hang taken off below leaves it running.
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto pids = tools.pids("ffmpeg");
    return pids.size() == 2 && StandIns::hanging(pids[1]);
  }));
  std::set<std::string> live_parts = parts_in(out_);
  for (const auto& l : left) live_parts.erase(l);
  ASSERT_EQ(live_parts.size(), 1u);

  // The user's own files, named like temporary files but without the program's mark.
  const std::set<std::string> users{".家庭录像.mp4.999999.part", ".备份.meta.json.888888.part"};
  for (const auto& n : users) fixtures::write_file(out_ / n, "the user's");

  // The next conversion into the folder, by a third program.
  tools.hang(false);
  HostProcess next(dir_ / "home3", tools.env());
  ASSERT_TRUE(next.start());
  ASSERT_TRUE(save_settings(next, out_, 1));
  const auto [status, summary] = next.invoke("convert", convert_request(cache_ / "c"));
  ASSERT_EQ(status, 200) << summary;
  EXPECT_EQ(count(summary, "done"), 1) << summary;
  std::set<std::string> expected = live_parts;
  expected.insert(users.begin(), users.end());
  EXPECT_EQ(parts_in(out_), expected) << "the ended program's file goes, the live one's and the user's stay";

  // The live one, cancelled, removes its own.
  ASSERT_EQ(live.invoke("cancel_convert", Json::object()).first, 200);
  ASSERT_TRUE(fixtures::ready_within(running));
  EXPECT_EQ(count(running.get().second, "cancelled"), 1);
  EXPECT_EQ(parts_in(out_), users);
  for (const auto& n : users) EXPECT_EQ(fixtures::read_file(out_ / n), "the user's");
  EXPECT_EQ(fixtures::read_file(out_ / "丙.mp4"), "mp4 bytes");
  live.signal(SIGTERM);
  next.signal(SIGTERM);
  EXPECT_TRUE(live.wait_exit());
  EXPECT_TRUE(next.wait_exit());
}

class ProgramEnd : public ProgramsSharingAFolder {};

TEST_F(ProgramEnd, SigtermDuringAConversionCancelsItAndItsTemporaryFilesGo) {
  const StandIns tools(dir_.path());
  make_entry(cache_, "甲", 301, std::nullopt);
  make_entry(cache_, "乙", 302, std::nullopt);
  tools.hang(true);
  HostProcess host(dir_ / "home", tools.env());
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(save_settings(host, out_, 2));
  auto running = host.invoke_later("convert", convert_request(cache_));
  ASSERT_TRUE(fixtures::eventually([&] { return tools.pids("ffmpeg").size() == 2; }));
  ASSERT_EQ(parts_in(out_).size(), 2u);

  host.signal(SIGTERM);
  const auto status = host.wait_exit();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(parts_in(out_).empty()) << *parts_in(out_).begin();
  for (const pid_t p : tools.pids("ffmpeg")) EXPECT_TRUE(fixtures::eventually([&] { return process_ended(p); }));
}

TEST_F(ProgramEnd, AHangingFfprobeIsEndedByTheCancelOrBySigterm) {
  const StandIns tools(dir_.path());
  make_entry(cache_, "甲", 401, std::nullopt);
  tools.hang_probe(true);
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "cancel_convert");
    fs::remove_all(out_);
    const std::size_t probes = tools.pids("ffprobe").size();
    HostProcess host(dir_ / "home", tools.env());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(save_settings(host, out_, 1));
    auto running = host.invoke_later("convert", convert_request(cache_));
    ASSERT_TRUE(fixtures::eventually([&] { return tools.pids("ffprobe").size() == probes + 1; }));
    const pid_t probe = tools.pids("ffprobe").back();

    if (!by_signal) {
      ASSERT_EQ(host.invoke("cancel_convert", Json::object()).first, 200);
      ASSERT_TRUE(fixtures::ready_within(running)) << "convert never answered";
      const auto [status, summary] = running.get();
      ASSERT_EQ(status, 200) << summary;
      // ffmpeg had finished: the file is in place, only its duration went unmeasured.
      EXPECT_EQ(count(summary, "done"), 1) << summary;
      EXPECT_EQ(fixtures::read_file(out_ / "甲.mp4"), "mp4 bytes");
    }
    host.signal(SIGTERM);
    EXPECT_TRUE(host.wait_exit()) << "the program did not end";
    EXPECT_TRUE(fixtures::eventually([&] { return process_ended(probe); }));
    EXPECT_TRUE(parts_in(out_).empty());
  }
}

TEST_F(ProgramEnd, APlayerStartedApartOutlivesAKilledProgram) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  write_script(bin / "mpv", "echo $$ > '" + (dir_ / "mpv.pid").string() + "'\nexec sleep 600\n");
  const fs::path entry = make_entry(cache_, "甲", 601, std::nullopt);
  const char* path = std::getenv("PATH");
  HostProcess host(dir_ / "home", {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(host.start());
  const auto [status, answer] = host.invoke("play", Json{{"entryRoot", core::path_to_text(entry)}});
  ASSERT_EQ(status, 200) << answer;
  ASSERT_EQ(answer["strategy"], "mpv-direct") << answer;
  ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(dir_ / "mpv.pid") && fs::file_size(dir_ / "mpv.pid") > 0; }));
  const pid_t mpv = std::stoi(fixtures::read_file(dir_ / "mpv.pid"));

  host.signal(SIGKILL);
  ASSERT_TRUE(host.wait_exit());
  std::this_thread::sleep_for(300ms);  // a parent-death signal would have come by now
  EXPECT_FALSE(process_ended(mpv)) << "the player ended with the program";
  ::kill(mpv, SIGKILL);
}

}  // namespace
}  // namespace lorvex::desktop
