#pragma once
// The background runtime of long commands: an asynchronous executor that runs the
// commands' short steps, and a pool of blocking threads that runs their jobs. A task
// hands its job to the pool together with a continuation and returns, so no thread
// waits for a job. A job that ends abnormally (an exception escapes it) ends only
// itself: the process-wide panic hook hears of it first, with the exception's text,
// then the continuation gets the runtime's description for the user (describe_panic).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lorvex/core/result.hpp"

namespace lorvex::desktop {

// What the panic hook hears: the task and the message, when the error carried one.
struct PanicInfo {
  std::uint64_t task = 0;
  std::optional<std::string> message;
  bool out_of_memory = false;  // the job failed to allocate (std::bad_alloc)
};

// The runtime's description of a job that did not end normally, which the user reads
// behind the command's failure prefix: Chinese, and without the exception's own text,
// which is the library's English and means nothing to the user (the panic hook has it).
std::string describe_panic(const PanicInfo& panic);
std::string describe_cancelled(std::uint64_t task);
// Empty: the process-wide hook of vessel/panic.hpp (which the diagnostics SDK's crash
// handler takes over); tests give their own.
using PanicHook = std::function<void(const PanicInfo&)>;

// A pool of threads that grows on demand up to `max_threads` and keeps its threads
// until it stops. Work runs in submission order as threads free up.
class WorkerPool {
 public:
  struct Work {
    std::function<void()> run;
    std::function<void()> cancel;  // called instead of run when the pool stops first
  };
  WorkerPool(std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();  // stops: see stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Once the pool has stopped, the work is cancelled at once instead.
  void submit(Work work);
  // Cancels the queued work that has not started, lets the running work finish and
  // joins the threads. Idempotent; must not be called from one of the pool's threads.
  void stop();

 private:
  void worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

class Runtime {
 public:
  struct Options {
    std::size_t async_threads = 2;
    std::size_t max_blocking_threads = 64;
    PanicHook panic_hook;  // empty: the process-wide hook
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the asynchronous executor and returns at once. An exception that
  // escapes it goes to the panic hook, then `on_abnormal_end` (when given) gets the
  // runtime's description. Returns the task number.
  std::uint64_t spawn(std::function<void()> task,
                      std::function<void(std::string)> on_abnormal_end = {});

  // Hands `job` to the blocking pool and returns at once. When the job has ended,
  // `then` runs on the asynchronous executor with the job's value, or with the
  // runtime's description when the job threw or was cancelled. Returns the task number.
  template <class T>
  std::uint64_t spawn_blocking(std::function<T()> job,
                               std::function<void(core::Result<T, std::string>)> then);

  // Jobs not yet started are cancelled (their continuations hear "task N was
  // cancelled"), running jobs and queued continuations finish, then the threads end.
  // Must not be called from a runtime thread.
  void shutdown();

  // The task number the next spawn will get (for tests that check descriptions).
  std::uint64_t peek_next_task() const { return next_task_.load() + 1; }

 private:
  // Runs `body`; when it throws, reports to the panic hook (from inside the handler, on
  // this thread) and gives what was reported.
  std::optional<PanicInfo> run_guarded(std::uint64_t task, const std::function<void()>& body) const;
  std::uint64_t next_task() { return next_task_.fetch_add(1) + 1; }

  PanicHook panic_hook_;
  std::atomic<std::uint64_t> next_task_{0};
  WorkerPool async_;
  WorkerPool blocking_;
};

template <class T>
std::uint64_t Runtime::spawn_blocking(std::function<T()> job,
                                      std::function<void(core::Result<T, std::string>)> then) {
  using Outcome = core::Result<T, std::string>;
  const std::uint64_t task = next_task();
  auto deliver = [this, then](std::shared_ptr<Outcome> outcome) {
    async_.submit({[then, outcome] { then(std::move(*outcome)); },
                   // The executor stopped before the continuation ran: run it here,
                   // so the command still answers once.
                   [then, outcome] { then(std::move(*outcome)); }});
  };
  auto run = [this, task, job = std::move(job), deliver] {
    std::shared_ptr<Outcome> outcome;
    auto panic = run_guarded(task, [&] { outcome = std::make_shared<Outcome>(job()); });
    if (panic) {
      outcome = std::make_shared<Outcome>(core::unexpected(describe_panic(*panic)));
    }
    deliver(std::move(outcome));
  };
  auto cancel = [task, deliver] {
    deliver(std::make_shared<Outcome>(core::unexpected(describe_cancelled(task))));
  };
  blocking_.submit({std::move(run), std::move(cancel)});
  return task;
}

}  // namespace lorvex::desktop
