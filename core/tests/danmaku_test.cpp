/*
 * Checks the danmaku decoders: the protobuf list reader, read_varint, the XML reader and the two
 * XML sniffers. A small encoder builds wire bytes, so damaged inputs can be cut or spliced at
 * exact byte positions. expect_list then compares each decoded element, field by field, with a
 * Want. Protobuf results come back sorted by progress and XML results in document order. On
 * damaged input both keep the elements they had finished before the damage.
 */
#include "lorvex/core/danmaku.hpp"

#include <gtest/gtest.h>

namespace lorvex::core {
namespace {

using namespace std::string_literals;

// A tiny encoder for the wire format, enough to build damaged inputs.
std::string varint(std::uint64_t v) {
  // Writes little-endian base-128: each byte carries the low seven bits and sets 0x80 while more
  // bytes follow. For example, 150 gives 0x96 (22 | 0x80) and then 0x01.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The key puts the field number above the three-bit wire type, so tag(1, 2) is the single byte
// 0x0A and tag(7, 2) is 0x3A.
std::string tag(std::uint64_t field, unsigned wire) { return varint(field << 3 | wire); }
// Wire type 0: the value follows as a varint.
std::string vfield(std::uint64_t field, std::uint64_t v) { return tag(field, 0) + varint(v); }
// Wire type 2: a varint byte count, then the bytes. For example, lfield(7, "ab") is 0x3A 0x02 'a'
// 'b'.
std::string lfield(std::uint64_t field, const std::string& bytes) {
  return tag(field, 2) + varint(bytes.size()) + bytes;
}
// As the cases use them, field 7 inside an element holds the text and field 1 at the outer level
// wraps one element.
std::string text(const std::string& t) { return lfield(7, t); }
std::string element(const std::string& body) { return lfield(1, body); }
// Field 2 holds the progress. A negative progress goes out as its 64-bit two's complement, which
// is a ten-byte varint.
std::string comment(const std::string& t, std::int64_t progress) {
  return element(vfield(2, static_cast<std::uint64_t>(progress)) + text(t));
}

// The same value Want uses as its colour default; the XML cases expect it wherever the colour
// cannot be read.
constexpr std::uint64_t kWhite = 16777215;

// The defaults match what an element carrying only text decodes to, so most cases list just
// content and progress.
struct Want {
  std::string content;
  std::int64_t progress = 0;
  std::uint64_t mode = 1;
  std::uint64_t color = 16777215;
};

// The size is asserted first so the index loop never reads past either vector. Label and index
// then name the element that differs.
void expect_list(const std::string& label, const std::vector<DanmakuElement>& got,
                 const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].content, want[i].content) << label << " #" << i;
    EXPECT_EQ(got[i].progress, want[i].progress) << label << " #" << i;
    EXPECT_EQ(got[i].mode, want[i].mode) << label << " #" << i;
    EXPECT_EQ(got[i].color, want[i].color) << label << " #" << i;
  }
}

TEST(DecodeDanmakuPb, Cases) {
  // Ten 0xFF bytes plus the "\x01" placed after them make an eleven-byte varint, one byte longer
  // than read_varint accepts.
  const std::string eleven(10, '\xFF');
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<Want> want;
  } cases[] = {
      {"empty", "", {}},
      {"wire type 3 first", tag(1, 3) + comment("a", 1), {}},
      {"sorted stably",
       comment("a", 5000) + comment("b", 1000) + comment("c", 1000),
       {{"b", 1000}, {"c", 1000}, {"a", 5000}}},
      {"all four fields",
       element(vfield(3, 4) + vfield(5, 0xFF0000) + text("x") + vfield(2, 12)),
       {{"x", 12, 4, 0xFF0000}}},
      {"no text: dropped; text only: defaults",
       element(vfield(2, 7) + vfield(3, 4) + vfield(5, 1)) + element(text("t")),
       {{"t"}}},
      {"mode with wire type 2 is skipped", element(lfield(3, "zz") + text("m")), {{"m"}}},
      {"second text wins", element(text("first") + text("second")), {{"second"}}},
      {"fixed-size fields skipped",
       element(tag(9, 1) + std::string(8, '\x01') + tag(10, 5) + std::string(4, '\x02') + text("f")),
       {{"f"}}},
      {"cut inside the last element",
       comment("a", 1) + comment("b", 2) + comment("long text", 3).substr(0, 6),
       {{"a", 1}, {"b", 2}}},
      {"wire type 6 ends the element, the next one still counts",
       element(text("w") + tag(3, 6) + vfield(3, 9)) + comment("n", 0),
       {{"w"}, {"n", 0}}},
      {"fixed64 past the element end keeps the text",
       element(text("k") + tag(9, 1) + "\x01\x02"), {{"k"}}},
      {"element value past its end ends the element",
       element(text("e") + tag(7, 2) + varint(50) + "abc"), {{"e"}}},
      {"eleven-byte varint tag stops", comment("a", 1) + eleven + "\x01" + comment("b", 2), {{"a", 1}}},
      {"eleven-byte varint value stops",
       comment("a", 1) + tag(2, 0) + eleven + "\x01" + comment("b", 2), {{"a", 1}}},
      {"other outer fields skipped",
       vfield(2, 5) + lfield(3, comment("hidden", 0)) + tag(4, 1) + std::string(8, '\0') +
           tag(5, 5) + std::string(4, '\0') + comment("v", 9),
       {{"v", 9}}},
      {"outer fixed32 cut", comment("a", 1) + tag(5, 5) + "\0\0"s, {{"a", 1}}},
      {"negative time sorts first",
       comment("later", 0) + comment("neg", -1000), {{"neg", -1000}, {"later", 0}}},
      {"invalid UTF-8 is replaced", element(text("a\xFF" "b")), {{"a\xEF\xBF\xBD" "b"}}},
      {"64-bit colour kept", element(text("c") + vfield(5, UINT64_MAX)), {{"c", 0, 1, UINT64_MAX}}},
      {"length over 2^63", comment("a", 1) + tag(1, 2) + varint(UINT64_MAX) + "x", {{"a", 1}}},
  };
  // Each case decodes its bytes on their own. Where the input is cut or damaged, the elements
  // finished before that point must still come out, which is what the "cut" and "stops" cases
  // expect.
  for (const auto& c : cases) expect_list(c.label, decode_danmaku_pb(c.bytes), c.want);
}

TEST(ReadVarint, TenBytesAtMost) {
  // Nine 0xFF bytes give 63 bits, so the tenth byte can add only bit 63. That is why "\x01" and
  // "\x7F" both yield UINT64_MAX, "\x00" yields UINT64_MAX >> 1, and a tenth byte with its
  // continuation bit set fails.
  const std::string max9(9, '\xFF');
  struct Case {
    std::string bytes;
    std::size_t start;
    std::optional<std::uint64_t> want;
    std::size_t cursor;
  } cases[] = {
      {"", 0, std::nullopt, 0},
      {"\x00"s, 0, 0, 1},
      {"\x96\x01", 0, 150, 2},
      {"\x05\x96\x01\x07", 1, 150, 3},
      {"\x80", 0, std::nullopt, 1},
      {"\x80\x80", 0, std::nullopt, 2},
      {max9 + "\x01", 0, UINT64_MAX, 10},
      {max9 + "\x7F", 0, UINT64_MAX, 10},   // tenth byte gives only bit 63
      {max9 + "\x00"s, 0, UINT64_MAX >> 1, 10},
      {max9 + "\x81\x01", 0, std::nullopt, 10},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 0, std::uint64_t{1} << 63, 10},
  };
  // The cursor is passed by reference. On success it lands just past the varint (start 1 over
  // "\x96\x01" ends at 3). On a truncated varint it stays where reading ran out, so "\x80" leaves
  // it at 1 and empty input leaves it at 0.
  for (const auto& c : cases) {
    std::size_t cursor = c.start;
    EXPECT_EQ(read_varint(c.bytes, cursor), c.want) << c.bytes.size();
    EXPECT_EQ(cursor, c.cursor) << c.bytes.size();
  }
}

// The comments of danmaku.xml texts: the numbers of `p` as the page reads them, the
// texts as an XML parser gives an element's text, and a fault that ends the reading.
TEST(DecodeDanmakuXml, Cases) {
  // Wraps a body in a declaration and an <i> root, the layout the client's form case copies.
  const auto doc = [](const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<i>" + body + "</i>\n"; };
  // Builds one comment with a double-quoted p attribute. As the expected values show, p's first
  // field is seconds, its second the mode and its fourth the colour: 5.2 becomes 5200 ms.
  const auto d = [](const std::string& p, const std::string& text) { return "<d p=\"" + p + "\">" + text + "</d>"; };
  // Traces from the cases: 0.0005 s rounds to 1 ms and 0.00049 s to 0. A time of -2 s gives 0. A
  // negative colour, or one wider than 32 bits, falls back to kWhite. A p whose time is not a
  // number, or that is missing or empty, drops the comment.
  struct Case {
    std::string label;
    std::string xml;
    std::vector<Want> want;  // progress is the time in ms
  } cases[] = {
      {"the client's form, in the file's order",
       doc("<chatserver>chat.example</chatserver><chatid>1</chatid>\n  " + d("5.2,1,25,16777215,1700000000,0,abc,1", "后") +
           "\n  " + d("1,4,25,16711680,1700000000,0,abc,2", "先")),
       {{"后", 5200, 1, 16777215}, {"先", 1000, 4, 16711680}}},
      {"the fields",
       doc(d("12.5,5,25,16711680", "红") + d("3,1,25,", "白") + d("x,1,25,255", "丢") + d("1.0004,0,25,0", "零") +
           "<d>无 p</d>" + d("", "空 p")),
       {{"红", 12500, 5, 16711680}, {"白", 3000}, {"零", 1000}}},
      {"numbers read as parseFloat and parseInt read them",
       doc(d(" 3e0x,+2,25, 7abc", "a") + d(".5,7.9,25,0x10", "b") + d("\xE3\x80\x80" "2.,1,25,1", "c") +
           d("Infinity,1,25,1", "inf") + d("1e400,1,25,1", "huge") + d("1e-400,1,25,1", "tiny") +
           d("0.0005,1,25,1", "up") + d("0.00049,1,25,1", "down") + d("-2,-3,25,-1", "negative") +
           d("1,1,25,99999999999999999999", "wide") + d("1,1,25,4294967295", "32 bits") + d("&#10;7", "ref")),
       {{"a", 3000, 2, 7}, {"b", 500, 7, kWhite}, {"c", 2000, 1, 1}, {"tiny", 0, 1, 1}, {"up", 1, 1, 1}, {"down", 0, 1, 1},
        {"negative", 0, 1, kWhite}, {"wide", 1000, 1, kWhite}, {"32 bits", 1000, 1, 4294967295}, {"ref", 7000}}},
      {"texts",
       doc(d("1", "&lt;b&gt;粗&lt;/b&gt; &amp; &quot;&apos; &#x4E2D;&#20013;&#0000065;") + d("2", "<![CDATA[<b>x</b> & y]]>") +
           d("3", "a<!-- note -->b<?pi x?>c") + d("4", "外<b>内</b>外") + d("5", "一\r\n二\r三\n四") + "<d p=\"6\"/>" +
           d("7", "\xEF\xBF\xBD")),
       {{"<b>粗</b> & \"' 中中A", 1000}, {"<b>x</b> & y", 2000}, {"abc", 3000}, {"外内外", 4000}, {"一\n二\n三\n四", 5000},
        {"", 6000}, {"\xEF\xBF\xBD", 7000}}},
      {"attributes", doc("<d  x='1'\tp = '2,5,25,255' >单引号</d><d p=\"1,\r\n5,25,\t255\">换行</d>"),
       {{"单引号", 2000, 5, 255}, {"换行", 1000, 5, 255}}},
      {"only elements named d", doc("<x:d p=\"1\">前缀</x:d><dd p=\"1\">dd</dd><D p=\"1\">D</D>" + d("1", "d")),
       {{"d", 1000}}},
      {"a d inside a d", doc("<d p=\"1\">外<d p=\"2\">内</d></d>"), {{"外内", 1000}, {"内", 2000}}},
      {"the root itself", "<d p=\"9\">根</d>", {{"根", 9000}}},
      {"no declaration, blanks and comments around the root", "<!-- 头 -->\n<i>" + d("1", "a") + "</i>\n<!-- 尾 -->\n",
       {{"a", 1000}}},
      // Faults: the reading stops there, keeping what was begun before; a text cut short
      // keeps what it had, a damaged one loses the run of text that holds the damage.
      {"cut in a start tag", "<i>" + d("1,1,25,1", "前") + "<d p=\"2,1", {{"前", 1000, 1, 1}}},
      {"cut in a text", "<i>" + d("1", "前") + "<d p=\"2\">后<b>半</b> &amp;", {{"前", 1000}, {"后半 &", 2000}}},
      {"cut in a reference", "<i><d p=\"2\">a<!-- c -->b &am", {{"ab ", 2000}}},
      {"an end tag that does not match", doc(d("1", "a") + "<d p=\"2\">b</e>" + d("3", "c")), {{"a", 1000}, {"", 2000}}},
      {"a bare ampersand", doc(d("1", "a") + "<d p=\"2\">x<b>y</b>z & w</d>" + d("3", "d")), {{"a", 1000}, {"xy", 2000}}},
      {"an entity nobody declared", doc(d("1", "a") + d("2", "b&nbsp;")), {{"a", 1000}, {"", 2000}}},
      {"a control character", doc(d("1", "a") + d("2", "<![CDATA[b]]>c\x01") + d("3", "c")), {{"a", 1000}, {"b", 2000}}},
      {"a character reference XML does not allow", doc(d("1", "a") + d("2", "b&#0;")), {{"a", 1000}, {"", 2000}}},
      {"]]> in a text", doc(d("1", "a]]>b") + d("2", "c")), {{"", 1000}}},
      {"an attribute twice", doc(d("1", "a") + "<d p=\"2\" p=\"3\">b</d>"), {{"a", 1000}}},
      {"an attribute without quotes", doc(d("1", "a") + "<d p=2>b</d>"), {{"a", 1000}}},
      {"a second root", "<i>" + d("1", "a") + "</i><i>" + d("2", "b") + "</i>", {{"a", 1000}}},
      {"text before the root", "x<i>" + d("1", "a") + "</i>", {}},
      {"a declaration that is not first", "<i><?xml version=\"1.0\"?>" + d("1", "a") + "</i>", {}},
      {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE i><i>" + d("1", "a") + "</i>", {}},
      {"an entity declaration inside", doc(d("1", "a") + "<!ENTITY x \"y\">" + d("2", "b")), {{"a", 1000}}},
      {"empty", "", {}},
  };
  // Unlike the protobuf decoder, nothing is reordered here: "后" at 5.2 s stays ahead of "先" at 1
  // s, in file order.
  for (const auto& c : cases) expect_list(c.label, decode_danmaku_xml(c.xml), c.want);
}

TEST(LooksLikeXml, OnlyTheTwoPrefixes) {
  // looks_like_xml is true only for bytes starting with "<?xml" or "<i". A byte-order mark, a
  // leading blank, a shorter prefix such as "<?xm", or another tag such as "<d>" all give false.
  const std::pair<std::string, bool> cases[] = {
      {"<?xml version=\"1.0\"?><i></i>", true},
      {"<i><d p=\"1\">x</d></i>", true},
      {"<i", true},
      {"<?xm", false},
      {"<", false},
      {"", false},
      {"\xEF\xBB\xBF<?xml", false},
      {" <?xml", false},
      {"<d>", false},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(looks_like_xml(bytes), want) << bytes;
}

TEST(DeclaresDocumentType, AnyDoctypeOrEntityAnywhere) {
  // Matches "<!DOCTYPE" in any letter case and "<!ENTITY" at any place, even inside the root.
  // Comments, CDATA and a bare "<!" do not count.
  const std::pair<std::string, bool> cases[] = {
      {R"(<?xml version="1.0"?><i><d p="1,1,25,16777215">hi</d></i>)", false},
      {R"(<?xml version="1.0"?><!-- a note --><i><![CDATA[x]]></i>)", false},
      {"<!", false},
      {R"(<?xml version="1.0"?><!DOCTYPE i [<!ENTITY a "aaaa">]><i>&a;</i>)", true},
      {R"(<?xml version="1.0"?><!doctype i><i></i>)", true},
      {R"(<i><!ENTITY a "x"></i>)", true},
      {R"(<?xml version="1.0"?><!DocType i SYSTEM "file:///etc/passwd"><i/>)", true},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(declares_document_type(xml), want) << xml;
}

}  // namespace
}  // namespace lorvex::core
