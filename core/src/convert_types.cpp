/*
 * Maps task statuses to their state-file and display names through one table and parses state
 * names back. It also counts tasks by status, reads the name and index common to every TaskEvent
 * variant, and flags which entries stand as single parts.
 */
#include "lorvex/core/convert_types.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace lorvex::core {

namespace {

struct StatusNames {
  TaskStatus status;
  std::string_view state_name;
  std::string_view display_name;
};

// names_of indexes this table by the enum value, so row i must hold the status whose value is i;
// parsing searches by name and does not depend on the order.
constexpr std::array<StatusNames, kTaskStatusCount> kStatusNames{{
    {TaskStatus::Pending, "pending", "Pending"},
    {TaskStatus::Running, "running", "Running"},
    {TaskStatus::Done, "done", "Done"},
    {TaskStatus::SkippedExisting, "skipped_existing", "SkippedExisting"},
    {TaskStatus::SkippedIncomplete, "skipped_incomplete", "SkippedIncomplete"},
    {TaskStatus::SkippedNoStreams, "skipped_no_streams", "SkippedNoStreams"},
    {TaskStatus::Failed, "failed", "Failed"},
    {TaskStatus::Cancelled, "cancelled", "Cancelled"},
}};

const StatusNames& names_of(TaskStatus s) {
  // The modulo keeps an out-of-range value inside the table; it then gets another status's names
  // rather than a read past the end.
  return kStatusNames[static_cast<std::size_t>(s) % kTaskStatusCount];
}

}  // namespace

std::string_view task_status_state_name(TaskStatus s) { return names_of(s).state_name; }
std::string_view task_status_display_name(TaskStatus s) { return names_of(s).display_name; }

// Exact, case-sensitive match on the state name: "done" parses, "Done" gives the error.
Result<TaskStatus, std::string> task_status_from_name(std::string_view name) {
  for (const auto& n : kStatusNames) {
    if (n.state_name == name) return n.status;
  }
  return unexpected("unknown task status: " + std::string(name));
}

bool is_final_status(TaskStatus s) {
  // Everything except Pending and Running counts as final, every skip and Cancelled included.
  return s != TaskStatus::Pending && s != TaskStatus::Running;
}

const std::string& TaskEvent::name() const {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, value);
}

std::size_t TaskEvent::index() const {
  return std::visit([](const auto& e) { return e.index; }, value);
}

std::size_t count_tasks_with_status(std::span<const ConvertTask> tasks, TaskStatus status) {
  return static_cast<std::size_t>(std::count_if(
      tasks.begin(), tasks.end(), [status](const ConvertTask& t) { return t.status == status; }));
}

// First counts entries per avid over the whole span, then flags each entry whose page is absent or
// below 2 and whose avid is absent or held by no other entry. Example: two entries with avid 7
// (pages 1 and 2) are both false; a lone entry with avid 9 and page 1 is true.
std::vector<bool> single_part_flags(std::span<const Entry> entries) {
  std::map<std::int64_t, std::size_t> per_avid;
  for (const auto& e : entries) {
    if (e.meta.avid) ++per_avid[*e.meta.avid];
  }
  std::vector<bool> flags;
  flags.reserve(entries.size());
  for (const auto& e : entries) {
    const bool first_page = !e.meta.page || *e.meta.page < 2;
    const bool alone = !e.meta.avid || per_avid[*e.meta.avid] < 2;
    flags.push_back(first_page && alone);
  }
  return flags;
}

}  // namespace lorvex::core
