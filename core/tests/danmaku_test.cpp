#include "lorvex/core/danmaku.hpp"

#include <gtest/gtest.h>

namespace lorvex::core {
namespace {

using namespace std::string_literals;

// A tiny encoder for the wire format, enough to build damaged inputs.
std::string varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string tag(std::uint64_t field, unsigned wire) { return varint(field << 3 | wire); }
std::string vfield(std::uint64_t field, std::uint64_t v) { return tag(field, 0) + varint(v); }
std::string lfield(std::uint64_t field, const std::string& bytes) {
  return tag(field, 2) + varint(bytes.size()) + bytes;
}
std::string text(const std::string& t) { return lfield(7, t); }
std::string element(const std::string& body) { return lfield(1, body); }
std::string comment(const std::string& t, std::int64_t progress) {
  return element(vfield(2, static_cast<std::uint64_t>(progress)) + text(t));
}

struct Want {
  std::string content;
  std::int64_t progress = 0;
  std::uint64_t mode = 1;
  std::uint64_t color = 16777215;
};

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
  for (const auto& c : cases) expect_list(c.label, decode_danmaku_pb(c.bytes), c.want);
}

TEST(ReadVarint, TenBytesAtMost) {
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
  for (const auto& c : cases) {
    std::size_t cursor = c.start;
    EXPECT_EQ(read_varint(c.bytes, cursor), c.want) << c.bytes.size();
    EXPECT_EQ(cursor, c.cursor) << c.bytes.size();
  }
}

TEST(LooksLikeXml, OnlyTheTwoPrefixes) {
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
