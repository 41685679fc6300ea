#include "lorvex/core/batch_plan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "lorvex/core/naming.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {

namespace {

bool has_problem(const Entry& e, EntryProblem p) {
  return std::find(e.problems.begin(), e.problems.end(), p) != e.problems.end();
}

// Something (file, folder, even a dangling link) is at the path, or it cannot be told.
bool path_taken(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

}  // namespace

CoreResult<BatchPlan> plan_batch(std::span<const Entry> entries, const ConvertOptions& options,
                                 const DoneOutputs& done, const TaskEventSink& sink) {
  BatchPlan plan;
  plan.tasks.reserve(entries.size());
  const std::vector<bool> single = single_part_flags(entries);
  std::set<std::string> claimed;  // exact texts: Linux names are case-sensitive

  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    ConvertTask task;
    task.entry = entry;
    task.single_part = single[index];
    task.name = output_file_name(build_name_context(entry, single[index]),
                                 options.normal_template, options.bangumi_template, "mp4");
    task.planned_output = options.output_dir / task.name;

    if (!entry.streams.video && entry.streams.segments.empty()) {
      task.status = TaskStatus::SkippedNoStreams;
    } else if (has_problem(entry, EntryProblem::MissingVideo)) {
      task.status = TaskStatus::SkippedNoStreams;
    } else if (!options.include_incomplete && has_problem(entry, EntryProblem::Incomplete)) {
      task.status = TaskStatus::SkippedIncomplete;
    } else {
      // A done output of an earlier run at the planned path counts as existing when its
      // size is still exactly the recorded one.
      auto rec = done.find(path_to_text(task.planned_output));
      const bool exact = rec != done.end() && rec->second.size != 0;
      const ResolvedOutput r =
          resolve_output_path(task.planned_output, exact, exact ? rec->second.size : 0,
                              stream_bytes_on_disk(entry.streams));
      if (r.kind == ResolvedOutput::Kind::Error) return CoreError::io(r.error);
      task.status = r.kind == ResolvedOutput::Kind::Exists ? TaskStatus::SkippedExisting
                                                          : TaskStatus::Pending;
      fs::path path = r.path;
      std::string text = path_to_text(path);
      if (claimed.count(text) != 0) {
        int tries = 0;
        do {
          if (++tries > kMaxNumberedTries) {
            return no_free_numbered_name(r.path);
          }
          path = next_numbered_path(path);
          text = path_to_text(path);
        } while (claimed.count(text) != 0 || path_taken(path));
        // Nothing is at the new path: the task must write it, whatever it found before.
        task.status = TaskStatus::Pending;
      }
      claimed.insert(text);
      task.name = path_to_text(path.filename());
      task.output = std::move(path);
    }

    if (task.status == TaskStatus::Pending) {
      plan.queue.push_back(index);
      plan.tasks.push_back(std::move(task));
    } else {
      plan.tasks.push_back(std::move(task));
      const ConvertTask& t = plan.tasks.back();
      if (sink) sink(TaskEvent{TaskEvent::Skipped{t.name, index, t.status}});
    }
  }
  return plan;
}

}  // namespace lorvex::core
