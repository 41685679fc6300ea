/*
 * Exercises Runtime, which runs blocking jobs on a pool and tasks on executor threads, then hands
 * each one's value or a fixed user text to a continuation. A job that throws is reported with its
 * thrown text to a panic hook: the runtime's own, or else the process-wide vessel hook. The
 * continuation sees only describe_panic's wording for the task id. run_and_wait turns a
 * continuation into a future, so each test waits with bounded patience.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>

#include "lorvex/desktop/runtime.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "vessel/panic.hpp"

namespace lorvex::desktop {
namespace {

template <class T>
using Outcome = core::Result<T, std::string>;

template <class T>
Outcome<T> run_and_wait(Runtime& rt, std::function<T()> job, std::uint64_t* task = nullptr) {
  std::promise<Outcome<T>> p;
  // The continuation may run on a pool thread; the promise hands its outcome back to the waiting
  // test thread.
  const auto id = rt.spawn_blocking<T>(std::move(job), [&](Outcome<T> o) { p.set_value(std::move(o)); });
  // The id is passed out because the expected texts embed it.
  if (task) *task = id;
  auto f = p.get_future();
  // A job that never answers yields a "<timeout>" error, so the test fails with a message instead
  // of hanging.
  if (!fixtures::ready_within(f)) {
    return core::unexpected(std::string("<timeout>"));
  }
  return f.get();
}

// The user reads these behind a command's prefix: Chinese, never the exception's text.
TEST(RuntimeTexts, Descriptions) {
  // The thrown text in the second field never reaches the wording. Only the task id and the third
  // field change it; the third field picks the out-of-memory wording.
  EXPECT_EQ(describe_panic({7, std::nullopt, false}), "后台任务 7 异常中止（程序内部错误）");
  EXPECT_EQ(describe_panic({12, "a \"b\" \\ c\n", false}), "后台任务 12 异常中止（程序内部错误）");
  EXPECT_EQ(describe_panic({3, "std::bad_alloc", true}), "后台任务 3 因内存不足而中止");
  EXPECT_EQ(describe_cancelled(4), "后台任务 4 未运行即被取消（程序正在退出）");
}

TEST(Runtime, JobThatThrowsAnExceptionEndsOnlyItself) {
  std::vector<PanicInfo> hooked;
  std::mutex mu;
  // The hook runs on a pool thread while the test thread reads `hooked`, hence the mutex.
  Runtime rt({.async_threads = 2, .max_blocking_threads = 4, .panic_hook = [&](const PanicInfo& i) {
                std::lock_guard lock(mu);
                hooked.push_back(i);
              }});
  std::uint64_t task = 0;
  auto out = run_and_wait<int>(rt, []() -> int { throw std::runtime_error("no \"disk\""); }, &task);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), describe_panic({task, std::nullopt, false}));
  // No part of the exception's text may leak into the user's text.
  EXPECT_EQ(out.error().find("disk"), std::string::npos) << out.error();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(hooked.size(), 1u);  // the hook heard of it before the continuation ran
    EXPECT_EQ(hooked[0].task, task);
    EXPECT_EQ(hooked[0].message, "no \"disk\"");
  }
  // The program goes on: the runtime still runs jobs.
  auto next = run_and_wait<std::string>(rt, [] { return std::string("fine"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "fine");
}

TEST(Runtime, JobThatThrowsANonExceptionPanicsWithoutMessage) {
  std::optional<PanicInfo> hooked;
  Runtime rt({.async_threads = 1, .max_blocking_threads = 2,
              .panic_hook = [&](const PanicInfo& i) { hooked = i; }});
  std::uint64_t task = 0;
  // A thrown int carries no what() text, so the hook's message is empty, while the continuation's
  // text matches any other throw.
  auto out = run_and_wait<int>(rt, []() -> int { throw 42; }, &task);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), describe_panic({task, std::nullopt, false}));
  ASSERT_TRUE(hooked);
  EXPECT_FALSE(hooked->message);
  EXPECT_EQ(*run_and_wait<int>(rt, [] { return 5; }), 5);
}

// A job that runs out of memory says so, in the user's words; the hook hears the
// library's own text.
TEST(Runtime, AJobOutOfMemorySaysSo) {
  std::optional<PanicInfo> hooked;
  Runtime rt({.async_threads = 1, .max_blocking_threads = 2,
              .panic_hook = [&](const PanicInfo& i) { hooked = i; }});
  std::uint64_t task = 0;
  auto out = run_and_wait<int>(rt, []() -> int { throw std::bad_alloc(); }, &task);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "后台任务 " + std::to_string(task) + " 因内存不足而中止");
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->message, "std::bad_alloc");
}

TEST(Runtime, WaitingForJobsHoldsNoExecutorThread) {
  // One executor thread, four jobs that can only finish together: they must each get a
  // pool thread of their own while the executor stays free.
  Runtime rt({.async_threads = 1, .max_blocking_threads = 8, .panic_hook = {}});
  // Each job blocks in the latch until all four have started, so they finish only if four pool
  // threads run them at once; otherwise `done` is never set and the bounded wait fails.
  std::latch all_started(4);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    // The executor task only schedules the blocking job and returns, leaving the single executor
    // thread free for the next spawn.
    rt.spawn([&] {
      rt.spawn_blocking<int>(
          [&] {
            all_started.arrive_and_wait();
            return 1;
          },
          [&](Outcome<int> o) {
            EXPECT_TRUE(o);
            if (++finished == 4) done.set_value();
          });
    });
  }
  EXPECT_TRUE(fixtures::ready_within(done.get_future()));
}

TEST(Runtime, ExceptionInATaskReachesItsHandler) {
  Runtime rt({.async_threads = 1, .max_blocking_threads = 1, .panic_hook = [](const PanicInfo&) {}});
  std::promise<std::string> p;
  const auto id = rt.spawn([] { throw std::logic_error("bad"); },
                           [&](std::string d) { p.set_value(std::move(d)); });
  // spawn's error handler receives the same describe_panic text, keyed by the id that spawn
  // returned.
  EXPECT_EQ(p.get_future().get(), describe_panic({id, std::nullopt, false}));
}

TEST(Runtime, JobsNotStartedAtShutdownAreCancelled) {
  Runtime rt({.async_threads = 1, .max_blocking_threads = 1, .panic_hook = {}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  std::promise<Outcome<int>> second;
  // Occupies the only pool thread until `release` is set, so the second job can only wait in the
  // queue.
  rt.spawn_blocking<int>(
      [&] {
        first_running.set_value();
        released.wait();
        return 1;
      },
      [](Outcome<int>) {});
  first_running.get_future().wait();
  const auto task = rt.spawn_blocking<int>([] { return 2; },
                                           [&](Outcome<int> o) { second.set_value(std::move(o)); });
  // shutdown runs on another thread so this thread can still release the first job; the stopper is
  // joined only after that.
  std::thread stopper([&] { rt.shutdown(); });
  auto f = second.get_future();
  // The second job's cancellation must arrive while the first job still runs, before `release` is
  // set.
  ASSERT_TRUE(fixtures::ready_within(f));
  auto out = f.get();
  release.set_value();
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), describe_cancelled(task));
}

// Without a hook of its own the runtime reports to the process-wide hook, which also
// sees thrown texts as messages.
TEST(Runtime, ReportsToTheProcessHook) {
  std::mutex mu;
  std::vector<std::optional<std::string>> seen;
  vessel::set_panic_hook([&](const vessel::PanicInfo& info) {
    std::lock_guard lock(mu);
    seen.push_back(info.message);
  });
  Runtime rt;
  std::uint64_t task = 0;
  auto out = run_and_wait<int>(rt, []() -> int { throw std::string("plain text"); }, &task);
  // Reset before any assertion, so an early return cannot leave the process hook holding
  // references to `mu` and `seen`.
  vessel::set_panic_hook({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), describe_panic({task, std::nullopt, false}));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "plain text");
}

}  // namespace
}  // namespace lorvex::desktop
