#pragma once
// The convert job: scans the folders afresh, keeps the entries the user selected, turns
// the settings into the batch's options and runs the conversion batch, forwarding every
// task event to the page as an "lx-task" event. It keeps nothing after it returns; it
// neither sets nor clears the cancel token.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/cancel.hpp"
#include "lorvex/core/convert_types.hpp"
#include "lorvex/core/entry.hpp"
#include "lorvex/core/process.hpp"
#include "lorvex/core/result.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::services {

class AppContext;
namespace fs = std::filesystem;

inline constexpr const char* kTaskEvent = "lx-task";

// The entry folder texts to convert; absent: every entry found.
using EntrySelection = std::optional<std::set<std::string>>;

// The batch options of the settings: outputDir as a path, unchanged; the templates
// copied; no state file; concurrency as workers, 0 raised to 1 and no upper bound.
core::ConvertOptions convert_options_from_settings(const Settings& s);

// True without a selection, else when the entry folder, written as the page's `root`,
// is in the set, byte for byte (no case folding, no separator normalising).
bool entry_in_selection(const EntrySelection& selection, const core::Entry& entry);
// The report's entries that pass, copied, in the report's order.
std::vector<core::Entry> select_entries(const core::ScanReport& report,
                                        const EntrySelection& selection);

// The error of a selected entry folder that the conversion's scan does not find.
inline constexpr std::string_view kEntryNotFoundError = "在扫描目录中找不到此条目（可能已被移动或删除）";

// One Failed task per selected text (in the selection's order, once each) that is not
// the folder of an entry found: named by the text, with kEntryNotFoundError.
std::vector<core::ConvertTask> unfound_selection_tasks(const std::vector<std::string>& selection,
                                                       const std::vector<core::Entry>& found);

// "existing", "incomplete", "noStreams", and "other" for any other status.
std::string_view skip_reason_name(core::TaskStatus status);

// The "lx-task" payload of one event: `kind` and `name`, and by kind `reason`;
// `outTimeUs`, `speed`, `expectUs` (null when absent, `speed` also when not finite);
// `bytes`, `suspicious`; `error`, `willRetry`. A sorted object.
nlohmann::json task_event_payload(const core::TaskEvent& event);

// Emits the event's payload as "lx-task"; a failure to emit is dropped. No lock, no
// state: may be called from several worker threads at once.
void emit_task_event(AppContext& app, const core::TaskEvent& event);

// Scans `roots` without progress events, selects, and runs the batch with the tools
// found now. The selected folders that the scan does not find come first, each a Failed
// task reported by a "failed" event before the batch starts; then the batch's tasks in
// its order. Or the text of the batch's CoreError. Failed or cancelled tasks are no job
// failure.
core::Result<std::vector<core::ConvertTask>, std::string> convert_job(
    AppContext& app, const std::vector<fs::path>& roots,
    const std::optional<std::vector<std::string>>& selection, const Settings& settings,
    const core::CancelToken& token, core::ProcessLauncher& launcher = core::system_processes());

}  // namespace lorvex::services
