#include "lorvex/services/entry_media.hpp"

#include <filesystem>

#include "lorvex/core/cover.hpp"
#include "lorvex/core/danmaku.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/file_io.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;

// Built key by key into reserved room: a payload may hold a million items, and the
// window waits for it.
void to_json(nlohmann::ordered_json& j, const DanmakuItem& d) {
  j = nlohmann::ordered_json::object();
  auto& o = j.get_ref<nlohmann::ordered_json::object_t&>();
  o.reserve(4);
  o.emplace("timeMs", d.time_ms);
  o.emplace("mode", d.mode);
  o.emplace("color", d.color);
  o.emplace("text", d.text);
}

void to_json(nlohmann::ordered_json& j, const DanmakuPayload& d) {
  j = nlohmann::ordered_json::object();
  j["kind"] = d.kind;
  auto& items = j["items"] = nlohmann::ordered_json::array();
  items.get_ref<nlohmann::ordered_json::array_t&>().reserve(d.items.size());
  for (const auto& it : d.items) items.emplace_back(it);
  j["xml"] = d.xml ? nlohmann::ordered_json(*d.xml) : nlohmann::ordered_json(nullptr);
}

std::string cover_mime_type(const std::string& extension) {
  const std::string ext = core::ascii_lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::optional<std::string>, std::string> read_cover_data_url(std::string_view entry_dir) {
  const auto cover = core::find_cover(fs::path(std::string(entry_dir)));
  if (!cover) return std::optional<std::string>();
  std::string ext = cover->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid text is no known picture type.
  if (!core::is_valid_utf8(ext)) ext.clear();
  auto bytes = read_whole_file(*cover);
  if (!bytes) return core::unexpected(bytes.error());
  return std::optional<std::string>("data:" + cover_mime_type(ext) + ";base64," + base64_encode(*bytes));
}

DanmakuPayload read_danmaku_source(std::string_view entry_dir) {
  const fs::path dir(std::string{entry_dir});
  if (auto pb = read_whole_file(dir / "danmaku.pb")) {
    const auto elements = core::decode_danmaku_pb(*pb);
    if (!elements.empty()) {
      DanmakuPayload out;
      out.kind = "pb";
      for (const auto& e : elements) {
        // A negative time cannot be shown; it plays from the start.
        out.items.push_back({e.progress < 0 ? 0 : static_cast<std::uint64_t>(e.progress), e.mode, e.color,
                             e.content});
      }
      return out;
    }
  }
  if (auto xml = read_whole_file(dir / "danmaku.xml"); xml && core::looks_like_xml(*xml)) {
    DanmakuPayload out;
    out.kind = "xml";
    out.xml = core::utf8_lossy(*xml);
    return out;
  }
  return {};
}

}  // namespace lorvex::services
