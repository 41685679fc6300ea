// The batch with the real ffmpeg and ffprobe on generated cache entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "lorvex/core/batch.hpp"
#include "lorvex/core/cover.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;
using fixtures::read_file;
using fixtures::write_file;
using namespace std::chrono_literals;

// Both programs are named without a folder, so they must be found on the search path.
FfmpegTools real_tools() { return FfmpegTools{"ffmpeg", fs::path("ffprobe")}; }

ConvertOptions options_for(const fs::path& out, std::size_t workers) {
  ConvertOptions o;
  o.output_dir = out;
  o.normal_template = "{title} - P{page} {part}";
  o.bangumi_template = "{season} - {index:2} {episode}";
  o.workers = workers;
  return o;
}

// Calls to the sink can come from several worker threads; each event is stored with the time it
// arrived.
struct Recorder {
  std::mutex mu;
  std::vector<TaskEvent> events;
  std::vector<std::chrono::steady_clock::time_point> times;
  TaskEventSink sink() {
    return [this](const TaskEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      times.push_back(std::chrono::steady_clock::now());
    };
  }
  // Event kinds of one task, Progress left out: "S", "D", "F+", "F", "C", "K".
  std::vector<std::string> kinds_of(std::size_t index) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.index() != index || e.is_progress()) continue;
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TaskEvent::Skipped>) return "K";
            if constexpr (std::is_same_v<T, TaskEvent::Started>) return "S";
            if constexpr (std::is_same_v<T, TaskEvent::Progress>) return "P";
            if constexpr (std::is_same_v<T, TaskEvent::Done>) return "D";
            if constexpr (std::is_same_v<T, TaskEvent::Failed>) return v.will_retry ? "F+" : "F";
            if constexpr (std::is_same_v<T, TaskEvent::Cancelled>) return "C";
          },
          e.value));
    }
    return out;
  }
};

// Throws rather than return nothing, so a missing entry fails the test outright.
const Entry& entry_at(const ScanReport& report, const fs::path& root) {
  for (const auto& e : report.entries) {
    if (e.root == root) return e;
  }
  throw std::runtime_error("not scanned: " + root.string());
}

// True for any file with a ".part" extension anywhere below dir.
bool has_part_file(const fs::path& dir) {
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.path().extension() == ".part") return true;
  }
  return false;
}

// ordered_json keeps keys in the order they were parsed, which is the order in the text.
std::vector<std::string> keys_in_text_order(const nlohmann::ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Every object of the parsed text has its keys in byte order.
void expect_sorted_everywhere(const nlohmann::ordered_json& v, const std::string& where) {
  if (v.is_object()) {
    const auto keys = keys_in_text_order(v);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where;
    for (const auto& [k, item] : v.items()) expect_sorted_everywhere(item, where + "/" + k);
  } else if (v.is_array()) {
    for (const auto& item : v) expect_sorted_everywhere(item, where + "[]");
  }
}

// Indices: 0 dash, 1 its copy, 2 legacy, 3 incomplete, 4 audio only, 5 no streams, 6 no audio with
// its output already present, 7 broken.
TEST(BatchFfmpeg, ConvertsSkipsNumbersRetriesAndWritesSidecarsAndCovers) {
  TempDir dir;
  const auto tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(true), dir / "tree");
  // An entry whose video stream is not media: ffmpeg fails on both attempts.
  write_file(tree.root / "broken" / "entry.json", R"({"title":"坏流","avid":123})");
  write_file(tree.root / "broken" / "80" / "video.m4s", "not media at all");
  const ScanReport report = scan_roots_quiet({tree.root});
  // A second copy of one video in a folder of its own (the scan would merge it): its
  // name clashes.
  Entry dash_copy = entry_at(report, tree.dir("dash"));
  dash_copy.root = tree.root / "dash-copy";
  fs::copy(tree.dir("dash"), dash_copy.root, fs::copy_options::recursive);

  Entry no_streams;  // nothing to convert at all
  no_streams.root = tree.dir("no_streams");
  no_streams.meta.title = "还没开始下载";
  std::vector<Entry> entries = {
      entry_at(report, tree.dir("dash")),       dash_copy,
      entry_at(report, tree.dir("legacy")),     entry_at(report, tree.dir("incomplete")),
      entry_at(report, tree.dir("audio_only")), no_streams,
      entry_at(report, tree.dir("no_audio")),   entry_at(report, tree.root / "broken"),
  };
  const fs::path out = dir / "out";
  // One worker runs the tasks in queue order, so the order of events below is fixed.
  ConvertOptions o = options_for(out, 1);
  o.sidecar = true;
  o.cover = true;
  o.write_title = true;
  o.faststart = true;
  // The no_audio entry's output is already there (same size as its streams).
  const std::string no_audio_name = "无声画面.mp4";
  fs::create_directories(out);
  // The existing output is a copy of the entry's video stream, so it has that stream's size.
  fs::copy_file(*entries[6].streams.video, out / no_audio_name);

  Recorder rec;
  auto r = run_batch(entries, o, real_tools(), new_cancel_token(), rec.sink());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& tasks = *r;
  const std::vector<TaskStatus> expected = {
      TaskStatus::Done,           TaskStatus::Done,             TaskStatus::Done,
      TaskStatus::SkippedIncomplete, TaskStatus::SkippedNoStreams, TaskStatus::SkippedNoStreams,
      TaskStatus::SkippedExisting,   TaskStatus::Failed};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].status, expected[i]) << i << " " << tasks[i].name << ": "
                                            << tasks[i].error.value_or("");
  }

  // Events: every Skipped during planning, then each attempt in queue order.
  std::vector<std::size_t> order;
  for (const auto& e : rec.events) {
    if (!e.is_progress()) order.push_back(e.index());
  }
  // The skips come first (3, 4, 5, 6), then a Started and Done pair for each of 0, 1 and 2. Task 7
  // gives four events: Started, Failed with a retry, Started, Failed.
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 4, 5, 6, 0, 0, 1, 1, 2, 2, 7, 7, 7, 7}));
  for (std::size_t i : {0, 1, 2}) EXPECT_EQ(rec.kinds_of(i), (std::vector<std::string>{"S", "D"}));
  for (std::size_t i : {3, 4, 5, 6}) EXPECT_EQ(rec.kinds_of(i), (std::vector<std::string>{"K"}));
  EXPECT_EQ(rec.kinds_of(7), (std::vector<std::string>{"S", "F+", "S", "F"}));
  EXPECT_EQ(tasks[7].attempts, 2u);
  EXPECT_NE(tasks[7].error.value_or("").find("ffmpeg"), std::string::npos) << *tasks[7].error;

  // The clashing copy is numbered; both play for the fixture's length.
  EXPECT_EQ(tasks[1].name.substr(0, tasks[0].name.size() - 4), tasks[0].name.substr(0, tasks[0].name.size() - 4));
  EXPECT_NE(tasks[1].name.find(" (2).mp4"), std::string::npos) << tasks[1].name;
  EXPECT_EQ(tasks[6].output, out / no_audio_name);
  for (std::size_t i : {0, 1, 2}) {
    ASSERT_TRUE(tasks[i].output);
    EXPECT_EQ(*tasks[i].output, out / tasks[i].name);
    // The legacy entry has its own length in the fixture; the two dash entries share one.
    const double want = i == 2 ? tree.at("legacy").seconds : tree.at("dash").seconds;
    EXPECT_NEAR(fixtures::probe_seconds(*tasks[i].output), want, 0.3) << tasks[i].name;
    // -1 stands in for a missing probe, so a task with no probed length fails this check.
    EXPECT_NEAR(tasks[i].probed_secs.value_or(-1), want, 0.3);
    EXPECT_EQ(tasks[i].bytes, fs::file_size(*tasks[i].output));
    EXPECT_FALSE(tasks[i].suspicious);
  }
  EXPECT_FALSE(has_part_file(out));

  // The title went into the file.
  std::string title;
  // ffprobe prints only the title tag's value; trim_unicode removes the line break after it.
  ASSERT_EQ(fixtures::run_program({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                                   "default=nw=1:nk=1", tasks[2].output->string()},
                                  &title),
            0);
  EXPECT_EQ(std::string(trim_unicode(title)), title_from_name(tasks[2].name));

  // Sidecars: sorted keys everywhere, the streams of each kind of entry.
  const auto dash_side = parse_json(read_file(sidecar_path(*tasks[0].output)));
  ASSERT_TRUE(dash_side.ok());
  expect_sorted_everywhere(*dash_side, "dash");
  // The top-level keys must be exactly these six, in this order.
  EXPECT_EQ(keys_in_text_order(*dash_side),
            (std::vector<std::string>{"converted_at_unix", "entry", "source_entry_json", "source_root",
                                      "streams", "tool"}));
  EXPECT_EQ((*dash_side)["tool"], "LorvexEngine 0.2.1");
  EXPECT_EQ((*dash_side)["source_root"], path_to_text(entries[0].root));
  EXPECT_EQ((*dash_side)["streams"]["video"], path_to_text(*entries[0].streams.video));
  EXPECT_EQ((*dash_side)["streams"]["audio"], path_to_text(*entries[0].streams.audio));
  EXPECT_EQ((*dash_side)["streams"]["segments"], nlohmann::ordered_json::array());
  EXPECT_EQ((*dash_side)["entry"]["avid"], 170001);
  // The sidecar text ends right at the closing brace, with no line break after it.
  EXPECT_EQ(read_file(sidecar_path(*tasks[0].output)).back(), '}');
  const auto legacy_side = parse_json(read_file(sidecar_path(*tasks[2].output)));
  ASSERT_TRUE(legacy_side.ok());
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (const auto& s : entries[2].streams.segments) segs.push_back(path_to_text(s));
  EXPECT_EQ((*legacy_side)["streams"]["segments"], segs);
  // A legacy entry has segments instead of a video stream, so its video is null.
  EXPECT_TRUE((*legacy_side)["streams"]["video"].is_null());

  // Covers: copied under the output's stem with ".jpg", bytes unchanged; none when
  // the entry has none.
  for (std::size_t i : {0, 1, 2}) {
    const auto cover = find_cover(entries[i].root);
    const fs::path copy = cover_copy_path(*tasks[i].output);
    ASSERT_EQ(fs::exists(copy), cover.has_value()) << tasks[i].name;
    if (cover) {
      EXPECT_EQ(read_file(copy), read_file(*cover));
    }
  }
  EXPECT_TRUE(fs::exists(cover_copy_path(*tasks[1].output)));  // "... (2).jpg"
}

// A stream that is a named pipe: ffmpeg blocks reading it until it is killed.
fs::path make_blocking_stream(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return path;
}

Entry fifo_entry(const fs::path& root, const std::string& title) {
  Entry e;
  e.root = root / title;
  e.meta.title = title;
  e.meta.duration_ms = 1000;
  e.streams.video = make_blocking_stream(e.root / "video.m4s");
  return e;
}

// Sets the token once `n` attempts have started, giving ffmpeg time to start.
std::thread cancel_after_starts(Recorder& rec, std::size_t n, const CancelToken& token) {
  return std::thread([&rec, n, token] {
    for (;;) {
      std::size_t started = 0;
      {
        std::lock_guard lock(rec.mu);
        for (const auto& e : rec.events) started += std::holds_alternative<TaskEvent::Started>(e.value);
      }
      if (started >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    token.request_cancel();
  });
}

TEST(BatchFfmpeg, CancelKillsTheRunningFfmpegSequentialAndPooled) {
  struct Case {
    std::size_t workers;
    std::size_t tasks;
  };
  // A single worker with three tasks, and four workers with eight tasks.
  for (const Case c : {Case{1, 3}, Case{4, 8}}) {
    TempDir dir;
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < c.tasks; ++i) entries.push_back(fifo_entry(dir / "cache", "T" + std::to_string(i)));
    const ConvertOptions o = options_for(dir / "out", c.workers);
    const CancelToken token = new_cancel_token();
    Recorder rec;
    // n is 1 in the first case and 4 in the second: one blocked attempt per worker.
    std::thread canceller = cancel_after_starts(rec, std::min(c.workers, c.tasks), token);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_batch(entries, o, real_tools(), token, rec.sink());
    canceller.join();
    ASSERT_TRUE(r.ok());
    // ffmpeg waits on its FIFO for good: only the kill ends the batch.
    EXPECT_LT(std::chrono::steady_clock::now() - started, fixtures::kPatience);
    std::size_t attempted = 0;
    for (std::size_t i = 0; i < c.tasks; ++i) {
      EXPECT_EQ((*r)[i].status, TaskStatus::Cancelled) << i;
      const auto kinds = rec.kinds_of(i);
      // A task that was started shows Started then Cancelled; one that never started shows only
      // Cancelled.
      if (kinds.size() == 2) {
        EXPECT_EQ(kinds, (std::vector<std::string>{"S", "C"})) << i;
        ++attempted;
      } else {
        EXPECT_EQ(kinds, (std::vector<std::string>{"C"})) << i;
      }
    }
    // Only the attempts running at the moment of the cancel were ever started.
    EXPECT_EQ(attempted, std::min(c.workers, c.tasks));
    EXPECT_FALSE(has_part_file(o.output_dir));
  }
}

// Eight copies of one 1-second stream pair, so every task should take about as long.
TEST(BatchFfmpeg, PoolOfFourConvertsEightTasks) {
  TempDir dir;
  const fs::path master = dir / "master";
  fixtures::make_dash(master / "video.m4s", master / "audio.m4s", fixtures::DashSpec{.seconds = 1.0});
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) {
    Entry e;
    e.root = dir / "cache" / std::to_string(i);
    e.meta.title = "任务 " + std::to_string(i);
    e.meta.duration_ms = 1000;
    fs::create_directories(e.root);
    fs::copy_file(master / "video.m4s", e.root / "video.m4s");
    fs::copy_file(master / "audio.m4s", e.root / "audio.m4s");
    e.streams.video = e.root / "video.m4s";
    e.streams.audio = e.root / "audio.m4s";
    entries.push_back(e);
  }
  ConvertOptions o = options_for(dir / "out", 4);
  // Setting a state file makes the pool save after each finished task.
  o.state_file = dir / "state.json";
  Recorder rec;
  auto r = run_batch(entries, o, real_tools(), new_cancel_token(), rec.sink());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(count_tasks_with_status(*r, TaskStatus::Done), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rec.kinds_of(i), (std::vector<std::string>{"S", "D"})) << i;
    EXPECT_NEAR(fixtures::probe_seconds(*(*r)[i].output), 1.0, 0.3) << i;
  }
  // Progress reaches the sink at most once per task per 800 ms.
  std::map<std::size_t, std::chrono::steady_clock::time_point> last;
  for (std::size_t k = 0; k < rec.events.size(); ++k) {
    if (!rec.events[k].is_progress()) continue;
    const std::size_t i = rec.events[k].index();
    if (last.count(i)) {
      // 790 ms leaves room for the gap between the pool's clock readings and the times the
      // recorder stamps.
      EXPECT_GE(rec.times[k] - last[i], 790ms) << i;
    }
    last[i] = rec.times[k];
  }
  auto state = parse_json(read_file(*o.state_file));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["tasks"].size(), 8u);
  for (const auto& t : (*state)["tasks"]) EXPECT_EQ(t["status"], "done");
  // Each save renames its temp file into place, so none is left once the batch is done.
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

}  // namespace
}  // namespace lorvex::core
