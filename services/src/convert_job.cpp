/*
 * Turns the user's settings and an optional selection of entry folders into one conversion batch.
 * It scans the roots, keeps the selected entries, and fails at once any selected folder the scan
 * no longer finds. The rest go through the core batch runner. Every task event becomes a JSON
 * payload emitted to the page, and a failed emit is swallowed so the conversion goes on. The
 * answer lists the unfound tasks first, then the batch's tasks in the runner's order.
 */
#include "lorvex/services/convert_job.hpp"

#include <cmath>
#include <exception>
#include <type_traits>
#include <variant>

#include "lorvex/core/json.hpp"
#include "lorvex/core/batch.hpp"
#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::services {

core::ConvertOptions convert_options_from_settings(const Settings& s) {
  core::ConvertOptions o;
  o.output_dir = output_folder(s);
  o.normal_template = s.normal_template;
  o.bangumi_template = s.bangumi_template;
  o.state_file = std::nullopt;
  // The settings keep a concurrency of 0, but the batch still needs a worker: 0 gives 1 worker,
  // and 3 gives 3.
  o.workers = s.concurrency == 0 ? 1 : static_cast<std::size_t>(s.concurrency);
  o.faststart = s.faststart;
  o.write_title = s.write_title;
  o.sidecar = s.sidecar;
  o.cover = s.cover;
  o.include_incomplete = s.include_incomplete;
  return o;
}

bool entry_in_selection(const EntrySelection& selection, const core::Entry& entry) {
  // No selection at all means every entry is converted; an empty selection, by contrast, selects
  // none.
  if (!selection) return true;
  // The same text the entry view gives the page as `root`.
  return selection->count(core::path_to_text(entry.root)) > 0;
}

std::vector<core::Entry> select_entries(const core::ScanReport& report,
                                        const EntrySelection& selection) {
  std::vector<core::Entry> out;
  for (const auto& e : report.entries) {
    if (entry_in_selection(selection, e)) out.push_back(e);
  }
  return out;
}

// Any other status maps to "other" instead of failing, so a skipped payload always carries a
// reason.
std::string_view skip_reason_name(core::TaskStatus status) {
  switch (status) {
    case core::TaskStatus::SkippedExisting: return "existing";
    case core::TaskStatus::SkippedIncomplete: return "incomplete";
    case core::TaskStatus::SkippedNoStreams: return "noStreams";
    default: return "other";
  }
}

// Every payload carries the entry's name and a kind; its other keys depend on the event's
// alternative. The static_assert in the last branch turns a new, unhandled alternative into a
// compile error.
nlohmann::json task_event_payload(const core::TaskEvent& event) {
  using E = core::TaskEvent;
  nlohmann::json j = nlohmann::json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        j["name"] = e.name;
        if constexpr (std::is_same_v<T, E::Skipped>) {
          j["kind"] = "skipped";
          j["reason"] = skip_reason_name(e.status);
        } else if constexpr (std::is_same_v<T, E::Started>) {
          j["kind"] = "started";
        } else if constexpr (std::is_same_v<T, E::Progress>) {
          j["kind"] = "progress";
          j["outTimeUs"] = core::or_null<nlohmann::json>(e.out_time_us);
          // A missing speed, or one that is NaN or infinite, becomes null, since JSON has no
          // number for those values.
          j["speed"] = e.speed && std::isfinite(*e.speed) ? nlohmann::json(*e.speed)
                                                          : nlohmann::json(nullptr);
          j["expectUs"] = core::or_null<nlohmann::json>(e.expected_us);
        } else if constexpr (std::is_same_v<T, E::Done>) {
          j["kind"] = "done";
          j["bytes"] = e.bytes;
          j["suspicious"] = e.suspicious;
        } else if constexpr (std::is_same_v<T, E::Failed>) {
          j["kind"] = "failed";
          j["error"] = e.error;
          j["willRetry"] = e.will_retry;
        } else {
          static_assert(std::is_same_v<T, E::Cancelled>);
          j["kind"] = "cancelled";
        }
      },
      event.value);
  return j;
}

void emit_task_event(AppContext& app, const core::TaskEvent& event) {
  try {
    app.emit(kTaskEvent, task_event_payload(event));
  } catch (const std::exception&) {
    // An event the page cannot get must not stop the conversion.
  }
}

std::vector<core::ConvertTask> unfound_selection_tasks(
    const std::vector<std::string>& selection, const std::vector<core::Entry>& found) {
  std::set<std::string> seen;
  for (const auto& e : found) seen.insert(core::path_to_text(e.root));
  std::vector<core::ConvertTask> out;
  for (const auto& text : selection) {
    // Texts already found, or repeated in the selection, fail the insert and are skipped, so each
    // missing text gives exactly one task. For example, selection [a, b, b] with only a found
    // gives one task, for b.
    if (!seen.insert(text).second) continue;
    core::ConvertTask t;
    t.entry.root = fs::path(text);
    t.name = text;
    t.error = std::string(kEntryNotFoundError);
    t.status = core::TaskStatus::Failed;
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<std::vector<core::ConvertTask>, std::string> convert_job(
    AppContext& app, const std::vector<fs::path>& roots,
    const std::optional<std::vector<std::string>>& selection, const Settings& settings,
    const core::CancelToken& token, core::ProcessLauncher& launcher) {
  const core::ScanReport report = core::scan_roots_quiet(roots);
  EntrySelection wanted;
  if (selection) wanted.emplace(selection->begin(), selection->end());
  const std::vector<core::Entry> entries = select_entries(report, wanted);
  // Selected entries the scan no longer finds fail at once, ahead of the batch's tasks.
  std::vector<core::ConvertTask> out;
  if (selection) out = unfound_selection_tasks(*selection, entries);
  // Unfound tasks are announced as failed before the batch starts, so the page learns of them
  // ahead of the batch's own events.
  for (std::size_t i = 0; i < out.size(); ++i) {
    emit_task_event(app, core::TaskEvent{core::TaskEvent::Failed{out[i].name, *out[i].error, i, false}});
  }
  const core::ConvertOptions options = convert_options_from_settings(settings);
  const core::FfmpegTools tools = core::resolve_ffmpeg_tools();
  const core::TaskEventSink sink = [&app](const core::TaskEvent& e) { emit_task_event(app, e); };
  auto tasks = core::run_batch(entries, options, tools, token, sink, launcher);
  // When the batch cannot run at all, the whole job fails with the core error's message, and the
  // unfound tasks already emitted are left out of the answer.
  if (!tasks) return core::unexpected(tasks.error().message());
  for (auto& t : *tasks) out.push_back(std::move(t));
  return out;
}

}  // namespace lorvex::services
