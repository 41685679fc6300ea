/*
 * Builds what a page needs to show an entry's cover and danmaku: the cover as a base64 data URL,
 * the danmaku as a payload of timed items, and that payload as JSON text. read_danmaku_source
 * tries danmaku.pb first and turns to danmaku.xml only when the pb file yields no elements. It
 * rejects XML that declares a document type and decodes any other XML here into the same items.
 * danmaku_payload_json writes the same keys, in the same order, as the to_json overloads, but
 * appends text directly instead of building a tree. It also reports each item to the record
 * helpers as it goes.
 */
#include "lorvex/services/entry_media.hpp"

#include <charconv>
#include <filesystem>

#include "lorvex/core/cover.hpp"
#include "lorvex/core/danmaku.hpp"
#include "lorvex/core/file_io.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;

// The payload as a tree: the record's reference form (the command answers with
// danmaku_payload_json, which writes the same text without a tree).
void to_json(nlohmann::ordered_json& j, const DanmakuItem& d) {
  // The keys are camelCase, and ordered_json keeps them in the order they are inserted.
  j = nlohmann::ordered_json{{"timeMs", d.time_ms}, {"mode", d.mode}, {"color", d.color}, {"text", d.text}};
}

void to_json(nlohmann::ordered_json& j, const DanmakuPayload& d) {
  j = nlohmann::ordered_json::object();
  j["kind"] = d.kind;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& it : d.items) j["items"].push_back(it);
  // A missing xml is written as null, so the key is present in every payload.
  j["xml"] = d.xml ? nlohmann::ordered_json(*d.xml) : nlohmann::ordered_json(nullptr);
}

// The match ignores case, and every other extension, including an empty one, falls back to JPEG.
// For example, "PNG" gives image/png and "gif" gives image/jpeg.
std::string cover_mime_type(const std::string& extension) {
  const std::string ext = core::ascii_lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

namespace {

// Uses the standard alphabet with '=' padding. The reserve is exact: 5 input bytes give (5+2)/3*4
// = 8 characters.
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each group of three bytes is packed into the low 24 bits of v and then split into four 6-bit
  // indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=". For example, "M" (0x4D) encodes as "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// The shift turns the byte limit into whole MiB, rounding down.
std::string danmaku_too_large(std::string_view name) {
  return "弹幕文件过大：" + std::string(name) + " 超过 " + std::to_string(kMaxDanmakuBytes >> 20) + " MiB";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// A missing cover and an oversized cover both succeed with an empty optional. Only other read
// failures come back as error text.
core::Result<std::optional<std::string>, std::string> read_cover_data_url(std::string_view entry_dir) {
  const auto cover = core::find_cover(fs::path(std::string(entry_dir)));
  if (!cover) return std::optional<std::string>();
  std::string ext = cover->extension().string();
  // path::extension() keeps the leading dot, which is dropped so the MIME lookup sees "png" rather
  // than ".png".
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid text is no known picture type.
  if (!core::is_valid_utf8(ext)) ext.clear();
  // The read is capped at kMaxCoverBytes. Going over that cap is the too_large case handled just
  // below.
  auto bytes = core::read_entry_file(cover->parent_path(), cover->filename(), core::kMaxCoverBytes);
  if (!bytes) {
    if (bytes.error().too_large) return std::optional<std::string>();
    return core::unexpected(bytes.error().text);
  }
  std::string url = "data:" + cover_mime_type(ext) + ";base64,";
  append_base64(url, *bytes);
  return std::optional<std::string>(std::move(url));
}

core::Result<DanmakuPayload, std::string> read_danmaku_source(std::string_view entry_dir) {
  const fs::path dir(std::string{entry_dir});
  std::vector<core::DanmakuElement> elements;
  // A pb read that fails for any reason other than size, such as a missing file, falls through to
  // the XML without an error.
  if (auto pb = core::read_entry_file(dir, "danmaku.pb", kMaxDanmakuBytes)) {
    elements = core::decode_danmaku_pb(*pb);
  } else if (pb.error().too_large) {
    return core::unexpected(danmaku_too_large("danmaku.pb"));
  }
  // A negative time cannot be shown; it plays from the start.
  const auto items_of = [](std::vector<core::DanmakuElement>& from) {
    std::vector<DanmakuItem> items;
    items.reserve(from.size());
    for (auto& e : from) {
      // The content is moved out of each element, so `from` is left with emptied texts after this
      // call.
      items.push_back({e.progress < 0 ? 0 : static_cast<std::uint64_t>(e.progress), e.mode, e.color,
                       std::move(e.content)});
    }
    return items;
  };
  // A pb file that decodes to no elements is treated like a missing one, and the XML is tried
  // instead.
  if (!elements.empty()) {
    DanmakuPayload out;
    out.kind = "pb";
    out.items = items_of(elements);
    return out;
  }
  // A missing or unreadable XML file gives an empty payload that still succeeds. Only an oversized
  // one is an error.
  auto xml = core::read_entry_file(dir, "danmaku.xml", kMaxDanmakuBytes);
  if (!xml) {
    if (xml.error().too_large) return core::unexpected(danmaku_too_large("danmaku.xml"));
    return DanmakuPayload{};
  }
  // Text that does not look like XML is ignored the same way, as an empty payload rather than an
  // error.
  if (!core::looks_like_xml(*xml)) return DanmakuPayload{};
  if (core::declares_document_type(*xml)) {
    return core::unexpected(std::string(
        "弹幕文件已拒绝：danmaku.xml 含文档类型或实体声明，展开后可能耗尽内存（客户端从不写入这类声明）"));
  }
  // Read here, off the page's thread: a file of a few hundred thousand comments held the
  // page for seconds in its own XML parser.
  const std::string text = core::is_valid_utf8(*xml) ? std::move(xml).value() : core::utf8_lossy(*xml);
  std::vector<core::DanmakuElement> comments = core::decode_danmaku_xml(text);
  DanmakuPayload out;
  out.kind = "xml";
  out.items = items_of(comments);
  return out;
}

namespace {

// 24 characters are more than the 20 decimal digits of the largest uint64_t, so to_chars cannot
// run out of room.
void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

// The estimate adds 64 fixed bytes, plus the xml size and an eighth more for escapes, plus each
// item's text size and 96 bytes for its keys and numbers. For example, 1000 items of 20 bytes each
// give 64 + 1000 × 116 = 116064.
core::JsonText danmaku_payload_json(const DanmakuPayload& d) {
  // Reserved once: growing a text of a hundred MB by doubling copies it again and again.
  std::size_t estimate = 64 + (d.xml ? d.xml->size() + d.xml->size() / 8 : 0);
  for (const auto& it : d.items) estimate += it.text.size() + 96;
  core::JsonText answer;
  std::string& out = answer.text;
  out.reserve(estimate);
  out += "{\"kind\":";
  core::append_json_string(out, d.kind);
  out += ",\"items\":[";
  // With n items, end_json_record is called n−1 times, each time just before the comma that
  // separates two items.
  core::open_json_records(answer, {"items"});
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    const DanmakuItem& it = d.items[i];
    if (i > 0) {
      core::end_json_record(answer);
      out += ',';
    }
    out += "{\"timeMs\":";
    append_number(out, it.time_ms);
    out += ",\"mode\":";
    append_number(out, it.mode);
    out += ",\"color\":";
    append_number(out, it.color);
    out += ",\"text\":";
    core::append_json_string(out, it.text);
    out += '}';
  }
  out += "],\"xml\":";
  if (d.xml) {
    core::append_json_string(out, *d.xml);
  } else {
    out += "null";
  }
  out += '}';
  return answer;
}

}  // namespace lorvex::services
