// What a long wait for another program's lock costs the waiting thread: its CPU time
// and its wake-ups (context switches), against a thread blocked in flock for as long
// (the kernel's own wait, the baseline), each per 10 s of waiting; and how soon a wait
// gets the lock once the holder lets go.
//
//   bench_lock_wait [seconds]   the length of each wait (default 10)
//
// Rows: FileLock with a bound only (the settings), with an idle bound on a holder that
// refreshes (a premux, an archive), and the SDK's storage lock (its bound is 2 s).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "lorvex/services/file_lock.hpp"
#include "vessel/storage.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lorvex::services::FileLock;

namespace {

// Another program's hold; the figures mean nothing without it.
class Holder : public lorvex::fixtures::OtherProgramsLock {
 public:
  explicit Holder(const fs::path& file) : OtherProgramsLock(file) {
    if (!locked()) std::fprintf(stderr, "cannot hold %s\n", file.c_str());
  }
};

struct Cost {
  double seconds = 0;  // the wait's length
  double cpu_ms = 0;
  long wakeups = 0;
  bool got = false;
  double per10(double v) const { return seconds > 0 ? v * 10 / seconds : 0; }
};

// Runs `wait` on a thread of its own and measures that thread alone.
Cost measure(const std::function<bool()>& wait) {
  Cost c;
  std::thread([&] {
    rusage r0{}, r1{};
    timespec c0{}, c1{};
    ::getrusage(RUSAGE_THREAD, &r0);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    c.got = wait();
    c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    ::getrusage(RUSAGE_THREAD, &r1);
    c.cpu_ms = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
    c.wakeups = (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw);
  }).join();
  return c;
}

void print(const char* what, const Cost& c, const Cost& base) {
  const double cpu = c.per10(c.cpu_ms), wake = c.per10(static_cast<double>(c.wakeups));
  const double base_cpu = base.per10(base.cpu_ms), base_wake = base.per10(static_cast<double>(base.wakeups));
  std::printf("%-46s %6.2f s %s cpu %8.3f ms/10s (x%7.1f)  wake-ups %6.0f /10s (x%6.1f)\n", what, c.seconds,
              c.got ? "got " : "none", cpu, base_cpu > 0 ? cpu / base_cpu : 0.0, wake,
              base_wake > 0 ? wake / base_wake : 0.0);
}

// The holder lets go after `hold` while `wait` waits: how long after that the wait had
// the lock (-1: it did not).
double hand_over_ms(const fs::path& file, std::chrono::milliseconds hold, const std::function<bool()>& wait) {
  Holder holder(file);
  Clock::time_point got{};
  std::thread waiter([&] {
    if (wait()) got = Clock::now();
  });
  std::this_thread::sleep_for(hold);
  const auto released = Clock::now();
  holder.release();
  waiter.join();
  return got == Clock::time_point{} ? -1 : std::chrono::duration<double, std::milli>(got - released).count();
}

double median_of_5(const std::function<double()>& once) {
  double v[5];
  for (double& x : v) x = once();
  std::sort(v, v + 5);
  return v[2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::milliseconds(static_cast<long>((argc > 1 ? std::stod(argv[1]) : 10.0) * 1000));
  lorvex::fixtures::TempDir tmp("lorvex-bench-lock");
  const fs::path file = tmp / "x.lock";

  // The baseline: blocked in flock until the holder lets go.
  Cost base;
  {
    Holder holder(file);
    std::thread letgo([&] {
      std::this_thread::sleep_for(length);
      holder.release();
    });
    base = measure([&] {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      const bool got = ::flock(fd, LOCK_EX) == 0;
      ::close(fd);
      return got;
    });
    letgo.join();
  }
  print("flock blocking (baseline)", base, base);
  {
    Holder holder(file);
    print("FileLock, bound only, runs out", measure([&] { return FileLock(file, {.bound = length}).held(); }), base);
  }
  {
    Holder holder(file);
    std::atomic<bool> done{false};
    std::thread refresher([&] {
      while (!done) {
        holder.refresh();
        std::this_thread::sleep_for(100ms);
      }
    });
    const Cost c = measure([&] { return FileLock(file, {.bound = length, .idle = 15s}).held(); });
    done = true;
    refresher.join();
    print("FileLock, idle bound 15 s, holder refreshing", c, base);
  }

  vessel::SdkConfig config("lorvex-bench", "0");
  config.storage_dir = tmp / "sdk";
  auto storage = vessel::SdkStorage::init(config);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().display().c_str());
    return 1;
  }
  const fs::path sdk_lock = storage->root() / vessel::kLockFile;
  {
    Holder holder(sdk_lock);
    print("SDK storage lock (bound 2 s), runs out", measure([&] { return storage->take_turn().held(); }), base);
  }

  std::printf("hand-over after a 1 s hold, ms (median of 5):\n");
  std::printf("  flock blocking (baseline)  %8.3f\n", median_of_5([&] {
                return hand_over_ms(file, 1s, [&] {
                  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                  const bool got = ::flock(fd, LOCK_EX) == 0;
                  ::close(fd);
                  return got;
                });
              }));
  std::printf("  FileLock, bound only       %8.3f\n", median_of_5([&] {
                return hand_over_ms(file, 1s, [&] { return FileLock(file, {.bound = 5s}).held(); });
              }));
  std::printf("  FileLock, idle bound 15 s  %8.3f\n", median_of_5([&] {
                return hand_over_ms(file, 1s, [&] { return FileLock(file, {.bound = 5s, .idle = 15s}).held(); });
              }));
  std::printf("  SDK storage lock           %8.3f\n", median_of_5([&] {
                return hand_over_ms(sdk_lock, 1s, [&] { return storage->take_turn().held(); });
              }));
  return 0;
}
