// Scanner speed and memory against a plain walk with std::filesystem that also reads every
// entry.json, on synthetic caches of 1,000, 10,000 and 100,000 entries.
//
// Time: the ratio of wall-clock and of thread CPU times of the scan to the walk (target:
// at most 1.3) and the CPU time per entry (it should stay flat as the cache grows); also
// the time to write the page's answer from the report, as a ratio to the scan (it should
// stay well below 1).
// Memory: the peak above the start, per entry, of the walk, of the scan while its report
// is held (target: at most 2 KB), and of the scan command's job up to its answer's text.
// Each runs in a child process of its own, so none inherits another's heap. The walk's
// figure is a working set that does not grow with the cache, which weighs on the small
// case; "scan +B/ent" is what the scan's peak grew by per entry since the smaller case.
//
// Usage: bench_scan [max-entries]   (default 100000)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/desktop/memory.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/scan_job.hpp"

namespace fs = std::filesystem;
using lorvex::fixtures::TempDir;
using lorvex::fixtures::write_file;
using Clock = std::chrono::steady_clock;

namespace {

std::string entry_json(int i) {
  const std::string avid = std::to_string(100000 + i / 3);
  const std::string cid = std::to_string(500000 + i);
  const std::string page = std::to_string(i % 3 + 1);
  return R"({"media_type":2,"has_dash_audio":true,"is_completed":true,"total_bytes":10485760,)"
         R"("downloaded_bytes":10485760,"title":"合成条目 )" + avid + R"(","type_tag":"80",)"
         R"("cover":"https://example.invalid/cover.jpg","video_quality":80,"prefered_video_quality":80,)"
         R"("guessed_total_bytes":0,"total_time_milli":183000,"danmaku_count":120,)"
         R"("time_update_stamp":1700000100000,"time_create_stamp":1700000000000,)"
         R"("can_play_in_advance":true,"interrupt_transform_temp_file":false,)"
         R"("quality_pithy_description":"1080P","quality_suffix":"","cache_version_code":7000000,)"
         R"("preferred_audio_quality":0,"audio_quality":0,"avid":)" + avid + R"(,"spid":0,)"
         R"("bvid":"BV1bench)" + avid + R"(","owner_id":4242,"owner_name":"合成作者",)"
         R"("page_data":{"cid":)" + cid + R"(,"page":)" + page + R"(,"from":"vupload",)"
         R"("part":"第 )" + page + R"( 部分","link":"","rich_vid":"","vid":"","has_alias":false,)"
         R"("weblink":"","offsite":"","tid":0,"width":1920,"height":1080,"rotate":0,)"
         R"("download_title":"视频已缓存完成","download_subtitle":"合成条目"}})";
}

// Entry i: <root>/<avid>/c_<cid>/entry.json with DASH files in 80/; every tenth entry is
// a legacy one with three segments.
void build_cache(const fs::path& root, int from, int to) {
  for (int i = from; i < to; ++i) {
    const fs::path dir = root / std::to_string(100000 + i / 3) / ("c_" + std::to_string(500000 + i));
    write_file(dir / "entry.json", entry_json(i));
    write_file(dir / "danmaku.xml", "<?xml version=\"1.0\"?><i></i>");
    if (i % 10 == 9) {
      const fs::path seg = dir / "lua.flv.bili2api.80";
      for (const char* n : {"0.blv", "1.blv", "2.blv", "index.json"}) write_file(seg / n, "");
    } else {
      for (const char* n : {"video.m4s", "audio.m4s", "index.json"}) write_file(dir / "80" / n, "");
    }
  }
}

// The baseline: the least a scan must do, a walk that reads every entry.json.
std::size_t baseline(const fs::path& root) {
  std::size_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  std::string buf;
  char chunk[16384];
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename() != "entry.json") continue;
    std::FILE* f = std::fopen(it->path().c_str(), "rb");
    if (!f) continue;
    buf.clear();
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) buf.append(chunk, n);
    std::fclose(f);
    bytes += buf.size();
  }
  return bytes;
}

// The page's answer written from a scan's report, as the scan command sends it.
std::string answer_of(lorvex::core::ScanReport report) { return lorvex::services::scan_result_json(std::move(report)).text; }

// The scan command's job up to the answer's text.
std::size_t scan_command_answer(const fs::path& root) {
  lorvex::fixtures::RecordingAppContext app;
  return lorvex::services::scan_job(app, {root}).json.text.size();
}

struct Times {
  double wall_ms = 1e300;  // best of the runs
  double cpu_ms = 1e300;   // CPU time of this thread, less disturbed by other work on the machine
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
void time_once(Times& t, F&& f) {
  const double c0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t.wall_ms = std::min(t.wall_ms, wall);
  t.cpu_ms = std::min(t.cpu_ms, thread_cpu_ms() - c0);
}


// The peak resident memory above the start of `run`, in bytes, measured in a child
// process; `run` returns something that must be nonzero (else the figure is -1).
template <class Run>
long peak_bytes(Run run) {
  ::malloc_trim(0);  // the child starts from a heap without the parent's leftovers
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const long start = lorvex::bench::status_kib("VmRSS:");
    lorvex::bench::reset_peak();
    long peak = -1;
    if (run() != 0) peak = (lorvex::bench::status_kib("VmHWM:") - start) * 1024;
    (void)!::write(pipe_fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long peak = -1;
  (void)!::read(pipe_fds[0], &peak, sizeof peak);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  lorvex::desktop::set_memory_policy();  // as the program runs
  const int max_entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  TempDir tmp("lorvex-bench-scan");
  const fs::path root = tmp / "download";
  fs::create_directories(root);

  std::printf("%8s %11s %8s %6s %9s %9s %6s %8s %9s %7s %11s %11s %11s %11s\n", "entries", "baseline ms", "scan ms",
              "ratio", "base cpu", "scan cpu", "ratio", "us/entry", "answer ms", "ans/scn", "walk B/ent",
              "scan B/ent", "scan +B/ent", "+answer B/e");
  int built = 0;
  long last_scan_peak = 0;
  for (const int n : {1000, 10000, 100000}) {
    if (n > max_entries) break;
    const int previous = built;
    build_cache(root, built, n);
    built = n;
    const int runs = n >= 100000 ? 3 : 8;
    std::size_t found = 0;
    std::size_t bytes = 0;
    // Warm the file system caches so that both sides read from memory.
    bytes = baseline(root);
    found = lorvex::core::scan_roots_quiet({root}).entries.size();

    const long walk_peak = peak_bytes([&] { return baseline(root); });
    const long scan_peak = peak_bytes([&] {
      const lorvex::core::ScanReport report = lorvex::core::scan_roots_quiet({root});
      return report.entries.size();
    });
    const long answer_peak = peak_bytes([&] { return scan_command_answer(root); });

    Times base;
    Times scan;
    Times answer;
    // Alternate which side runs first: on a busy machine the second of two runs in a
    // row is measurably slower.
    for (int r = 0; r < 2 * runs; ++r) {
      if (r % 4 == 0 || r % 4 == 3) {
        time_once(base, [&] { bytes = baseline(root); });
      } else {
        lorvex::core::ScanReport report;
        // The time of the call; freeing the report afterwards is the caller's business.
        time_once(scan, [&] { report = lorvex::core::scan_roots_quiet({root}); });
        found = report.entries.size();
        time_once(answer, [&] { (void)answer_of(std::move(report)); });
      }
    }
    if (found != static_cast<std::size_t>(n) || bytes == 0) {
      std::fprintf(stderr, "scan found %zu entries of %d\n", found, n);
      return 1;
    }
    std::printf("%8d %11.1f %8.1f %6.2f %9.1f %9.1f %6.2f %8.2f %9.1f %7.2f %11.0f %11.0f %11.0f %11.0f\n", n,
                base.wall_ms, scan.wall_ms, scan.wall_ms / base.wall_ms, base.cpu_ms, scan.cpu_ms,
                scan.cpu_ms / base.cpu_ms, scan.cpu_ms * 1000.0 / n, answer.wall_ms, answer.wall_ms / scan.wall_ms,
                static_cast<double>(walk_peak) / n, static_cast<double>(scan_peak) / n,
                static_cast<double>(scan_peak - last_scan_peak) / (n - previous), static_cast<double>(answer_peak) / n);
    last_scan_peak = scan_peak;
    std::fflush(stdout);
  }
  return 0;
}
