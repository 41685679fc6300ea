#include "lorvex/services/scan_job.hpp"

#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::services {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

nlohmann::json scan_progress_to_json(const ScanProgress& p) {
  nlohmann::json j = nlohmann::json::object();  // sorted keys
  j["phase"] = p.phase;
  j["filesSeen"] = p.files_seen;
  j["entriesFound"] = p.entries_found;
  if (p.duration_ms) j["durationMs"] = *p.duration_ms;
  return j;
}

nlohmann::ordered_json scan_result_to_json(const ScanResult& r) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  entries.get_ref<nlohmann::ordered_json::array_t&>().reserve(r.entries.size());
  for (const auto& v : r.entries) entries.push_back(entry_view_to_json(v));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["roots"] = r.roots;
  j["entries"] = std::move(entries);
  j["unrecognized"] = r.unrecognized;
  j["durationMs"] = r.duration_ms;
  return j;
}

bool ScanThrottle::pass(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - last_ < kScanProgressInterval) return false;
  last_ = now;
  return true;
}

void emit_scan_progress(AppContext& app, ScanThrottle& throttle, const MonotonicClock& clock,
                        std::uint64_t files_seen, std::uint64_t entries_found) {
  // The payload is built only when an event goes out; the lock is not held meanwhile.
  if (!throttle.pass(clock())) return;
  app.emit(kScanEvent, scan_progress_to_json({"scanning", files_seen, entries_found, std::nullopt}));
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ScanProgress scan_done_progress(const core::ScanReport& report) {
  return {"done", report.entries.size() + report.unrecognized.size(), report.entries.size(),
          whole_millis(report.elapsed)};
}

ScanResult scan_result_from_report(const core::ScanReport& report) {
  ScanResult r;
  r.roots.reserve(report.roots.size());
  for (const auto& p : report.roots) r.roots.push_back(core::path_to_text(p));
  r.entries.reserve(report.entries.size());
  for (const auto& e : report.entries) r.entries.push_back(build_entry_view(e));
  r.unrecognized.reserve(report.unrecognized.size());
  for (const auto& u : report.unrecognized) r.unrecognized.push_back(core::path_to_text(u.dir));
  r.duration_ms = whole_millis(report.elapsed);
  return r;
}

ScanResult scan_job(AppContext& app, const std::vector<fs::path>& roots, const MonotonicClock& clock) {
  ScanThrottle throttle(clock());
  const core::ScanProgressSink sink = [&](std::uint64_t files, std::uint64_t entries) {
    emit_scan_progress(app, throttle, clock, files, entries);
  };
  const core::ScanReport report = core::scan_roots(roots, sink);
  app.emit(kScanEvent, scan_progress_to_json(scan_done_progress(report)));
  return scan_result_from_report(report);
}

}  // namespace lorvex::services
