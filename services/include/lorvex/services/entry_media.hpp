#pragma once
// The cover picture and the danmaku comments of an entry folder, as the page shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::string kind = "none";       // "pb", "xml" or "none"
  std::vector<DanmakuItem> items;  // only for "pb"
  std::optional<std::string> xml;  // only for "xml"

  bool operator==(const DanmakuPayload&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DanmakuItem& d);
void to_json(nlohmann::ordered_json& j, const DanmakuPayload& d);

// "image/png" for png, "image/webp" for webp (extension in any ASCII case), else "image/jpeg".
std::string cover_mime_type(const std::string& extension);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// The entry's cover as "data:<mime>;base64,<bytes>", nothing when it has none; fails
// with the system's text when the cover cannot be read.
core::Result<std::optional<std::string>, std::string> read_cover_data_url(std::string_view entry_dir);

// danmaku.pb when it decodes to at least one comment, else danmaku.xml when it looks
// like XML, else "none". Never fails: unreadable files only move on.
DanmakuPayload read_danmaku_source(std::string_view entry_dir);

}  // namespace lorvex::services
