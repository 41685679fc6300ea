// danmaku.xml: a reader of XML 1.0 well-formedness just wide enough for the client's
// comment files (no document type, so no entities beyond the five predefined), which
// stops at the first fault as the page's XML parser did and keeps what came before.

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/danmaku.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

constexpr std::uint64_t kDefaultMode = 1;
constexpr std::uint64_t kWhite = 16777215;

// The code point at `at` of valid UTF-8 text and its length in bytes.
char32_t code_point_at(std::string_view s, std::size_t at, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80 || at + 1 >= s.size()) {
    len = 1;
    return b;
  }
  const auto c = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k]) & 0x3F); };
  if (b < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | c(1);
  }
  if (b < 0xF0 || at + 3 >= s.size()) {
    len = 3;
    if (at + 2 >= s.size()) return 0xFFFD;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (c(1) << 6) | c(2);
  }
  len = 4;
  return (static_cast<char32_t>(b & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
}

// The white space that JavaScript's parseFloat and parseInt skip before a number.
bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view skip_js_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t len = 1;
    if (!is_js_space(code_point_at(s, at, len))) break;
    at += len;
  }
  return s.substr(at);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// parseFloat: the longest decimal literal at the start, after white space; nothing for
// none (NaN) and for an infinite value.
std::optional<double> js_parse_float(std::string_view field) {
  std::string_view s = skip_js_space(field);
  std::size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  const std::size_t digits_from = at;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (at < s.size() && is_digit(s[at])) ++at, ++int_digits;
  if (at < s.size() && s[at] == '.') {
    std::size_t k = at + 1;
    while (k < s.size() && is_digit(s[k])) ++k, ++frac_digits;
    if (int_digits + frac_digits > 0) at = k;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;  // "Infinity" is not finite either
  // The first significant digit's power of ten, to tell an overflow from an underflow.
  long magnitude = 0;
  {
    std::size_t k = digits_from;
    long power = static_cast<long>(int_digits) - 1;
    for (; k < at; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') break;
      --power;
    }
    magnitude = power;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    std::size_t k = at + 1;
    bool exp_negative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) exp_negative = s[k++] == '-';
    const std::size_t exp_from = k;
    long exponent = 0;
    while (k < s.size() && is_digit(s[k])) {
      if (exponent < 100000) exponent = exponent * 10 + (s[k] - '0');
      ++k;
    }
    if (k > exp_from) {
      at = k;
      magnitude += exp_negative ? -exponent : exponent;
    }
  }
  double value = 0;
  const char* first = s.data() + digits_from;
  const auto [end, ec] = std::from_chars(first, s.data() + at, value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return std::nullopt;  // beyond the largest double: Infinity
    value = 0;
  } else if (ec != std::errc() || end != s.data() + at) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// parseInt(field, 10) as the comment's mode or colour: its digits after white space and
// a sign; nothing for no digits, and for 0, a negative number or one past 64 bits (none
// of which a comment has), which take the default.
std::optional<std::uint64_t> js_parse_uint(std::string_view field) {
  std::string_view s = skip_js_space(field);
  std::size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  std::uint64_t value = 0;
  bool any = false;
  for (; at < s.size() && is_digit(s[at]); ++at) {
    any = true;
    const std::uint64_t d = static_cast<std::uint64_t>(s[at] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (!any || value == 0 || negative) return std::nullopt;
  return value;
}

// Math.round(seconds * 1000), ties upwards; a negative time plays from the start.
std::int64_t time_ms(double seconds) {
  const double ms = seconds * 1000;
  double r = std::floor(ms);
  if (ms - r >= 0.5) r += 1;
  if (!(r > 0)) return 0;
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

// The comment of a "d" element's attribute `p`, or nothing when its time is no finite
// number.
std::optional<DanmakuElement> comment_of(std::string_view p) {
  std::string_view fields[4];
  std::size_t n = 0;
  for (std::size_t from = 0; n < 4;) {
    const std::size_t comma = p.find(',', from);
    fields[n++] = p.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  const auto seconds = js_parse_float(fields[0]);
  if (!seconds) return std::nullopt;
  DanmakuElement el;
  el.progress = time_ms(*seconds);
  el.mode = (n > 1 ? js_parse_uint(fields[1]) : std::nullopt).value_or(kDefaultMode);
  el.color = (n > 3 ? js_parse_uint(fields[3]) : std::nullopt).value_or(kWhite);
  return el;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) { return is_name_start(c) || is_digit(static_cast<char>(c)) || c == '-' || c == '.'; }

// Whether the character of valid UTF-8 text at `at` is one XML allows (Char): no C0
// controls but tab and line ends, and neither U+FFFE nor U+FFFF.
bool is_xml_char(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x20) return b == '\t' || b == '\n' || b == '\r';
  if (b == 0xEF && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0xBF) {
    const auto c = static_cast<unsigned char>(s[at + 2]);
    return c != 0xBE && c != 0xBF;
  }
  return true;
}

bool is_xml_code_point(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  std::vector<DanmakuElement> read() {
    document();
    // Elements still open at a fault keep the text they had: all of it where the text
    // was cut short, and without the run of text that holds a damaged spot.
    if (!eof()) text_.resize(run_from_);
    for (const Open& o : open_) {
      if (o.item) finish(o);
    }
    std::vector<DanmakuElement> out;
    out.reserve(items_.size());
    for (auto& it : items_) {
      if (it.keep) out.push_back(std::move(it.el));
    }
    return out;
  }

 private:
  struct Item {
    DanmakuElement el;
    bool keep = false;
  };
  struct Open {
    std::string_view name;
    std::optional<std::size_t> item;  // a "d" element: its item and where its text begins
    std::size_t text_from = 0;
  };

  std::string_view s_;
  std::size_t at_ = 0;
  std::vector<Item> items_;
  std::vector<Open> open_;
  std::size_t open_d_ = 0;
  std::string text_;  // the text since the outermost open "d" began
  std::size_t run_from_ = 0;  // where in text_ the text since the last markup begins

  bool eof() const { return at_ >= s_.size(); }
  bool looking_at(std::string_view w) const { return s_.substr(at_).starts_with(w); }
  void skip_space() {
    while (!eof() && is_space(s_[at_])) ++at_;
  }

  void finish(const Open& o) {
    items_[*o.item].el.content = text_.substr(o.text_from);
  }

  // Text of the document, for the open "d" elements; line ends become "\n".
  void add_text(char c) {
    if (open_d_ > 0) text_ += c;
  }

  // Copies the character at the reader into `out` (line ends normalised, or made blanks
  // in an attribute value); false at a character XML does not allow.
  bool copy_char(std::string* out, bool attribute) {
    const char c = s_[at_];
    if (c == '\r' || c == '\n' || (attribute && c == '\t')) {
      at_ += (c == '\r' && at_ + 1 < s_.size() && s_[at_ + 1] == '\n') ? 2 : 1;
      if (out) *out += attribute ? ' ' : '\n';
      return true;
    }
    if (!is_xml_char(s_, at_)) return false;
    if (out) *out += c;
    ++at_;
    return true;
  }

  // A reference after "&": one of the five entities or a character reference. A text
  // that ends inside it leaves the reader at the end.
  bool reference(std::string* out) {
    ++at_;
    std::size_t k = at_;
    if (k < s_.size() && s_[k] == '#') {
      ++k;
      if (k < s_.size() && s_[k] == 'x') ++k;
      while (k < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[k]))) ++k;
    } else {
      while (k < s_.size() && is_name_char(static_cast<unsigned char>(s_[k]))) ++k;
    }
    if (k >= s_.size() || s_[k] != ';') {
      at_ = k;
      return false;
    }
    const std::string_view ref = s_.substr(at_, k - at_);
    at_ = k + 1;
    std::string decoded;
    if (ref == "lt") decoded = "<";
    else if (ref == "gt") decoded = ">";
    else if (ref == "amp") decoded = "&";
    else if (ref == "quot") decoded = "\"";
    else if (ref == "apos") decoded = "'";
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      if (digits.size() > 8) return false;
      std::uint32_t cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || end != digits.data() + digits.size() || !is_xml_code_point(cp)) return false;
      append_utf8(decoded, static_cast<char32_t>(cp));
    } else {
      return false;  // no entity is declared
    }
    if (out) *out += decoded;
    return true;
  }

  std::string_view name() {
    const std::size_t from = at_;
    if (eof() || !is_name_start(static_cast<unsigned char>(s_[at_]))) return {};
    while (!eof() && is_name_char(static_cast<unsigned char>(s_[at_]))) ++at_;
    return s_.substr(from, at_ - from);
  }

  // "<!--" ... "-->", with no "--" inside.
  bool comment() {
    at_ += 4;
    for (;;) {
      if (eof()) return false;
      if (looking_at("--")) {
        if (!looking_at("-->")) return false;
        at_ += 3;
        return true;
      }
      if (!copy_char(nullptr, false)) return false;
    }
  }

  // "<?" target ... "?>"; the XML declaration only at the very start.
  bool instruction(bool at_start) {
    at_ += 2;
    const std::string_view target = name();
    if (target.empty()) return false;
    if (ascii_lower(target) == "xml" && !at_start) return false;
    if (!looking_at("?>")) {
      if (eof() || !is_space(s_[at_])) return false;
      for (;;) {
        if (eof()) return false;
        if (looking_at("?>")) break;
        if (!copy_char(nullptr, false)) return false;
      }
    }
    at_ += 2;
    return true;
  }

  bool cdata() {
    at_ += 9;
    for (;;) {
      if (eof()) return false;
      if (looking_at("]]>")) {
        at_ += 3;
        return true;
      }
      std::string c;
      if (!copy_char(&c, false)) return false;
      for (char ch : c) add_text(ch);
    }
  }

  // Comments, instructions and blanks around the root element.
  bool misc() {
    for (;;) {
      skip_space();
      if (looking_at("<!--")) {
        if (!comment()) return false;
      } else if (looking_at("<?")) {
        if (!instruction(false)) return false;
      } else {
        return true;
      }
    }
  }

  // A start tag after "<": false at a fault; `empty` for "/>".
  bool start_tag(bool& empty) {
    ++at_;
    Open o;
    o.name = name();
    if (o.name.empty()) return false;
    std::vector<std::string_view> seen;
    std::optional<std::string> p;
    for (;;) {
      const std::size_t before = at_;
      skip_space();
      if (eof()) return false;
      if (looking_at("/>") || s_[at_] == '>') {
        empty = s_[at_] == '/';
        at_ += empty ? 2 : 1;
        break;
      }
      if (at_ == before) return false;  // attributes are set apart by blanks
      const std::string_view attr = name();
      if (attr.empty()) return false;
      for (const auto& a : seen) {
        if (a == attr) return false;
      }
      seen.push_back(attr);
      skip_space();
      if (eof() || s_[at_] != '=') return false;
      ++at_;
      skip_space();
      if (eof() || (s_[at_] != '"' && s_[at_] != '\'')) return false;
      const char quote = s_[at_++];
      std::string value;
      for (;;) {
        if (eof() || s_[at_] == '<') return false;
        if (s_[at_] == quote) break;
        if (s_[at_] == '&') {
          if (!reference(&value)) return false;
        } else if (!copy_char(&value, true)) {
          return false;
        }
      }
      ++at_;
      if (attr == "p") p = std::move(value);
    }
    if (o.name == "d") {
      Item item;
      if (auto el = comment_of(p.value_or(""))) {
        item.el = std::move(*el);
        item.keep = true;
      }
      o.item = items_.size();
      items_.push_back(std::move(item));
      if (open_d_ == 0) text_.clear();
      o.text_from = text_.size();
      if (empty) return true;  // no text
      ++open_d_;
    }
    if (!empty) open_.push_back(o);
    return true;
  }

  bool end_tag() {
    at_ += 2;
    const std::string_view n = name();
    skip_space();
    if (eof() || s_[at_] != '>' || open_.empty() || open_.back().name != n) return false;
    ++at_;
    const Open o = open_.back();
    open_.pop_back();
    if (o.item) {
      finish(o);
      --open_d_;
    }
    return true;
  }

  // The root element and everything inside it.
  bool element() {
    bool empty = false;
    if (!start_tag(empty)) return false;
    while (!open_.empty()) {
      if (eof()) return false;
      const char c = s_[at_];
      if (c == '<') {
        if (looking_at("</")) {
          if (!end_tag()) return false;
        } else if (looking_at("<!--")) {
          if (!comment()) return false;
        } else if (looking_at("<![CDATA[")) {
          if (!cdata()) return false;
        } else if (looking_at("<?")) {
          if (!instruction(false)) return false;
        } else if (looking_at("<!")) {
          return false;  // a declaration: none is allowed here
        } else if (!start_tag(empty)) {
          return false;
        }
        run_from_ = text_.size();
      } else if (c == '&') {
        std::string decoded;
        if (!reference(&decoded)) return false;
        for (char ch : decoded) add_text(ch);
      } else if (looking_at("]]>")) {
        return false;
      } else {
        // A run of plain text in one step; then the one character that ended it.
        std::size_t run = at_;
        while (run < s_.size()) {
          const auto b = static_cast<unsigned char>(s_[run]);
          if (b == '<' || b == '&' || b == ']' || b == '\r' || b == 0xEF || (b < 0x20 && b != '\t' && b != '\n')) break;
          ++run;
        }
        if (run > at_) {
          if (open_d_ > 0) text_.append(s_.substr(at_, run - at_));
          at_ = run;
          continue;
        }
        const std::size_t from = at_;
        if (!copy_char(nullptr, false)) return false;
        if (open_d_ > 0) {
          if (c == '\r') text_ += '\n';
          else text_.append(s_.substr(from, at_ - from));
        }
      }
    }
    return true;
  }

  void document() {
    if (looking_at("<?xml") && s_.size() > 5 && (is_space(s_[5]) || s_[5] == '?')) {
      if (!instruction(true)) return;
    }
    if (!misc()) return;
    if (eof() || s_[at_] != '<' || looking_at("<!")) return;  // no root element, or a declaration
    if (!element()) return;
    misc();  // what follows the root only ends the reading
  }
};

}  // namespace

std::vector<DanmakuElement> decode_danmaku_xml(std::string_view xml) { return XmlReader(xml).read(); }

}  // namespace lorvex::core
