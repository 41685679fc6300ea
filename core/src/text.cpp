/*
 * Decodes, checks and re-encodes UTF-8, and turns raw path bytes into text and back. decode_one is
 * the shared step: it reads one code point strictly, refusing overlong forms, surrogates and
 * values past U+10FFFF. The lossy, validating, trimming and UTF-32 functions all loop over it.
 * path_to_text keeps valid text as it is and escapes each bad byte, and each NUL, as U+FFFD U+0000
 * followed by two lowercase hex digits. text_to_path reverses that escaping, and display_text
 * turns any text into something printable.
 */
#include "lorvex/core/text.hpp"

#include <cstdint>

namespace lorvex::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;


}  // namespace

// Requires i < s.size(). On success, i moves past the sequence. On failure it returns U+FFFD, and
// i moves one byte past a bad lead byte, but only up to the first bad continuation byte or the end
// of the string. With "\xE2\x28", i goes from 0 to 1, and the next call reads 0x28 as "(".
char32_t decode_one(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Narrowing the second byte's range does the strict checks. After E0, it must be A0 or more (no
  // overlong 3-byte forms). After ED, it must be at most 9F (no surrogates D800–DFFF). After F0,
  // it must be 90 or more (no overlong 4-byte forms). After F4, it must be at most 8F (nothing
  // past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong 2-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    valid = false;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      valid = false;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;
      valid = false;
      return kReplacement;
    }
    // For E2 82 AC: cp starts as 0x2, becomes (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Encodes without checking; callers make sure c is a real character. For 0xFFFD this gives EF BF
// BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Copies valid sequences byte for byte and writes one U+FFFD for each failed decode step, so
// "\xE2\x28" becomes U+FFFD followed by "(".
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    bool valid = true;
    decode_one(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = true;
    decode_one(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kEscapeMark{"\xEF\xBF\xBD\0", 4};  // U+FFFD, U+0000
constexpr char kHexDigits[] = "0123456789abcdef";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string path_to_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  // Text that is valid and has no NUL is returned unchanged, so ordinary paths cost one scan.
  if (bytes.find('\0') == std::string::npos && is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    bool valid = true;
    decode_one(bytes, i, valid);
    // A NUL byte is valid UTF-8 but is still escaped, because text_to_path takes the presence of
    // any NUL to mean the text is escaped. A lone 0xFF byte becomes the mark followed by "ff".
    if (valid && bytes[start] != '\0') {
      out.append(bytes, start, i - start);
      continue;
    }
    // Every byte of an invalid sequence (and a NUL) is escaped on its own.
    for (std::size_t k = start; k < i; ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      out.append(kEscapeMark);
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

// An escape mark whose next two characters are not lowercase hex, or that runs past the end, is
// copied through as it is.
std::filesystem::path text_to_path(std::string_view text) {
  // Only an escaped path holds U+0000; any other text is the path itself.
  if (text.find('\0') == std::string_view::npos) return std::filesystem::path(std::string(text));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kEscapeMark.size()) == kEscapeMark && i + kEscapeMark.size() + 2 <= text.size()) {
      const int hi = lower_hex_value(text[i + kEscapeMark.size()]);
      const int lo = lower_hex_value(text[i + kEscapeMark.size() + 1]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += kEscapeMark.size() + 2;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return std::filesystem::path(std::move(out));
}

// Escapes are undone first, then the bytes are made lossy. Decoded NULs become U+FFFD, so an
// escaped path shows a replacement character wherever it had a bad byte or a NUL.
std::string display_text(std::string_view text) {
  if (text.find('\0') == std::string_view::npos && is_valid_utf8(text)) return std::string(text);
  const std::string lossy = utf8_lossy(text_to_path(text).native());
  std::string out;
  out.reserve(lossy.size());
  for (const char c : lossy) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The listed code points, plus the range U+2000 to U+200A.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into `text`. Trimming from either side stops at the first sequence that is not a
// valid space.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    bool valid = true;
    const char32_t c = decode_one(text, next, valid);
    if (!valid || !is_unicode_space(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, never past `begin`. The `next != end` test
    // below refuses a sequence that does not end exactly at `end`.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t next = start;
    bool valid = true;
    const char32_t c = decode_one(text, next, valid);
    if (!valid || next != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Each failed decode step adds one U+FFFD; the valid flag is not looked at. text.size() is an
// upper bound on the number of code points.
std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    out.push_back(decode_one(text, i, valid));
  }
  return out;
}

// Invalid values are replaced with U+FFFD rather than encoded.
std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Surrogates and values past U+10FFFF are not characters.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace lorvex::core
