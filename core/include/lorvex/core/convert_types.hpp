#pragma once
// The records of a conversion batch: its options, one task per entry, the task states
// and the events the batch reports.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvex/core/entry.hpp"
#include "lorvex/core/result.hpp"

namespace lorvex::core {

namespace fs = std::filesystem;

// The options of one batch, built by its caller.
struct ConvertOptions {
  fs::path output_dir;
  std::string normal_template;
  std::string bangumi_template;
  std::optional<fs::path> state_file;  // absent: no state is read or written
  std::size_t workers = 1;             // largest number of worker threads
  bool faststart = false;
  bool write_title = false;
  bool sidecar = false;                // write "<stem>.meta.json" beside each output
  bool cover = false;                  // copy the entry's cover to "<stem>.jpg"
  bool include_incomplete = false;
};

// The stored value is the enumerator's number.
enum class TaskStatus : std::uint8_t {
  Pending = 0,  // waiting in the queue (also after a failed first attempt)
  Running = 1,
  Done = 2,
  SkippedExisting = 3,
  SkippedIncomplete = 4,
  SkippedNoStreams = 5,
  Failed = 6,
  Cancelled = 7,
};

inline constexpr std::size_t kTaskStatusCount = 8;

// "pending", "running", "done", "skipped_existing", ... as the state file writes them.
std::string_view task_status_state_name(TaskStatus s);
// "Pending", "Running", "Done", "SkippedExisting", ... as callers show them.
std::string_view task_status_display_name(TaskStatus s);
// The status of a state-file name, matched exactly (letter case included).
Result<TaskStatus, std::string> task_status_from_name(std::string_view name);

// Done, Failed, Cancelled and the three skipped states.
bool is_final_status(TaskStatus s);

struct ConvertTask {
  Entry entry;
  std::string name;        // file name of the path the task writes (or found existing)
  fs::path planned_output; // output_dir joined with the name made from the templates
  bool single_part = false;
  std::optional<std::uint64_t> bytes;
  std::optional<double> probed_secs;
  std::optional<fs::path> output;
  std::optional<std::string> error;  // the latest failed attempt's text
  std::uint32_t attempts = 0;
  bool suspicious = false;
  TaskStatus status = TaskStatus::Pending;
};

// What a batch reports. Every event names its task and carries its index in the batch.
struct TaskEvent {
  struct Skipped {
    std::string name;
    std::size_t index = 0;
    TaskStatus status = TaskStatus::SkippedExisting;
  };
  struct Started {
    std::string name;
    std::size_t index = 0;
  };
  struct Progress {
    std::string name;
    std::optional<std::uint64_t> expected_us;
    std::optional<std::uint64_t> out_time_us;
    std::optional<double> speed;
    std::size_t index = 0;
  };
  struct Done {
    std::string name;
    fs::path output;
    std::size_t index = 0;
    std::uint64_t bytes = 0;
    bool suspicious = false;
  };
  struct Failed {
    std::string name;
    std::string error;
    std::size_t index = 0;
    bool will_retry = false;
  };
  struct Cancelled {
    std::string name;
    std::size_t index = 0;
  };

  std::variant<Skipped, Started, Progress, Done, Failed, Cancelled> value;

  const std::string& name() const;
  std::size_t index() const;
  bool is_progress() const { return std::holds_alternative<Progress>(value); }
};

// Receives each event for the duration of the call. May be called from several worker
// threads at once; never called after the batch has returned.
using TaskEventSink = std::function<void(const TaskEvent&)>;

std::size_t count_tasks_with_status(std::span<const ConvertTask> tasks, TaskStatus status);

// One title-only flag per entry: its page is absent or below 2, and no other entry of
// this list shares its avid (an entry without avid shares none).
std::vector<bool> single_part_flags(std::span<const Entry> entries);

}  // namespace lorvex::core
