// Serving a large file in 8 MiB ranges through the media handler, against reading the
// same ranges with pread in the same run. Prints the time ratio (target: at most 1.2)
// and the peak memory of this process with at most 3 ranges in flight.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"

namespace {

using namespace lorvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 256 MiB in ranges of 8 MiB gives 32 requests per pass, numbered 0 to 31.
constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr std::uint64_t kRange = 8ull << 20;
// At most 3 responses wait at once, so at most 3 × 8 MiB = 24 MiB of range bodies are held at a
// time.
constexpr std::size_t kInFlight = 3;
constexpr int kRounds = 15;

// Only the handler's view of the managed allow list matters here: both directory lookups fail,
// events are dropped, and open and reveal report success without acting.
class BenchApp : public services::AppContext {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  core::Result<fs::path, std::string> app_data_dir() override { return core::unexpected(std::string("unknown path")); }
  core::Result<fs::path, std::string> app_cache_dir() override { return core::unexpected(std::string("unknown path")); }
  core::Result<void, std::string> open_path(const fs::path&) override { return {}; }
  core::Result<void, std::string> reveal_item(const fs::path&) override { return {}; }
};

// Touches every page of a buffer, as a consumer that sends it on would.
std::uint64_t checksum(const char* p, std::size_t n) {
  std::uint64_t sum = 0;
  // Reads one byte per 4096, so each page is faulted in; for n = 8 MiB that sums 2048 bytes.
  for (std::size_t i = 0; i < n; i += 4096) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is a high-water mark in KiB, so it can only grow over the run.
  return ru.ru_maxrss;
}

void write_big_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create the bench file");
  std::string chunk(1 << 20, '\0');
  for (std::uint64_t off = 0; off < kFileSize; off += chunk.size()) {
    // Every 64th byte carries its page index's low byte, e.g. offset 8192 gives 2, so the page
    // starts sampled by checksum depend on where a range lies in the file.
    for (std::size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<char>((off + i) >> 12);
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
      throw std::runtime_error("short write");
  }
  ::close(fd);
}

// pread into a buffer of its own per range, the same ranges, the same window.
double run_pread(const fs::path& path, std::uint64_t& sum) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (std::uint64_t start = 0; start < kFileSize; start += kRange) {
    // The buffer is not zero-filled, so its pages are first touched by pread and checksum, as the
    // handler's body would be.
    auto buf = std::make_unique_for_overwrite<char[]>(kRange);
    std::size_t got = 0;
    while (got < kRange) {
      const ssize_t n = ::pread(fd, buf.get() + got, kRange - got, static_cast<off_t>(start + got));
      // At end of file or on an error, the loop stops with fewer bytes, and only those are summed.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    sum += checksum(buf.get(), got);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : path) {
    // Every byte except letters, digits, '.', '_' and '-' becomes %XX in upper-case hex, so
    // "/tmp/a" turns into "/%2Ftmp%2Fa".
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

double run_handler(BenchApp& app, const fs::path& path, std::uint64_t& sum, bool& ok) {
  const std::string address = encode_path(path.string());
  const auto t0 = Clock::now();
  std::deque<std::future<desktop::MediaResponse>> flight;
  auto drain_one = [&] {
    // Waits for the oldest request, so responses are taken in the order they were sent.
    desktop::MediaResponse r = flight.front().get();
    flight.pop_front();
    // A wrong status, an empty body or a short range clears ok, and the run goes on.
    if (r.status != 206 || !r.body->data() || r.body->size() != kRange) ok = false;
    sum += checksum(r.body->data(), static_cast<std::size_t>(r.body->size()));
  };
  for (std::uint64_t start = 0; start < kFileSize; start += kRange) {
    // Before a fourth request is sent, the oldest one is drained, keeping the window at kInFlight.
    if (flight.size() == kInFlight) drain_one();
    // The callback owns a share of the promise, so the promise stays alive for as long as the
    // handler holds the callback.
    auto p = std::make_shared<std::promise<desktop::MediaResponse>>();
    flight.push_back(p->get_future());
    // The end is inclusive: start 0 gives "bytes=0-8388607".
    const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1);
    desktop::handle_media_request(app, {"GET", address, {{"Range", range}}},
                                  [p](desktop::MediaResponse r) { p->set_value(std::move(r)); });
  }
  while (!flight.empty()) drain_one();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  fixtures::TempDir tmp("lorvex-bench-media");
  const fs::path file = tmp / "video.m4s";
  write_big_file(file);

  BenchApp app;
  auto list = std::make_shared<services::MediaAllowList>();
  // The file's directory must be on the allow list before the handler will serve it.
  list->add({tmp.path()});
  app.manage(list);

  std::uint64_t sum_pread = 0, sum_handler = 0;
  bool ok = true;
  // This pass also adds to sum_pread, so that sum covers kRounds + 1 passes.
  run_pread(file, sum_pread);  // warm the page cache
  // Taken after the warm-up, so the later peak shows what serving adds above the pread buffers.
  const long rss_before = peak_rss_kib();

  std::vector<double> t_pread, t_handler;
  for (int i = 0; i < kRounds; ++i) {
    // Both ways run in the same round, so a change in the machine's load weighs on each alike.
    t_pread.push_back(run_pread(file, sum_pread));
    t_handler.push_back(run_handler(app, file, sum_handler, ok));
  }
  std::sort(t_pread.begin(), t_pread.end());
  std::sort(t_handler.begin(), t_handler.end());
  // Index 0 of each sorted list is the fastest round.
  const double med_pread = t_pread[0], med_handler = t_handler[0];
  const long rss_peak = peak_rss_kib();

  std::printf("file %llu MiB, ranges of %llu MiB, %zu in flight, %d rounds (best of each)\n",
              static_cast<unsigned long long>(kFileSize >> 20),
              static_cast<unsigned long long>(kRange >> 20), kInFlight, kRounds);
  std::printf("pread:   %.1f ms  (%.0f MiB/s)\n", med_pread * 1e3, (kFileSize >> 20) / med_pread);
  std::printf("handler: %.1f ms  (%.0f MiB/s)\n", med_handler * 1e3, (kFileSize >> 20) / med_handler);
  std::printf("ratio handler/pread: %.2f (target <= 1.20)\n", med_handler / med_pread);
  std::printf("peak RSS: %ld KiB before serving, %ld KiB after (%ld KiB above; %llu KiB of ranges in flight)\n",
              rss_before, rss_peak, rss_peak - rss_before,
              static_cast<unsigned long long>((kInFlight * kRange) >> 10));
  // Each pass over the fixed file yields the same sum S, so 16S/16 and 15S/15 both equal S when
  // the bytes match.
  if (!ok || sum_pread / (kRounds + 1) != sum_handler / kRounds) {
    std::printf("MISMATCH: the handler served other bytes than pread read\n");
    return 1;
  }
  return 0;
}
