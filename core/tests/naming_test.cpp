/*
 * Tests how output file names are made from a download entry. It covers template expansion and
 * parsing, sanitising to a name a file system accepts, template choice and fallbacks in
 * output_file_name, quality labels, dates, numbered alternatives, and the choice between an
 * existing output and a free path. Local helpers recompute the eight-hex-digit hash that cut names
 * end with, so expected names are built independently of the naming code. ctx_of fixes quality and
 * date so that expansions never depend on today. The on-disk tests create the names in a temporary
 * directory to show that they, and the forms derived from them, fit.
 */
#include "lorvex/core/naming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;

// The template for ordinary entries. When there is no page, the P before {page} goes with it, so a
// title and part alone give "Foo Bar".
constexpr std::string_view kNormal = "{title} - P{page} {part}";
// The template for series entries. The index is padded to two places only when it is all digits.
constexpr std::string_view kSeries = "{season} - {index:2} {episode}";

// Counts code points, not bytes, by decoding the UTF-8 text.
std::size_t char_count(std::string_view s) { return utf8_to_u32(s).size(); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The 64-bit FNV-1a hash, written out independently of the naming code.
std::uint64_t fnv1a64(std::string_view bytes) {
  // These are the standard FNV-1a 64-bit offset basis and, below it, the prime. Each byte is XORed
  // in before the multiply.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hash8(std::string_view bytes) {
  char buf[9];
  // Keeps the low 32 bits of the hash as eight lowercase hex digits, which is the suffix cut names
  // carry. For example, low bits 0x00ab12cd print as 00ab12cd.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(fnv1a64(bytes) & 0xffffffffu));
  return buf;
}

// Only title, page and part vary between contexts. Quality and date are fixed so that every
// expected string is stable.
NameContext ctx_of(std::optional<std::string> title, std::optional<std::uint32_t> page,
                   std::optional<std::string> part) {
  NameContext c;
  c.title = std::move(title);
  c.page = page;
  c.part = std::move(part);
  c.quality = "未知清晰度";
  c.date = "20240131";
  return c;
}

TEST(ExpandTemplate, FollowsTheCleanupRules) {
  struct Case {
    std::string_view tmpl;
    NameContext ctx;
    std::string want;
  };
  // The series contexts differ only in index (one digit, two digits, letters), which shows that
  // only all-digit values get padded.
  NameContext series;
  series.index = "3";
  series.episode = "Ep";
  NameContext series12 = series;
  series12.index = "12";
  NameContext series_letters = series;
  series_letters.index = "SP";
  NameContext episode_only;
  episode_only.episode = "Only";
  // A negative avid is printed with its sign, not rejected.
  NameContext neg;
  neg.avid = -5;
  neg.page = 7;

  // The cases pin down these rules. A missing value takes the separators next to it along, and the
  // final result is trimmed. Names are case-sensitive, and unknown ones expand to nothing. Braces
  // holding a space or a hyphen, or left unclosed, stay literal text. Spaces inside the braces are
  // ignored. A width that is not a number fitting in 64 bits is ignored. Part and episode each
  // fill in for the other.
  const Case cases[] = {
      {kNormal, ctx_of("Foo", std::nullopt, "Bar"), "Foo Bar"},
      {kNormal, ctx_of("Foo", 2, std::nullopt), "Foo - P2"},
      {kNormal, ctx_of("Foo", 2, "Bar"), "Foo - P2 Bar"},
      {kNormal, ctx_of(std::nullopt, 2, "Bar"), "P2 Bar"},
      {kSeries, series, "03 Ep"},
      {kSeries, series12, "12 Ep"},
      {kSeries, series_letters, "SP Ep"},
      {"{title}", ctx_of("   ", 1, std::nullopt), ""},
      {"{title}", ctx_of(" Foo ", 1, std::nullopt), "Foo"},  // untrimmed value, trimmed result
      {"x{TITLE}", ctx_of("Foo", 1, std::nullopt), "x"},
      {"{foo}y", ctx_of("Foo", 1, std::nullopt), "y"},
      {"{a b}", ctx_of("Foo", 1, std::nullopt), "{a b}"},
      {"{a-b}{title}", ctx_of("Foo", 1, std::nullopt), "{a-b}Foo"},
      {"{title", ctx_of("Foo", 1, std::nullopt), "{title"},
      {"a{b{title}", ctx_of("Foo", 1, std::nullopt), "a{b{title}"},
      {"{ title }", ctx_of("Foo", 1, std::nullopt), "Foo"},
      {"{title:}", ctx_of("Foo", 1, std::nullopt), "Foo"},
      {"{title:5}", ctx_of("Foo", 1, std::nullopt), "Foo"},       // only digits are padded
      {"{page: +3 }", ctx_of("Foo", 2, std::nullopt), "002"},
      {"{page:abc}", ctx_of("Foo", 2, std::nullopt), "2"},
      {"{page:18446744073709551616}", ctx_of("Foo", 2, std::nullopt), "2"},  // over 64 bits
      {"{part}", ctx_of("Foo", 1, "Bar"), "Bar"},
      {"{episode}", ctx_of("Foo", 1, "Bar"), "Bar"},
      {"{part}", episode_only, "Only"},
      {"{episode}", episode_only, "Only"},
      {"{avid}_{page}", neg, "-5_7"},
      {"{quality} {date}", ctx_of("Foo", 1, std::nullopt), "未知清晰度 20240131"},
      // Separators before the first value are dropped, any mix of the seven.
      {"{season} ·—–~_-{title}", ctx_of("Foo", 1, std::nullopt), "Foo"},
      {"{title} ·—–~_-{season}", ctx_of("Foo", 1, std::nullopt), "Foo"},
      // The trailing "P" goes only when it does not end a word.
      {"Step{page}", ctx_of("Foo", std::nullopt, std::nullopt), "Step"},
      {"Step P{page}", ctx_of("Foo", std::nullopt, std::nullopt), "Step"},
      {"Step-p{page}", ctx_of("Foo", std::nullopt, std::nullopt), "Step"},
      {"第P{page}", ctx_of("Foo", std::nullopt, std::nullopt), "第P"},
      {"éP{page}", ctx_of("Foo", std::nullopt, std::nullopt), "éP"},
      {"1P{page}", ctx_of("Foo", std::nullopt, std::nullopt), "1P"},
      {"!P{page}", ctx_of("Foo", std::nullopt, std::nullopt), "!"},
      {"P{page} - {title}", ctx_of("Foo", std::nullopt, std::nullopt), "Foo"},
      {"{title}  ", ctx_of("Foo", 1, std::nullopt), "Foo"},
  };
  // The template goes into the failure message so that a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(expand_template(c.tmpl, c.ctx), c.want) << c.tmpl;
}

TEST(ExpandTemplate, PaddingStopsAtWhatANameCanKeep) {
  // Up to kMaxNameChars zeros a width is honoured as written; beyond, the zeros would be
  // cut from the name anyway, and a settings text of huge widths cost seconds and
  // hundreds of MB per name.
  const auto ctx = ctx_of("Foo", 7, std::nullopt);
  // Width 121 is honoured exactly: 120 zeros plus the 7 make 121 characters.
  EXPECT_EQ(expand_template("{page:121}", ctx), std::string(kMaxNameChars, '0') + "7");
  // Wider requests, up to five digits, are cut to that same length.
  for (const char* tmpl : {"{page:122}", "{page:65535}", "{page:99999}"}) {
    EXPECT_EQ(expand_template(tmpl, ctx), std::string(kMaxNameChars, '0') + "7") << tmpl;
  }
  std::string thousand;  // 12 KB, accepted by save_settings
  for (int i = 0; i < 1000; ++i) thousand += "{page:65535}";
  // Each of the thousand variables expands to kMaxNameChars + 1 characters, so the text is 121,000
  // bytes before sanitising cuts it.
  EXPECT_EQ(expand_template(thousand, ctx).size(), 1000 * (kMaxNameChars + 1));
  // The name keeps what it kept before: its first characters, and a hash that tells
  // different pages apart.
  const std::string name = output_file_name(ctx, thousand, "", "mp4");
  // The name keeps kMaxNameChars - 9 leading characters, then a hyphen and eight hex digits. With
  // .mp4 added, that makes kMaxNameChars + 4 bytes, since every character is ASCII.
  EXPECT_EQ(name.substr(0, kMaxNameChars - 9), std::string(kMaxNameChars - 9, '0'));
  EXPECT_EQ(name.size(), kMaxNameChars + 4);
  // Page 8 changes only the last digit of each padded group, which lies beyond the kept prefix, so
  // only the hash tells the two names apart.
  EXPECT_NE(name, output_file_name(ctx_of("Foo", 8, std::nullopt), thousand, "", "mp4"));
}

TEST(ParseTemplate, SplitsLiteralsAndVariables) {
  using K = TemplateToken::Kind;
  const std::vector<TemplateToken> want = {
      {K::Var, "title", std::nullopt},
      {K::Literal, " - {x-y}", std::nullopt},
      {K::Var, "page", 2},
      {K::Literal, "{", std::nullopt},
  };
  // Spaces inside a variable's braces and around its width are dropped. {x-y} is not a variable,
  // so it joins the literal around it, and a lone { at the end stays literal.
  EXPECT_EQ(parse_template("{ title } - {x-y}{page: 2 }{"), want);
}

// Forbidden characters become their fullwidth forms. Control characters and bidirectional marks
// are removed, and blanks and trailing dots are stripped. A reserved device name, bare or followed
// by a dot, gets a leading underscore, while longer names such as COM10 or CONSOLE are left alone.
TEST(SanitizeFileName, ReplacesRemovesAndPrefixes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a:b?", "a\uFF1Ab\uFF1F"},
      {"\"*/:<>?\\|", "\uFF02\uFF0A\uFF0F\uFF1A\uFF1C\uFF1E\uFF1F\uFF3C\uFF5C"},
      {"a\x01" "b\x1f\x7f" "c\u0085\u009f", "abc"},
      {"\u3000 x \t", "x"},
      {"name. . ..", "name"},
      {"  . . ", ""},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"lpt9.part.mp4", "_lpt9.part.mp4"},
      {" nul ", "_nul"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"xcon", "xcon"},
      {"中文 名", "中文 名"},
      // Bidirectional controls go: they would make the name show another extension.
      {"\u202A1\u202B2\u202C3\u202D4\u202E5", "12345"},
      {"\u20661\u20672\u20683\u20694", "1234"},
      {"a\u200Eb\u200Fc", "abc"},
      {"\u200F x .\u202E", "x"},
      {"\u2069con.txt", "_con.txt"},
      // Other format characters stay.
      {"a\u200Bb\u200Dc", "a\u200Bb\u200Dc"},
  };
  // Every case fits within 120 characters, so only the character rules are exercised here.
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in, 120), c.want) << c.in;
}

TEST(SanitizeFileName, LongNamesKeepAPrefixAndTheHashOfTheWhole) {
  // This is 130 characters against a cap of 120: 111 of them, a hyphen and the eight-digit hash of
  // the whole input fill exactly 120.
  const std::string cjk130 = repeat("中", 130);
  const std::string cut = sanitize_file_name(cjk130, 120);
  EXPECT_EQ(cut, repeat("中", 111) + "-" + hash8(cjk130));
  EXPECT_EQ(char_count(cut), 120u);

  const std::string exact = repeat("a", 120);
  // A name exactly at the cap is kept whole, with no hash.
  EXPECT_EQ(sanitize_file_name(exact, 120), exact);
  // The hash is over the text after step 5 (here: with the device prefix).
  const std::string dev = "con." + repeat("b", 200);
  // The underscore makes 205 characters. The result is 5 for "_con.", then 106 b, then 9 for the
  // suffix, which gives 120.
  EXPECT_EQ(sanitize_file_name(dev, 120), "_con." + repeat("b", 106) + "-" + hash8("_" + dev));
  // The 9-character suffix already exceeds a cap of 5, so no prefix characters are kept at all.
  EXPECT_EQ(sanitize_file_name("abcdefghij", 5), "-" + hash8("abcdefghij"));
}

TEST(SanitizeFileName, ByteLimitCutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t max_bytes;
    std::string want_prefix;
  } cases[] = {
      {repeat("中", 130), 238, repeat("中", 76)},         // 228 bytes + 9
      {repeat("中", 100), 238, repeat("中", 76)},         // 100 characters, 300 bytes
      {repeat("\U0001F600", 80), 238, repeat("\U0001F600", 57)},
      {"a" + repeat("é", 200), 20, "a" + repeat("é", 5)},  // 11 bytes left for the prefix
  };
  for (const auto& c : cases) {
    // The third argument caps bytes as well as characters. With 中 at three bytes each, 238 leaves
    // 229 bytes for the prefix: 76 characters (228 bytes) fit, but 77 (231) do not. Four-byte
    // emoji fit 57 times, also 228 bytes.
    const std::string out = sanitize_file_name(c.in, 120, c.max_bytes);
    // The hash is taken over the input, not over the cut text.
    EXPECT_EQ(out, c.want_prefix + "-" + hash8(c.in)) << c.in;
    EXPECT_LE(out.size(), c.max_bytes);
    EXPECT_TRUE(is_valid_utf8(out));
  }
  // Ten characters make 30 bytes, which is under both caps, so the name is kept as it is.
  EXPECT_EQ(sanitize_file_name(repeat("中", 10), 120, 238), repeat("中", 10));
}

TEST(OutputFileName, ChoosesTheTemplateAndFallsBack) {
  struct Case {
    NameContext ctx;
    std::string_view ext;
    std::string want;
  };
  NameContext bangumi;
  bangumi.is_bangumi = true;
  bangumi.title_only = true;  // series wins over title-only
  bangumi.title = "Show";
  bangumi.season = "S1";
  bangumi.index = "4";
  bangumi.episode = "Ep";
  NameContext only = ctx_of("Foo", 2, "Bar");
  only.title_only = true;
  // With no title, the ordinary template still yields P3, so the avid fallback is not used with
  // it.
  NameContext av = ctx_of(std::nullopt, 3, std::nullopt);
  av.avid = 170001;
  NameContext av_no_page = av;
  av_no_page.page.reset();
  NameContext dots = ctx_of("...", std::nullopt, std::nullopt);
  // A title that would show as "...4pm.exe.png" with its override kept.
  NameContext lying = ctx_of("x\u202Egnp.exe", std::nullopt, std::nullopt);
  lying.title_only = true;
  // The extension is added after sanitising, with its leading dots removed, so ..mp4 still gives
  // .mp4. A name that sanitises to nothing becomes the fixed fallback name, and the bidirectional
  // override in lying is removed before .mp4 is added.
  const Case cases[] = {
      {lying, "mp4", "xgnp.exe.mp4"},
      {ctx_of("\u202E\u2066", std::nullopt, std::nullopt), "mp4", "未命名缓存.mp4"},
      {ctx_of("Foo", 2, "Bar"), "mp4", "Foo - P2 Bar.mp4"},
      {ctx_of("a:b", 2, std::nullopt), "..mp4", "a\uFF1Ab - P2.mp4"},
      {bangumi, "mp4", "S1 - 04 Ep.mp4"},
      {only, "mp4", "Foo.mp4"},
      {ctx_of(std::nullopt, std::nullopt, std::nullopt), "mp4", "未命名缓存.mp4"},
      {av, "mp4", "P3.mp4"},
      {dots, "mp4", "未命名缓存.mp4"},  // sanitises to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(output_file_name(c.ctx, kNormal, kSeries, c.ext), c.want);
  // When the template expands to nothing but an avid is known, the name falls back to
  // av<avid>_p<page>, or to av<avid> alone when there is no page.
  EXPECT_EQ(output_file_name(av, "{title}", kSeries, "mp4"), "av170001_p3.mp4");
  EXPECT_EQ(output_file_name(av_no_page, "{title}", kSeries, "mp4"), "av170001.mp4");
  NameContext neg = av;
  neg.avid = -4;
  // default_output_name keeps the sign of a negative avid.
  EXPECT_EQ(default_output_name(neg), "av-4_p3");
}

bool create_file(const fs::path& p) {
  // Creates the file exclusively, so it fails if the file exists. Every name in the list must
  // therefore be distinct as well as creatable, and the reason for any failure is reported.
  const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << p << ": " << std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

TEST(OutputFileName, LongChineseTitleFitsOnDiskWithItsTemporaryAndNumberedForms) {
  TempDir dir;
  const std::string title = repeat("汉", 130);
  const std::string name = output_file_name(ctx_of(title, std::nullopt, std::nullopt), kNormal, kSeries, "mp4");
  // 130 characters is over the cap, so the name is cut and ends in the hash of the title.
  EXPECT_TRUE(name.ends_with("-" + hash8(title) + ".mp4")) << name;
  EXPECT_LT(char_count(name), 120u + 4u);

  const fs::path out = dir / name;
  const fs::path numbered = next_numbered_path(out);
  const std::string stem = name.substr(0, name.size() - 4);
  // The output, its hidden .part form, the next numbered name, that name's .part form and the
  // metadata file beside it must all fit kMaxFileNameBytes. Each must also actually be creatable
  // here.
  for (const fs::path& p : {out, dir / ("." + name + ".part"), numbered,
                            dir / ("." + numbered.filename().native() + ".part"),
                            dir / (stem + ".meta.json")}) {
    EXPECT_LE(p.filename().native().size(), kMaxFileNameBytes);
    EXPECT_TRUE(create_file(p));
  }
}

TEST(QualityLabel, KnownCodesAndTheRest) {
  // Codes missing from the table, such as 0 and 81, and a missing code all share the unknown
  // label.
  const std::pair<std::optional<std::uint32_t>, std::string_view> cases[] = {
      {16, "360P"},  {32, "480P"}, {64, "720P"},           {74, "720P60"},
      {80, "1080P"}, {112, "1080P高码率"}, {116, "1080P60"}, {120, "4K"},
      {125, "HDR"},  {126, "杜比视界"},   {127, "8K"},        {0, "未知清晰度"},
      {81, "未知清晰度"}, {std::nullopt, "未知清晰度"},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(quality_label(code), label);
}

TEST(BuildNameContext, DerivesIndexBvidAndQuality) {
  Entry e;
  e.meta.title = "T";
  e.meta.page = 3;
  e.meta.avid = 170001;
  e.meta.video_quality = 80;
  e.meta.season_title = "S";
  e.meta.ep_title = "E";
  // The entry has no index of its own, so the page gives the index, and the bvid is derived from
  // the avid.
  NameContext c = build_name_context(e, true);
  EXPECT_EQ(c.index, "3");
  EXPECT_EQ(c.bvid, "BV17x411w7KC");
  EXPECT_EQ(c.quality, "1080P");
  EXPECT_EQ(c.season, "S");
  EXPECT_EQ(c.episode, "E");
  EXPECT_TRUE(c.title_only);
  EXPECT_FALSE(c.is_bangumi);
  // The date is today's, so only its eight-digit shape is checked.
  EXPECT_EQ(c.date.size(), 8u);

  e.meta.ep_index = "SP1";
  e.meta.bvid = "BVown";
  e.meta.is_bangumi = true;
  // The entry's own ep_index and bvid take precedence over the derived values.
  c = build_name_context(e, false);
  EXPECT_EQ(c.index, "SP1");
  EXPECT_EQ(c.bvid, "BVown");
  EXPECT_TRUE(c.is_bangumi);

  // An empty entry leaves index and bvid unset, not set to empty strings.
  c = build_name_context(Entry{}, false);
  EXPECT_FALSE(c.index);
  EXPECT_FALSE(c.bvid);
  EXPECT_EQ(c.quality, "未知清晰度");
}

TEST(Dates, GregorianUtcAndEpochBeforeThat) {
  // Times before the epoch, even 400 days before it, give 19700101.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "19700101"},
      {-1, "19700101"},
      {-86400LL * 400, "19700101"},
      {1706659200, "20240131"},       // 2024-01-31 00:00:00
      {1706745599, "20240131"},       // 23:59:59 the same day
      {951782400, "20000229"},        // leap day of a 400-year
      {4107542400LL, "21000301"},     // 2100 is no leap year
      {253402300799LL, "99991231"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(yyyymmdd_from_unix_seconds(secs), want) << secs;
  const std::string today = today_yyyymmdd();
  ASSERT_EQ(today.size(), 8u);
  // The real clock is checked only for shape and a lower bound.
  EXPECT_GE(today, "20240101");
}

TEST(NextNumberedPath, CountsUpOrStartsAtTwo) {
  // A trailing bracket is counted up when its inside, after trimming spaces and an optional +, is
  // a number up to 4294967295. Any other bracket text stays and gets (2) added after it. Text
  // after the bracket is dropped, only the last extension counts, and a leading dot does not start
  // one. A stem that is not UTF-8 becomes output, and an extension that is not UTF-8 is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"/out/Name.mp4", "/out/Name (2).mp4"},
      {"/out/Name (2).mp4", "/out/Name (3).mp4"},
      {"Name (x).mp4", "Name (x) (2).mp4"},
      {"Name ().mp4", "Name () (2).mp4"},
      {"Name ( 7 ).mp4", "Name (8).mp4"},
      {"Name (+4).mp4", "Name (5).mp4"},
      {"Name (-4).mp4", "Name (-4) (2).mp4"},
      {"Name (4294967295).mp4", "Name (4294967296).mp4"},
      {"Name (4294967296).mp4", "Name (4294967296) (2).mp4"},
      {"Name (2) tail.mp4", "Name (3).mp4"},
      {"a (1) (5).mp4", "a (1) (6).mp4"},
      {"Name", "Name (2)"},
      {".hidden", ".hidden (2)"},
      {"Name.", "Name (2)."},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"/out/\xFF.mp4", "/out/output (2).mp4"},
      {"/out/a.\xFF", "/out/a (2)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(next_numbered_path(in).native(), want) << in;
}

class ResolveOutputPath : public ::testing::Test {
 protected:
  // Creates an empty file and sets its size without writing any content.
  fs::path sized(const std::string& name, std::uint64_t size) {
    const fs::path p = dir / name;
    fixtures::write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }
  TempDir dir;
};

TEST_F(ResolveOutputPath, SizeToleranceAndNumberedNames) {
  using K = ResolvedOutput::Kind;
  // An existing file counts as this output when its size is within the tolerance of the expected
  // size, inclusive at the bound. The cases fit a tolerance equal to the larger of 65536 bytes and
  // one percent of the expected size, so 10,200,000 allows 102,000, and a file 200,000 bytes away
  // misses. With exact_test set, only an equal size counts. Otherwise, an expected size of 0 never
  // matches.
  struct Case {
    std::uint64_t existing;
    bool exact_test;
    std::uint64_t exact, expected;
    K kind;
    std::string name;
  } cases[] = {
      {1'000'000, false, 0, 1'020'000, K::Exists, "Name.mp4"},  // within 65536
      {1'000'000, false, 0, 934'464, K::Exists, "Name.mp4"},    // exactly 65536 below
      {1'000'000, false, 0, 934'463, K::Free, "Name (2).mp4"},
      {10'000'000, false, 0, 10'200'000, K::Free, "Name (2).mp4"},  // tolerance 102,000
      {10'000'000, false, 0, 10'100'000, K::Exists, "Name.mp4"},
      {5, false, 0, 0, K::Free, "Name (2).mp4"},                // no expected size: never a match
      {5, true, 5, 0, K::Exists, "Name.mp4"},
      {5, true, 6, 0, K::Free, "Name (2).mp4"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same Name.mp4 with its own size before resolving.
    const fs::path p = sized("Name.mp4", c.existing);
    const ResolvedOutput r = resolve_output_path(p, c.exact_test, c.exact, c.expected);
    EXPECT_EQ(r.kind, c.kind) << c.existing << " vs " << c.expected;
    EXPECT_EQ(r.path, dir / c.name) << c.existing << " vs " << c.expected;
  }
}

TEST_F(ResolveOutputPath, FreePathsAndTakenNumbers) {
  using K = ResolvedOutput::Kind;
  const fs::path p = dir / "Name.mp4";
  // Nothing is at the path, so it is returned as free.
  ResolvedOutput r = resolve_output_path(p, false, 0, 100);
  EXPECT_EQ(r.kind, K::Free);
  EXPECT_EQ(r.path, p);

  sized("Name.mp4", 10);
  sized("Name (2).mp4", 100);  // a matching size under a number does not count
  fs::create_directory(dir / "Name (3).mp4");
  // Name.mp4 is too small to match. Numbered names count as taken whether they hold a file of any
  // size or a folder, so the first free number is 4.
  r = resolve_output_path(p, false, 0, 10'000'000);
  EXPECT_EQ(r.kind, K::Free);
  EXPECT_EQ(r.path, dir / "Name (4).mp4");

  // A folder in the way is no earlier output, even when the sizes would match.
  fs::create_directory(dir / "Dir.mp4");
  r = resolve_output_path(dir / "Dir.mp4", true, 4096, 4096);
  EXPECT_EQ(r.kind, K::Free);
  EXPECT_EQ(r.path, dir / "Dir (2).mp4");

  // Below a file nothing can be found: the planned path counts as free.
  sized("plain", 1);
  r = resolve_output_path(dir / "plain" / "x.mp4", false, 0, 1);
  EXPECT_EQ(r.kind, K::Free);
  EXPECT_EQ(r.path, dir / "plain" / "x.mp4");

  sized("NoExt", 1);
  // A name without an extension gets its number at the end.
  EXPECT_EQ(resolve_output_path(dir / "NoExt", false, 0, 0).path, dir / "NoExt (2)");
}

TEST(AvidToBvid, PublishedPairsAndBothLongForms) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {170001, "BV17x411w7KC"},
      {455017605, "BV1Q541167Qg"},
      {882584971, "BV1mK4y1C7Bz"},
      {1, "BV1xx411c7mQ"},
      {2, "BV1xx411c7mD"},
      {0, "BV1xx411c7mX"},
      {2251799813685248LL, "BV1xx411c7mX"},     // bit 51 is cleared first
      {5196535253710555LL, "BVcFFFFFFFFF"},     // x = 58^9: position 2 becomes a digit
      {428567053639084251LL, "BcFFFFFFFFFF"},   // x = 58^10: position 1 too
  };
  for (const auto& [avid, want] : cases) EXPECT_EQ(avid_to_bvid(avid), want) << avid;
  // Negative inputs, down to the smallest int64, still give a 12-character result.
  EXPECT_EQ(avid_to_bvid(-1).size(), 12u);
  EXPECT_EQ(avid_to_bvid(INT64_MIN).size(), 12u);
}

}  // namespace
}  // namespace lorvex::core
