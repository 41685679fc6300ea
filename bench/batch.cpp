// Conversion batch throughput: 32 generated entries converted by run_batch with 1, 2 and
// 4 workers, against a plain sequential loop that runs the same ffmpeg and ffprobe
// commands one after another. Prints each time as a ratio of the loop's.
//
// Targets: workers 4 at most 0.45 of the loop on a 4-core machine; workers 1 at most 1.05.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lorvex/core/batch.hpp"
#include "lorvex/core/remux.hpp"
#include "lorvex/fixtures/media.hpp"

namespace core = lorvex::core;
namespace fx = lorvex::fixtures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 32;
constexpr int kRounds = 2;

std::vector<core::Entry> make_entries(const fs::path& root) {
  const fs::path master = root / "master";
  fx::DashSpec spec;
  spec.seconds = 12.0;
  spec.width = 1280;
  spec.height = 720;
  spec.fps = 30;
  fx::make_dash(master / "video.m4s", master / "audio.m4s", spec);
  std::vector<core::Entry> entries;
  for (int i = 0; i < kEntries; ++i) {
    core::Entry e;
    e.root = root / "cache" / std::to_string(i);
    e.meta.title = "entry " + std::to_string(i);
    e.meta.duration_ms = 12000;
    fs::create_directories(e.root);
    fs::copy_file(master / "video.m4s", e.root / "video.m4s");
    fs::copy_file(master / "audio.m4s", e.root / "audio.m4s");
    e.streams.video = e.root / "video.m4s";
    e.streams.audio = e.root / "audio.m4s";
    entries.push_back(std::move(e));
  }
  return entries;
}

core::ConvertOptions options_for(const fs::path& out, std::size_t workers) {
  core::ConvertOptions o;
  o.output_dir = out;
  o.normal_template = "{title} - P{page} {part}";
  o.bangumi_template = "{season} - {index:2} {episode}";
  o.workers = workers;
  return o;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The commands a batch runs for each entry, one after another: ffmpeg into the
// temporary file, the rename, ffprobe on the result.
double plain_loop(const std::vector<core::Entry>& entries, const fs::path& out,
                  const core::FfmpegTools& tools) {
  fs::create_directories(out);
  auto& procs = core::system_processes();
  const auto t0 = Clock::now();
  for (const auto& e : entries) {
    core::RemuxJob job;
    job.output = out / (e.meta.title.value_or("x") + ".mp4");
    job.video = e.streams.video;
    job.audio = e.streams.audio;
    const fs::path part = out / ("." + job.output.filename().native() + ".part");
    auto run = procs.run_captured(
        core::Command{tools.ffmpeg, core::build_ffmpeg_args(job, {}, std::nullopt, part)});
    if (!run || run->exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed in the loop\n");
      std::exit(1);
    }
    fs::rename(part, job.output);
    (void)core::probe_duration(job.output, tools);
  }
  return seconds_since(t0);
}

double batch(const std::vector<core::Entry>& entries, const fs::path& out, std::size_t workers,
             const core::FfmpegTools& tools) {
  const auto t0 = Clock::now();
  auto r = core::run_batch(entries, options_for(out, workers), tools, core::new_cancel_token(),
                           [](const core::TaskEvent&) {});
  const double s = seconds_since(t0);
  if (!r || core::count_tasks_with_status(*r, core::TaskStatus::Done) != entries.size()) {
    std::fprintf(stderr, "the batch did not convert every entry\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main() {
  fx::TempDir dir("lorvex-bench-batch");
  const auto entries = make_entries(dir.path());
  const core::FfmpegTools tools{"ffmpeg", fs::path("ffprobe")};
  std::printf("logical processors: %u\n", std::thread::hardware_concurrency());
  std::printf("entries: %d, %.1f MB each\n", kEntries,
              static_cast<double>(core::stream_bytes_on_disk(entries[0].streams)) / 1e6);

  // The fastest of the rounds counts; each run writes into a fresh folder.
  double loop = 1e9, w1 = 1e9, w2 = 1e9, w4 = 1e9;
  int run_no = 0;
  auto fresh = [&] { return dir / ("out" + std::to_string(run_no++)); };
  (void)plain_loop(entries, fresh(), tools);  // warm the page cache
  for (int round = 0; round < kRounds; ++round) {
    loop = std::min(loop, plain_loop(entries, fresh(), tools));
    w1 = std::min(w1, batch(entries, fresh(), 1, tools));
    w2 = std::min(w2, batch(entries, fresh(), 2, tools));
    w4 = std::min(w4, batch(entries, fresh(), 4, tools));
  }
  std::printf("plain sequential loop: %.2f s\n", loop);
  std::printf("workers 1: %.2f s, ratio %.3f (target <= 1.05)\n", w1, w1 / loop);
  std::printf("workers 2: %.2f s, ratio %.3f\n", w2, w2 / loop);
  std::printf("workers 4: %.2f s, ratio %.3f (target <= 0.45 on 4 cores)\n", w4, w4 / loop);
  return 0;
}
