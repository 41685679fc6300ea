#include "lorvex/services/entry_view.hpp"

#include <algorithm>

#include "lorvex/core/json.hpp"
#include "lorvex/core/cover.hpp"
#include "lorvex/core/naming.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::services {
namespace {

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
  v.quality = std::string(core::quality_label(m.video_quality));
  v.quality_rank = m.video_quality;
  v.duration_ms = m.duration_ms;
  v.total_bytes = m.total_bytes;
  v.bytes_on_disk = core::stream_bytes_on_disk(entry.streams);
  v.is_completed = !has_problem(entry, core::EntryProblem::Incomplete);
  v.has_dash_audio = !has_problem(entry, core::EntryProblem::NoAudio);
  v.is_bangumi = m.is_bangumi;
  v.problems.reserve(entry.problems.size());
  for (auto p : entry.problems) v.problems.emplace_back(core::entry_problem_name(p));
  v.convertible = core::is_convertible(entry);
  v.has_cover = core::find_cover(entry.root).has_value();
  v.owner_name = m.owner_name;
  v.owner_id = m.owner_id;
  v.danmaku_count = m.danmaku_count;
  v.create_stamp_ms = m.time_create_stamp;
  v.width = m.width;
  v.height = m.height;
  return v;
}

nlohmann::ordered_json entry_view_to_json(const EntryView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["root"] = v.root;
  j["sourceRoot"] = v.source_root;
  j["entryJson"] = core::or_null(v.entry_json);
  j["title"] = core::or_null(v.title);
  j["part"] = core::or_null(v.part);
  j["page"] = core::or_null(v.page);
  j["avid"] = core::or_null(v.avid);
  j["bvid"] = core::or_null(v.bvid);
  j["cid"] = core::or_null(v.cid);
  j["seasonTitle"] = core::or_null(v.season_title);
  j["epIndex"] = core::or_null(v.ep_index);
  j["epTitle"] = core::or_null(v.ep_title);
  j["epId"] = core::or_null(v.ep_id);
  j["quality"] = v.quality;
  j["qualityRank"] = core::or_null(v.quality_rank);
  j["durationMs"] = core::or_null(v.duration_ms);
  j["totalBytes"] = core::or_null(v.total_bytes);
  j["bytesOnDisk"] = v.bytes_on_disk;
  j["isCompleted"] = v.is_completed;
  j["hasDashAudio"] = v.has_dash_audio;
  j["isBangumi"] = v.is_bangumi;
  j["problems"] = v.problems;
  j["convertible"] = v.convertible;
  j["hasCover"] = v.has_cover;
  j["ownerName"] = core::or_null(v.owner_name);
  j["ownerId"] = core::or_null(v.owner_id);
  j["danmakuCount"] = core::or_null(v.danmaku_count);
  j["createStampMs"] = core::or_null(v.create_stamp_ms);
  j["width"] = core::or_null(v.width);
  j["height"] = core::or_null(v.height);
  return j;
}

}  // namespace lorvex::services
