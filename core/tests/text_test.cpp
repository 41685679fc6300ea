#include "lorvex/core/text.hpp"

#include <gtest/gtest.h>

namespace lorvex::core {
namespace {

struct LossyCase {
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文 untouched
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE4\xB8", r},                       // cut 3-byte sequence: one replacement
      {"\xE4\xB8" "x", r + "x"},
      {"\xC0\xAF", r + r},                   // overlong: each byte
      {"\xED\xA0\x80", r + r + r},           // surrogate: each byte
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(PathToText, NonUtf8NameIsReplacedNotThrown) {
  EXPECT_EQ(path_to_text(std::filesystem::path("/tmp/a\xFF")), "/tmp/a\xEF\xBF\xBD");
}

TEST(TrimUnicode, TrimsTheWhiteSpaceSetOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\rx", "x"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},          // U+3000 ideographic space
      {"\xC2\x85x\xC2\xA0", "x"},                   // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F (iswspace misses some)
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // U+200B is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"x\xFF ", "x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(AsciiCase, LeavesNonAsciiBytesAlone) {
  EXPECT_EQ(ascii_lower("VIDEO.M4S \xC3\x84"), "video.m4s \xC3\x84");
  EXPECT_EQ(ascii_upper("mp4 \xC3\xA4"), "MP4 \xC3\xA4");
}

TEST(Utf32, RoundTripsAndReplacesInvalid) {
  const std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_to_u32(s), (std::u32string{U'a', U'\u4e2d', U'\U0001F600'}));
  EXPECT_EQ(u32_to_utf8(utf8_to_u32(s)), s);
  EXPECT_EQ(u32_to_utf8(std::u32string{char32_t(0xD800)}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lorvex::core
