#pragma once
// Text helpers shared by every module. Texts are UTF-8 in std::string.

#include <filesystem>
#include <string>
#include <string_view>

namespace lorvex::core {

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A native path as text, and back: the pair through which paths cross to the page and
// texts from it become paths again. A path that is valid UTF-8 is its own text. In any
// other path, each byte that is not part of valid UTF-8 becomes U+FFFD, U+0000 and its
// two lower-case hexadecimal digits: the text stays valid UTF-8, shows the replacement
// character, and, since no path holds U+0000, is told apart from every path that was
// text already. text_to_path(path_to_text(p)) == p for every byte string (a NUL byte,
// which no path holds, is escaped the same way).
std::string path_to_text(const std::filesystem::path& p);
std::filesystem::path text_to_path(std::string_view text);

// The form in which a text from the page is written to a file or shown anywhere but
// the page: the escape of path_to_text exists only between the page and the native
// side, so escaped bytes become bytes again and each invalid UTF-8 sequence then one
// U+FFFD (utf8_lossy); a U+0000 left over, which no shown text holds, is U+FFFD too.
std::string display_text(std::string_view text);

// Decodes the code point at `i` and moves `i` past it. On an invalid sequence: U+FFFD,
// `valid` false, and `i` past the maximal subpart (the longest prefix of a valid
// sequence, at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i, bool& valid);

// True for the characters of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// True for Unicode letters and numbers (general categories L and N), CJK included.
bool is_unicode_alnum(char32_t c);

// Trims Unicode white space at both ends. Invalid UTF-8 is never trimmed.
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Code points of a UTF-8 text (decoded lossily) and back.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace lorvex::core
