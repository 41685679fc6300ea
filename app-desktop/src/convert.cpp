#include "lorvex/core/json.hpp"
#include "lorvex/desktop/convert.hpp"
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
#include <fmt/format.h>
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
namespace lorvex::desktop {
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
ConvertState::Start ConvertState::start(const core::CancelToken& fresh) {
#include "lorvex/core/json.hpp"
  auto lock = mu_.lock();
#include "lorvex/core/json.hpp"
  if (lock.poisoned()) return Start::Poisoned;
#include "lorvex/core/json.hpp"
  if (slot_ && !slot_->is_cancelled()) return Start::Busy;
#include "lorvex/core/json.hpp"
  slot_ = fresh;
#include "lorvex/core/json.hpp"
  return Start::Started;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
core::Result<core::CancelToken, std::string> ConvertState::running_token(
#include "lorvex/core/json.hpp"
    const core::CancelToken& own) {
#include "lorvex/core/json.hpp"
  auto lock = mu_.lock();
#include "lorvex/core/json.hpp"
  if (lock.poisoned()) return core::unexpected(std::string(kConvertLockPoisoned));
#include "lorvex/core/json.hpp"
  if (!slot_ || !slot_->same_as(own)) return core::unexpected(std::string(kConvertStateLost));
#include "lorvex/core/json.hpp"
  return *slot_;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
void ConvertState::finish(const core::CancelToken& own) {
#include "lorvex/core/json.hpp"
  auto lock = mu_.lock();
#include "lorvex/core/json.hpp"
  if (lock.poisoned()) return;
#include "lorvex/core/json.hpp"
  if (slot_ && slot_->same_as(own)) slot_.reset();
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
void ConvertState::cancel() {
#include "lorvex/core/json.hpp"
  auto lock = mu_.lock();
#include "lorvex/core/json.hpp"
  if (lock.poisoned()) return;
#include "lorvex/core/json.hpp"
  if (slot_) slot_->request_cancel();
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
bool ConvertState::occupied() {
#include "lorvex/core/json.hpp"
  auto lock = mu_.lock();
#include "lorvex/core/json.hpp"
  return slot_.has_value();
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
namespace {
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
constexpr const char* kRecordName = "struct ConvertRequest";
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
core::Result<std::vector<std::string>, std::string> read_texts(const Json& v) {
#include "lorvex/core/json.hpp"
  if (!v.is_array()) return core::unexpected(invalid_type_message(v, "a sequence"));
#include "lorvex/core/json.hpp"
  std::vector<std::string> out;
#include "lorvex/core/json.hpp"
  out.reserve(v.size());
#include "lorvex/core/json.hpp"
  for (const auto& item : v) {
#include "lorvex/core/json.hpp"
    if (!item.is_string()) return core::unexpected(invalid_type_message(item, "a string"));
#include "lorvex/core/json.hpp"
    out.push_back(item.get<std::string>());
#include "lorvex/core/json.hpp"
  }
#include "lorvex/core/json.hpp"
  return out;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
core::Result<std::optional<std::vector<std::string>>, std::string> read_optional_texts(
#include "lorvex/core/json.hpp"
    const Json& v) {
#include "lorvex/core/json.hpp"
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
#include "lorvex/core/json.hpp"
  auto texts = read_texts(v);
#include "lorvex/core/json.hpp"
  if (!texts) return core::unexpected(texts.error());
#include "lorvex/core/json.hpp"
  return std::optional<std::vector<std::string>>(std::move(texts).value());
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
}  // namespace
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
core::Result<ConvertRequest, std::string> convert_request_from_json(const Json& value) {
#include "lorvex/core/json.hpp"
  ConvertRequest req;
#include "lorvex/core/json.hpp"
  if (value.is_object()) {
#include "lorvex/core/json.hpp"
    auto roots = value.find("roots");
#include "lorvex/core/json.hpp"
    if (roots == value.end()) return core::unexpected(std::string("missing field `roots`"));
#include "lorvex/core/json.hpp"
    auto r = read_texts(*roots);
#include "lorvex/core/json.hpp"
    if (!r) return core::unexpected(r.error());
#include "lorvex/core/json.hpp"
    req.roots = std::move(r).value();
#include "lorvex/core/json.hpp"
    if (auto sel = value.find("entryRoots"); sel != value.end()) {
#include "lorvex/core/json.hpp"
      auto s = read_optional_texts(*sel);
#include "lorvex/core/json.hpp"
      if (!s) return core::unexpected(s.error());
#include "lorvex/core/json.hpp"
      req.entry_roots = std::move(s).value();
#include "lorvex/core/json.hpp"
    }
#include "lorvex/core/json.hpp"
    return req;
#include "lorvex/core/json.hpp"
  }
#include "lorvex/core/json.hpp"
  if (value.is_array()) {
#include "lorvex/core/json.hpp"
    if (value.size() != 2) {
#include "lorvex/core/json.hpp"
      return core::unexpected(fmt::format("invalid length {}, expected {} with 2 elements",
#include "lorvex/core/json.hpp"
                                          value.size(), kRecordName));
#include "lorvex/core/json.hpp"
    }
#include "lorvex/core/json.hpp"
    auto r = read_texts(value[0]);
#include "lorvex/core/json.hpp"
    if (!r) return core::unexpected(r.error());
#include "lorvex/core/json.hpp"
    req.roots = std::move(r).value();
#include "lorvex/core/json.hpp"
    auto s = read_optional_texts(value[1]);
#include "lorvex/core/json.hpp"
    if (!s) return core::unexpected(s.error());
#include "lorvex/core/json.hpp"
    req.entry_roots = std::move(s).value();
#include "lorvex/core/json.hpp"
    return req;
#include "lorvex/core/json.hpp"
  }
#include "lorvex/core/json.hpp"
  return core::unexpected(invalid_type_message(value, kRecordName));
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
ConvertRecord convert_record_of_task(const core::ConvertTask& task) {
#include "lorvex/core/json.hpp"
  return ConvertRecord{task.name, std::string(core::task_status_display_name(task.status)),
#include "lorvex/core/json.hpp"
                       task.bytes, task.error};
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
ConvertSummary convert_summary_of_tasks(std::span<const core::ConvertTask> tasks) {
#include "lorvex/core/json.hpp"
  using core::TaskStatus;
#include "lorvex/core/json.hpp"
  ConvertSummary s;
#include "lorvex/core/json.hpp"
  s.done = core::count_tasks_with_status(tasks, TaskStatus::Done);
#include "lorvex/core/json.hpp"
  s.skipped_existing = core::count_tasks_with_status(tasks, TaskStatus::SkippedExisting);
#include "lorvex/core/json.hpp"
  s.skipped_incomplete = core::count_tasks_with_status(tasks, TaskStatus::SkippedIncomplete);
#include "lorvex/core/json.hpp"
  s.skipped_no_streams = core::count_tasks_with_status(tasks, TaskStatus::SkippedNoStreams);
#include "lorvex/core/json.hpp"
  s.failed = core::count_tasks_with_status(tasks, TaskStatus::Failed);
#include "lorvex/core/json.hpp"
  s.cancelled = core::count_tasks_with_status(tasks, TaskStatus::Cancelled);
#include "lorvex/core/json.hpp"
  s.records.reserve(tasks.size());
#include "lorvex/core/json.hpp"
  for (const auto& t : tasks) {
#include "lorvex/core/json.hpp"
    if (t.suspicious) ++s.suspicious;
#include "lorvex/core/json.hpp"
    s.records.push_back(convert_record_of_task(t));
#include "lorvex/core/json.hpp"
  }
#include "lorvex/core/json.hpp"
  return s;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
Json convert_record_to_json(const ConvertRecord& r) {
#include "lorvex/core/json.hpp"
  Json j = Json::object();
#include "lorvex/core/json.hpp"
  j["name"] = r.name;
#include "lorvex/core/json.hpp"
  j["status"] = r.status;
#include "lorvex/core/json.hpp"
  j["bytes"] = core::or_null<Json>(r.bytes);
#include "lorvex/core/json.hpp"
  j["error"] = core::or_null<Json>(r.error);
#include "lorvex/core/json.hpp"
  return j;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
Json convert_summary_to_json(const ConvertSummary& s) {
#include "lorvex/core/json.hpp"
  Json j = Json::object();
#include "lorvex/core/json.hpp"
  j["done"] = s.done;
#include "lorvex/core/json.hpp"
  j["skippedExisting"] = s.skipped_existing;
#include "lorvex/core/json.hpp"
  j["skippedIncomplete"] = s.skipped_incomplete;
#include "lorvex/core/json.hpp"
  j["skippedNoStreams"] = s.skipped_no_streams;
#include "lorvex/core/json.hpp"
  j["failed"] = s.failed;
#include "lorvex/core/json.hpp"
  j["cancelled"] = s.cancelled;
#include "lorvex/core/json.hpp"
  j["suspicious"] = s.suspicious;
#include "lorvex/core/json.hpp"
  Json records = Json::array();
#include "lorvex/core/json.hpp"
  for (const auto& r : s.records) records.push_back(convert_record_to_json(r));
#include "lorvex/core/json.hpp"
  j["records"] = std::move(records);
#include "lorvex/core/json.hpp"
  return j;
#include "lorvex/core/json.hpp"
}
#include "lorvex/core/json.hpp"

#include "lorvex/core/json.hpp"
}  // namespace lorvex::desktop
