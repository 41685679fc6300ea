/*
 * Tracks the one conversion run allowed at a time, and turns conversion requests and results to
 * and from JSON. ConvertState keeps a cancel-token slot under one lock and a run count under
 * another. start claims the slot and counts the run, running_token lets a run re-read the slot,
 * finish frees the slot and wakes waiters, and cancel_and_wait cancels and then blocks until the
 * count is zero. A request is read from an object with named fields or from a two-element array,
 * and tasks are counted by status into a summary that is written back with camelCase keys.
 */
#include "lorvex/desktop/convert.hpp"

#include <fmt/format.h>

#include "lorvex/core/json.hpp"

namespace lorvex::desktop {

// A slot whose token is cancelled counts as free, so a new run may start while the cancelled one
// is still finishing; runs_ counts both runs, and that count is what cancel_and_wait waits on.
ConvertState::Start ConvertState::start(const core::CancelToken& fresh) {
  {
    auto lock = mu_.lock();
    // A poisoned lock refuses the start and leaves both the slot and the count untouched.
    if (lock.poisoned()) return Start::Poisoned;
    if (slot_ && !slot_->is_cancelled()) return Start::Busy;
    slot_ = fresh;
  }
  std::lock_guard runs(runs_mu_);
  ++runs_;
  return Start::Started;
}

core::Result<core::CancelToken, std::string> ConvertState::running_token(
    const core::CancelToken& own) {
  auto lock = mu_.lock();
  if (lock.poisoned()) return core::unexpected(std::string(kConvertLockPoisoned));
  // Fails when a newer run has replaced the slot or finish has already cleared it, so a run can
  // tell that it no longer owns the slot.
  if (!slot_ || !slot_->same_as(own)) return core::unexpected(std::string(kConvertStateLost));
  return *slot_;
}

void ConvertState::finish(const core::CancelToken& own) {
  {
    auto lock = mu_.lock();
    // The slot is cleared only if it still holds this run's token, so a cancelled run that
    // finishes late never frees a newer run's slot. The count is lowered even when the lock is
    // poisoned.
    if (!lock.poisoned() && slot_ && slot_->same_as(own)) slot_.reset();
  }
  std::lock_guard runs(runs_mu_);
  if (runs_ > 0) --runs_;
  runs_cv_.notify_all();
}

void ConvertState::cancel() {
  auto lock = mu_.lock();
  if (lock.poisoned()) return;
  if (slot_) slot_->request_cancel();
}

bool ConvertState::cancel_and_wait(std::chrono::milliseconds limit) {
  // A run started before a cancel holds a token that is set already; only the slot's
  // may still need setting.
  cancel();
  std::unique_lock runs(runs_mu_);
  // Returns false if runs remain when the limit expires; the predicate is checked under runs_mu_,
  // the same lock finish holds when it lowers the count.
  return runs_cv_.wait_for(runs, limit, [&] { return runs_ == 0; });
}

// Reports a slot even when its token is already cancelled, unlike start's busy test.
bool ConvertState::occupied() {
  auto lock = mu_.lock();
  return slot_.has_value();
}

namespace {

constexpr const char* kRecordName = "struct ConvertRequest";

core::Result<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return core::unexpected(invalid_type_message(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return core::unexpected(invalid_type_message(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

core::Result<std::optional<std::vector<std::string>>, std::string> read_optional_texts(
    const Json& v) {
  // A null value leaves entry_roots unset, the same result as an absent key.
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  auto texts = read_texts(v);
  if (!texts) return core::unexpected(texts.error());
  return std::optional<std::vector<std::string>>(std::move(texts).value());
}

}  // namespace

core::Result<ConvertRequest, std::string> convert_request_from_json(const Json& value) {
  ConvertRequest req;
  if (value.is_object()) {
    auto roots = value.find("roots");
    // roots is required, while entryRoots may be absent or null.
    if (roots == value.end()) return core::unexpected(std::string("missing field `roots`"));
    auto r = read_texts(*roots);
    if (!r) return core::unexpected(r.error());
    req.roots = std::move(r).value();
    if (auto sel = value.find("entryRoots"); sel != value.end()) {
      auto s = read_optional_texts(*sel);
      if (!s) return core::unexpected(s.error());
      req.entry_roots = std::move(s).value();
    }
    return req;
  }
  if (value.is_array()) {
    // The array form is positional, [roots, entryRoots], with both elements present; for example
    // [["a"]] fails with "invalid length 1".
    if (value.size() != 2) {
      return core::unexpected(fmt::format("invalid length {}, expected {} with 2 elements",
                                          value.size(), kRecordName));
    }
    auto r = read_texts(value[0]);
    if (!r) return core::unexpected(r.error());
    req.roots = std::move(r).value();
    auto s = read_optional_texts(value[1]);
    if (!s) return core::unexpected(s.error());
    req.entry_roots = std::move(s).value();
    return req;
  }
  return core::unexpected(invalid_type_message(value, kRecordName));
}

ConvertRecord convert_record_of_task(const core::ConvertTask& task) {
  return ConvertRecord{task.name, std::string(core::task_status_display_name(task.status)),
                       task.bytes, task.error};
}

ConvertSummary convert_summary_of_tasks(std::span<const core::ConvertTask> tasks) {
  using core::TaskStatus;
  ConvertSummary s;
  // Each count scans the whole list once; a task whose status is not one of these six shows up
  // only in records.
  s.done = core::count_tasks_with_status(tasks, TaskStatus::Done);
  s.skipped_existing = core::count_tasks_with_status(tasks, TaskStatus::SkippedExisting);
  s.skipped_incomplete = core::count_tasks_with_status(tasks, TaskStatus::SkippedIncomplete);
  s.skipped_no_streams = core::count_tasks_with_status(tasks, TaskStatus::SkippedNoStreams);
  s.failed = core::count_tasks_with_status(tasks, TaskStatus::Failed);
  s.cancelled = core::count_tasks_with_status(tasks, TaskStatus::Cancelled);
  s.records.reserve(tasks.size());
  for (const auto& t : tasks) {
    // suspicious is counted on its own, whatever the task's status.
    if (t.suspicious) ++s.suspicious;
    s.records.push_back(convert_record_of_task(t));
  }
  return s;
}

Json convert_record_to_json(const ConvertRecord& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["status"] = r.status;
  // A missing bytes or error value is written as JSON null rather than left out.
  j["bytes"] = core::or_null<Json>(r.bytes);
  j["error"] = core::or_null<Json>(r.error);
  return j;
}

Json convert_summary_to_json(const ConvertSummary& s) {
  Json j = Json::object();
  j["done"] = s.done;
  j["skippedExisting"] = s.skipped_existing;
  j["skippedIncomplete"] = s.skipped_incomplete;
  j["skippedNoStreams"] = s.skipped_no_streams;
  j["failed"] = s.failed;
  j["cancelled"] = s.cancelled;
  j["suspicious"] = s.suspicious;
  Json records = Json::array();
  for (const auto& r : s.records) records.push_back(convert_record_to_json(r));
  j["records"] = std::move(records);
  return j;
}

}  // namespace lorvex::desktop
