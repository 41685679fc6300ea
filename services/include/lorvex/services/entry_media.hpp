#pragma once
// The cover picture and the danmaku comments of an entry folder, as the page shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/json.hpp"
#include "lorvex/core/result.hpp"

namespace lorvex::services {

struct DanmakuItem {
  std::uint64_t time_ms = 0;  // timeMs
  std::uint64_t mode = 0;     // mode
  std::uint64_t color = 0;    // color, 0xRRGGBB
  std::string text;           // text

  bool operator==(const DanmakuItem&) const = default;
};

struct DanmakuPayload {
  std::string kind = "none";       // "pb", "xml" or "none": the file the comments come from
  std::vector<DanmakuItem> items;  // the comments, for "pb" sorted by time, for "xml" in the file's order
  std::optional<std::string> xml;  // always null: the XML is read here, not by the page

  bool operator==(const DanmakuPayload&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DanmakuItem& d);
void to_json(nlohmann::ordered_json& j, const DanmakuPayload& d);

// "image/png" for png, "image/webp" for webp (extension in any ASCII case), else "image/jpeg".
std::string cover_mime_type(const std::string& extension);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// A danmaku file larger than this is not read: the largest real ones are a few tens of
// MB, and a million comments take about 100 MB.
inline constexpr std::uint64_t kMaxDanmakuBytes = 256u << 20;

// The entry's cover (find_cover) as "data:<mime>;base64,<bytes>", read relative to the
// entry folder and never through a link; nothing when it has none, or when the file
// has grown past the cover cap since the lookup. Fails with the system's text when the
// cover cannot be read.
core::Result<std::optional<std::string>, std::string> read_cover_data_url(std::string_view entry_dir);

// danmaku.pb when it decodes to at least one comment, else danmaku.xml when it looks
// like XML (its comments read by core::decode_danmaku_xml), else "none". Both are read relative to the entry folder, never through a
// link and only as regular files; a file that cannot be read so only moves on. Fails
// with a text that says why when a file is larger than kMaxDanmakuBytes, or when the
// XML declares a document type or entities (see core::declares_document_type).
core::Result<DanmakuPayload, std::string> read_danmaku_source(std::string_view entry_dir);

// The payload's JSON text, the same as to_json's, written piece by piece: a tree of a
// million comments would take several times the memory of the text. `items` is its
// marked array of records.
core::JsonText danmaku_payload_json(const DanmakuPayload& d);

}  // namespace lorvex::services
