/*
 * Turns a folder scan into progress events and a final JSON result. scan_job passes
 * core::scan_roots a sink that sends throttled "scanning" events, one ScanThrottle shared under
 * its mutex across sink calls. It then sends an unthrottled "done" event and builds the result
 * text. The report is consumed entry by entry as the text grows.
 */
#include "lorvex/services/scan_job.hpp"

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::services {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

nlohmann::json scan_progress_to_json(const ScanProgress& p) {
  nlohmann::json j = nlohmann::json::object();  // sorted keys
  j["phase"] = p.phase;
  j["filesSeen"] = p.files_seen;
  j["entriesFound"] = p.entries_found;
  // durationMs is left out when duration_ms is empty, as it is for every "scanning" event.
  if (p.duration_ms) j["durationMs"] = *p.duration_ms;
  return j;
}

bool ScanThrottle::pass(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only a passing call moves last_, so a steady stream of calls yields at most one event per
  // kScanProgressInterval.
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
  // A negative duration gives 0 rather than wrapping to a huge unsigned value. The cast truncates,
  // so 1,999,999 ns gives 1.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ScanProgress scan_done_progress(const core::ScanReport& report) {
  // filesSeen counts recognized entries plus unrecognized folders: 10 entries and 3 unrecognized
  // give filesSeen 13 and entriesFound 10.
  return {"done", report.entries.size() + report.unrecognized.size(), report.entries.size(),
          whole_millis(report.elapsed)};
}

namespace {

// Room for an entry's view: its texts and what the keys and values around them take,
// with a margin. Room not written to costs no memory, and a text that outgrows it
// while it holds tens of megabytes would be copied whole.
std::size_t view_room(const core::Entry& e) {
  std::size_t n = 640 + 2 * e.root.size() + e.source_root.size();
  for (const auto* t : {&e.meta.title, &e.meta.part, &e.meta.bvid, &e.meta.season_title, &e.meta.ep_index,
                        &e.meta.ep_title, &e.meta.owner_name}) {
    // Texts that are not set add nothing to the room.
    if (*t) n += (*t)->size();
  }
  return n;
}

void append_text_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    core::append_json_string(out, texts[i]);
  }
  out += ']';
}

}  // namespace

core::JsonText scan_result_json(core::ScanReport report) {
  std::vector<std::string> roots;
  roots.reserve(report.roots.size());
  for (const auto& p : report.roots) roots.push_back(core::path_to_text(p));
  std::vector<std::string> unrecognized;
  unrecognized.reserve(report.unrecognized.size());
  for (const auto& u : report.unrecognized) unrecognized.push_back(core::path_to_text(u.dir));

  // 64 covers the fixed keys and brackets, and each list text adds two quotes and a comma. A root
  // "/a" adds 5, and escaping can still outgrow this.
  std::size_t room = 64;
  for (const auto& t : roots) room += t.size() + 3;
  for (const auto& t : unrecognized) room += t.size() + 3;
  for (const auto& e : report.entries) room += view_room(e);
  core::JsonText answer;
  std::string& out = answer.text;
  out.reserve(room);
  out += "{\"roots\":";
  append_text_list(out, roots);
  out += ",\"entries\":[";
  core::open_json_records(answer, {"entries"});
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    if (i > 0) {
      core::end_json_record(answer);
      out += ',';
    }
    append_entry_view_json(out, build_entry_view(report.entries[i]));
    // Each entry is reset once its view is written, so the memory held by entries shrinks while
    // the output grows. The report is taken by value for this reason.
    report.entries[i] = core::Entry();
  }
  out += "],\"unrecognized\":";
  append_text_list(out, unrecognized);
  out += ",\"durationMs\":";
  out += std::to_string(whole_millis(report.elapsed));
  out += '}';
  return answer;
}

ScanResult scan_job(AppContext& app, const std::vector<fs::path>& roots, const MonotonicClock& clock) {
  ScanThrottle throttle(clock());
  // The sink captures app, throttle and clock by reference, which holds because it is only called
  // inside scan_roots below.
  const core::ScanProgressSink sink = [&](std::uint64_t files, std::uint64_t entries) {
    emit_scan_progress(app, throttle, clock, files, entries);
  };
  core::ScanReport report = core::scan_roots(roots, sink);
  // Sent after scan_roots returns and bypassing the throttle, so the "done" event always goes out
  // after any "scanning" event.
  app.emit(kScanEvent, scan_progress_to_json(scan_done_progress(report)));
  ScanResult out;
  out.roots.reserve(report.roots.size());
  // The roots are copied as text before the report is moved into scan_result_json.
  for (const auto& p : report.roots) out.roots.push_back(core::path_to_text(p));
  out.json = scan_result_json(std::move(report));
  return out;
}

}  // namespace lorvex::services
