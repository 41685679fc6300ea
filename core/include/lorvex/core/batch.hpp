#pragma once
// The conversion batch, the core's one entry point for converting entries into MP4
// files, and the conversion of one task (one attempt, the retry rule, the sidecar and
// the cover copy).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/cancel.hpp"
#include "lorvex/core/convert_types.hpp"
#include "lorvex/core/error.hpp"
#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/process.hpp"

namespace lorvex::core {

// Plans every entry, runs the Pending tasks (sequentially on this thread when `workers`
// is below 2 or fewer than two are pending, else on min(pending, workers) threads) and
// returns one task per entry, each in a final status. A cancelled run still returns the
// whole list: tasks still queued end Cancelled with one Cancelled event each.
// Fails with CoreError::Io when the output folder cannot be created or a path cannot be
// examined during planning, and with the final state save's error. An empty list does
// nothing at all. `sink` is never called after the return.
CoreResult<std::vector<ConvertTask>> run_batch(std::span<const Entry> entries,
                                               const ConvertOptions& options,
                                               const FfmpegTools& tools, const CancelToken& token,
                                               const TaskEventSink& sink,
                                               ProcessLauncher& launcher = system_processes());

// One attempt of one task. Never fails as a whole: the outcome is in the returned task.
// A set token gives Cancelled without an attempt. A failed first attempt returns the
// task Pending (the caller queues it again), a failed second one Failed. On success the
// sidecar and the cover copy are written, when asked for, before the Done event.
// Calls `sink` on this thread only.
ConvertTask convert_task(ConvertTask task, std::size_t index, const ConvertOptions& options,
                         const FfmpegTools& tools, const CancelToken& token,
                         const TaskEventSink& sink, ProcessLauncher& launcher = system_processes());

// The remux job of one attempt.
RemuxJob remux_job_for(const ConvertTask& task, const ConvertOptions& options);

// The name without its trailing ".mp4"s (exact case), used as the file's title.
std::string title_from_name(std::string_view name);

// "<stem>.meta.json" beside the output.
fs::path sidecar_path(const fs::path& output);
// "<stem>.jpg" beside the output.
fs::path cover_copy_path(const fs::path& output);

// The sidecar object of a task; every object's keys sorted by their bytes.
nlohmann::json sidecar_json(const Entry& entry, std::uint64_t converted_at_unix);
// Two-space pretty print without a final line end.
std::string sidecar_text(const Entry& entry, std::uint64_t converted_at_unix);

inline constexpr std::string_view kSidecarTool = "LorvexEngine 0.2.1";

}  // namespace lorvex::core
