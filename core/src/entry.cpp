/*
 * Reads an entry.json document into EntryMeta, and answers small questions about an Entry's
 * streams and problems. Each field has a list of dotted key paths tried in order. json_str_at and
 * json_int_at follow them with at_path and return the first value that converts, so an earlier
 * path wins even when a later one is also present. parse_entry_json parses the text keeping only
 * the listed paths, fills the fields with read_fields and stores the untouched bytes as raw.
 * read_entry_meta takes an already parsed document and stores its dump instead.
 */
#include "lorvex/core/entry.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

using Json = nlohmann::ordered_json;
using Paths = std::span<const std::string_view>;

// The key paths of each field, in the order they are tried.
constexpr std::string_view kTitle[] = {"title"};
// ep.long_title is tried last for the part, so an episode without page data gets its long title as
// both part and ep_title.
constexpr std::string_view kPart[] = {"page_data.part", "page.part", "ep.long_title", "episode_data.long_title"};
constexpr std::string_view kPage[] = {"page_data.page", "page.page"};
constexpr std::string_view kEpIndex[] = {"ep.index", "episode_data.index"};
constexpr std::string_view kAvid[] = {"av_id", "avid", "source.av_id", "ep.av_id"};
constexpr std::string_view kBvid[] = {"bvid", "source.bvid"};
constexpr std::string_view kCid[] = {"cid", "source.cid", "page_data.cid", "page.cid", "ep.cid"};
constexpr std::string_view kSeasonTitle[] = {"season.season_title"};
constexpr std::string_view kEpTitle[] = {"ep.long_title", "episode_data.long_title"};
constexpr std::string_view kEpId[] = {"ep.id", "ep.ep_id", "episode_data.id", "episode_data.ep_id"};
constexpr std::string_view kVideoQuality[] = {"video_quality"};
constexpr std::string_view kDuration[] = {"time_length_ms", "total_time_milli"};
constexpr std::string_view kTotalBytes[] = {"total_bytes"};
constexpr std::string_view kDownloadedBytes[] = {"downloaded_bytes"};
constexpr std::string_view kIsCompleted[] = {"is_completed"};
// These names are only tested for a non-null member; no value is read from them.
constexpr std::string_view kBangumiMarks[] = {"season", "ep"};  // top-level members
constexpr std::string_view kOwnerName[] = {"owner_name", "source.owner_name"};
constexpr std::string_view kOwnerId[] = {"owner_id", "source.owner_id"};
constexpr std::string_view kDanmakuCount[] = {"danmaku_count"};
constexpr std::string_view kCreateStamp[] = {"time_create_stamp"};
constexpr std::string_view kWidth[] = {"page_data.width", "page.width"};
constexpr std::string_view kHeight[] = {"page_data.height", "page.height"};

// What an entry.json read for its fields needs of the document: every path above. A
// scan reads one per entry, and the rest of a document is most of it.
const JsonKeep& field_paths() {
  // A function-local static, built on the first call only, even when first calls race. read_fields
  // must read no path outside this list, since parse_entry_json keeps only these.
  static const JsonKeep keep({kTitle, kPart, kPage, kEpIndex, kAvid, kBvid, kCid, kSeasonTitle, kEpTitle, kEpId,
                              kVideoQuality, kDuration, kTotalBytes, kDownloadedBytes, kIsCompleted, kBangumiMarks,
                              kOwnerName, kOwnerId, kDanmakuCount, kCreateStamp, kWidth, kHeight});
  return keep;
}

// Follows a dotted key path from the top-level object; nullptr when it gives nothing.
const Json* at_path(const Json& top, std::string_view path) {
  const Json* cur = &top;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    // A step through a non-object, such as "page.part" when page is a string, gives nullptr rather
    // than an error.
    if (!cur->is_object()) return nullptr;
    const auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    // With no dot left, name is the whole remaining path and this is the last step: "source.av_id"
    // takes source, then av_id.
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only (no sign), as an unsigned value no larger than `max`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t max) {
  if (!all_ascii_digits(digits)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects v * 10 + d > max before computing it, so nothing wraps: with max 4294967295, v
    // 429496729 and d 6 fails because (4294967295 - 6) / 10 = 429496728, while d 5 passes.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Optional "+" or "-", then ASCII digits; must fit a signed 64-bit integer.
std::optional<std::int64_t> parse_signed_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one past the positive maximum, so -9223372036854775808 parses.
  const auto mag = parse_digits(s, negative ? kMax + 1 : kMax);
  if (!mag) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *mag);  // two's complement; covers INT64_MIN
  return static_cast<std::int64_t>(*mag);
}

std::optional<std::int64_t> int_value(const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values above the signed range keep their 64 bits.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.get<std::int64_t>();
  }
  // A string counts only when, after trim_unicode, it is an optional sign and digits: "4.2" and
  // "1e3" give nothing, as does any JSON float.
  if (v.is_string()) return parse_signed_text(trim_unicode(v.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> str_value(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(v.get_ref<const std::string&>());
  // A string that trims to empty counts as absent, so json_str_at goes on to the next path.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> str_at(const Json& top, Paths paths) { return json_str_at(top, paths); }
std::optional<std::int64_t> int_at(const Json& top, Paths paths) { return json_int_at(top, paths); }

std::optional<std::uint32_t> u32_at(const Json& top, Paths paths) {
  const auto v = int_at(top, paths);
  // Values outside 0..4294967295 count as absent rather than being truncated.
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> u64_at(const Json& top, Paths paths) {
  const auto v = int_at(top, paths);
  // An unsigned JSON value above the signed range arrives here negative and reads as absent.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// top must be an object; read_fields checks is_object before it calls this.
bool has_non_null(const Json& top, std::string_view name) {
  const auto it = top.find(name);
  return it != top.end() && !it->is_null();
}

// Every field but `raw`.
EntryMeta read_fields(const Json& top);

}  // namespace

std::string_view entry_problem_name(EntryProblem p) {
  switch (p) {
    case EntryProblem::Incomplete:
      return "Incomplete";
    case EntryProblem::NoAudio:
      return "NoAudio";
    case EntryProblem::MissingVideo:
      return "MissingVideo";
    case EntryProblem::DamagedEntry:
      return "DamagedEntry";
  }
  // Reached only for a value that is none of the listed enumerators.
  return "DamagedEntry";
}

std::optional<std::string> json_str_at(const Json& top, std::span<const std::string_view> paths) {
  for (const auto path : paths) {
    if (const Json* v = at_path(top, path)) {
      if (auto s = str_value(*v)) return s;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_int_at(const Json& top, std::span<const std::string_view> paths) {
  for (const auto path : paths) {
    if (const Json* v = at_path(top, path)) {
      if (auto n = int_value(*v)) return n;
    }
  }
  return std::nullopt;
}

namespace {

EntryMeta read_fields(const Json& top) {
  EntryMeta m;
  m.title = str_at(top, kTitle);
  m.part = str_at(top, kPart);

  m.page = u32_at(top, kPage);
  // With no page number, the episode index stands in: "+12" gives page 12, while "12a" or "-1"
  // leaves page empty but keeps ep_index as text.
  if (!m.page) {
    m.ep_index = str_at(top, kEpIndex);
    if (m.ep_index) {
      std::string_view t = *m.ep_index;
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      if (const auto n = parse_digits(t, std::numeric_limits<std::uint32_t>::max())) {
        m.page = static_cast<std::uint32_t>(*n);
      }
    }
  }
  // The reverse also holds: a page with no index gives ep_index its decimal text, so page 3 yields
  // "3".
  if (!m.ep_index && m.page) m.ep_index = std::to_string(*m.page);

  m.avid = int_at(top, kAvid);
  m.bvid = str_at(top, kBvid);
  m.cid = int_at(top, kCid);
  m.season_title = str_at(top, kSeasonTitle);
  m.ep_title = str_at(top, kEpTitle);
  m.ep_id = int_at(top, kEpId);
  m.video_quality = u32_at(top, kVideoQuality);
  m.duration_ms = u64_at(top, kDuration);
  m.total_bytes = u64_at(top, kTotalBytes);
  m.downloaded_bytes = u64_at(top, kDownloadedBytes);
  // Only a real JSON boolean counts; the string "true" or the number 1 leaves is_completed at its
  // default.
  if (const Json* c = at_path(top, kIsCompleted[0]); c && c->is_boolean()) m.is_completed = c->get<bool>();
  // A non-null top-level season or ep member marks the entry as bangumi, whatever that member
  // contains.
  m.is_bangumi = top.is_object() && std::any_of(std::begin(kBangumiMarks), std::end(kBangumiMarks),
                                                [&](std::string_view name) { return has_non_null(top, name); });
  m.owner_name = str_at(top, kOwnerName);
  m.owner_id = int_at(top, kOwnerId);
  m.danmaku_count = u64_at(top, kDanmakuCount);
  m.time_create_stamp = u64_at(top, kCreateStamp);
  m.width = u32_at(top, kWidth);
  m.height = u32_at(top, kHeight);
  return m;
}

}  // namespace

EntryMeta read_entry_meta(const Json& top) {
  EntryMeta m = read_fields(top);
  // Here raw is the re-serialised document, not the bytes it came from.
  m.raw = dump_json(top);
  return m;
}

CoreResult<EntryMeta> parse_entry_json(std::string bytes) {
  // Only the fields' paths are built: the text itself is what is kept.
  const auto parsed = parse_json(bytes, {.keep = &field_paths()});
  if (!parsed) return CoreError::entry_json(parsed.error());
  if (!parsed->is_object()) return CoreError::entry_json("顶层不是 JSON 对象");
  EntryMeta meta = read_fields(*parsed);
  // bytes is moved only after parsing and reading are done with it.
  meta.raw = std::move(bytes);
  return meta;
}

std::uint64_t stream_bytes_on_disk(const StreamFiles& streams) {
  std::uint64_t total = 0;
  auto add = [&](const CompactPath& p) {
    std::error_code ec;
    const auto n = fs::file_size(p.path(), ec);  // follows links; a folder or missing file is an error
    // Files that cannot be sized add nothing instead of failing, so the total can be less than the
    // streams' full size.
    if (!ec) total += n;
  };
  if (streams.video) add(*streams.video);
  if (streams.audio) add(*streams.audio);
  for (const auto& s : streams.segments) add(s);
  return total;
}

bool is_incomplete(const Entry& e) {
  return std::find(e.problems.begin(), e.problems.end(), EntryProblem::Incomplete) != e.problems.end();
}

bool is_convertible(const Entry& e) {
  // Either a video file or legacy segments is required; audio alone is not enough. A MissingVideo
  // problem rules the entry out even when media is present.
  const bool has_media = e.streams.video.has_value() || !e.streams.segments.empty();
  return has_media &&
         std::find(e.problems.begin(), e.problems.end(), EntryProblem::MissingVideo) == e.problems.end();
}

}  // namespace lorvex::core
