#pragma once
// Danmaku (viewer comments) from the client's danmaku.pb (a small Protocol Buffers wire
// reader that takes the four fields the player needs) and danmaku.xml (libxml2's SAX
// parser, taking the same four values). Neither fails: damaged data ends the decoding with
// what was read before it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::core {

// One comment: field 7 (text), 2 (time in ms), 3 (display mode), 5 (colour 0xRRGGBB).
struct DanmakuElement {
  std::string content;                  // invalid UTF-8 replaced by U+FFFD
  std::int64_t progress = 0;
  std::uint64_t mode = 1;
  std::uint64_t color = 16777215;       // white

  bool operator==(const DanmakuElement&) const = default;
};

// The comments of a danmaku.pb, sorted by progress (stable: equal times keep file order).
// Elements without text are dropped.
std::vector<DanmakuElement> decode_danmaku_pb(std::string_view bytes);

// Reads one varint (at most ten bytes) at `cursor`. Nothing when the data ends first or
// the tenth byte has its top bit set. The cursor moves past every byte read, also on
// failure.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& cursor);

// The comments of a danmaku.xml text (UTF-8), in document order: one for every element
// named "d" whose attribute "p" (split at commas) begins with a finite number, the time in
// seconds (`progress` = the seconds × 1000 rounded, 0 when negative); its second and
// fourth fields read as decimal integers are the mode and the colour (the defaults when
// they give no number, 0, or one that is negative or past 64 bits); its text is all the
// text inside it, which may be empty. Numbers are read as the page's parseFloat and
// parseInt read them. The text is read as XML 1.0 without a document type: the five
// predefined entities and character references, CDATA sections, comments, processing
// instructions, line ends and attribute values normalised. At the first fault of
// well-formedness (a document type among them) the reading stops: the elements begun
// before it are kept, with the text they had.
std::vector<DanmakuElement> decode_danmaku_xml(std::string_view xml);

// True when the bytes begin with "<?xml" or "<i" (nothing else is looked at).
bool looks_like_xml(std::string_view bytes);

// True when the text holds a document type declaration or an entity definition
// ("<!DOCTYPE", "<!ENTITY", in any ASCII case), anywhere. The client never writes
// either; nested entities of a few hundred bytes expand to gigabytes in the page's XML
// parser, so such a text is refused, not parsed.
bool declares_document_type(std::string_view xml);

}  // namespace lorvex::core
