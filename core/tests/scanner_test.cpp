/*
 * Tests the scanner: scan_root and scan_single_root walk one folder tree and turn each folder
 * holding an entry.json into an Entry with its video, audio or numbered segment streams, its
 * parsed metadata and its problem flags, while folders holding stream files with no entry.json are
 * reported as unrecognized. scan_roots and scan_roots_quiet run the walk over several roots in the
 * order given, drop folders already met, keep one copy of entries that share an avid and cid, and
 * report progress through a sink that gets the files seen and the entry.json files counted so far.
 * Each test builds its own tree in a TempDir. Where the expected order depends on how the file
 * system lists a folder, the test reads that listing back rather than assuming alphabetical order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lorvex/core/scanner.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;
using fixtures::write_file;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Makes an empty file. The trees below never create folders first, so this relies on write_file
// creating any missing parent folders.
void touch(const fs::path& p) { write_file(p, ""); }

// The default text has a valid title, so an entry built with it carries no metadata problems and
// only stream problems show.
void entry_json(const fs::path& dir, const std::string& json = R"({"title": "t"})") {
  write_file(dir / "entry.json", json);
}

// Linear search by entry folder. Returns null when no entry has that root. The pointer points into
// `entries` and stays valid only while that list is unchanged.
const Entry* find_entry(const EntryList& entries, const fs::path& root) {
  for (const auto& e : entries) {
    if (e.root == root) return &e;
  }
  return nullptr;
}

// Uses the vector range constructor, so each CompactPath converts to fs::path one by one.
std::vector<fs::path> paths_of(const std::vector<CompactPath>& v) { return {v.begin(), v.end()}; }

// Keeps the order of e.problems, so comparing against an expected vector also checks the order of
// the flags.
std::vector<std::string> problem_names(const Entry& e) {
  std::vector<std::string> out;
  for (auto p : e.problems) out.emplace_back(entry_problem_name(p));
  return out;
}

// The names of a folder's items in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator gives no fixed order. Tests use this listing to work out what the scanner's
  // walk met first.
  for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path().filename().string());
  return out;
}

// The sink fires when the running file count reaches a multiple of 32, and once more at the end of
// each root, with counts that carry over between roots. For {40, 30}: 32 inside root0, 40 at its
// end, 64 once root1 pushes the total past 64, and 70 at the end. For {31, 1}: 31 at the end of
// root0, 32 at the next file, then 32 again at the end. An empty root still reports 0 once.
TEST(ScanProgress, SinkCallsEvery32FilesAndAtTheEndOfEachRoot) {
  struct Case {
    std::vector<int> files_per_root;
    std::vector<std::uint64_t> expected_seen;
  } cases[] = {
      {{64}, {32, 64, 64}},
      {{5}, {5}},
      {{40, 30}, {32, 40, 64, 70}},
      {{0}, {0}},
      {{31, 1}, {31, 32, 32}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<fs::path> roots;
    for (std::size_t r = 0; r < c.files_per_root.size(); ++r) {
      const fs::path root = tmp / ("root" + std::to_string(r));
      fs::create_directories(root);
      for (int i = 0; i < c.files_per_root[r]; ++i) {
        // Spreads the files over three subfolders with i % 3, so the count runs across folder
        // boundaries. None of them is an entry.json, so no entries come of it.
        touch(root / fmt::format("sub{}", i % 3) / fmt::format("f{}.txt", i));
      }
      roots.push_back(root);
    }
    std::vector<std::uint64_t> seen;
    scan_roots(roots, [&](std::uint64_t files, std::uint64_t) { seen.push_back(files); });
    EXPECT_EQ(seen, c.expected_seen) << "roots: " << c.files_per_root.size();
  }
}

TEST(ScanProgress, CountsEntryJsonFilesAcrossRootsButNotFoldersOrLinks) {
  TempDir tmp;
  // Root a: 3 entry.json files and 30 other files = 33 files; root b: 2 + 0 files.
  for (int i = 0; i < 3; ++i) entry_json(tmp / "a" / fmt::format("e{}", i));
  for (int i = 0; i < 30; ++i) touch(tmp / "a" / "e0" / "80" / (std::to_string(i) + ".txt"));
  entry_json(tmp / "b" / "x");
  write_file(tmp / "b" / "x" / "ENTRY.JSON", "{}");  // same folder, counted as found
  fs::create_directories(tmp / "b" / "empty" / "deeper");
  // Neither link is counted. Root b therefore adds only x/entry.json and x/ENTRY.JSON, which is 2
  // files and 2 entry.json files.
  fs::create_symlink(tmp / "a", tmp / "b" / "link-to-a");
  fs::create_symlink(tmp / "b" / "x" / "entry.json", tmp / "b" / "entry.json");
  Calls calls;
  const auto report = scan_roots({tmp / "a", tmp / "b", tmp / "missing"},
                                 [&](std::uint64_t f, std::uint64_t e) { calls.emplace_back(f, e); });
  ASSERT_EQ(calls.size(), 4u);
  // The 32nd file falls inside root a. How many of its three entry.json files were met by then
  // depends on walk order, so only an upper bound is checked.
  EXPECT_EQ(calls[0].first, 32u);
  EXPECT_LE(calls[0].second, 3u);
  // At the end of root a: 3 entry.json files plus 30 text files make 33 files.
  EXPECT_EQ(calls[1], (std::pair<std::uint64_t, std::uint64_t>{33, 3}));
  // Root b brings the totals to 35 and 5, which shows the upper-case ENTRY.JSON counts as an
  // entry.json.
  EXPECT_EQ(calls[2], (std::pair<std::uint64_t, std::uint64_t>{35, 5}));
  EXPECT_EQ(calls[3], calls[2]);  // a missing root still reports once
  EXPECT_TRUE(report.entries.empty());  // no stream files anywhere
  EXPECT_TRUE(report.unrecognized.empty());
}

// A's own streams sit in A/80. A/p2 has its own entry.json, so p2/80/video.m4s belongs to p2 and
// not to A. Because p2 has video and no audio, it gets the NoAudio flag.
TEST(ScanRoot, StreamsGoToTheDeepestEntryFolder) {
  TempDir tmp;
  const fs::path a = tmp / "A";
  entry_json(a);
  touch(a / "80" / "video.m4s");
  touch(a / "80" / "audio.m4s");
  entry_json(a / "p2");
  touch(a / "p2" / "80" / "video.m4s");
  // scan_single_root records the folder it was given as each entry's source_root.
  const auto rs = scan_single_root(tmp.path());
  ASSERT_EQ(rs.entries.size(), 2u);
  EXPECT_EQ(rs.entries[0].root, a);  // path order: a folder before its contents
  EXPECT_EQ(rs.entries[0].streams.video, a / "80" / "video.m4s");
  EXPECT_EQ(rs.entries[0].streams.audio, a / "80" / "audio.m4s");
  EXPECT_EQ(rs.entries[0].entry_json, a / "entry.json");
  EXPECT_EQ(rs.entries[0].source_root, tmp.path());
  EXPECT_EQ(rs.entries[0].meta.raw, R"({"title": "t"})");  // the text as read, for the sidecar
  EXPECT_TRUE(rs.entries[0].problems.empty());
  EXPECT_EQ(rs.entries[1].root, a / "p2");
  EXPECT_EQ(rs.entries[1].streams.video, a / "p2" / "80" / "video.m4s");
  EXPECT_FALSE(rs.entries[1].streams.audio);
  EXPECT_EQ(problem_names(rs.entries[1]), std::vector<std::string>{"NoAudio"});
  EXPECT_TRUE(rs.unrecognized.empty());
}

// no-streams holds an entry.json but no file with a stream name, so it yields no entry. audio-only
// becomes an entry flagged MissingVideo that cannot be converted. caps and upper show that stream
// names and the entry.json name match in any letter case. Entries come out in path order.
TEST(ScanRoot, WhichFoldersBecomeEntries) {
  TempDir tmp;
  entry_json(tmp / "no-streams");
  touch(tmp / "no-streams" / "index.json");
  touch(tmp / "no-streams" / "video.mp4");  // not a stream name
  touch(tmp / "no-streams" / "x.m4s");
  entry_json(tmp / "audio-only");
  touch(tmp / "audio-only" / "30280" / "audio.m4s");
  entry_json(tmp / "caps");
  touch(tmp / "caps" / "80" / "VIDEO.M4S");
  touch(tmp / "caps" / "80" / "Audio.M4s");
  write_file(tmp / "upper" / "Entry.JSON", R"({"title": "大写"})");
  // The upper-case .FLV extension still counts as a numbered segment.
  touch(tmp / "upper" / "lua" / "0.FLV");
  const auto rs = scan_single_root(tmp.path());
  ASSERT_EQ(rs.entries.size(), 3u);
  EXPECT_EQ(rs.entries[0].root, tmp / "audio-only");
  EXPECT_EQ(problem_names(rs.entries[0]), std::vector<std::string>{"MissingVideo"});
  EXPECT_FALSE(is_convertible(rs.entries[0]));
  EXPECT_EQ(rs.entries[1].root, tmp / "caps");
  EXPECT_EQ(rs.entries[1].streams.video, tmp / "caps" / "80" / "VIDEO.M4S");
  EXPECT_EQ(rs.entries[1].streams.audio, tmp / "caps" / "80" / "Audio.M4s");
  EXPECT_TRUE(is_convertible(rs.entries[1]));
  EXPECT_EQ(rs.entries[2].root, tmp / "upper");
  EXPECT_EQ(rs.entries[2].entry_json, tmp / "upper" / "Entry.JSON");
  EXPECT_EQ(rs.entries[2].meta.title, "大写");
  EXPECT_EQ(paths_of(rs.entries[2].streams.segments), std::vector<fs::path>{tmp / "upper" / "lua" / "0.FLV"});
  EXPECT_TRUE(rs.unrecognized.empty());
}

// X holds 1.flv and more stream files below it, yet only X is reported. P holds only notes.txt, so
// its two subfolders are reported on their own, in path order. Xa comes after X to check that a
// name starting like X is not treated as inside X.
TEST(ScanRoot, OnlyTheTopmostUnrecognizedFolderIsReported) {
  TempDir tmp;
  touch(tmp / "X" / "1.flv");
  touch(tmp / "X" / "sub" / "video.m4s");
  touch(tmp / "X" / "sub" / "deeper" / "audio.m4s");
  touch(tmp / "P" / "s2" / "0.blv");
  touch(tmp / "P" / "s1" / "0.blv");
  touch(tmp / "P" / "notes.txt");
  touch(tmp / "P" / "s1" / "1.blv");
  touch(tmp / "Xa" / "video.m4s");  // a sibling whose name starts like X
  const auto rs = scan_root(tmp.path());
  std::vector<fs::path> dirs;
  for (const auto& u : rs.unrecognized) {
    dirs.push_back(u.dir);
    // Each unrecognized folder records the root it came from.
    EXPECT_EQ(u.source_root, tmp.path());
  }
  EXPECT_EQ(dirs, (std::vector<fs::path>{tmp / "P" / "s1", tmp / "P" / "s2", tmp / "X", tmp / "Xa"}));
  EXPECT_TRUE(rs.entries.empty());
}

TEST(ScanRoot, SegmentsSortByLeadingNumber) {
  TempDir tmp;
  const fs::path seg = tmp / "e" / "lua.flv.bili2api.64";
  entry_json(tmp / "e");
  for (const char* n : {"10.blv", "2.blv", "a.blv", "1.blv", ".blv", "99999999999999999999.blv", "3x.flv",
                        "01.blv", "1.BLV.txt"}) {
    touch(seg / n);
  }
  const auto rs = scan_root(tmp.path());
  ASSERT_EQ(rs.entries.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : rs.entries[0].streams.segments) names.push_back(s.path().filename().string());
  // Nine files were made. 1.BLV.txt is not a segment, which leaves 8.
  ASSERT_EQ(names.size(), 8u);
  // 01 and 1 have equal keys and keep the walk order.
  const auto ls = listing(seg);
  // The sort is stable, so the two names with key 1 keep the order the walk met them. The listing
  // decides which of them comes first.
  const bool zero_one_first =
      std::find(ls.begin(), ls.end(), "01.blv") < std::find(ls.begin(), ls.end(), "1.blv");
  const std::vector<std::string> ones = zero_one_first ? std::vector<std::string>{"01.blv", "1.blv"}
                                                       : std::vector<std::string>{"1.blv", "01.blv"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{ones[0], ones[1], "2.blv", "3x.flv", "10.blv"}));
  // The three without a usable number come last, in walk order.
  std::vector<std::string> last(names.begin() + 5, names.end());
  std::vector<std::string> walk_order;
  for (const auto& n : ls) {
    if (n == "a.blv" || n == ".blv" || n == "99999999999999999999.blv") walk_order.push_back(n);
  }
  EXPECT_EQ(last, walk_order);
  EXPECT_TRUE(rs.entries[0].problems.empty());  // legacy entries never lack audio
}

// The entry has two segment quality folders and two DASH quality folders. The folder met first
// supplies every stream of its kind, and nothing from the other is mixed in.
TEST(ScanRoot, TwoQualityFoldersAreNotMixed) {
  TempDir tmp;
  const fs::path e = tmp / "e";
  entry_json(e);
  for (const char* q : {"lua.flv.bili2api.64", "lua.flv.bili2api.32"}) {
    touch(e / q / "0.blv");
    touch(e / q / "1.blv");
  }
  for (const char* q : {"80", "64"}) {
    touch(e / "dash" / q / "video.m4s");
    touch(e / "dash" / q / "audio.m4s");
  }
  const auto rs = scan_root(tmp.path());
  ASSERT_EQ(rs.entries.size(), 1u);
  const auto& s = rs.entries[0].streams;
  // The folder met first in walk order gives every segment, in order, and nothing else.
  const auto ls = listing(e);
  const auto first_seg = std::find_if(ls.begin(), ls.end(), [](const std::string& n) {
    // rfind with position 0 is a prefix test. It finds the first listed folder whose name starts
    // with "lua.".
    return n.rfind("lua.", 0) == 0;
  });
  ASSERT_NE(first_seg, ls.end());
  EXPECT_EQ(paths_of(s.segments), (std::vector<fs::path>{e / *first_seg / "0.blv", e / *first_seg / "1.blv"}));
  // The same rule as for DASH: the first video.m4s and audio.m4s met win.
  const auto dash = listing(e / "dash");
  // dash holds only the folders 80 and 64, so the first item in its listing is the folder whose
  // files win.
  EXPECT_EQ(s.video, e / "dash" / dash.front() / "video.m4s");
  EXPECT_EQ(s.audio, e / "dash" / dash.front() / "audio.m4s");
}

TEST(ScanRoot, DamagedEntryJsonKeepsTheStreams) {
  // Each case holds the entry.json bytes, whether the single stream file is video.m4s or
  // audio.m4s, and the problems expected in order. The cases are cut-off text, 60000 nested
  // arrays, a NUL followed by a second document (the explicit length of 23 keeps the NUL), a
  // top-level array, a leading byte-order mark, malformed bytes in the title and in a key the
  // scanner does not keep, and an empty file.
  struct Case {
    std::string bytes;
    bool video;
    std::vector<std::string> problems;
  } cases[] = {
      {"{\"title\": \"坏", true, {"DamagedEntry", "NoAudio"}},
      {"{\"title\": \"t\", \"x\": " + fixtures::nested_json_arrays(60000) + "}", true, {"DamagedEntry", "NoAudio"}},
      {std::string("{\"title\": \"t\"}\0{\"x\": 1}", 23), true, {"DamagedEntry", "NoAudio"}},
      {"[1, 2, 3]", false, {"DamagedEntry", "MissingVideo"}},
      {"\xEF\xBB\xBF{\"title\": \"bom\"}", true, {"DamagedEntry", "NoAudio"}},
      {"{\"title\": \"\xC3\x28\"}", true, {"DamagedEntry", "NoAudio"}},
      {"{\"title\": \"t\", \"unread\": [\"\xC3\x28\"]}", true, {"DamagedEntry", "NoAudio"}},  // checked though not kept
      {"", true, {"DamagedEntry", "NoAudio"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "e" / "entry.json", c.bytes);
    // Every case keeps its one stream, so DamagedEntry comes paired with NoAudio for a video file
    // and with MissingVideo for an audio file.
    touch(tmp / "e" / "80" / (c.video ? "video.m4s" : "audio.m4s"));
    const auto rs = scan_root(tmp.path());
    ASSERT_EQ(rs.entries.size(), 1u) << c.bytes.substr(0, 40);
    const Entry e = rs.entries[0];  // the conversion copies its entries
    EXPECT_EQ(problem_names(e), c.problems) << c.bytes.substr(0, 40);
    // Nothing from a damaged file survives, not even the raw text.
    EXPECT_FALSE(e.meta.title);
    EXPECT_FALSE(e.meta.raw);
    EXPECT_FALSE(e.meta.is_bangumi);
    EXPECT_EQ(e.entry_json, tmp / "e" / "entry.json");
  }
}

// An entry.json larger than any the client writes is a damaged entry; it is not read
// whole (a sparse terabyte would exhaust memory), and the entries beside it are whole.
TEST(ScanRoot, AnEntryJsonOverTheCapIsDamagedAndTheRestIsRead) {
  // One byte over the cap, and a file of 1 << 40 bytes (one tebibyte).
  const std::uint64_t sizes[] = {kMaxEntryJsonBytes + 1, std::uint64_t{1} << 40};
  for (const std::uint64_t size : sizes) {
    TempDir tmp;
    entry_json(tmp / "a", R"({"title": "好的"})");
    touch(tmp / "a" / "80" / "video.m4s");
    touch(tmp / "a" / "80" / "audio.m4s");
    // Valid JSON up to just over the cap (blanks), then a sparse rest: nothing written.
    std::string big = R"({"title": "大"})";
    big.resize(kMaxEntryJsonBytes + 1, ' ');
    write_file(tmp / "b" / "entry.json", big);
    // Extends the file sparsely to `size`. For the first size the file already has that length, so
    // nothing changes.
    fs::resize_file(tmp / "b" / "entry.json", size);
    touch(tmp / "b" / "80" / "video.m4s");
    touch(tmp / "b" / "80" / "audio.m4s");
    // Exactly the cap is still an entry.json like any other.
    std::string at_cap = R"({"title": "满"})";
    // Exactly kMaxEntryJsonBytes bytes of valid JSON padded with blanks, which is accepted.
    at_cap.resize(kMaxEntryJsonBytes, ' ');
    write_file(tmp / "c" / "entry.json", at_cap);
    touch(tmp / "c" / "80" / "video.m4s");
    touch(tmp / "c" / "80" / "audio.m4s");

    const auto rs = scan_root(tmp.path());
    // Entries a, b and c come out in path order whichever size b has.
    ASSERT_EQ(rs.entries.size(), 3u) << size;
    EXPECT_EQ(rs.entries[0].meta.title, "好的");
    EXPECT_TRUE(rs.entries[0].problems.empty());
    EXPECT_EQ(problem_names(rs.entries[1]), std::vector<std::string>{"DamagedEntry"}) << size;
    EXPECT_FALSE(rs.entries[1].meta.title);
    // The oversized entry.json still keeps the entry and its streams.
    EXPECT_EQ(rs.entries[1].streams.video, tmp / "b" / "80" / "video.m4s");
    EXPECT_EQ(rs.entries[2].meta.title, "满");
    EXPECT_TRUE(rs.entries[2].problems.empty());
  }
}

// Writes `bytes` as `name` in the open folder `dir`.
void write_at(int dir, const char* name, const std::string& bytes) {
  // O_TRUNC replaces any earlier file of that name, and the new file gets mode 0644.
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  // A short write fails the test, so the file holds exactly `bytes`.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(ScanRoot, EntryJsonBeyondPathMaxIsReadWhereTheWalkFoundIt) {
  TempDir tmp;
  // 24 folders of 200 characters: the path is made one folder at a time, by descriptor,
  // since the system resolves no path this long in one piece.
  const auto [deepest, dir] = fixtures::make_nested_folders(tmp.path(), std::string(200, 'd'), 24);
  ASSERT_GT(deepest.native().size(), std::size_t{PATH_MAX});
  // All three files are created relative to that descriptor.
  write_at(dir, "entry.json", R"({"title": "深处", "page_data": {"page": 2}})");
  write_at(dir, "video.m4s", "");
  write_at(dir, "audio.m4s", "");
  ::close(dir);

  // The scanner has to read entry.json relative to the folders it walked, because the full path
  // cannot be opened in one piece.
  const auto rs = scan_root(tmp.path());
  ASSERT_EQ(rs.entries.size(), 1u);
  const Entry& e = rs.entries[0];
  EXPECT_EQ(e.root, deepest);
  // The stream files sit in the entry folder itself, with no quality subfolder, and are still
  // found.
  EXPECT_TRUE(e.problems.empty()) << problem_names(e).front();
  EXPECT_EQ(e.meta.title, "深处");
  // The page number is read from the nested page_data object.
  EXPECT_EQ(e.meta.page, 2u);
}

// Only video.m4s exists, so every case has NoAudio. Incomplete is added when is_completed is
// false, or when it is true but downloaded_bytes is below total_bytes (10 of 20). downloaded_bytes
// alone with no is_completed adds nothing.
TEST(ScanRoot, ProblemsFollowTheMetadata) {
  struct Case {
    const char* json;
    std::vector<std::string> problems;
  } cases[] = {
      {R"({"is_completed": true, "downloaded_bytes": 10, "total_bytes": 20})", {"NoAudio", "Incomplete"}},
      {R"({"is_completed": true, "downloaded_bytes": 20, "total_bytes": 20})", {"NoAudio"}},
      {R"({"is_completed": false})", {"NoAudio", "Incomplete"}},
      {R"({"downloaded_bytes": 10})", {"NoAudio"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    entry_json(tmp / "e", c.json);
    touch(tmp / "e" / "80" / "video.m4s");
    const auto rs = scan_root(tmp.path());
    ASSERT_EQ(rs.entries.size(), 1u);
    EXPECT_EQ(problem_names(rs.entries[0]), c.problems) << c.json;
    // is_incomplete agrees with the flag, which is exactly the cases with two problems.
    EXPECT_EQ(is_incomplete(rs.entries[0]), c.problems.size() == 2) << c.json;
  }
}

TEST(ScanRoot, LinksAreNotFollowedAndOddRootsGiveNothing) {
  TempDir tmp;
  const fs::path real = tmp / "elsewhere" / "e";
  entry_json(real);
  touch(real / "80" / "video.m4s");
  fs::create_directories(tmp / "root" / "e2");
  entry_json(tmp / "root" / "e2");
  // Neither the folder link nor the file link is followed. e2 then has an entry.json but no real
  // stream file, so it gives no entry either.
  fs::create_symlink(real, tmp / "root" / "linked-entry");
  fs::create_symlink(real / "80" / "video.m4s", tmp / "root" / "e2" / "video.m4s");
  EXPECT_TRUE(scan_root(tmp / "root").entries.empty());
  // The root itself may be a link.
  fs::create_symlink(tmp / "elsewhere", tmp / "root-link");
  // A link given as the root is followed, so elsewhere/e is found through it.
  EXPECT_EQ(scan_root(tmp / "root-link").entries.size(), 1u);
  // A missing root, and a file given as root, both give an empty result rather than an error.
  EXPECT_TRUE(scan_root(tmp / "nothing-here").entries.empty());
  EXPECT_TRUE(scan_root(real / "entry.json").entries.empty());  // a file as root
}

// 120 nested d folders test a deep walk. A FIFO named video.m4s and a folder named 1.blv carry
// stream names but are not regular files, so only 0.blv counts.
TEST(ScanRoot, OnlyRegularFilesAtAnyDepth) {
  TempDir tmp;
  fs::path deep = tmp / "e";
  for (int i = 0; i < 120; ++i) deep /= "d";
  entry_json(deep);
  touch(deep / "0.blv");
  ASSERT_EQ(::mkfifo((deep / "video.m4s").c_str(), 0600), 0);  // not a regular file
  fs::create_directories(deep / "1.blv");                        // a folder with a stream name
  std::vector<std::uint64_t> seen;
  ScanCounters counters;
  const ScanProgressSink sink = [&](std::uint64_t f, std::uint64_t) { seen.push_back(f); };
  const auto rs = scan_root(tmp.path(), &counters, &sink);
  ASSERT_EQ(rs.entries.size(), 1u);
  EXPECT_EQ(rs.entries[0].root, deep);
  EXPECT_FALSE(rs.entries[0].streams.video);
  EXPECT_EQ(paths_of(rs.entries[0].streams.segments), std::vector<fs::path>{deep / "0.blv"});
  // Only the two regular files, entry.json and 0.blv, are counted. That is fewer than 32, so there
  // is a single call at the end of the root.
  EXPECT_EQ(seen, std::vector<std::uint64_t>{2});
}

TEST(ScanRoots, OverlappingRootsGiveEachFolderOnce) {
  TempDir tmp;
  for (const char* e : {"a", "sub/b", "sub/c"}) {
    entry_json(tmp / e);
    touch(tmp / e / "80" / "video.m4s");
    touch(tmp / e / "80" / "audio.m4s");
  }
  const fs::path root = tmp.path();
  const fs::path sub = tmp / "sub";
  // The same root given twice yields b and c once, while report.roots still lists both.
  const auto twice = scan_roots_quiet({sub, sub});
  ASSERT_EQ(twice.entries.size(), 2u);
  EXPECT_EQ(twice.roots, (std::vector<fs::path>{sub, sub}));

  // sub's folders were already met under root, so all three entries credit root.
  const auto nested = scan_roots_quiet({root, sub});
  ASSERT_EQ(nested.entries.size(), 3u);
  for (const auto& e : nested.entries) EXPECT_EQ(e.source_root, root);

  // With sub first, b and c credit sub. root then adds only a, which is placed after them: entries
  // group by root in root order, not by path.
  const auto reversed = scan_roots_quiet({sub, root});
  ASSERT_EQ(reversed.entries.size(), 3u);
  EXPECT_EQ(reversed.entries[0].root, sub / "b");
  EXPECT_EQ(reversed.entries[0].source_root, sub);
  EXPECT_EQ(reversed.entries[2].root, root / "a");  // grouped by root, in root order
  EXPECT_EQ(reversed.entries[2].source_root, root);
}

// Copies that share avid and cid keep only one, at the first copy's position. From the cases:
// is_completed true with a title beats is_completed false; a title beats no title; is_completed
// true beats a title alone; and equal copies keep the first.
TEST(ScanRoots, SameVideoKeepsTheBetterCopyAtTheFirstPosition) {
  struct Case {
    const char* first;
    const char* second;
    bool second_wins;
  } cases[] = {
      {R"({"avid": 1, "cid": 2, "is_completed": false})", R"({"avid": 1, "cid": 2, "is_completed": true, "title": "t"})",
       true},
      {R"({"avid": 1, "cid": 2, "title": "t"})", R"({"avid": 1, "cid": 2, "title": "u"})", false},
      {R"({"avid": 1, "cid": 2})", R"({"avid": 1, "cid": 2, "title": "t"})", true},
      {R"({"avid": 1, "cid": 2, "is_completed": true})", R"({"avid": 1, "cid": 2, "title": "t"})", false},
      {R"({"avid": 1})", R"({"avid": 1, "title": "t"})", false},  // no key: both kept
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Three roots: the copies in the first and third, another video between them.
    entry_json(tmp / "r1" / "dup", c.first);
    entry_json(tmp / "r2" / "other", R"({"avid": 9, "cid": 9})");
    entry_json(tmp / "r3" / "dup", c.second);
    for (const char* r : {"r1/dup", "r2/other", "r3/dup"}) touch(tmp / r / "0.blv");
    const auto report = scan_roots_quiet({tmp / "r1", tmp / "r2", tmp / "r3"});
    // Without a cid there is no key, so both copies stay and there are 3 entries.
    const bool keyed = std::string(c.first).find("cid") != std::string::npos;
    ASSERT_EQ(report.entries.size(), keyed ? 2u : 3u) << c.second;
    if (!keyed) continue;
    // Whichever copy wins takes index 0, ahead of r2's other video.
    EXPECT_EQ(report.entries[0].root, (c.second_wins ? tmp / "r3" : tmp / "r1") / "dup") << c.second;
    EXPECT_EQ(report.entries[0].source_root, c.second_wins ? tmp / "r3" : tmp / "r1");
    EXPECT_EQ(report.entries[1].root, tmp / "r2" / "other");
  }
}

// Several copies of one video: each later copy is weighed against the copy kept so far,
// so the first of the best-scored ones stands at the first copy's place, whichever root
// and position it comes from.
TEST(ScanRoots, OfManyCopiesTheFirstOfTheBestStandsAtTheFirstCopysPlace) {
  // In case one, copies 1 and 3 tie for best and the earlier one, copy 1, is kept. In case two,
  // the copy with is_completed true at index 2 beats the titled ones. In case three, the first
  // copy is already best.
  struct Case {
    std::vector<const char*> copies;  // one root each, in root order
    std::size_t kept;
  } cases[] = {
      {{R"({"avid": 1, "cid": 2})", R"({"avid": 1, "cid": 2, "is_completed": true, "title": "t"})",
        R"({"avid": 1, "cid": 2, "is_completed": true})", R"({"avid": 1, "cid": 2, "is_completed": true, "title": "u"})"},
       1},
      {{R"({"avid": 1, "cid": 2})", R"({"avid": 1, "cid": 2, "title": "t"})",
        R"({"avid": 1, "cid": 2, "is_completed": true})", R"({"avid": 1, "cid": 2, "title": "u"})"},
       2},
      {{R"({"avid": 1, "cid": 2, "is_completed": true})", R"({"avid": 1, "cid": 2, "title": "t"})",
        R"({"avid": 1, "cid": 2})"},
       0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<fs::path> roots;
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      const fs::path root = tmp / fmt::format("r{}", i);
      entry_json(root / "dup", c.copies[i]);
      touch(root / "dup" / "0.blv");
      // Another video before the copy in every root, which keeps its place.
      entry_json(root / "a_other", R"({"avid": 9, "cid": )" + std::to_string(i) + "}");
      touch(root / "a_other" / "0.blv");
      roots.push_back(root);
    }
    // Its folders were met in the first pass, so this root adds nothing, even though its dup may
    // have been replaced by a later copy.
    roots.push_back(roots[0]);  // a folder met again is dropped whatever became of it
    const auto report = scan_roots_quiet(roots);
    // One other video per root, plus the single kept copy.
    ASSERT_EQ(report.entries.size(), c.copies.size() + 1) << c.copies.size();
    EXPECT_EQ(report.entries[0].root, roots[0] / "a_other");
    EXPECT_EQ(report.entries[1].root, roots[c.kept] / "dup") << c.kept;
    EXPECT_EQ(report.entries[1].source_root, roots[c.kept]);
    for (std::size_t i = 1; i < c.copies.size(); ++i) {
      // The remaining roots each add only their other video, in root order.
      EXPECT_EQ(report.entries[i + 1].root, roots[i] / "a_other");
    }
  }
}

TEST(ScanRoots, ReportsRootsAsPassedAndTheElapsedTime) {
  TempDir tmp;
  entry_json(tmp / "e");
  touch(tmp / "e" / "video.m4s");
  touch(tmp / "stray" / "1.flv");
  // The trailing slash checks that roots are reported exactly as given and not normalized.
  const fs::path with_slash = tmp.path().string() + "/";
  const auto report = scan_roots_quiet({with_slash, tmp / "gone"});
  EXPECT_EQ(report.roots, (std::vector<fs::path>{with_slash, tmp / "gone"}));
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].root, tmp / "e");
  // source_root keeps the caller's spelling, slash included, which is why the native strings are
  // compared.
  EXPECT_EQ(report.entries[0].source_root.native(), with_slash.native());
  ASSERT_EQ(report.unrecognized.size(), 1u);
  EXPECT_EQ(report.unrecognized[0].dir, tmp / "stray");
  // Elapsed time is strictly positive even for a scan this small.
  EXPECT_GT(report.elapsed.count(), 0);
}

// The shared fixture tree describes, for each folder, its role and the outcome expected. The test
// checks every field against that description.
TEST(ScanFixtureTree, EveryRoleAsDescribed) {
  const auto& tree = fixtures::shared_cache_tree(false);
  Calls calls;
  const auto report = scan_roots({tree.root}, [&](std::uint64_t f, std::uint64_t e) { calls.emplace_back(f, e); });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().second, tree.entries.size());  // every entry.json is counted

  std::size_t listed = 0;
  for (const auto& fe : tree.entries) {
    const Entry* e = find_entry(report.entries, fe.dir);
    // A folder the fixture marks as not listed must give no entry at all.
    if (!fe.listed) {
      EXPECT_EQ(e, nullptr) << fe.role;
      continue;
    }
    ++listed;
    ASSERT_NE(e, nullptr) << fe.role;
    EXPECT_EQ(e->meta.title, fe.title) << fe.role;
    EXPECT_EQ(e->meta.part, fe.part) << fe.role;
    EXPECT_EQ(e->meta.page, fe.page) << fe.role;
    EXPECT_EQ(e->meta.ep_index, fe.ep_index) << fe.role;
    EXPECT_EQ(e->meta.ep_title, fe.ep_title) << fe.role;
    EXPECT_EQ(e->meta.season_title, fe.season_title) << fe.role;
    EXPECT_EQ(e->meta.is_bangumi, fe.is_bangumi) << fe.role;
    EXPECT_EQ(e->meta.avid, fe.avid) << fe.role;
    EXPECT_EQ(e->meta.cid, fe.cid) << fe.role;
    EXPECT_EQ(e->meta.video_quality, fe.video_quality) << fe.role;
    EXPECT_EQ(e->streams.video, fe.video) << fe.role;
    EXPECT_EQ(e->streams.audio, fe.audio) << fe.role;
    EXPECT_EQ(paths_of(e->streams.segments), fe.segments) << fe.role;
    EXPECT_EQ(problem_names(*e), fe.problems) << fe.role;
    EXPECT_EQ(e->source_root, tree.root);
  }
  // Together with the per-folder checks, this shows there are no entries beyond the listed ones.
  EXPECT_EQ(report.entries.size(), listed);
  EXPECT_TRUE(std::is_sorted(report.entries.begin(), report.entries.end(),
                             [](const Entry& a, const Entry& b) { return path_less(a.root, b.root); }));
  std::vector<fs::path> unrecognized;
  for (const auto& u : report.unrecognized) unrecognized.push_back(u.dir);
  EXPECT_EQ(unrecognized, tree.unrecognized);

  // A playback lookup scans one entry folder as its own root.
  const auto single = scan_single_root(tree.dir("legacy"));
  ASSERT_EQ(single.entries.size(), 1u);
  EXPECT_EQ(single.entries[0].root, tree.dir("legacy"));
  // Scanning a single entry folder makes that folder its own source_root.
  EXPECT_EQ(single.entries[0].source_root, tree.dir("legacy"));
}

}  // namespace
}  // namespace lorvex::core
