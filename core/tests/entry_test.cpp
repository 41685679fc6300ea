/*
 * Tests how entry.json text becomes an EntryMeta, the display text of each CoreError, and the
 * questions asked of an Entry about its stream files. meta_of turns a parse failure into a test
 * failure but still returns a default EntryMeta, so a case loop keeps running. Most tests list
 * JSON cases and check a few fields, which pins down the path order and value rules each field
 * follows. One test runs every document twice: through the streaming parse_entry_json, and through
 * parse_json followed by read_entry_meta. It requires both to agree, and it also uses the shared
 * fixture tree's entry.json files.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lorvex/core/entry.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using Json = nlohmann::ordered_json;

// The rvalue value() moves the meta out of the result rather than copying it.
EntryMeta meta_of(const std::string& json) {
  auto r = parse_entry_json(json);
  if (!r) ADD_FAILURE() << json << " -> " << r.error().message();
  return r ? std::move(r).value() : EntryMeta{};
}

// Each error kind has a fixed Chinese template. message() and fmt_core_error must give the same
// text for every kind, including the two-part ffmpeg_failed text with its log tail.
TEST(CoreErrorText, EveryKindHasItsDisplayText) {
  struct Case {
    CoreError error;
    std::string text;
  } cases[] = {
      {CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO 错误: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {CoreError::entry_json("bad"), "entry.json 解析失败: bad"},
      {CoreError::json("oops"), "JSON 错误: oops"},
      {CoreError::ffmpeg_unavailable("/opt/ff"), "ffmpeg 不可用（尝试路径: /opt/ff）"},
      {CoreError::ffmpeg_failed("tail", -22), "ffmpeg 转换失败（exit code -22）\n--- 日志末尾 ---\ntail"},
      {CoreError::no_streams("/out/a.mp4"), "无可用流文件: /out/a.mp4"},
      {CoreError::cancelled(), "操作已取消"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt_core_error(c.error), c.text);
  }
}

// A well-formed document that is not an object gets one fixed message. Malformed input, a BOM,
// trailing text and invalid UTF-8 get the entry.json prefix plus a non-empty detail. Surrounding
// whitespace is accepted.
TEST(ParseEntryJson, RefusesWhatIsNotAJsonObject) {
  for (const char* bytes : {"[1, 2]", "42", "\"text\"", "null"}) {
    auto r = parse_entry_json(bytes);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().kind, CoreErrorKind::EntryJson);
    EXPECT_EQ(r.error().message(), "entry.json 解析失败: 顶层不是 JSON 对象") << bytes;
  }
  for (const char* bytes : {"", "{\"title\": \"a\"", "{} x", "\xEF\xBB\xBF{}", "{\"title\": \"\xFF\"}"}) {
    auto r = parse_entry_json(bytes);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().message().rfind("entry.json 解析失败: ", 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string("entry.json 解析失败: ").size());
  }
  EXPECT_TRUE(parse_entry_json(" \n{}\t "));
}

// The limit counts the outer object too: one object plus 511 arrays is exactly 512 levels and
// passes. Copying that accepted document must also keep raw equal.
TEST(ParseEntryJson, NestingTooDeepToCopySafelyIsRefusedWithAClearText) {
  // About 60,000 levels in 120 KB: copying such a document recursively overflows the stack.
  auto r = parse_entry_json(R"({"title": "t", "x": )" + fixtures::nested_json_arrays(60000) + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "entry.json 解析失败: nesting deeper than 512 arrays and objects");
  // Anything a real file holds is kept whole: the deepest accepted document copies safely.
  auto deepest = parse_entry_json(R"({"x": )" + fixtures::nested_json_arrays(511) + "}");
  ASSERT_TRUE(deepest);
  const EntryMeta copy = *deepest;
  EXPECT_EQ(*copy.raw, *deepest->raw);
}

// With a repeated key, the later value wins, and raw keeps the text byte for byte, trailing blank
// included. read_entry_meta on a parsed tree instead gets raw as a compact dump, with blanks only
// inside strings.
TEST(ParseEntryJson, KeepsTheLastOfRepeatedKeysAndTheRawTextAsRead) {
  const std::string text = "{\"z\": 1, \"title\": \"first\",\n \"a\": [1], \"title\": \"second\"} ";
  const EntryMeta m = meta_of(text);
  EXPECT_EQ(m.title, "second");
  EXPECT_EQ(m.raw, text);
  EXPECT_EQ(read_entry_meta(Json::parse(R"({"title": " x "})")).raw, R"({"title":" x "})");
}

// An entry.json is read for its fields without building most of it; what it gives
// must be what the whole tree gives, whatever the document holds around the fields.
TEST(ParseEntryJson, ReadsWhatTheWholeTreeGives) {
  // These documents target the streaming reader's shortcuts: repeated keys that change type,
  // fields nested in the wrong object, look-alike keys such as "pag" and "page_data2", and deep
  // junk around the wanted fields.
  std::vector<std::string> docs = {
      R"({"page_data": {"page": 2, "part": "a"}, "page_data": {"part": "b"}})",
      R"({"page_data": {"page": 2, "cid": 4}, "page_data": 7, "cid": "x"})",
      R"({"page_data": 7, "page_data": {"page": 3}})",
      R"({"page_data": [{"page": 1}], "page": {"page": 5, "width": 1280, "height": 720}})",
      R"({"page_data": {"page": {"x": 1}, "cid": 5, "cid": 6}, "title": {"t": "x"}, "avid": [1]})",
      R"({"season": {"a": [1, {"b": 2}], "season_title": " 第一季 "}, "ep": {"index": "3", "long_title": "长", "id": 9}})",
      R"({"ep": 0, "episode_data": {"index": "+12", "ep_id": 8, "long_title": "x"}, "source": {"av_id": 1, "cid": 2}})",
      R"({"season": null, "ep": [], "owner_name": "作者", "source": {"owner_id": "-5", "bvid": "BV1"}})",
      R"({"junk": {"title": "wrong", "page_data": {"page": 9}}, "title": "right", "x": [[[[{"avid": 1}]]]]})",
      R"({"pag": 1, "page": {"page": 4}, "page_data2": {"page": 9}, "is_completed": false, "is_completed": true})",
      R"({"total_bytes": 18446744073709551615, "downloaded_bytes": -1, "danmaku_count": 1.0, "video_quality": "80"})",
      R"({"time_length_ms": 5, "total_time_milli": 6, "time_create_stamp": "1700000000000", "owner_id": 12})",
  };
  const auto& tree = fixtures::shared_cache_tree(false);
  // Fixture entries that parse_json refuses are left out, since they give no whole tree to compare
  // with.
  for (const auto& fe : tree.entries) {
    auto text = fixtures::read_file(fe.dir / "entry.json");
    if (parse_json(text)) docs.push_back(std::move(text));
  }
  for (const auto& doc : docs) {
    auto whole = parse_json(doc);
    ASSERT_TRUE(whole) << doc;
    EntryMeta expected = read_entry_meta(*whole);
    EntryMeta got = meta_of(doc);
    EXPECT_EQ(got.raw, doc);
    // raw is cleared on both sides because the streaming reader keeps the text as read while the
    // tree path keeps a dump. Every other field must still match.
    expected.raw.reset();
    got.raw.reset();
    EXPECT_EQ(got, expected) << doc;
  }
}

// Traced from the cases: a number under page_data.page, then page.page, gives page, and ep_index
// becomes its decimal text (3, not "7"). A non-integer such as 5.0 is passed over. An integer out
// of 32-bit range, such as -1, ends that search, so the trimmed ep or episode_data index text is
// used next and parsed for page when it reads as an unsigned 32-bit number ("9" gives 9, "SP"
// gives none). In the 4294967296 case no index follows, so both stay empty.
TEST(EntryMetaReading, PageAndEpisodeIndex) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> page;
    std::optional<std::string> ep_index;
  } cases[] = {
      {R"({"page_data": {"page": 3}, "ep": {"index": "7"}})", 3, "3"},
      {R"({"ep": {"index": " 12 "}})", 12, "12"},
      {R"({"episode_data": {"index": "+4"}})", 4, "+4"},
      {R"({"ep": {"index": "SP"}})", std::nullopt, "SP"},
      {R"({"ep": {"index": "-3"}})", std::nullopt, "-3"},
      {R"({"ep": {"index": "4294967296"}})", std::nullopt, "4294967296"},
      {R"({"ep": {"index": 7}})", std::nullopt, std::nullopt},  // not text
      {R"({"ep": {"index": "  "}, "episode_data": {"index": "8"}})", 8, "8"},
      {R"({"page_data": {"page": "5"}})", 5, "5"},
      {R"({"page_data": {"page": 5.0}, "page": {"page": 6}})", 6, "6"},
      {R"({"page_data": {"page": -1}, "page": {"page": 6}, "ep": {"index": "9"}})", 9, "9"},
      {R"({"page_data": {"page": 4294967296}, "page": {"page": 6}})", std::nullopt, std::nullopt},
      {R"({"page_data": {"page": 4294967295}})", 4294967295u, "4294967295"},
      {R"({"page_data": 3, "page": {"page": 2}})", 2, "2"},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const EntryMeta m = meta_of(c.json);
    EXPECT_EQ(m.page, c.page) << c.json;
    EXPECT_EQ(m.ep_index, c.ep_index) << c.json;
  }
}

// json_int_at accepts a JSON integer, or text that trims to decimal digits with at most one sign.
// Floats, even 5.0, and other types are refused. 2^64 - 1 keeps its 64 bits and reads as -1, one
// past it is refused, and text past int64 is refused.
TEST(EntryMetaReading, IntegerRule) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* value;
    std::optional<std::int64_t> expect;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {R"("+5")", 5},
      {R"(" 5 ")", 5},
      {R"("-9223372036854775808")", kMin},
      {R"("9223372036854775808")", std::nullopt},
      {"18446744073709551615", -1},  // kept by its 64 bits
      {"18446744073709551616", std::nullopt},
      {R"("5 5")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("")", std::nullopt},
      {"5.0", std::nullopt},
      {"5e0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[5]", std::nullopt},
      {R"({"v": 5})", std::nullopt},
  };
  constexpr std::string_view paths[] = {"v"};
  for (const auto& c : cases) {
    const Json top = Json::parse(std::string(R"({"v": )") + c.value + "}");
    EXPECT_EQ(json_int_at(top, paths), c.expect) << c.value;
  }
}

// The unsigned fields reuse the integer rule and then need a non-negative value within their
// width. 2^64 - 1 therefore fails twice over, reading as -1. video_quality accepts 4294967295 but
// not 4294967296.
TEST(EntryMetaReading, UnsignedFieldsKeepOnlyValuesInRange) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> total;
    std::optional<std::uint32_t> quality;
  } cases[] = {
      {R"({"total_bytes": "+20", "video_quality": "80"})", 20, 80},
      {R"({"total_bytes": " 20 ", "video_quality": 4294967295})", 20, 4294967295u},
      {R"({"total_bytes": "2 0", "video_quality": 4294967296})", std::nullopt, std::nullopt},
      {R"({"total_bytes": -1, "video_quality": -1})", std::nullopt, std::nullopt},
      {R"({"total_bytes": 18446744073709551615})", std::nullopt, std::nullopt},  // reads as -1
  };
  for (const auto& c : cases) {
    const EntryMeta m = meta_of(c.json);
    EXPECT_EQ(m.total_bytes, c.total) << c.json;
    EXPECT_EQ(m.video_quality, c.quality) << c.json;
  }
  // A usable but out-of-range value ends the search: the later path is not tried.
  EXPECT_EQ(meta_of(R"({"time_length_ms": -5, "total_time_milli": 7})").duration_ms, std::nullopt);
  // A value that is not an integer at all lets the next path be tried, so total_time_milli
  // supplies 7.
  EXPECT_EQ(meta_of(R"({"time_length_ms": "x", "total_time_milli": 7})").duration_ms, 7u);
}

// Text fields are trimmed of blanks, U+3000 included; text that trims to nothing, and non-text
// values, count as absent. avid prefers av_id over avid, then falls back to source.av_id and
// ep.av_id. part prefers page_data.part over page.part, with the long titles after them.
TEST(EntryMetaReading, TextRuleAndPathFallbacks) {
  struct Case {
    const char* json;
    std::optional<std::string> title;
    std::optional<std::int64_t> avid;
    std::optional<std::string> part;
  } cases[] = {
      {R"({"title": "  \u3000 "})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"title": " \u3000星空 \n"})", "星空", std::nullopt, std::nullopt},
      {R"({"title": 5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"avid": "abc", "source": {"av_id": 5}})", std::nullopt, 5, std::nullopt},
      {R"({"av_id": 1, "avid": 2})", std::nullopt, 1, std::nullopt},
      {R"({"avid": 2, "ep": {"av_id": 3}})", std::nullopt, 2, std::nullopt},
      {R"({"source": "x", "ep": {"av_id": "3"}})", std::nullopt, 3, std::nullopt},
      {R"({"page_data": {"part": " "}, "page": {"part": "P"}})", std::nullopt, std::nullopt, "P"},
      {R"({"ep": {"long_title": "长标题"}})", std::nullopt, std::nullopt, "长标题"},
      {R"({"episode_data": {"long_title": "E"}, "page_data": {"part": "D"}})", std::nullopt, std::nullopt, "D"},
  };
  for (const auto& c : cases) {
    const EntryMeta m = meta_of(c.json);
    EXPECT_EQ(m.title, c.title) << c.json;
    EXPECT_EQ(m.avid, c.avid) << c.json;
    EXPECT_EQ(m.part, c.part) << c.json;
  }
}

// Any non-null season or ep, even {} or 0, marks an entry as bangumi, while episode_data alone
// does not. is_completed is kept only when it is a real boolean, so "true" and 1 are dropped.
TEST(EntryMetaReading, FlagsAndSeries) {
  struct Case {
    const char* json;
    bool bangumi;
    std::optional<bool> completed;
  } cases[] = {
      {R"({"season": null})", false, std::nullopt},
      {R"({"season": {}})", true, std::nullopt},
      {R"({"ep": 0, "is_completed": true})", true, true},
      {R"({"ep": null, "season": null, "is_completed": false})", false, false},
      {R"({"episode_data": {"index": "1"}, "is_completed": "true"})", false, std::nullopt},
      {R"({"is_completed": 1})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const EntryMeta m = meta_of(c.json);
    EXPECT_EQ(m.is_bangumi, c.bangumi) << c.json;
    EXPECT_EQ(m.is_completed, c.completed) << c.json;
  }
}

// Here ep feeds avid, cid, ep_id and the page (from index "2"), and its long_title also fills
// part. Owner and size values given as text ("77", "1080") pass the integer rule.
TEST(EntryMetaReading, SeriesLayoutsGiveEveryField) {
  const EntryMeta ep = meta_of(R"({
    "title": "番剧", "season": {"season_title": "第一季"},
    "ep": {"av_id": 10, "cid": 20, "id": 30, "index": "2", "long_title": "相遇"},
    "owner_id": "77", "source": {"owner_name": "频道"}, "danmaku_count": 9,
    "time_create_stamp": 1700000000000, "page": {"width": 1920, "height": "1080"}})");
  EXPECT_EQ(ep.avid, 10);
  EXPECT_EQ(ep.cid, 20);
  EXPECT_EQ(ep.ep_id, 30);
  EXPECT_EQ(ep.page, 2u);
  EXPECT_EQ(ep.ep_index, "2");
  EXPECT_EQ(ep.ep_title, "相遇");
  EXPECT_EQ(ep.part, "相遇");
  EXPECT_EQ(ep.season_title, "第一季");
  EXPECT_EQ(ep.owner_id, 77);
  EXPECT_EQ(ep.owner_name, "频道");
  EXPECT_EQ(ep.danmaku_count, 9u);
  EXPECT_EQ(ep.time_create_stamp, 1700000000000u);
  EXPECT_EQ(ep.width, 1920u);
  EXPECT_EQ(ep.height, 1080u);
  EXPECT_TRUE(ep.is_bangumi);

  // The other layout: the ids come from episode_data and source as text, and bvid is trimmed. No
  // season or ep is present, so it is not bangumi.
  const EntryMeta alt = meta_of(R"({"episode_data": {"ep_id": 31, "index": "3"},
    "source": {"av_id": "11", "cid": "21", "bvid": " BV1 "}})");
  EXPECT_EQ(alt.ep_id, 31);
  EXPECT_EQ(alt.avid, 11);
  EXPECT_EQ(alt.cid, 21);
  EXPECT_EQ(alt.bvid, "BV1");
  EXPECT_FALSE(alt.is_bangumi);
}

// The total adds the sizes of video, audio and every segment, with folders and missing files
// counting zero: 100 + 30 + 7 = 137. After the video is removed it is 37. A linked file counts its
// target's 30 bytes.
TEST(EntryQuestions, BytesOnDiskCountsMissingFilesAsZero) {
  fixtures::TempDir tmp;
  fixtures::write_file(tmp / "v.m4s", std::string(100, 'v'));
  fixtures::write_file(tmp / "a.m4s", std::string(30, 'a'));
  fixtures::write_file(tmp / "0.blv", std::string(7, 's'));
  fs::create_directory(tmp / "dir.blv");
  StreamFiles s{tmp / "v.m4s", tmp / "a.m4s", {tmp / "0.blv", tmp / "dir.blv", tmp / "gone.blv"}};
  EXPECT_EQ(stream_bytes_on_disk(s), 137u);
  fs::remove(tmp / "v.m4s");
  EXPECT_EQ(stream_bytes_on_disk(s), 37u);
  fs::create_symlink(tmp / "a.m4s", tmp / "link.m4s");  // links are followed
  EXPECT_EQ(stream_bytes_on_disk(StreamFiles{tmp / "link.m4s", std::nullopt, {}}), 30u);
}

// Traced from the cases: is_incomplete follows the Incomplete problem only. A video or segments
// makes an entry convertible unless MissingVideo is listed, and audio alone never does.
// DamagedEntry and NoAudio do not block conversion.
TEST(EntryQuestions, IncompleteAndConvertible) {
  struct Case {
    bool video;
    bool segments;
    std::vector<EntryProblem> problems;
    bool incomplete;
    bool convertible;
  } cases[] = {
      {true, false, {}, false, true},
      {true, false, {EntryProblem::NoAudio, EntryProblem::Incomplete}, true, true},
      {false, true, {EntryProblem::DamagedEntry}, false, true},
      {false, false, {EntryProblem::MissingVideo}, false, false},  // audio only
      {true, false, {EntryProblem::MissingVideo}, false, false},
  };
  for (const auto& c : cases) {
    Entry e;
    if (c.video) e.streams.video = "/x/video.m4s";
    e.streams.audio = "/x/audio.m4s";
    if (c.segments) e.streams.segments = {"/x/0.blv"};
    e.problems = c.problems;
    EXPECT_EQ(is_incomplete(e), c.incomplete);
    EXPECT_EQ(is_convertible(e), c.convertible);
  }
  // Each name is the enumerator's own spelling.
  EXPECT_EQ(entry_problem_name(EntryProblem::Incomplete), "Incomplete");
  EXPECT_EQ(entry_problem_name(EntryProblem::NoAudio), "NoAudio");
  EXPECT_EQ(entry_problem_name(EntryProblem::MissingVideo), "MissingVideo");
  EXPECT_EQ(entry_problem_name(EntryProblem::DamagedEntry), "DamagedEntry");
}

}  // namespace
}  // namespace lorvex::core
