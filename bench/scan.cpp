// Scanner speed against a plain walk with std::filesystem that also reads every
// entry.json, on synthetic caches of 1,000, 10,000 and 50,000 entries. Prints the ratio
// of wall-clock and of thread CPU times (target: at most 1.3) and the CPU time per entry
// (it should stay flat as the cache grows).
//
// Usage: bench_scan [max-entries]   (default 50000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lorvex/core/scanner.hpp"
#include "lorvex/fixtures/media.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const int max_entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  TempDir tmp("lorvex-bench-scan");
  const fs::path root = tmp / "download";
  fs::create_directories(root);

  std::printf("%8s %12s %10s %6s %10s %10s %6s %14s\n", "entries", "baseline ms", "scan ms", "ratio",
              "base cpu", "scan cpu", "ratio", "scan us/entry");
  int built = 0;
  for (const int n : {1000, 10000, 50000}) {
    if (n > max_entries) break;
    build_cache(root, built, n);
    built = n;
    const int runs = n >= 50000 ? 4 : 8;
    std::size_t found = 0;
    std::size_t bytes = 0;
    // Warm the file system caches so that both sides read from memory.
    bytes = baseline(root);
    found = lorvex::core::scan_roots_quiet({root}).entries.size();
    Times base;
    Times scan;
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
      }
    }
    if (found != static_cast<std::size_t>(n) || bytes == 0) {
      std::fprintf(stderr, "scan found %zu entries of %d\n", found, n);
      return 1;
    }
    std::printf("%8d %12.1f %10.1f %6.2f %10.1f %10.1f %6.2f %14.2f\n", n, base.wall_ms, scan.wall_ms,
                scan.wall_ms / base.wall_ms, base.cpu_ms, scan.cpu_ms, scan.cpu_ms / base.cpu_ms,
                scan.cpu_ms * 1000.0 / n);
    std::fflush(stdout);
  }
  return 0;
}
