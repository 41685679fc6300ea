#include "lorvex/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "lorvex/core/state_file.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressThrottle::Clock;

TEST(ProgressThrottle, OnePerTaskPer800Ms) {
  ProgressThrottle t;
  const Clock::time_point t0{};
  struct Step {
    std::size_t index;
    std::chrono::milliseconds at;
    bool passes;
  };
  const std::vector<Step> steps = {
      {0, 0ms, true},      // a task's first event always passes
      {0, 300ms, false},   // dropped, not delayed
      {0, 600ms, false},
      {1, 650ms, true},    // another task has its own clock
      {0, 900ms, true},    // 900 ms after the last one that passed
      {0, 1699ms, false},
      {0, 1700ms, true},   // exactly 800 ms passes
      {1, 1000ms, false},  // 350 ms after task 1's last
  };
  for (const auto& s : steps) {
    EXPECT_EQ(t.admit(s.index, t0 + s.at), s.passes) << s.index << " at " << s.at.count();
  }
}

struct Recorder {
  std::mutex mu;
  std::vector<TaskEvent> events;
  TaskEventSink sink() {
    return [this](const TaskEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
};

// Fills the shared state with `n` Pending tasks queued in order.
void fill(PoolShared& shared, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    ConvertTask t;
    t.name = fmt::format("t{}.mp4", i);
    t.entry.root = "/c/" + std::to_string(i);
    t.planned_output = "/o/" + t.name;
    shared.tasks.push_back(t);
    shared.queue.indices.push_back(i);
  }
}

TEST(WorkerPool, FailedFirstAttemptGoesToTheEndAndEveryTaskEndsFinal) {
  PoolShared shared;
  fill(shared, 10);
  std::mutex mu;
  std::vector<std::size_t> order;  // indices in the order attempts started
  std::set<std::thread::id> threads;
  const TaskRunner run = [&](ConvertTask t, std::size_t index, const TaskEventSink& sink) {
    {
      std::lock_guard lock(mu);
      order.push_back(index);
      threads.insert(std::this_thread::get_id());
    }
    ++t.attempts;
    sink(TaskEvent{TaskEvent::Started{t.name, index}});
    std::this_thread::sleep_for(5ms);
    if (index == 3 && t.attempts == 1) {
      t.status = TaskStatus::Pending;
      sink(TaskEvent{TaskEvent::Failed{t.name, "boom", index, true}});
    } else {
      t.status = TaskStatus::Done;
      sink(TaskEvent{TaskEvent::Done{t.name, t.planned_output, index, 1, false}});
    }
    return t;
  };
  Recorder rec;
  run_worker_pool(2, shared, std::nullopt, run, rec.sink());

  for (const auto& t : shared.tasks) EXPECT_EQ(t.status, TaskStatus::Done) << t.name;
  EXPECT_EQ(shared.tasks[3].attempts, 2u);
  EXPECT_EQ(threads.size(), 2u);
  ASSERT_EQ(order.size(), 11u);
  // Taken in planning order (two workers may record adjacent takes the other way
  // round); the retry comes after every task queued before the failure, so it is the
  // last take of all.
  const std::set<std::size_t> first(order.begin(), order.begin() + 4);
  EXPECT_EQ(first, (std::set<std::size_t>{0, 1, 2, 3}));
  const auto retry = std::find(order.begin() + 4, order.end(), 3u);
  ASSERT_NE(retry, order.end());
  EXPECT_GE(retry - order.begin(), 9);
  EXPECT_EQ(rec.events.size(), 22u);
  EXPECT_EQ(shared.in_flight.load(), 0u);
}

// The last task fails once while the other workers have nothing to do: they must stay
// until it is stored back, and one of them may take the retry.
TEST(WorkerPool, IdleWorkersWaitForARequeuedTask) {
  PoolShared shared;
  fill(shared, 1);
  std::atomic<int> attempts{0};
  const TaskRunner run = [&](ConvertTask t, std::size_t, const TaskEventSink&) {
    ++t.attempts;
    ++attempts;
    std::this_thread::sleep_for(50ms);
    t.status = t.attempts == 1 ? TaskStatus::Pending : TaskStatus::Failed;
    return t;
  };
  run_worker_pool(4, shared, std::nullopt, run, [](const TaskEvent&) {});
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(shared.tasks[0].status, TaskStatus::Failed);
}

TEST(WorkerPool, ProgressIsThinnedPerTaskOtherEventsAlwaysPass) {
  PoolShared shared;
  fill(shared, 4);
  const TaskRunner run = [](ConvertTask t, std::size_t index, const TaskEventSink& sink) {
    sink(TaskEvent{TaskEvent::Started{t.name, index}});
    for (std::uint64_t i = 0; i < 50; ++i) {
      sink(TaskEvent{TaskEvent::Progress{t.name, 1000, i, 1.0, index}});
    }
    sink(TaskEvent{TaskEvent::Failed{t.name, "x", index, false}});
    t.status = TaskStatus::Failed;
    return t;
  };
  Recorder rec;
  run_worker_pool(4, shared, std::nullopt, run, rec.sink());
  std::map<std::size_t, int> progress, other;
  for (const auto& e : rec.events) {
    (e.is_progress() ? progress : other)[e.index()]++;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(progress[i], 1) << i;  // 50 events well within 800 ms: only the first
    EXPECT_EQ(other[i], 2) << i;
  }
}

TEST(WorkerPool, SavesTheStateFileAfterDoneAndFailedTasks) {
  fixtures::TempDir dir;
  const fs::path state = dir / "state.json";
  PoolShared shared;
  fill(shared, 3);
  std::atomic<int> saw_file_before{0};
  const TaskRunner run = [&](ConvertTask t, std::size_t index, const TaskEventSink&) {
    // Task 2 runs after some earlier task was stored and saved (2 workers).
    if (index == 2 && fs::exists(state)) ++saw_file_before;
    std::this_thread::sleep_for(index == 2 ? 0ms : 20ms);
    t.status = index == 1 ? TaskStatus::Failed : TaskStatus::Done;
    t.bytes = 100 + index;
    ++t.attempts;
    return t;
  };
  run_worker_pool(2, shared, state, run, [](const TaskEvent&) {});
  auto loaded = load_state_file(fixtures::read_file(state));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->tasks, state_tasks_of(shared.tasks));
  EXPECT_EQ(saw_file_before.load(), 1);
}

}  // namespace
}  // namespace lorvex::core
