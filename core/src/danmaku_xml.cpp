// danmaku.xml: the comments of the client's comment file, read with libxml2's SAX parser
// (no document type, so no entities beyond the five predefined). The reading stops at
// the first fault of well-formedness, as the page's XML parser did, and keeps what came
// before.

#include <libxml/parser.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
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
    std::size_t next = at;
    bool valid = true;
    if (!is_js_space(decode_one(s, next, valid))) break;
    at = next;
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

// The "d" elements of one reading. Text comes in runs between two pieces of markup; a
// run is the elements' own only once the markup after it was read whole, so that a fault
// inside a run takes the run with it (as the page's parser dropped it), while a text cut
// short by the end of the file keeps what it had.
class CommentReader {
 public:
  std::vector<DanmakuElement> read(std::string_view xml) {
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return {};
    // Readings run on several threads at once: the library's globals are set up first,
    // once.
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &CommentReader::on_start;
    sax.endElementNs = &CommentReader::on_end;
    sax.characters = &CommentReader::on_text;
    sax.cdataBlock = &CommentReader::on_cdata;
    sax.comment = &CommentReader::on_comment;
    sax.processingInstruction = &CommentReader::on_instruction;
    sax.internalSubset = &CommentReader::on_document_type;
    // Faults end the reading; they are not printed.
    sax.serror = &CommentReader::on_error;
    ctxt_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (!ctxt_) return {};
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseChunk(ctxt_, xml.data(), static_cast<int>(xml.size()), 1);
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
    if (refused_) return {};
    // Elements still open at a fault keep the text they had.
    if (fault_ && !fault_at_end_) run_.clear();
    commit_run();
    for (const auto& item : open_) {
      if (item) finish(*item);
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
    std::size_t text_from = 0;  // where its text begins in text_
  };

  xmlParserCtxtPtr ctxt_ = nullptr;
  std::vector<Item> items_;
  std::vector<std::optional<std::size_t>> open_;  // per open element: its item, for a "d"
  std::size_t open_d_ = 0;
  std::string text_;  // the text since the outermost open "d" began
  std::string run_;   // the text since the last markup
  bool fault_ = false;
  bool fault_at_end_ = false;
  bool refused_ = false;

  static CommentReader& self(void* ctx) { return *static_cast<CommentReader*>(ctx); }
  static std::string_view view(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  // The run read so far is the open elements' text.
  void commit_run() {
    if (open_d_ > 0) text_ += run_;
    run_.clear();
  }

  void finish(std::size_t item) { items_[item].el.content = text_.substr(items_[item].text_from); }

  static void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
                       int nb_attributes, int, const xmlChar** attributes) {
    CommentReader& r = self(ctx);
    r.commit_run();
    if (prefix || view(localname) != "d") {
      r.open_.push_back(std::nullopt);
      return;
    }
    std::string p;
    for (int i = 0; i < nb_attributes; ++i) {
      const xmlChar** a = attributes + 5 * i;  // local name, prefix, URI, value, value end
      if (!a[1] && view(a[0]) == "p") p.assign(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
    }
    Item item;
    if (auto el = comment_of(p)) {
      item.el = std::move(*el);
      item.keep = true;
    }
    if (r.open_d_ == 0) r.text_.clear();
    item.text_from = r.text_.size();
    r.open_.push_back(r.items_.size());
    r.items_.push_back(std::move(item));
    ++r.open_d_;
  }

  static void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    CommentReader& r = self(ctx);
    r.commit_run();
    if (r.open_.empty()) return;
    const std::optional<std::size_t> item = r.open_.back();
    r.open_.pop_back();
    if (!item) return;
    r.finish(*item);
    --r.open_d_;
  }

  static void on_text(void* ctx, const xmlChar* s, int len) {
    CommentReader& r = self(ctx);
    if (r.open_d_ > 0) r.run_.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
  }

  static void on_cdata(void* ctx, const xmlChar* s, int len) {
    on_text(ctx, s, len);
    self(ctx).commit_run();
  }

  static void on_comment(void* ctx, const xmlChar*) { self(ctx).commit_run(); }
  static void on_instruction(void* ctx, const xmlChar*, const xmlChar*) { self(ctx).commit_run(); }

  // The client never writes a document type; one is refused whole.
  static void on_document_type(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    CommentReader& r = self(ctx);
    r.refused_ = true;
    xmlStopParser(r.ctxt_);
  }

  static void on_error(void* ctx, xmlErrorPtr error) {
    CommentReader& r = self(ctx);
    if (!error || error->level < XML_ERR_FATAL || r.fault_) return;
    r.fault_ = true;
    const xmlParserInputPtr in = r.ctxt_ ? r.ctxt_->input : nullptr;
    r.fault_at_end_ = in && in->cur >= in->end;
  }
};

}  // namespace

std::vector<DanmakuElement> decode_danmaku_xml(std::string_view xml) { return CommentReader().read(xml); }

}  // namespace lorvex::core
