/*
 * Turns a cached entry's metadata into an output file name and then into a path that is free on
 * disk. build_name_context gathers the fields into a NameContext, output_file_name picks a
 * template, expand_template splits it into literal and variable tokens and renders them against
 * the context, and sanitize_file_name removes control and bidi characters, swaps reserved
 * punctuation for full-width forms and cuts long names down to a prefix plus a hash.
 * resolve_output_path then either accepts an earlier output of matching size or appends " (n)"
 * until the name is unused, and next_numbered_path raises such a number.
 */
#include "lorvex/core/naming.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

bool is_separator(char32_t c) {
  return std::find(NAME_SEPARATORS.begin(), NAME_SEPARATORS.end(), c) != NAME_SEPARATORS.end();
}

// Used when a variable has no value, so that no dangling separator is left in front of the gap.
void pop_separators(std::u32string& s) {
  while (!s.empty() && is_separator(s.back())) s.pop_back();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" and one or more ASCII digits whose value is at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // A lone "+" becomes empty and is refused; leading zeros are accepted.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits under max exactly when v <= (max - d) / 10. With max 255: v 25, d 6 gives 24
    // < 25, refused (256); d 5 gives 25, accepted (255).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_';
}

// An unknown name returns nullopt just as an absent value does, so render_template drops both.
// "part" and "episode" both read part first and fall back to episode.
std::optional<std::string> lookup_var(std::string_view name, const NameContext& ctx) {
  if (name == "title") return ctx.title;
  if (name == "part" || name == "episode") return ctx.part ? ctx.part : ctx.episode;
  if (name == "page") {
    if (!ctx.page) return std::nullopt;
    return std::to_string(*ctx.page);
  }
  if (name == "index") return ctx.index;
  if (name == "season") return ctx.season;
  if (name == "avid") {
    if (!ctx.avid) return std::nullopt;
    return std::to_string(*ctx.avid);
  }
  if (name == "bvid") return ctx.bvid;
  if (name == "date") return ctx.date;
  if (name == "quality") return ctx.quality;
  return std::nullopt;
}

// Bidirectional embeddings, overrides, isolates and marks: in a file name they reorder
// what follows them, so that "x\u202Egnp.exe" shows as "xexe.png".
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
}

// Low 32 bits of the 64-bit FNV-1a hash.
std::uint32_t name_hash(std::string_view bytes) {
  std::uint32_t h = 0x84222325u;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x1B3u;
  }
  return h;
}

// Tests the part before the first dot, in upper case, against the Windows device names: "con.txt"
// matches, "COM1" matches, "COM10" does not (four characters only).
bool is_device_name(std::string_view text) {
  const std::string head = ascii_upper(text.substr(0, text.find('.')));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         is_ascii_digit(head[3]);
}

// The nine characters Windows refuses in names become their full-width forms, so they stay
// readable instead of being dropped; '/' would also split a Linux path.
char32_t full_width(char32_t c) {
  switch (c) {
    case U'"': return U'\uFF02';
    case U'*': return U'\uFF0A';
    case U'/': return U'\uFF0F';
    case U':': return U'\uFF1A';
    case U'<': return U'\uFF1C';
    case U'>': return U'\uFF1E';
    case U'?': return U'\uFF1F';
    case U'\\': return U'\uFF3C';
    case U'|': return U'\uFF5C';
    default: return c;
  }
}

// The stem and extension of a native file name. An invalid stem becomes "output", an
// invalid extension counts as none.
struct StemExt {
  std::string stem;
  std::optional<std::string> ext;
};

// Splits at the last dot: "a.b.mp4" gives stem "a.b" and extension "mp4"; a leading dot, as in
// ".hidden", leaves the whole name as stem; "a." gives an empty extension that is still present.
StemExt split_name(const fs::path& path) {
  const std::string name = path.filename().native();
  StemExt out;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    out.stem = name;
  } else {
    out.stem = name.substr(0, dot);
    out.ext = name.substr(dot + 1);
  }
  if (!is_valid_utf8(out.stem)) out.stem = "output";
  if (out.ext && !is_valid_utf8(*out.ext)) out.ext.reset();
  return out;
}

fs::path join_name(const fs::path& original, const std::string& stem,
                   const std::optional<std::string>& ext) {
  return original.parent_path() / fs::path(ext ? stem + "." + *ext : stem);
}

// A status error is treated like not_found, so a path that cannot be inspected is reported as
// free.
bool lookup_fails(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return ec || st.type() == fs::file_type::not_found;
}

}  // namespace

// An absent code and an unlisted code give the same unknown label.
std::string_view quality_label(std::optional<std::uint32_t> code) {
  if (!code) return "未知清晰度";
  switch (*code) {
    case 16: return "360P";
    case 32: return "480P";
    case 64: return "720P";
    case 74: return "720P60";
    case 80: return "1080P";
    case 112: return "1080P高码率";
    case 116: return "1080P60";
    case 120: return "4K";
    case 125: return "HDR";
    case 126: return "杜比视界";
    case 127: return "8K";
    default: return "未知清晰度";
  }
}

// index prefers ep_index and otherwise uses page as decimal text; bvid prefers the stored one and
// otherwise is derived from avid. quality is always set, so {quality} never drops out. date is
// read at call time.
NameContext build_name_context(const Entry& entry, bool title_only) {
  const EntryMeta& m = entry.meta;
  NameContext ctx;
  ctx.title = m.title;
  ctx.part = m.part;
  ctx.page = m.page;
  if (m.ep_index) {
    ctx.index = m.ep_index;
  } else if (m.page) {
    ctx.index = std::to_string(*m.page);
  }
  ctx.season = m.season_title;
  ctx.episode = m.ep_title;
  ctx.avid = m.avid;
  if (m.bvid) {
    ctx.bvid = m.bvid;
  } else if (m.avid) {
    ctx.bvid = avid_to_bvid(*m.avid);
  }
  ctx.quality = std::string(quality_label(m.video_quality));
  ctx.date = today_yyyymmdd();
  ctx.is_bangumi = m.is_bangumi;
  ctx.title_only = title_only;
  return ctx;
}

std::string output_file_name(const NameContext& ctx, std::string_view normal_template,
                             std::string_view series_template, std::string_view extension) {
  // Series entries always use series_template; title_only affects only the others.
  const std::string_view tmpl =
      ctx.is_bangumi ? series_template : (ctx.title_only ? std::string_view("{title}") : normal_template);
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);

  // Linux allows 255 bytes per name. The longest sibling the conversion writes is the
  // temporary "." + name + ".part" (the sidecar "stem.meta.json" is as long); leave room
  // for the " (n)" that de-duplication may add.
  constexpr std::size_t kNumberRoom = 7;  // " (9999)"
  // The leading ".", ".part", the dot before the extension, the extension and the number room. For
  // "mp4" that is 17 bytes, so with a 255-byte limit the name body gets 238.
  const std::size_t overhead = 1 + 5 + 1 + extension.size() + kNumberRoom;
  const std::size_t budget = overhead < kMaxFileNameBytes ? kMaxFileNameBytes - overhead : 0;

  const std::string expanded = expand_template(tmpl, ctx);
  // An expansion that is empty, or that sanitizing empties, falls back to default_output_name
  // under the same limits.
  std::string name = expanded.empty() ? std::string() : sanitize_file_name(expanded, kMaxNameChars, budget);
  if (name.empty()) name = sanitize_file_name(default_output_name(ctx), kMaxNameChars, budget);
  name += '.';
  name += extension;
  return name;
}

// "{title} - P{page:3}" gives Var title, Literal " - P", Var page with width 3. An unmatched "{"
// stays literal and scanning resumes after it; "{}" or "{a b}" is copied whole, braces included;
// adjacent literal text is merged into one token.
std::vector<TemplateToken> parse_template(std::string_view tmpl) {
  std::vector<TemplateToken> tokens;
  std::string literal;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      literal.append(tmpl.substr(pos));
      break;
    }
    literal.append(tmpl.substr(pos, open - pos));
    const auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      literal.push_back('{');
      pos = open + 1;
      continue;
    }
    const std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    std::string_view name = inner;
    std::optional<std::uint64_t> width;
    if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      // A width that is not a plain number leaves the variable without padding; huge widths are
      // clamped later to kMaxTemplateWidth.
      width = parse_unsigned(trim_unicode(inner.substr(colon + 1)),
                             std::numeric_limits<std::uint64_t>::max());
    }
    name = trim_unicode(name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
      literal.append(tmpl.substr(open, close - open + 1));
    } else {
      if (!literal.empty()) {
        tokens.push_back({TemplateToken::Kind::Literal, std::move(literal), std::nullopt});
        literal.clear();
      }
      tokens.push_back({TemplateToken::Kind::Var, std::string(name), width});
    }
    pos = close + 1;
  }
  if (!literal.empty()) tokens.push_back({TemplateToken::Kind::Literal, std::move(literal), std::nullopt});
  return tokens;
}

std::string render_template(const std::vector<TemplateToken>& tokens, const NameContext& ctx) {
  std::u32string out;
  for (const auto& tok : tokens) {
    if (tok.kind == TemplateToken::Kind::Literal) {
      std::u32string lit = utf8_to_u32(tok.text);
      std::size_t skip = 0;
      // Leading separators are dropped only while nothing has been written, so a template starting
      // with a missing variable does not start with its separator.
      if (out.empty()) {
        while (skip < lit.size() && is_separator(lit[skip])) ++skip;
      }
      out.append(lit, skip);
      continue;
    }
    const std::optional<std::string> value = lookup_var(tok.text, ctx);
    // A value of only whitespace counts as missing.
    if (!value || trim_unicode(*value).empty()) {
      // A missing value takes the separators (and a lone "P" prefix) before it along.
      pop_separators(out);
      // For "Title P" with no page, the lone "P" goes and then the separators before it; in "MP"
      // the P stays because the letter before it is alphanumeric.
      if (!out.empty() && (out.back() == U'P' || out.back() == U'p') &&
          (out.size() == 1 || !is_unicode_alnum(out[out.size() - 2]))) {
        out.pop_back();
        pop_separators(out);
      }
      continue;
    }
    std::u32string v = utf8_to_u32(*value);
    if (tok.width) {
      const std::size_t width = static_cast<std::size_t>(std::min(*tok.width, kMaxTemplateWidth));
      // Padding applies only to all-digit values: "7" with width 3 becomes "007", "7a" is left as
      // it is.
      const bool digits =
          std::all_of(v.begin(), v.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
      // Zeros beyond what a name keeps would be cut off again, so at most kMaxNameChars
      // are added: a name made of huge widths costs no more than a long name. Only the
      // hash of such a cut name (which still tells the values apart) sees the difference.
      if (digits && v.size() < width) v.insert(0, std::min(width - v.size(), kMaxNameChars), U'0');
    }
    out += v;
  }
  return std::string(trim_unicode(u32_to_utf8(out)));
}

std::string expand_template(std::string_view tmpl, const NameContext& ctx) {
  return render_template(parse_template(tmpl), ctx);
}

// Drops C0 controls, DEL, C1 controls and bidi controls, then trims Unicode spaces at both ends
// and trailing dots and spaces, which Windows does not keep at the end of a name.
std::string sanitize_file_name(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::u32string s;
  for (const char32_t c : utf8_to_u32(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c)) continue;
    s.push_back(full_width(c));
  }
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  while (e > b && (s[e - 1] == U'.' || s[e - 1] == U' ')) --e;
  std::string safe = u32_to_utf8(std::u32string_view(s).substr(b, e - b));
  if (is_device_name(safe)) safe.insert(0, 1, '_');

  // Counts characters by counting the bytes that are not UTF-8 continuation bytes (10xxxxxx).
  const auto chars = static_cast<std::size_t>(std::count_if(
      safe.begin(), safe.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars <= max_chars && safe.size() <= max_bytes) return safe;

  // Cut on character boundaries (safe is valid UTF-8: the lead byte gives the length) so
  // that prefix + "-" + 8 hex digits fits both limits.
  const std::size_t keep_chars = max_chars >= 9 ? max_chars - 9 : 0;
  const std::size_t keep_bytes = max_bytes >= 9 ? max_bytes - 9 : 0;
  std::string out;
  std::size_t n = 0, i = 0;
  while (i < safe.size() && n < keep_chars) {
    const auto lead = static_cast<unsigned char>(safe[i]);
    // Byte length of the character from its lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
    // 3, otherwise 4.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (out.size() + len > keep_bytes) break;
    out.append(safe, i, len);
    i += len;
    ++n;
  }
  out += fmt::format("-{:08x}", name_hash(safe));
  return out;
}

// "av123_p2" with a page, "av123" without, and a fixed placeholder when there is no avid.
std::string default_output_name(const NameContext& ctx) {
  if (!ctx.avid) return "未命名缓存";
  if (ctx.page) return fmt::format("av{}_p{}", *ctx.avid, *ctx.page);
  return fmt::format("av{}", *ctx.avid);
}

std::string yyyymmdd_from_unix_seconds(std::int64_t seconds) {
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  const std::int64_t z = (seconds < 0 ? 0 : seconds / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}", year, month, day);
}

std::string today_yyyymmdd() {
  // The epoch count carries no time zone, so this is the UTC date.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return yyyymmdd_from_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

ResolvedOutput resolve_output_path(const fs::path& planned, bool exact_size_test,
                                   std::uint64_t exact_size, std::uint64_t expected_size) {
  if (lookup_fails(planned)) return {ResolvedOutput::Kind::Free, planned, {}};
  std::error_code ec;
  const auto st = fs::status(planned, ec);
  if (!ec && st.type() == fs::file_type::not_found) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return {ResolvedOutput::Kind::Error, planned, ec};
  // Only a regular file can be an earlier output; a folder in the way is just taken.
  if (fs::is_regular_file(st)) {
    const std::uint64_t size = fs::file_size(planned, ec);
    if (ec) return {ResolvedOutput::Kind::Error, planned, ec};
    // The larger of 1% of the expected size and 64 KiB: 10,000,000 expected allows 100,000 bytes
    // either way, 1,000,000 expected allows 65,536. An expected size of 0 turns this test off.
    const std::uint64_t tolerance = std::max<std::uint64_t>(expected_size / 100, 65536);
    const std::uint64_t distance = size > expected_size ? size - expected_size : expected_size - size;
    if ((exact_size_test && size == exact_size) || (expected_size != 0 && distance <= tolerance)) {
      return {ResolvedOutput::Kind::Exists, planned, {}};
    }
  }
  const StemExt parts = split_name(planned);
  // Tries "stem (2).ext", "stem (3).ext" and so on with no upper bound; a stem that is not valid
  // UTF-8 has already become "output".
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidate = join_name(planned, fmt::format("{} ({})", parts.stem, n), parts.ext);
    if (lookup_fails(candidate)) return {ResolvedOutput::Kind::Free, std::move(candidate), {}};
  }
}

// "clip (3).mp4" becomes "clip (4).mp4", "clip.mp4" becomes "clip (2).mp4", and "clip (x)" becomes
// "clip (x) (2)". A number above the uint32 maximum is not parsed and also gets " (2)" appended.
fs::path next_numbered_path(const fs::path& path) {
  const StemExt parts = split_name(path);
  const std::string& stem = parts.stem;
  std::string new_stem;
  const auto open = stem.rfind(" (");
  const auto close = open == std::string::npos ? std::string::npos : stem.find(')', open + 2);
  std::optional<std::uint64_t> number;
  if (close != std::string::npos) {
    number = parse_unsigned(trim_unicode(std::string_view(stem).substr(open + 2, close - open - 2)),
                            std::numeric_limits<std::uint32_t>::max());
  }
  if (number) {
    new_stem = fmt::format("{} ({})", stem.substr(0, open), *number + 1);
  } else {
    new_stem = stem + " (2)";
  }
  return join_name(path, new_stem, parts.ext);
}

CoreError no_free_numbered_name(const fs::path& path) {
  return CoreError::io("找不到空闲的编号文件名：" + path_to_text(path));
}

std::string avid_to_bvid(std::int64_t avid) {
  static constexpr std::string_view kAlphabet =
      "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
  // Bit 51 is cleared and the result is XORed with a fixed constant before being written in base
  // 58.
  const std::uint64_t x = (static_cast<std::uint64_t>(avid) & ~(std::uint64_t{1} << 51)) ^ 0x81552356C4CDBull;
  std::array<char, 11> d{};
  std::uint64_t rest = x;
  // Eleven base-58 digits, least significant first, each taken from kAlphabet.
  for (auto& digit : d) {
    digit = kAlphabet[rest % 58];
    rest /= 58;
  }
  std::uint64_t p9 = 1;
  for (int i = 0; i < 9; ++i) p9 *= 58;
  const std::uint64_t p10 = p9 * 58;
  std::string out(12, '?');
  out[0] = 'B';
  // Positions 1 and 2 hold the two highest digits only when the value reaches 58^10 or 58^9;
  // otherwise they are fixed as 'V' and '1'.
  out[1] = x >= p10 ? d[10] : 'V';
  out[2] = x >= p9 ? d[9] : '1';
  constexpr std::array<int, 9> order{2, 4, 6, 5, 7, 3, 8, 1, 0};
  // The nine lowest digits fill positions 3 to 11 in the fixed order given by order.
  for (std::size_t i = 0; i < order.size(); ++i) out[3 + i] = d[order[i]];
  return out;
}

}  // namespace lorvex::core
