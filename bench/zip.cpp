// Extraction speed of the zip import against the unzip program on the same archive:
// 200 MB of stream-like (incompressible) files in 20 entry folders, deflated by zip.
// Prints the best of three runs each and the ratio (target: at most 1.1).

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/services/zip_import.hpp"

namespace fs = std::filesystem;
using lorvex::fixtures::run_program;
using lorvex::fixtures::TempDir;
using lorvex::fixtures::write_file;

namespace {

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) s[i + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return s;
}

// Runs `run` three times with the run's number, so each run extracts into a folder of its own, and
// returns the shortest wall time; the 1e30 start is always replaced by the first run.
template <class F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run(i);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  TempDir t("lorvex-bench-zip");
  // A fixed seed gives the same archive bytes on every run of the benchmark.
  std::mt19937_64 rng(7);
  for (int e = 0; e < 20; ++e) {
    // Each entry folder holds entry.json and a subfolder "80" with 8 MiB video and 2 MiB audio: 20
    // × 10 MiB gives the 200 MB.
    const fs::path dir = t / "src" / fmt::format("e{}", e) / "80";
    write_file(dir.parent_path() / "entry.json", "{\"title\":\"bench\"}");
    write_file(dir / "video.m4s", random_bytes(rng, 8 << 20));
    write_file(dir / "audio.m4s", random_bytes(rng, 2 << 20));
  }
  const fs::path zip = t / "cache.zip";
  std::string out;
  // Zipping from inside src keeps the archive's paths relative to it.
  if (run_program({"sh", "-c", "cd '" + (t / "src").string() + "' && zip -q -r '" + zip.string() + "' ."}, &out) != 0) {
    std::fprintf(stderr, "zip failed: %s\n", out.c_str());
    return 1;
  }
  const double ours = best_seconds([&](int i) {
    auto r = lorvex::services::extract_zip(zip, t / ("ours" + std::to_string(i)));
    // A failed extraction is reported, but its time still counts.
    if (!r) std::fprintf(stderr, "extract_zip: %s\n", r.error().c_str());
  });
  const double unzip = best_seconds([&](int i) {
    run_program({"unzip", "-q", "-o", zip.string(), "-d", (t / ("unzip" + std::to_string(i))).string()});
  });
  std::printf("zip extract 200 MB: extract_zip %.3f s, unzip -q %.3f s, ratio %.3f (target <= 1.1)\n", ours, unzip,
              ours / unzip);
  return 0;
}
