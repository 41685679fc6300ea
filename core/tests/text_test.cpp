#include "lorvex/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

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

TEST(PathToText, EscapesOnlyTheBytesThatAreNotTextAndComesBackExactly) {
  // U+FFFD, U+0000 and two lower-case hex digits per byte.
  auto esc = [](std::string_view hex) { return std::string("\xEF\xBF\xBD\0", 4) + std::string(hex); };
  const std::string fffd = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"", ""},
      {"/c/plain", "/c/plain"},
      {"/c/\xE4\xB8\xAD\xE6\x96\x87/x y", "/c/\xE4\xB8\xAD\xE6\x96\x87/x y"},  // text stays text
      {"/c/" + fffd + "e9", "/c/" + fffd + "e9"},  // even when it reads like an escape
      {"/c/\xE9\xFF/e", "/c/" + esc("e9") + esc("ff") + "/e"},
      {"/c/" + fffd + "\xE9", "/c/" + fffd + esc("e9")},
      {"\xE4\xB8" "x", esc("e4") + esc("b8") + "x"},  // a cut sequence: each of its bytes
      {"\xC0\xAF", esc("c0") + esc("af")},
      {"\xED\xA0\x80", esc("ed") + esc("a0") + esc("80")},
      {std::string("a\0b", 3), fmt::format("a{}b", esc("00"))},  // no path holds it, yet it comes back
  };
  for (const auto& c : cases) {
    const std::string text = path_to_text(std::filesystem::path(c.in));
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(text)) << c.in;
    EXPECT_EQ(text_to_path(text).native(), c.in) << c.in;
  }
}

TEST(PathToText, RoundTripsRandomByteStrings) {
  // Bytes drawn mostly from those that make or break sequences and from the escape's own.
  const unsigned char pool[] = {0x00, 0x2F, 0x30, 0x61, 0x66, 0x7F, 0x80, 0xBD, 0xBF, 0xC2,
                                0xE4, 0xE9, 0xEF, 0xF0, 0xF4, 0xFF};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int n = 0; n < 20000; ++n) {
    std::string bytes(next() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(next() % 4 == 0 ? next() >> 24 : pool[(next() >> 24) % sizeof pool]);
    const std::string text = path_to_text(std::filesystem::path(bytes));
    ASSERT_TRUE(is_valid_utf8(text));
    ASSERT_EQ(text_to_path(text).native(), bytes);
    if (is_valid_utf8(bytes) && bytes.find('\0') == std::string::npos) {
      ASSERT_EQ(text, bytes);
    }
  }
}

TEST(TextToPath, ATextThatIsNoEscapedPathIsThePathOfItsBytes) {
  const std::string mark("\xEF\xBF\xBD\0", 4);
  const LossyCase cases[] = {
      {"/c/x", "/c/x"},
      {"/c/\xEF\xBF\xBD" "e9", "/c/\xEF\xBF\xBD" "e9"},  // no U+0000: nothing to undo
      {mark + "E9", mark + "E9"},                           // upper-case digits are no escape
      {mark + "e", mark + "e"},
      {mark + "e9" + mark, "\xE9" + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_path(c.in).native(), c.out) << c.in;
}

// What files and the clipboard get: never the page's escape, never a NUL byte.
TEST(DisplayText, TheEscapeBecomesTheLossyForm) {
  const std::string mark("\xEF\xBF\xBD\0", 4);
  const std::string fffd = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"/c/名字", "/c/名字"},
      {"/c/" + mark + "e9" + "x", "/c/" + fffd + "x"},
      // A cut three-byte sequence is one invalid sequence: one U+FFFD, as utf8_lossy.
      {"/c/" + mark + "e4" + mark + "b8" + "/y", "/c/" + fffd + "/y"},
      {mark + "e9" + mark + "ff", fffd + fffd},
      // Escaped bytes that together are text are that text.
      {mark + "c3" + mark + "a9", "é"},
      {std::string("a\0b", 3), "a" + fffd + "b"},  // a NUL outside an escape
      {mark + "00", fffd},                          // an escaped NUL
      {"\xE9", fffd},                               // raw invalid bytes
  };
  for (const auto& c : cases) {
    const std::string got = display_text(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(got.find('\0'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(got));
  }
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
