#pragma once
// One cached video as the library core holds it, and how entry.json is read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/compact_path.hpp"
#include "lorvex/core/error.hpp"

namespace lorvex::core {

namespace fs = std::filesystem;

struct EntryMeta {
  std::optional<std::string> title;
  std::optional<std::string> part;
  std::optional<std::uint32_t> page;
  std::optional<std::int64_t> avid;
  std::optional<std::string> bvid;
  std::optional<std::int64_t> cid;
  std::optional<std::string> season_title;
  std::optional<std::string> ep_index;
  std::optional<std::string> ep_title;
  std::optional<std::int64_t> ep_id;
  std::optional<std::uint32_t> video_quality;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<bool> is_completed;
  bool is_bangumi = false;
  std::optional<std::string> owner_name;
  std::optional<std::int64_t> owner_id;
  std::optional<std::uint64_t> danmaku_count;
  std::optional<std::uint64_t> time_create_stamp;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // The whole top-level object as the text it was read from, parsed again where the
  // sidecar is written: a parsed tree takes several times the text's size, for every
  // entry of a scan.
  std::optional<std::string> raw;

  bool operator==(const EntryMeta&) const = default;
};

// Paths are compact (see CompactPath): a scan holds several for each entry, and those
// of a scanned entry share its folder's text.
struct StreamFiles {
  std::optional<CompactPath> video;
  std::optional<CompactPath> audio;
  std::vector<CompactPath> segments;  // legacy segments in playback order
};

enum class EntryProblem : std::uint8_t {
  Incomplete = 0,
  NoAudio = 1,
  MissingVideo = 2,
  DamagedEntry = 3,
};

struct Entry {
  std::optional<CompactPath> entry_json;
  CompactPath root;         // the entry folder; identifies the entry everywhere
  CompactPath source_root;  // the scan root, exactly as the caller gave it
  EntryMeta meta;
  StreamFiles streams;
  // Each at most once, ordered DamagedEntry, NoAudio, Incomplete, MissingVideo.
  std::vector<EntryProblem> problems;
};

// "Incomplete", "NoAudio", "MissingVideo" or "DamagedEntry".
std::string_view entry_problem_name(EntryProblem p);

// The most of an entry.json that is read. The client writes a few kilobytes; a file
// over this is damaged (and reading it whole could exhaust memory).
inline constexpr std::uint64_t kMaxEntryJsonBytes = 4u << 20;

// Fails only with CoreError::EntryJson (not JSON, or not an object). The bytes become
// the metadata's `raw`.
CoreResult<EntryMeta> parse_entry_json(std::string bytes);
// `raw` is the object written as compact JSON.
EntryMeta read_entry_meta(const nlohmann::ordered_json& top);

// Key-path readers: paths are tried in order, the first usable value wins.
std::optional<std::string> json_str_at(const nlohmann::ordered_json& top,
                                       std::span<const std::string_view> paths);
std::optional<std::int64_t> json_int_at(const nlohmann::ordered_json& top,
                                        std::span<const std::string_view> paths);

// Sizes of every stream file as the file system reports them; missing files count 0.
std::uint64_t stream_bytes_on_disk(const StreamFiles& streams);
bool is_incomplete(const Entry& e);
bool is_convertible(const Entry& e);

}  // namespace lorvex::core
