/*
 * Converts one task per call: it reports Started, builds a remux job from the entry's streams,
 * forwards remux progress as Progress events, and maps the outcome to Done, Pending (for a retry),
 * Failed or Cancelled. After a success it can write a JSON sidecar and copy a cover picture beside
 * the output, each replaced whole, with failures ignored. Helpers derive the sidecar and cover
 * paths from the output's stem and the embedded title from the task name.
 */
#include <fcntl.h>

#include <chrono>
#include <limits>

#include "lorvex/core/batch.hpp"
#include "lorvex/core/cover.hpp"
#include "lorvex/core/file_io.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/remux.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {

namespace {

// nlohmann::json keeps its objects in a std::map, whose string order is byte order.
nlohmann::json sorted_copy(const nlohmann::ordered_json& v) {
  // Rebuilt level by level, so the sidecar's "entry" block is sorted at every depth whatever key
  // order the entry.json had.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, item] : v.items()) out[k] = sorted_copy(item);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(sorted_copy(item));
    return out;
  }
  // Scalars keep their exact kind (unsigned, signed, float) through a round trip.
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return nullptr;
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_float: return v.get<double>();
    // Any other kind (such as binary) is written as null.
    default: return nullptr;
  }
}

// A path as a file holds it: its display form, each invalid sequence one U+FFFD. The
// reversible escape of path_to_text is only for the page.
std::string display_text(const fs::path& p) { return utf8_lossy(p.native()); }

nlohmann::json path_or_null(const std::optional<fs::path>& p) {
  return p ? nlohmann::json(display_text(*p)) : nlohmann::json(nullptr);
}

std::uint64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before the epoch gives 0 rather than a wrapped unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::uint64_t> expected_us_of(const std::optional<std::uint64_t>& ms) {
  if (!ms) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Milliseconds to microseconds, saturating: above max/1000 the product would overflow. Example:
  // 90000 ms gives 90000000 us.
  return *ms > kMax / 1000 ? kMax : *ms * 1000;
}

// Both are replaced whole (a full disk or another program writing the same file never
// leaves a part of one); a failure leaves the earlier file and is ignored.
void write_sidecar(const fs::path& output, const Entry& entry) {
  (void)replace_whole_file(sidecar_path(output), sidecar_text(entry, unix_now()));
}

void copy_cover(const fs::path& output, const fs::path& entry_dir) {
  const auto cover = find_cover(entry_dir);
  if (!cover) return;
  // A cover that is a link, larger than kMaxCoverBytes or unreadable is skipped without a word.
  auto bytes = read_regular_file_at(AT_FDCWD, cover->c_str(), Links::Refuse, kMaxCoverBytes);
  if (!bytes) return;
  (void)replace_whole_file(cover_copy_path(output), *bytes);
}

void emit(const TaskEventSink& sink, TaskEvent ev) {
  if (sink) sink(ev);
}

}  // namespace

std::string title_from_name(std::string_view name) {
  constexpr std::string_view kExt = ".mp4";
  // Every trailing ".mp4" goes, so "a.mp4.mp4" gives "a"; the test is case-sensitive, so "a.MP4"
  // stays as it is.
  while (name.size() >= kExt.size() && name.substr(name.size() - kExt.size()) == kExt) {
    name.remove_suffix(kExt.size());
  }
  return std::string(name);
}

fs::path sidecar_path(const fs::path& output) {
  // stem drops only the last extension: "/out/x.mp4" gives "/out/x.meta.json".
  return output.parent_path() / (output.stem().native() + ".meta.json");
}

fs::path cover_copy_path(const fs::path& output) {
  return output.parent_path() / (output.stem().native() + ".jpg");
}

RemuxJob remux_job_for(const ConvertTask& task, const ConvertOptions& options) {
  RemuxJob job;
  job.expected_ms = task.entry.meta.duration_ms;
  job.segments = task.entry.streams.segments;
  // The output resolved while planning, else the planned path.
  job.output = task.output ? *task.output : task.planned_output;
  job.video = task.entry.streams.video;
  job.audio = task.entry.streams.audio;
  if (options.write_title) job.title = title_from_name(task.name);
  return job;
}

nlohmann::json sidecar_json(const Entry& entry, std::uint64_t converted_at_unix) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& s : entry.streams.segments) segments.push_back(display_text(s));
  nlohmann::json top = nlohmann::json::object();
  top["converted_at_unix"] = converted_at_unix;
  top["entry"] = entry.meta.raw ? sorted_copy(*entry.meta.raw) : nlohmann::json(nullptr);
  top["source_entry_json"] = path_or_null(entry.entry_json);
  top["source_root"] = display_text(entry.root);
  top["streams"] = nlohmann::json{{"audio", path_or_null(entry.streams.audio)},
                                  {"segments", std::move(segments)},
                                  {"video", path_or_null(entry.streams.video)}};
  top["tool"] = std::string(kSidecarTool);
  return top;
}

std::string sidecar_text(const Entry& entry, std::uint64_t converted_at_unix) {
  return dump_json(sidecar_json(entry, converted_at_unix), 2);
}

ConvertTask convert_task(ConvertTask task, std::size_t index, const ConvertOptions& options,
                         const FfmpegTools& tools, const CancelToken& token,
                         const TaskEventSink& sink, ProcessLauncher& launcher) {
  // Checked before attempts is raised, so a task cancelled before it starts keeps its attempt
  // count.
  if (token.is_cancelled()) {
    task.status = TaskStatus::Cancelled;
    emit(sink, TaskEvent{TaskEvent::Cancelled{task.name, index}});
    return task;
  }
  task.status = TaskStatus::Running;
  ++task.attempts;
  emit(sink, TaskEvent{TaskEvent::Started{task.name, index}});

  const RemuxJob job = remux_job_for(task, options);
  const RemuxOptions remux_options{.faststart = options.faststart,
                                   .write_title = options.write_title};
  const auto expected_us = expected_us_of(job.expected_ms);
  // expected_us is worked out once and sent with every update, so a listener can turn out_time_us
  // into a fraction.
  const ProgressCallback on_progress = [&](const ProgressUpdate& u) {
    emit(sink, TaskEvent{TaskEvent::Progress{task.name, expected_us, u.out_time_us, u.speed, index}});
  };
  auto outcome = remux_with_progress(job, remux_options, tools, token, on_progress, launcher);

  if (!outcome) {
    const CoreError& err = outcome.error();
    // A cancelled remux is not a failed attempt: no retry and no error text.
    if (err.kind == CoreErrorKind::Cancelled) {
      task.status = TaskStatus::Cancelled;
      emit(sink, TaskEvent{TaskEvent::Cancelled{task.name, index}});
      return task;
    }
    // attempts was raised above: after the first attempt it is 1, giving Pending for a retry;
    // after the second it is 2, giving Failed.
    const bool retry = task.attempts < 2;
    task.status = retry ? TaskStatus::Pending : TaskStatus::Failed;
    task.error = err.message();
    emit(sink, TaskEvent{TaskEvent::Failed{task.name, *task.error, index, retry}});
    return task;
  }

  // A first attempt's error text stays: it tells that the task needed its retry.
  task.status = TaskStatus::Done;
  task.output = outcome->output;
  task.bytes = outcome->bytes;
  task.probed_secs = outcome->probed_secs;
  task.suspicious = outcome->suspicious;
  // Without a stem the sidecar and cover names would be just ".meta.json" and ".jpg", so neither
  // is written.
  if (options.sidecar && outcome->output.has_stem()) write_sidecar(outcome->output, task.entry);
  if (options.cover && outcome->output.has_stem()) copy_cover(outcome->output, task.entry.root);
  emit(sink, TaskEvent{TaskEvent::Done{task.name, outcome->output, index, outcome->bytes,
                                       outcome->suspicious}});
  return task;
}

}  // namespace lorvex::core
