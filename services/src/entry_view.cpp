/*
 * Turns a scanned core::Entry into an EntryView of flat values, then writes that view as JSON text
 * without going through a JSON tree. build_entry_view copies the metadata and derives its other
 * fields: completeness, audio presence, problem names, convertibility and whether a cover exists.
 * append_entry_view_json writes the fields in a fixed key order. Each value goes through the put
 * overload that matches its C++ type, so the text matches what dump_json of a tree would give.
 */
#include "lorvex/services/entry_view.hpp"

#include <algorithm>
#include <charconv>

#include "lorvex/core/json.hpp"
#include "lorvex/core/cover.hpp"
#include "lorvex/core/naming.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::services {
namespace {

// A linear search, which is cheap because an entry lists only a few problems.
bool has_problem(const core::Entry& e, core::EntryProblem p) {
  return std::find(e.problems.begin(), e.problems.end(), p) != e.problems.end();
}

}  // namespace

EntryView build_entry_view(const core::Entry& entry) {
  const core::EntryMeta& m = entry.meta;
  EntryView v;
  v.root = core::path_to_text(entry.root);
  v.source_root = core::path_to_text(entry.source_root);
  if (entry.entry_json) v.entry_json = core::path_to_text(*entry.entry_json);
  v.title = m.title;
  v.part = m.part;
  v.page = m.page;
  v.avid = m.avid;
  v.bvid = m.bvid;
  v.cid = m.cid;
  v.season_title = m.season_title;
  v.ep_index = m.ep_index;
  v.ep_title = m.ep_title;
  v.ep_id = m.ep_id;
  // The label is for display, and the raw quality number is kept as a rank for sorting.
  v.quality = std::string(core::quality_label(m.video_quality));
  v.quality_rank = m.video_quality;
  v.duration_ms = m.duration_ms;
  v.total_bytes = m.total_bytes;
  v.bytes_on_disk = core::stream_bytes_on_disk(entry.streams);
  // An entry counts as completed, or as having DASH audio, unless the scan recorded the matching
  // problem.
  v.is_completed = !has_problem(entry, core::EntryProblem::Incomplete);
  v.has_dash_audio = !has_problem(entry, core::EntryProblem::NoAudio);
  v.is_bangumi = m.is_bangumi;
  v.problems.reserve(entry.problems.size());
  for (auto p : entry.problems) v.problems.emplace_back(core::entry_problem_name(p));
  v.convertible = core::is_convertible(entry);
  // The cover is looked up again from the entry's root, not taken from the scan results.
  v.has_cover = core::find_cover(entry.root).has_value();
  v.owner_name = m.owner_name;
  v.owner_id = m.owner_id;
  v.danmaku_count = m.danmaku_count;
  v.create_stamp_ms = m.time_create_stamp;
  v.width = m.width;
  v.height = m.height;
  return v;
}

namespace {

// Each kind of value as dump_json writes it, so that the text is the one a tree of the
// view would give.
template <class Int>
void put_int(std::string& out, Int v) {
  // 24 characters hold any 64-bit integer, including its minus sign.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void put(std::string& out, const std::string& v) { core::append_json_string(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, std::uint32_t v) { put_int(out, v); }
void put(std::string& out, std::uint64_t v) { put_int(out, v); }
void put(std::string& out, std::int64_t v) { put_int(out, v); }

// An empty optional of any type is written as null, so every key is present in the output.
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

// Elements are separated by commas, and an empty vector is written as [].
void put(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    put(out, v[i]);
  }
  out += ']';
}

}  // namespace

// The first field opens the object with {" and each later one starts with ,". Keys are written
// without escaping, so they must not contain quotes or backslashes.
void append_entry_view_json(std::string& out, const EntryView& v) {
  bool first = true;
  auto field = [&](std::string_view key, const auto& value) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += key;  // plain ASCII
    out += "\":";
    put(out, value);
  };
  field("root", v.root);
  field("sourceRoot", v.source_root);
  field("entryJson", v.entry_json);
  field("title", v.title);
  field("part", v.part);
  field("page", v.page);
  field("avid", v.avid);
  field("bvid", v.bvid);
  field("cid", v.cid);
  field("seasonTitle", v.season_title);
  field("epIndex", v.ep_index);
  field("epTitle", v.ep_title);
  field("epId", v.ep_id);
  field("quality", v.quality);
  field("qualityRank", v.quality_rank);
  field("durationMs", v.duration_ms);
  field("totalBytes", v.total_bytes);
  field("bytesOnDisk", v.bytes_on_disk);
  field("isCompleted", v.is_completed);
  field("hasDashAudio", v.has_dash_audio);
  field("isBangumi", v.is_bangumi);
  field("problems", v.problems);
  field("convertible", v.convertible);
  field("hasCover", v.has_cover);
  field("ownerName", v.owner_name);
  field("ownerId", v.owner_id);
  field("danmakuCount", v.danmaku_count);
  field("createStampMs", v.create_stamp_ms);
  field("width", v.width);
  field("height", v.height);
  out += '}';
}

// Convenience wrapper that returns the view as its own string.
std::string entry_view_json(const EntryView& v) {
  std::string out;
  append_entry_view_json(out, v);
  return out;
}

}  // namespace lorvex::services
