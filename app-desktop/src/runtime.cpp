#include "lorvex/desktop/runtime.hpp"

#include <cstdio>
#include <new>

#include <fmt/format.h>

#include "vessel/panic.hpp"

namespace lorvex::desktop {

std::string describe_panic(const PanicInfo& panic) {
  if (panic.out_of_memory) return fmt::format("后台任务 {} 因内存不足而中止", panic.task);
  return fmt::format("后台任务 {} 异常中止（程序内部错误）", panic.task);
}

std::string describe_cancelled(std::uint64_t task) {
  return fmt::format("后台任务 {} 未运行即被取消（程序正在退出）", task);
}

// ---- WorkerPool ----

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads)
    : max_threads_(max_threads < 1 ? 1 : max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads && i < max_threads_; ++i) {
    threads_.emplace_back([this] { worker(); });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Work work) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(work));
      // Grow while every thread is busy, so a long job never delays a later one.
      if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker(); });
      }
      cv_.notify_one();
      return;
    }
  }
  if (work.cancel) work.cancel();
}

void WorkerPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left to run
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work.run();
    lock.lock();
  }
}

void WorkerPool::stop() {
  std::deque<Work> never_started;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    never_started.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& w : never_started) {
    if (w.cancel) w.cancel();
  }
  for (auto& t : threads) t.join();
}

// ---- Runtime ----

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : panic_hook_(std::move(options.panic_hook)),
      async_(options.async_threads, options.async_threads),
      blocking_(0, options.max_blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

std::optional<PanicInfo> Runtime::run_guarded(std::uint64_t task,
                                              const std::function<void()>& body) const {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    // A job that throws is a fatal program error of that job alone: the process-wide
    // hook hears of it first (with this thread's backtrace), then the job's caller.
    PanicInfo info{task, vessel::exception_message(std::current_exception()), false};
    try {
      throw;
    } catch (const std::bad_alloc&) {
      info.out_of_memory = true;
    } catch (...) {
    }
    if (panic_hook_) {
      panic_hook_(info);
    } else {
      vessel::report_job_panic(std::current_exception());
    }
    return info;
  }
}

std::uint64_t Runtime::spawn(std::function<void()> task,
                            std::function<void(std::string)> on_abnormal_end) {
  const std::uint64_t id = next_task();
  auto run = [this, id, task = std::move(task), on_abnormal_end = std::move(on_abnormal_end)] {
    auto panic = run_guarded(id, task);
    if (panic && on_abnormal_end) on_abnormal_end(describe_panic(*panic));
  };
  // Once the executor has stopped the task is run in place, so its command still answers.
  async_.submit({run, run});
  return id;
}

void Runtime::shutdown() {
  // Blocking pool first: the continuations of its last and cancelled jobs still reach
  // the executor, which runs them (in place once it has stopped).
  blocking_.stop();
  async_.stop();
}

}  // namespace lorvex::desktop
