#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lorvex/core/poison_mutex.hpp"

namespace lorvex::core {
namespace {

TEST(PoisonMutex, NormalReleasesLeaveItClean) {
  PoisonMutex m;
  { auto g = m.lock(); EXPECT_FALSE(g.poisoned()); }
  std::thread t([&] { auto g = m.lock(); });
  t.join();
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonMutex, AHolderThatThrowsPoisonsItForGood) {
  PoisonMutex m;
  try {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  // Still lockable (not left locked), and every later guard sees the mark.
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
  }
}

TEST(PoisonMutex, AHolderOnAnotherThreadPoisonsIt) {
  PoisonMutex m;
  std::thread t([&] {
    try {
      auto g = m.lock();
      throw 7;
    } catch (int) {
    }
  });
  t.join();
  EXPECT_TRUE(m.lock().poisoned());
}

// A guard taken inside a destructor while another exception unwinds, and released
// normally there, did not fail while holding the lock.
struct LocksInDestructor {
  PoisonMutex& m;
  ~LocksInDestructor() { auto g = m.lock(); }
};

TEST(PoisonMutex, AGuardTakenDuringAnUnrelatedUnwindDoesNotPoison) {
  PoisonMutex m;
  try {
    LocksInDestructor l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonMutexDeathTest, FatalPoisonedLockEndsTheProcess) {
  EXPECT_DEATH(fatal_poisoned_lock("PendingOpen"), "lock of PendingOpen poisoned");
}

}  // namespace
}  // namespace lorvex::core
