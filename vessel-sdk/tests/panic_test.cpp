/*
 * Tests the panic hook machinery. set_panic_hook installs a hook that receives a PanicInfo with
 * message, location and thread name; take_panic_hook removes the current hook and returns it, so a
 * new hook can chain to it. run_panic_hook refuses to re-enter a hook that is already running, and
 * install_terminate_handler sends uncaught exceptions through the hook before aborting. PanicTest
 * clears the hook after each test.
 */
#include "vessel/panic.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Restores the default hook after each test so that tests do not see each other's hooks.
class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { vessel::set_panic_hook(nullptr); }
};

// The message comes from what() for std::exception, from the text for std::string and C strings,
// and is absent for any other payload.
TEST_F(PanicTest, JobPanicCarriesTheExceptionTextLocationAndThread) {
  struct Case {
    std::exception_ptr error;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::runtime_error("disk: full")), "disk: full"},
      {std::make_exception_ptr(std::string("plain text")), "plain text"},
      {std::make_exception_ptr("c text"), "c text"},
      {std::make_exception_ptr(42), std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<vessel::PanicInfo> seen;
    vessel::set_panic_hook([&](const vessel::PanicInfo& info) { seen.push_back(info); });
    std::thread worker([&] {
      // Linux limits thread names to 15 characters plus the terminator; "job-worker" fits.
      pthread_setname_np(pthread_self(), "job-worker");
      vessel::report_job_panic(c.error);
    });
    worker.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].thread_name, "job-worker");
    ASSERT_TRUE(seen[0].location.has_value());
    // The location is the call site in this file, and the line number is never zero.
    EXPECT_NE(seen[0].location->file.find("panic_test.cpp"), std::string::npos);
    EXPECT_GT(seen[0].location->line, 0u);
  }
}

TEST_F(PanicTest, TakenHookChainsBehindTheNewOne) {
  std::vector<std::string> order;
  vessel::set_panic_hook([&](const vessel::PanicInfo&) { order.push_back("first"); });
  auto previous = vessel::take_panic_hook();
  // The new hook captures the taken one by value and calls it itself, which produces the order
  // second, first.
  vessel::set_panic_hook([&, previous](const vessel::PanicInfo& info) {
    order.push_back("second");
    previous(info);
  });
  // A default-constructed PanicInfo is enough to run the hooks.
  vessel::run_panic_hook({});
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(PanicTest, PanicInsideTheHookDoesNotRecurse) {
  int runs = 0;
  vessel::set_panic_hook([&](const vessel::PanicInfo& info) {
    ++runs;
    // The nested call returns without running the hook again. The exception thrown below is also
    // kept inside run_panic_hook, or the test would fail here.
    vessel::run_panic_hook(info);  // a failure while handling a failure
    throw std::runtime_error("hook fails too");
  });
  vessel::run_panic_hook({});
  // runs is 1, not 2, because the nested call was refused.
  EXPECT_EQ(runs, 1);
  vessel::run_panic_hook({});  // the guard was released
  EXPECT_EQ(runs, 2);
}

void panic_with_default_hook() {
  vessel::PanicInfo info;
  info.message = "bad thing";
  info.location = vessel::PanicLocation{"src/x.cpp", 12, 5};
  info.thread_name = "main";
  vessel::run_panic_hook(info);
  // _Exit(0) skips cleanup, so exit code 0 shows that the default hook returned rather than
  // aborting.
  std::_Exit(0);
}

TEST_F(PanicTest, DefaultHookWritesOneLine) {
  // The expected form is one line: thread name, then file:line:column, then the message.
  EXPECT_EXIT(panic_with_default_hook(), ::testing::ExitedWithCode(0),
              "^thread 'main' panicked at src/x.cpp:12:5: bad thing\n$");
}

// The exception escapes the thread, so std::terminate runs the installed handler. It builds the
// PanicInfo from the current exception and the thread name, runs the hook, and then aborts.
TEST_F(PanicTest, UncaughtExceptionOnAThreadRunsTheHookThenAborts) {
  EXPECT_DEATH(
      {
        vessel::set_panic_hook([](const vessel::PanicInfo& info) {
          std::fprintf(stderr, "hook saw [%s] on [%s]\n", info.message.value_or("?").c_str(),
                       info.thread_name.c_str());
        });
        vessel::install_terminate_handler();
        std::thread t([] {
          pthread_setname_np(pthread_self(), "doomed");
          throw std::logic_error("escaped: for good");
        });
        t.join();
      },
      "hook saw \\[escaped: for good\\] on \\[doomed\\]");
}

TEST_F(PanicTest, TerminateInsideTheHookAbortsWithoutRecursing) {
  EXPECT_DEATH(
      {
        vessel::set_panic_hook([](const vessel::PanicInfo&) {
          std::fprintf(stderr, "hook entered\n");
          // Calling terminate while the hook is running must not enter the hook a second time.
          std::terminate();
        });
        vessel::install_terminate_handler();
        std::terminate();
      },
      "hook entered\nfatal error inside the panic hook; aborting");
}

}  // namespace
