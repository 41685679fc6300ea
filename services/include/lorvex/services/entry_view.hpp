#pragma once
// EntryView: one entry as the page receives it. A flat copy of the entry's identity,
// metadata and a few derived values; it keeps no reference to the core's Entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorvex/core/entry.hpp"

namespace lorvex::services {

// Fields in the order of their JSON keys. Paths are text (invalid bytes as U+FFFD);
// `root` is the key by which the page names the entry in every later command.
struct EntryView {
  std::string root;
  std::string source_root;
  std::optional<std::string> entry_json;
  std::optional<std::string> title;
  std::optional<std::string> part;
  std::optional<std::uint32_t> page;
  std::optional<std::int64_t> avid;
  std::optional<std::string> bvid;  // as read; never worked out from avid here
  std::optional<std::int64_t> cid;
  std::optional<std::string> season_title;
  std::optional<std::string> ep_index;
  std::optional<std::string> ep_title;
  std::optional<std::int64_t> ep_id;
  std::string quality;                       // the label; "未知清晰度" when unknown
  std::optional<std::uint32_t> quality_rank;  // the raw quality code
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t bytes_on_disk = 0;  // sizes of the stream files now; missing count 0
  bool is_completed = true;         // no Incomplete problem
  bool has_dash_audio = true;       // no NoAudio problem
  bool is_bangumi = false;
  std::vector<std::string> problems;  // problem names in the entry's order
  bool convertible = false;
  bool has_cover = false;
  std::optional<std::string> owner_name;
  std::optional<std::int64_t> owner_id;
  std::optional<std::uint64_t> danmaku_count;
  std::optional<std::uint64_t> create_stamp_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const EntryView&) const = default;
};

// Never fails. Looks at the file system for the stream sizes and the cover.
EntryView build_entry_view(const core::Entry& entry);

// The JSON object: the 30 keys in field order, an absent value null. Written as text,
// compact as dump_json writes it, since a scan's answer holds one per entry.
std::string entry_view_json(const EntryView& view);
void append_entry_view_json(std::string& out, const EntryView& view);

}  // namespace lorvex::services
