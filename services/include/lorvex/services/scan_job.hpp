#pragma once
// The scan job: runs the cache scanner over folders, tells the page how far it has got
// through "lx-scan" events (at most one "scanning" event per 250 ms), and builds the
// scan command's answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/json.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/services/entry_view.hpp"

namespace lorvex::services {

class AppContext;
namespace fs = std::filesystem;

inline constexpr const char* kScanEvent = "lx-scan";
inline constexpr std::chrono::milliseconds kScanProgressInterval{250};

// A monotonic clock; tests pass a fake one.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// The "lx-scan" payload. While scanning the counts are the scanner's (files seen,
// entry.json files found); in "done" files_seen is entries + unrecognized folders.
struct ScanProgress {
  std::string phase;  // "scanning" or "done"
  std::uint64_t files_seen = 0;
  std::uint64_t entries_found = 0;
  std::optional<std::uint64_t> duration_ms;  // "done" only

  bool operator==(const ScanProgress&) const = default;
};
// A generic object: keys in ascending order; durationMs only when set.
nlohmann::json scan_progress_to_json(const ScanProgress& p);

// The scan command's answer: the folders scanned, in the order given, as text (the
// command records them in the settings), and the whole ScanResult as JSON text, keys
// `roots`, `entries` (one EntryView per entry of the scan, in its order), `unrecognized`
// (each unrecognized folder's dir) and `durationMs`. It is written view by view as it
// is built: as a tree, the views of a large cache take several times the text's size.
// `entries` is its marked array of records.
struct ScanResult {
  std::vector<std::string> roots;
  core::JsonText json;
};

// One instant, the moment of the last "scanning" event (at first, the job's start).
// Each job has its own. May be called from several threads at once.
class ScanThrottle {
 public:
  explicit ScanThrottle(std::chrono::steady_clock::time_point start) : last_(start) {}
  // True, and `now` becomes the last instant, when at least 250 ms have passed.
  bool pass(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
};

// The body of the job's progress sink: emits a "scanning" event when the throttle
// lets it through, else drops the counts.
void emit_scan_progress(AppContext& app, ScanThrottle& throttle, const MonotonicClock& clock,
                        std::uint64_t files_seen, std::uint64_t entries_found);

// Whole milliseconds, rounded down.
std::uint64_t whole_millis(std::chrono::nanoseconds d);
// The "done" progress of a scan's report.
ScanProgress scan_done_progress(const core::ScanReport& report);
// The ScanResult's JSON text of a report, which it uses up: each entry is let go once
// its view is written.
core::JsonText scan_result_json(core::ScanReport report);

// Scans the folders, emits the events ("done" always, before returning) and answers.
// Has no error result.
ScanResult scan_job(AppContext& app, const std::vector<fs::path>& roots,
                    const MonotonicClock& clock = steady_now);

}  // namespace lorvex::services
