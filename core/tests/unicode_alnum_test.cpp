/*
 * Checks is_unicode_alnum against a table of code points: letters and numbers from many scripts
 * must pass, while spaces, punctuation, symbols, a combining mark, an emoji, U+FFFD and a value
 * past the Unicode range must not.
 */
#include <gtest/gtest.h>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

TEST(IsUnicodeAlnum, LettersAndNumbersOfEveryScript) {
  // '@', '[', '`' and '{' sit just outside the ASCII letter ranges, and 0x110000 is one past the
  // last code point.
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},       {U'Z', true},       {U'0', true},       {U'9', true},
      {U'中', true},      {U'第', true},      {U'ぁ', true},      {U'한', true},
      {U'\U00020000', true},                  // CJK extension B
      {U'é', true},       {U'Ä', true},       {U'ß', true},       {U'Ж', true},
      {U'\u0660', true},  {U'\uFF21', true},  {U'\u2460', true},  // Arabic-Indic 0, Ａ, ①
      {U' ', false},      {U'-', false},      {U'_', false},      {U'/', false},
      {U'\u00B7', false}, {U'\u2014', false}, {U'\uFF01', false}, {U'\u3002', false},
      {U'\u3000', false}, {U'\u0301', false}, {U'\U0001F600', false}, {U'\uFFFD', false},
      {U'\u00D7', false}, {U'@', false},      {U'[', false},      {U'`', false},
      {U'{', false},      {0x110000, false},
  };
  // Failures print the code point in hex.
  for (const auto& [c, want] : cases) EXPECT_EQ(is_unicode_alnum(c), want) << std::hex << unsigned(c);
}

}  // namespace
}  // namespace lorvex::core
