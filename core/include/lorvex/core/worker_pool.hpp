#pragma once
// The worker pool of a conversion batch: several threads take task indices from one
// queue and convert them one at a time; a task whose first attempt failed goes back to
// the end of the queue. Progress events are thinned to one per task per 800 ms.
//
// Locks: the queue lock, the task list lock and the throttle lock. The task list lock
// may be held while the queue lock is taken, never the other way round; the throttle
// lock is held only for its own test. The sink is called with no lock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lorvex/core/convert_types.hpp"

namespace lorvex::core {

// Converts one task copy (one attempt) and returns it updated, reporting through `sink`.
// Called on several worker threads at once, with no lock held.
using TaskRunner =
    std::function<ConvertTask(ConvertTask task, std::size_t index, const TaskEventSink& sink)>;

// Lets through the first Progress event of a task and then one per kInterval.
// May be used from several threads at once.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{800};

  // True when the event at `now` passes (and becomes the task's last passed event).
  // An event exactly kInterval after the last one passes.
  bool admit(std::size_t index, Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::size_t, Clock::time_point> last_;
};

struct WorkQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::size_t> indices;  // first in, first out
};

// The state one pooled run shares among its workers.
struct PoolShared {
  WorkQueue queue;
  // Tasks taken from the queue and not yet stored back. Raised under the queue lock in
  // the same step that takes the index, so an idle worker never sees an empty queue
  // with nothing in flight while a task is on its way to a worker.
  std::atomic<std::size_t> in_flight{0};
  std::mutex tasks_mu;
  std::vector<ConvertTask> tasks;
  ProgressThrottle throttle;
};

// An idle worker looks at the queue again at least this often.
inline constexpr std::chrono::milliseconds kIdleWait{200};

// Starts `threads` workers (at least one), waits until every one has ended, returns.
// Every task in the list then has a final status, provided `run` never returns a task
// Running. With a state file, the worker that stores a Done or Failed task saves the
// whole list under the task list lock; a failed save is ignored.
void run_worker_pool(std::size_t threads, PoolShared& shared,
                     const std::optional<fs::path>& state_file, const TaskRunner& run,
                     const TaskEventSink& sink);

// The body of one worker thread.
void worker_loop(PoolShared& shared, std::optional<fs::path> state_file, const TaskRunner& run,
                 const TaskEventSink& sink);

// Passes the event of task `index` on to `sink`, dropping Progress events the throttle
// refuses. Other events always pass.
void forward_task_event(const TaskEvent& event, std::size_t index, ProgressThrottle& throttle,
                        const TaskEventSink& sink);

}  // namespace lorvex::core
