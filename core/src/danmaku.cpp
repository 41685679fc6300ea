/*
 * Decodes comment data in protobuf wire format into DanmakuElement values, and checks XML text.
 * decode_danmaku_pb walks the top-level fields with next_field, which relies on read_varint. It
 * hands each length-delimited field 1 to decode_element, which takes progress, mode, colour and
 * content from that element's own fields. Elements with empty content are dropped and the rest are
 * stable-sorted by progress. looks_like_xml tests the opening bytes, and declares_document_type
 * scans every "<!" declaration.
 */
#include "lorvex/core/danmaku.hpp"

#include <algorithm>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// One field of a message: its number, wire type, and either its varint or its bytes.
struct Field {
  std::uint64_t number = 0;
  std::uint64_t wire = 0;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// Reads the field at `pos`; false when the data is damaged or cut, or the wire type is
// unknown (the caller stops there).
bool next_field(std::string_view data, std::size_t& pos, Field& f) {
  const auto tag = read_varint(data, pos);
  if (!tag) return false;
  // The tag holds the field number above its low three bits, which hold the wire type: a tag of
  // 0x3A (58) gives field 7, wire type 2.
  f.number = *tag >> 3;
  f.wire = *tag & 7;
  const std::size_t left = data.size() - pos;
  switch (f.wire) {
    case kVarint: {
      const auto v = read_varint(data, pos);
      if (!v) return false;
      f.varint = *v;
      return true;
    }
    case kFixed64:
      if (left < 8) return false;
      pos += 8;
      return true;
    case kFixed32:
      if (left < 4) return false;
      pos += 4;
      return true;
    case kLengthDelimited: {
      const auto len = read_varint(data, pos);
      // The length is compared with the bytes left instead of being added to pos, so a huge length
      // cannot wrap the sum.
      if (!len || *len > data.size() - pos) return false;
      f.bytes = data.substr(pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      return true;
    }
    default:
      return false;
  }
}

DanmakuElement decode_element(std::string_view data) {
  DanmakuElement el;
  std::size_t pos = 0;
  Field f;
  // Decoding stops at the first damaged field and keeps what came before it; a repeated field
  // number overwrites the earlier value.
  while (pos < data.size() && next_field(data, pos, f)) {
    if (f.wire == kVarint) {
      if (f.number == 2) el.progress = static_cast<std::int64_t>(f.varint);
      if (f.number == 3) el.mode = f.varint;
      if (f.number == 5) el.color = f.varint;
    } else if (f.wire == kLengthDelimited && f.number == 7) {
      el.content = utf8_lossy(f.bytes);
    }
  }
  return el;
}

}  // namespace

std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& cursor) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (cursor >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[cursor++]);
    // Nine bytes supply 63 bits, so only bit 0 of the tenth byte is used, as bit 63; a
    // continuation bit there rejects the number.
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      return value | (std::uint64_t{b & 1u} << 63);
    }
    // For example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300.
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;  // not reached
}

std::vector<DanmakuElement> decode_danmaku_pb(std::string_view bytes) {
  std::vector<DanmakuElement> out;
  std::size_t pos = 0;
  Field f;
  while (pos < bytes.size() && next_field(bytes, pos, f)) {
    if (f.wire != kLengthDelimited || f.number != 1) continue;
    DanmakuElement el = decode_element(f.bytes);
    if (!el.content.empty()) out.push_back(std::move(el));
  }
  // Elements with equal progress keep the order they had in the data.
  std::stable_sort(out.begin(), out.end(),
                   [](const DanmakuElement& a, const DanmakuElement& b) { return a.progress < b.progress; });
  return out;
}

bool looks_like_xml(std::string_view bytes) {
  return bytes.starts_with("<?xml") || bytes.starts_with("<i");
}

bool declares_document_type(std::string_view xml) {
  for (std::size_t at = xml.find("<!"); at != std::string_view::npos; at = xml.find("<!", at + 2)) {
    // substr stops at the end of the text, so a declaration cut short gives a shorter word that
    // matches neither test; ENTITY is matched as a prefix of the seven upper-cased characters.
    const std::string word = ascii_upper(xml.substr(at + 2, 7));
    if (word == "DOCTYPE" || word.starts_with("ENTITY")) return true;
  }
  return false;
}

}  // namespace lorvex::core
