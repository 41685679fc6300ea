/*
 * Runs a conversion batch: makes the output folder, clears stale temporary files, reads the done
 * outputs of an earlier run from the state file, plans the tasks, then converts the pending ones
 * and saves the state once more at the end. Conversion runs either in a loop on the calling
 * thread, working on the plan's own queue, or in the worker pool, which takes over the task list
 * and queue and hands the tasks back after every worker has ended. The state file is saved after
 * each Done or Failed task, and a failed save is an error only in the last save.
 */
#include "lorvex/core/batch.hpp"

#include <algorithm>

#include "lorvex/core/batch_plan.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/state_file.hpp"
#include "lorvex/core/worker_pool.hpp"

namespace lorvex::core {

namespace {

// Only an attempt's final outcomes cause a save; Pending (a failed first attempt awaiting its
// retry) and Cancelled do not.
bool saves_state(TaskStatus s) { return s == TaskStatus::Done || s == TaskStatus::Failed; }

void run_sequential(BatchPlan& plan, const ConvertOptions& options, const FfmpegTools& tools,
                    const CancelToken& token, const TaskEventSink& sink,
                    ProcessLauncher& launcher) {
  auto& queue = plan.queue;
  while (!queue.empty()) {
    const std::size_t index = queue.front();
    queue.pop_front();
    ConvertTask done =
        convert_task(plan.tasks[index], index, options, tools, token, sink, launcher);
    const TaskStatus status = done.status;
    plan.tasks[index] = std::move(done);
    // Pending here means convert_task failed a first attempt; the index goes to the back, so the
    // retry runs after every other queued task.
    if (status == TaskStatus::Pending) queue.push_back(index);  // retried after the rest
    if (options.state_file && saves_state(status)) {
      (void)save_state_file(*options.state_file, plan.tasks);  // the next save writes it all
    }
    // Once cancelled, every task still queued, a just re-queued retry included, is marked
    // Cancelled and reported; clearing the queue ends the loop.
    if (token.is_cancelled()) {
      for (const std::size_t i : queue) {
        ConvertTask& t = plan.tasks[i];
        t.status = TaskStatus::Cancelled;
        if (sink) sink(TaskEvent{TaskEvent::Cancelled{t.name, i}});
      }
      queue.clear();
    }
  }
}

}  // namespace

CoreResult<std::vector<ConvertTask>> run_batch(std::span<const Entry> entries,
                                               const ConvertOptions& options,
                                               const FfmpegTools& tools, const CancelToken& token,
                                               const TaskEventSink& sink,
                                               ProcessLauncher& launcher) {
  // With no entries nothing is touched: no folder is made and no state file is read or written.
  if (entries.empty()) return std::vector<ConvertTask>{};

  std::error_code ec;
  fs::create_directories(options.output_dir, ec);
  if (ec) return CoreError::io(ec);
  // Once per run, not per task: each sweep lists the whole folder.
  remove_stale_temp_files(options.output_dir);

  const DoneOutputs done =
      options.state_file ? read_done_outputs(*options.state_file) : DoneOutputs{};

  auto planned = plan_batch(entries, options, done, sink);
  if (!planned) return planned.error();
  BatchPlan plan = std::move(*planned);

  const std::size_t pending = plan.queue.size();
  // Threads gain nothing with one worker or a single pending task, e.g. workers 4 with pending 1
  // converts on the calling thread.
  if (options.workers < 2 || pending < 2) {
    run_sequential(plan, options, tools, token, sink, launcher);
  } else {
    PoolShared shared;
    shared.tasks = std::move(plan.tasks);
    shared.queue.indices = std::move(plan.queue);
    // The runner captures options, tools, token and launcher by reference; they outlive it because
    // run_worker_pool returns only once every worker has ended.
    const TaskRunner run = [&](ConvertTask task, std::size_t index, const TaskEventSink& forward) {
      return convert_task(std::move(task), index, options, tools, token, forward, launcher);
    };
    // No more threads than pending tasks: 8 workers with 3 pending start 3 threads.
    run_worker_pool(std::min(pending, options.workers), shared, options.state_file, run, sink);
    plan.tasks = std::move(shared.tasks);
  }

  // Unlike the per-task saves, a failure here fails the whole batch even though its tasks were
  // converted.
  if (options.state_file) {
    if (auto saved = save_state_file(*options.state_file, plan.tasks); !saved) {
      return saved.error();
    }
  }
  return std::move(plan.tasks);
}

}  // namespace lorvex::core
