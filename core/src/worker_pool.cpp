/*
 * Runs convert tasks on a pool of threads that share one queue of task indices. Each worker takes
 * an index, runs the task on a copy outside any lock, and writes the result back. A task that
 * comes back Pending goes back on the queue, and the state file is saved whenever a task ends Done
 * or Failed. A worker exits only when the queue is empty and no task is being run. Progress events
 * are thinned per task by ProgressThrottle before they reach the sink.
 */
#include "lorvex/core/worker_pool.hpp"

#include <thread>

#include "lorvex/core/state_file.hpp"

namespace lorvex::core {

// The first progress event for an index passes; after that, one passes only when kInterval has
// gone by since the last one that passed.
bool ProgressThrottle::admit(std::size_t index, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(index);
  if (it != last_.end() && now - it->second < kInterval) return false;
  last_[index] = now;
  return true;
}

void forward_task_event(const TaskEvent& event, std::size_t index, ProgressThrottle& throttle,
                        const TaskEventSink& sink) {
  // Only progress events are throttled; every other kind always reaches the sink.
  if (event.is_progress() && !throttle.admit(index, ProgressThrottle::Clock::now())) return;
  if (sink) sink(event);
}

void worker_loop(PoolShared& shared, std::optional<fs::path> state_file, const TaskRunner& run,
                 const TaskEventSink& sink) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(shared.queue.mu);
      while (shared.queue.indices.empty()) {
        if (shared.in_flight.load() == 0) return;
        // Waits with a timeout, so the exit test is repeated even if a wake-up is missed.
        shared.queue.cv.wait_for(lock, kIdleWait);
      }
      index = shared.queue.indices.front();
      shared.queue.indices.pop_front();
      // Counted under the queue lock, so no other worker can see an empty queue and zero in flight
      // while this task is still to be run.
      shared.in_flight.fetch_add(1);
    }

    ConvertTask copy;
    {
      std::lock_guard lock(shared.tasks_mu);
      // A copy is taken so the runner can work without holding tasks_mu.
      copy = shared.tasks[index];
    }

    const TaskEventSink forward = [&shared, &sink, index](const TaskEvent& ev) {
      forward_task_event(ev, index, shared.throttle, sink);
    };
    ConvertTask done = run(std::move(copy), index, forward);

    {
      std::lock_guard lock(shared.tasks_mu);
      const TaskStatus status = done.status;
      shared.tasks[index] = std::move(done);
      // Requeued before in_flight drops, so the pool cannot finish while a retry is still due.
      if (status == TaskStatus::Pending) {
        {
          std::lock_guard qlock(shared.queue.mu);
          shared.queue.indices.push_back(index);
        }
        shared.queue.cv.notify_one();
      }
      // Saved under tasks_mu, so each save sees one consistent set of tasks and no two saves share
      // the temp file at once.
      if (state_file && (status == TaskStatus::Done || status == TaskStatus::Failed)) {
        (void)save_state_file(*state_file, shared.tasks);  // the next save writes it all again
      }
    }

    {
      // Under the queue lock, so that a worker between its test and its wait cannot
      // miss the last wake-up.
      std::lock_guard lock(shared.queue.mu);
      shared.in_flight.fetch_sub(1);
    }
    // Wakes every waiter so each one checks again whether the pool is done.
    shared.queue.cv.notify_all();
  }
}

void run_worker_pool(std::size_t threads, PoolShared& shared,
                     const std::optional<fs::path>& state_file, const TaskRunner& run,
                     const TaskEventSink& sink) {
  // Zero threads is treated as one.
  if (threads == 0) threads = 1;
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers.emplace_back([&shared, state_file, &run, &sink] {
      worker_loop(shared, state_file, run, sink);
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace lorvex::core
