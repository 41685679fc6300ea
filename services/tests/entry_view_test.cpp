/*
 * Tests how build_entry_view turns a scanned core::Entry into an EntryView, and how
 * entry_view_json writes that view. The view takes labels, ranks and flags from the entry's
 * metadata and problem list. It takes byte counts and the cover from the folder as it is when the
 * view is built. The JSON text has thirty keys in a fixed order, with null for absent values.
 * Paths whose bytes are not UTF-8 come out in an escaped form that reads back to the same path.
 */
#include "lorvex/services/entry_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lorvex/core/json.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using core::Entry;
using core::EntryProblem;
using fixtures::TempDir;
using fixtures::write_file;

// Builds an entry whose video and audio paths sit in an "80" subfolder and whose source root is
// the folder's parent; no file is written, so both streams count zero bytes unless a test creates
// them.
Entry dash_entry(const fs::path& dir) {
  Entry e;
  e.root = dir;
  e.source_root = dir.parent_path();
  e.entry_json = dir / "entry.json";
  e.streams.video = dir / "80" / "video.m4s";
  e.streams.audio = dir / "80" / "audio.m4s";
  return e;
}

TEST(EntryView, QualityLabelAndRank) {
  struct Case {
    std::optional<std::uint32_t> code;
    const char* label;
  };
  // A missing code and the code 100 both get the same fallback label, while the rank is the code
  // passed through unchanged, 100 included.
  const Case cases[] = {
      {std::nullopt, "未知清晰度"}, {100, "未知清晰度"}, {112, "1080P高码率"},
      {80, "1080P"},               {16, "360P"},       {127, "8K"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Entry e = dash_entry(tmp / "e");
    e.meta.video_quality = c.code;
    const EntryView v = build_entry_view(e);
    EXPECT_EQ(v.quality, c.label);
    EXPECT_EQ(v.quality_rank, c.code);
  }
}

TEST(EntryView, ProblemsDecideTheFlags) {
  struct Case {
    const char* name;
    std::vector<EntryProblem> problems;
    bool legacy_only;
    std::vector<std::string> names;
    bool completed, audio, convertible;
  };
  // Incomplete clears is_completed, NoAudio clears has_dash_audio, and DamagedEntry or
  // MissingVideo clears convertible; the problem names keep the entry's order rather than being
  // sorted.
  const Case cases[] = {
      {"no problems", {}, false, {}, true, true, true},
      {"incomplete and no audio", {EntryProblem::NoAudio, EntryProblem::Incomplete}, false,
       {"NoAudio", "Incomplete"}, false, false, true},
      {"damaged keeps the entry's order", {EntryProblem::DamagedEntry, EntryProblem::MissingVideo},
       false, {"DamagedEntry", "MissingVideo"}, true, true, false},
      {"legacy with missing video", {EntryProblem::MissingVideo}, true, {"MissingVideo"}, true, true,
       false},
      {"legacy without NoAudio has audio", {}, true, {}, true, true, true},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = dash_entry(tmp / "e");
    // A legacy entry has only a .blv segment and no DASH paths, yet with no NoAudio problem it
    // still reports DASH audio, so that flag follows the problem list and not the stream paths.
    if (c.legacy_only) {
      e.streams = {};
      e.streams.segments = {tmp / "e" / "0.blv"};
    }
    e.problems = c.problems;
    const EntryView v = build_entry_view(e);
    EXPECT_EQ(v.problems, c.names);
    EXPECT_EQ(v.is_completed, c.completed);
    EXPECT_EQ(v.has_dash_audio, c.audio);
    EXPECT_EQ(v.convertible, c.convertible);
  }
}

TEST(EntryView, BytesOnDiskAndCoverComeFromTheFolderNow) {
  TempDir tmp;
  const fs::path dir = tmp / "e";
  // 1000 video bytes plus 234 audio bytes give 1234 on disk, while total_bytes from the metadata
  // stays 99 in the view.
  write_file(dir / "80" / "video.m4s", std::string(1000, 'v'));
  write_file(dir / "80" / "audio.m4s", std::string(234, 'a'));
  Entry e = dash_entry(dir);
  e.meta.total_bytes = 99;  // never used for the size on disk
  EXPECT_EQ(build_entry_view(e).bytes_on_disk, 1234u);
  EXPECT_FALSE(build_entry_view(e).has_cover);

  // Only the path is checked, not its type: a directory called cover.jpg makes has_cover true.
  fs::create_directories(dir / "cover.jpg");  // a folder, but named like a picture
  EXPECT_TRUE(build_entry_view(e).has_cover);

  // Each build reads the files again, so removing the audio stream drops the count to 1000 without
  // a new scan.
  fs::remove(dir / "80" / "audio.m4s");  // deleted after the scan: counts 0
  EXPECT_EQ(build_entry_view(e).bytes_on_disk, 1000u);
  EXPECT_EQ(build_entry_view(e).total_bytes, 99u);
}

TEST(EntryView, JsonHasThirtyKeysInOrderWithNulls) {
  TempDir tmp;
  Entry e;
  e.root = tmp / "only-title";
  e.source_root = tmp.path();
  e.meta.title = "只有标题";
  e.problems = {EntryProblem::MissingVideo};
  // Only the title and one problem are set and the root folder does not exist, so bytesOnDisk is
  // 0, the quality falls back to the unknown label and every optional field must be written as
  // null.
  const auto parsed = core::parse_json(entry_view_json(build_entry_view(e)));
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& j = *parsed;
  const std::vector<std::string> keys = {
      "root",        "sourceRoot", "entryJson",    "title",        "part",          "page",
      "avid",        "bvid",       "cid",          "seasonTitle",  "epIndex",       "epTitle",
      "epId",        "quality",    "qualityRank",  "durationMs",   "totalBytes",    "bytesOnDisk",
      "isCompleted", "hasDashAudio", "isBangumi",  "problems",     "convertible",   "hasCover",
      "ownerName",   "ownerId",    "danmakuCount", "createStampMs", "width",        "height"};
  std::vector<std::string> got;
  // The key order is read back from the parsed tree, so this check relies on parse_json keeping
  // the order in which entry_view_json wrote the keys.
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["title"], "只有标题");
  EXPECT_EQ(j["quality"], "未知清晰度");
  EXPECT_EQ(j["bytesOnDisk"], 0);
  EXPECT_EQ(j["problems"], nlohmann::ordered_json::array({"MissingVideo"}));
  for (const char* k : {"entryJson", "part", "page", "avid", "bvid", "cid", "seasonTitle",
                        "epIndex", "epTitle", "epId", "qualityRank", "durationMs", "totalBytes",
                        "ownerName", "ownerId", "danmakuCount", "createStampMs", "width", "height"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
}

// The text is what dumping a tree of the view gave: compact, strings escaped as the
// JSON writer escapes them, numbers of every width.
TEST(EntryView, JsonTextOfEveryKindOfValue) {
  EntryView v;
  v.root = "/c/\"引号\" \\ 1";
  v.source_root = "/c";
  v.entry_json = "/c/\t\n\x01\x7f/entry.json";
  v.title = "标题 😀";
  // The numbers are the uint32 maximum, the int64 minimum and maximum and the uint64 maximum, each
  // expected digit for digit.
  v.page = 4294967295u;
  // Written as a difference because 9223372036854775808 does not fit a signed 64-bit literal.
  v.avid = -9223372036854775807 - 1;
  v.bvid = "BV1xx411c7mD";
  v.cid = 9223372036854775807;
  v.ep_index = "12";
  v.ep_id = 0;
  v.quality = "1080P";
  v.quality_rank = 80;
  v.duration_ms = 18446744073709551615u;
  v.total_bytes = 0;
  v.bytes_on_disk = 1234;
  v.is_completed = false;
  v.has_dash_audio = true;
  v.is_bangumi = true;
  v.problems = {"NoAudio", "Incomplete"};
  v.convertible = true;
  v.owner_id = -1;
  v.width = 1920;
  EXPECT_EQ(entry_view_json(v),
            R"({"root":"/c/\"引号\" \\ 1","sourceRoot":"/c","entryJson":"/c/\t\n\u0001)" "\x7f" R"(/entry.json",)"
            R"("title":"标题 😀","part":null,"page":4294967295,"avid":-9223372036854775808,"bvid":"BV1xx411c7mD",)"
            R"("cid":9223372036854775807,"seasonTitle":null,"epIndex":"12","epTitle":null,"epId":0,)"
            R"("quality":"1080P","qualityRank":80,"durationMs":18446744073709551615,"totalBytes":0,)"
            R"("bytesOnDisk":1234,"isCompleted":false,"hasDashAudio":true,"isBangumi":true,)"
            R"("problems":["NoAudio","Incomplete"],"convertible":true,"hasCover":false,"ownerName":null,)"
            R"("ownerId":-1,"danmakuCount":null,"createStampMs":null,"width":1920,"height":null})");
}

TEST(EntryView, PathsThatAreNotTextAreEscapedAndReadBackAsThemselves) {
  Entry e;
  // The bytes 0xff and 0xfe are not valid UTF-8 on their own.
  e.root = fs::path("/cache/\xff\xfe/1");
  e.source_root = fs::path("/cache/\xff\xfe");
  e.entry_json = fs::path("/cache/\xff\xfe/1/entry.json");
  const EntryView v = build_entry_view(e);
  // Each such byte is expected as U+FFFD, U+0000 and its two lowercase hex digits, so the text
  // stays valid UTF-8 and text_to_path can turn it back into the same path.
  const std::string bytes = "\uFFFD" + std::string("\0ff", 3) + "\uFFFD" + std::string("\0fe", 3);
  EXPECT_EQ(v.root, "/cache/" + bytes + "/1");
  EXPECT_EQ(v.source_root, "/cache/" + bytes);
  EXPECT_EQ(v.entry_json, "/cache/" + bytes + "/1/entry.json");
  for (const auto& text : {v.root, v.source_root, *v.entry_json}) EXPECT_TRUE(core::is_valid_utf8(text));
  EXPECT_EQ(core::text_to_path(v.root), e.root);
  const auto j = core::parse_json(entry_view_json(v));  // U+0000 is written escaped
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ((*j)["root"], v.root);
}

TEST(EntryView, ViewsOfAScannedCacheCarryItsMetadata) {
  // The shared fixture tree is scanned once, and only the entries it is meant to list are looked
  // up by their root folder; ASSERT_NE stops a case when the scan missed one.
  const auto& tree = fixtures::shared_cache_tree(/*real_media=*/false);
  const auto report = core::scan_roots_quiet({tree.root});
  for (const auto& fe : tree.entries) {
    if (!fe.listed) continue;
    SCOPED_TRACE(fe.role);
    const auto it = std::find_if(report.entries.begin(), report.entries.end(),
                                 [&](const Entry& e) { return e.root == fe.dir; });
    ASSERT_NE(it, report.entries.end());
    const EntryView v = build_entry_view(*it);
    EXPECT_EQ(v.root, core::path_to_text(fe.dir));
    EXPECT_EQ(v.source_root, core::path_to_text(tree.root));
    EXPECT_EQ(v.title, fe.title);
    EXPECT_EQ(v.page, fe.page);
    EXPECT_EQ(v.avid, fe.avid);
    EXPECT_EQ(v.cid, fe.cid);
    EXPECT_EQ(v.ep_index, fe.ep_index);
    EXPECT_EQ(v.is_bangumi, fe.is_bangumi);
    EXPECT_EQ(v.quality_rank, fe.video_quality);
    EXPECT_EQ(v.problems, fe.problems);
    EXPECT_EQ(v.has_cover, fe.cover.has_value());
    // The size on disk must agree with the core helper that sums the entry's stream files.
    EXPECT_EQ(v.bytes_on_disk, core::stream_bytes_on_disk(it->streams));
  }
}

}  // namespace
}  // namespace lorvex::services
