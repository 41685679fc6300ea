#include "lorvex/services/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "lorvex/fixtures/patience.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::TempDir;

using fixtures::OtherProgramsLock;

// Whether some other open file could take the lock right now.
bool free_for_others(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

TEST(FileLock, ABoundedWaitEndsWithoutTheLockWhileAnotherHolds) {
  TempDir tmp;
  const fs::path file = tmp / "x.lock";
  {
    OtherProgramsLock other(file);
    ASSERT_TRUE(other.locked());
    FileLock lock(file, {.bound = 200ms});
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.across_processes());
  }
  // A thread of this program holding it is waited for within the bound as well.
  {
    FileLock first(file, {.bound = fixtures::kPatience});
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(first.across_processes());
    auto second = std::async(std::launch::async, [&] { return FileLock(file, {.bound = 200ms}).held(); });
    ASSERT_TRUE(fixtures::ready_within(second));
    EXPECT_FALSE(second.get());
  }
  // The waits that ran out left nothing held: the lock is had again, also by others.
  FileLock again(file, {.bound = fixtures::kPatience});
  EXPECT_TRUE(again.held());
  EXPECT_TRUE(again.across_processes());
}

// Waits that ran out keep no part of the lock: once the holder lets go, others get it.
TEST(FileLock, AWaitThatRanOutDoesNotKeepTheLockOnceTheHolderLetsGo) {
  TempDir tmp;
  const fs::path file = tmp / "x.lock";
  OtherProgramsLock other(file);
  ASSERT_TRUE(other.locked());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(FileLock(file, {.bound = 50ms}).held());
  other.release();
  EXPECT_TRUE(fixtures::eventually([&] { return free_for_others(file); }));
  FileLock lock(file, {.bound = fixtures::kPatience});
  EXPECT_TRUE(lock.held());
}

// Waits that run out while another program holds the lock, with or without an idle
// bound, leave nothing of theirs in this one: no thread still waiting for the lock, no
// descriptor of the lock file.
TEST(FileLock, WaitsThatRunOutLeaveNoThreadOrDescriptorBehind) {
  TempDir tmp;
  const fs::path file = tmp / "x.lock";
  fixtures::OtherProgram other({LORVEX_BINARY_DIR "/services/lorvex-services-twin", "hold", file.string()});
  ASSERT_EQ(other.line(), "held");
  const fixtures::Held before = fixtures::held_now();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(FileLock(file, {.bound = 50ms}).held());
  EXPECT_FALSE(FileLock(file, {.bound = fixtures::kPatience, .idle = 300ms}).held());
  EXPECT_EQ(fixtures::held_now(), before);
  other.end();
  EXPECT_TRUE(FileLock(file, {.bound = fixtures::kPatience}).held());
}

// Another program that lets the lock go and takes it again at once (one that saves in a
// loop) lets a wait have it as it lets go: the wait is woken by the kernel then, as a
// blocking flock is, and does not have to find it free at one of its looks.
TEST(FileLock, AWaitGetsTheLockFromAHolderThatTakesItAgainAtOnce) {
  TempDir tmp;
  const fs::path file = tmp / "x.lock";
  fixtures::OtherProgram other({LORVEX_BINARY_DIR "/services/lorvex-services-twin", "hold-in-turns", file.string(), "20"});
  ASSERT_EQ(other.line(), "held");
  for (const FileLock::Wait wait : {FileLock::Wait{.bound = 2s}, FileLock::Wait{.bound = 2s, .idle = 1s}}) {
    SCOPED_TRACE(wait.idle.count());
    int got = 0;
    for (int i = 0; i < 20; ++i) got += FileLock(file, wait).held() ? 1 : 0;
    EXPECT_EQ(got, 20);
  }
}

// With an idle bound, a holder that refreshes is waited for past that bound; one that
// does not is given up at it, long before the overall bound.
TEST(FileLock, AnIdleBoundWaitsForAHolderAtWorkAndGivesUpOnAStuckOne) {
  TempDir tmp;
  const fs::path file = tmp / "x.lock";
  const FileLock::Wait wait{.bound = fixtures::kPatience, .idle = 1s};
  {
    OtherProgramsLock stuck(file);
    ASSERT_TRUE(stuck.locked());
    auto waiter = std::async(std::launch::async, [&] { return FileLock(file, wait).held(); });
    ASSERT_TRUE(fixtures::ready_within(waiter));
    EXPECT_FALSE(waiter.get());
  }
  {
    OtherProgramsLock working(file);
    ASSERT_TRUE(working.locked());
    std::atomic<bool> got{false};
    auto waiter = std::async(std::launch::async, [&] {
      FileLock lock(file, wait);
      got = lock.held();
    });
    // Refreshed for several idle bounds, then let go.
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      working.refresh();
      std::this_thread::sleep_for(50ms);
    }
    working.release();
    ASSERT_TRUE(fixtures::ready_within(waiter));
    EXPECT_TRUE(got);
  }
  // Within the program the same: the holder's refresh() keeps the waiter waiting.
  {
    std::optional<FileLock> holder;
    holder.emplace(file, wait);
    ASSERT_TRUE(holder->held());
    auto waiter = std::async(std::launch::async, [&] { return FileLock(file, wait).held(); });
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      holder->refresh();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(waiter.wait_for(0s), std::future_status::ready);
    holder.reset();
    ASSERT_TRUE(fixtures::ready_within(waiter));
    EXPECT_TRUE(waiter.get());
  }
}

}  // namespace
}  // namespace lorvex::services
