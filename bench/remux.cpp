// Remux runner overhead: a batch of 16 generated DASH entries remuxed one after another
// through remux_with_progress, against the same ffmpeg command lines run by a plain
// spawn-and-wait loop in this process. Prints runner time / plain time (target <= 1.05).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lorvex/core/remux.hpp"
#include "lorvex/fixtures/media.hpp"

namespace core = lorvex::core;
namespace fixtures = lorvex::fixtures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 16;
constexpr int kRounds = 4;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  fixtures::TempDir dir("lorvex-bench-remux");
  // One entry of a few MB, copied so that every run reads its own files.
  fixtures::DashSpec spec;
  spec.seconds = 20.0;
  spec.width = 1280;
  spec.height = 720;
  spec.fps = 30;
  fixtures::make_dash(dir / "src" / "video.m4s", dir / "src" / "audio.m4s", spec);
  std::vector<core::RemuxJob> jobs;
  for (int i = 0; i < kEntries; ++i) {
    const fs::path e = dir / fmt::format("e{}", i);
    fs::create_directories(e);
    fs::copy_file(dir / "src" / "video.m4s", e / "video.m4s");
    fs::copy_file(dir / "src" / "audio.m4s", e / "audio.m4s");
    core::RemuxJob job;
    job.video = e / "video.m4s";
    job.audio = e / "audio.m4s";
    job.output = e / "out.mp4";
    job.title = "entry " + std::to_string(i);
    jobs.push_back(job);
  }
  const auto entry_bytes = fs::file_size(dir / "src" / "video.m4s") + fs::file_size(dir / "src" / "audio.m4s");
  const core::RemuxOptions opts{true, true};
  const core::FfmpegTools runner_tools{"ffmpeg", std::nullopt};  // no probe: ffmpeg's run alone
  const core::FfmpegTools probing_tools{"ffmpeg", fs::path("ffprobe")};

  // One entry by the plain loop: spawn ffmpeg, read its output, wait, move the file.
  auto part_of = [](const fs::path& output) { return output.parent_path() / ("." + output.filename().native() + ".part"); };
  auto plain_one = [&](const core::RemuxJob& job) {
    const auto t0 = Clock::now();
    std::vector<std::string> argv = {"ffmpeg"};
    const auto args = core::build_ffmpeg_args(job, opts, std::nullopt, part_of(job.output));
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (fixtures::run_program(argv, &out) != 0) {
      std::fprintf(stderr, "plain ffmpeg failed: %s\n", out.c_str());
      std::exit(1);
    }
    fs::rename(part_of(job.output), job.output);
    return seconds_since(t0);
  };
  std::size_t updates = 0;
  auto runner_one = [&](const core::RemuxJob& job, const core::FfmpegTools& tools) {
    fs::remove(job.output);  // the runner never replaces a file: each run starts without it
    const auto t0 = Clock::now();
    auto r = core::remux_with_progress(job, opts, tools, core::CancelToken{},
                                       [&](const core::ProgressUpdate&) { ++updates; });
    if (!r) {
      std::fprintf(stderr, "runner failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return seconds_since(t0);
  };

  for (const auto& job : jobs) plain_one(job);  // warm the page cache and the program files
  // The batch runs one entry after another; the methods take turns entry by entry so
  // that a change in the machine's load weighs on all of them alike.
  double plain = 0, runner = 0, probing = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& job : jobs) {
      if (round % 2 == 0) {
        plain += plain_one(job);
        runner += runner_one(job, runner_tools);
      } else {
        runner += runner_one(job, runner_tools);
        plain += plain_one(job);
      }
      probing += runner_one(job, probing_tools);
    }
  }
  std::printf("remux batch: %d entries of %.1f MB, %d rounds\n", kEntries, entry_bytes / 1e6, kRounds);
  std::printf("plain ffmpeg loop:        %.3f s per batch\n", plain / kRounds);
  std::printf("remux_with_progress:      %.3f s per batch\n", runner / kRounds);
  std::printf("  with the ffprobe check: %.3f s per batch\n", probing / kRounds);
  std::printf("ratio runner / plain: %.3f (target <= 1.05)\n", runner / plain);
  std::printf("ratio runner with probe / plain: %.3f (the probe is a second program per entry)\n",
              probing / plain);
  std::printf("progress updates seen: %zu\n", updates);
  return 0;
}
