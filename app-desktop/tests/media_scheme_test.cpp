/*
 * Tests the media scheme from the page's request to the file's bytes: the Range header and
 * address-path parsers, the content type chosen from a file name, serve_media_file's status,
 * header list and body for files inside and outside the allowed folders, and handle_media_request,
 * which reads the allow list from the app context and answers each request exactly once. pattern
 * makes every byte depend on its offset, so a body can be compared with the exact slice expected.
 * FakeApp is an app context whose cache folder a test can set. The ServeMediaFile fixture builds
 * regular, empty, sparse, FIFO and linked files, plus a sibling folder that shares the allowed
 * folder's name prefix.
 */
#include "lorvex/desktop/media_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"

namespace lorvex::desktop {
namespace {

using fixtures::TempDir;
using fixtures::write_file;

// Bytes that differ from one offset to the next, so a range read from the wrong
// place shows.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = (i + from) * 2654435761u;
    s[i] = static_cast<char>((x >> 13) ^ ((i + from) >> 8));
  }
  return s;
}

using core::Result;

// Events are dropped, and the data and cache folders both return cache_. cache_ starts as the
// "unknown path" error, so a test that leaves it unset sees no cache folder. Open and reveal
// succeed without doing anything.
class FakeApp : public services::AppContext {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  Result<fs::path, std::string> app_data_dir() override { return cache_; }
  Result<fs::path, std::string> app_cache_dir() override { return cache_; }
  Result<void, std::string> open_path(const fs::path&) override { return {}; }
  Result<void, std::string> reveal_item(const fs::path&) override { return {}; }
  Result<fs::path, std::string> cache_ = core::unexpected(std::string("unknown path"));
};

std::string header(const MediaResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The names are kept in response order, and the tables compare whole lists, so both the order and
// the absence of extra headers are checked.
std::vector<std::string> header_names(const MediaResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.first);
  return out;
}

TEST(ParseRangeHeader, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<ByteRange> want;
  };
  const std::uint64_t max = UINT64_MAX;
  // Leading zeros, spaces, tabs and a single plus sign are accepted, while the unit name is
  // case-sensitive. An overflowing start rejects the whole header, but an overflowing or
  // unreadable end only leaves the end open. For several ranges, only the first start is kept, and
  // a reversed range is returned as written.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"bytes=0-8388607", ByteRange{0, 8388607}},
      {"bytes=0-", ByteRange{0, std::nullopt}},
      {"bytes=100-", ByteRange{100, std::nullopt}},
      {"bytes= +5 - 10 ", ByteRange{5, 10}},
      {"bytes=\t7\t-\t9", ByteRange{7, 9}},
      {"bytes=007-010", ByteRange{7, 10}},
      {"bytes=-500", std::nullopt},          // suffix range: no range
      {"bytes=0-1,5-6", ByteRange{0, std::nullopt}},  // second range: end unread
      {"Bytes=0-10", std::nullopt},
      {"bytes 0-10", std::nullopt},
      {"items=0-10", std::nullopt},
      {"bytes=10", std::nullopt},
      {"bytes=+-5", std::nullopt},
      {"bytes=++1-5", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=1x-5", std::nullopt},
      {"bytes=18446744073709551615-", ByteRange{max, std::nullopt}},
      {"bytes=18446744073709551616-", std::nullopt},  // start beyond 64 bits
      {"bytes=0-18446744073709551616", ByteRange{0, std::nullopt}},
      {"bytes=5-2", ByteRange{5, 2}},  // parsed as written; served as 416
      {"bytes=1-+3", ByteRange{1, 3}},
      {"bytes=1--3", ByteRange{1, std::nullopt}},
      {"bytes=1-2\x01", std::nullopt},  // control character
      {"bytes=1-2\xc3\xa9", std::nullopt},  // non-ASCII
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<no header>"));
    // The view points into c.value, which lives for the whole iteration. An absent value stays
    // nullopt, standing for no Range header at all.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(parse_range_header(v), c.want);
  }
}

TEST(DecodeMediaPath, Table) {
  struct Case {
    std::string in, want;
  };
  // Every leading slash is dropped before decoding. "///%2Fa" loses all three slashes, and the %2F
  // then gives the single "/" of "/a". The query and fragment are cut, and bad escapes are kept as
  // written.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2Fv.m4s", "/home/u/v.m4s"},
      {"///%2Fa", "/a"},
      {"/%2Fa%20b?x=1", "/a b"},
      {"/%2Fa#frag", "/a"},
      {"/%2F%E4%B8%AD.mp4", "/\xe4\xb8\xad.mp4"},
      {"/%2Fbad%FF", "/bad\xef\xbf\xbd"},   // invalid UTF-8 becomes U+FFFD
      {"/%2F100%", "/100%"},                 // stray percent stays
      {"/%2F%zz", "/%zz"},
      {"/%2Fa%00b", std::string("/a\0b", 4)},
      {"/home/u/v", "home/u/v"},  // slashes not encoded: relative, refused later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_media_path(c.in), c.want);
  }
}

TEST(MediaAddressPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"lxmedia://localhost/%2Fa%2Fb.mp4", "/%2Fa%2Fb.mp4"},
      {"lxmedia://localhost/%2Fa?x=1", "/%2Fa?x=1"},
      {"lxmedia:///%2Fa", "/%2Fa"},
      {"lxmedia:/%2Fa", "/%2Fa"},
      {"lxmedia://localhost", ""},
      {"lxmedia://host?q", "?q"},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    // The path starts after the authority and keeps its query. Decoding either form gives the same
    // file path, since the decoder cuts the query itself.
    EXPECT_EQ(media_address_path(uri), want);
    EXPECT_EQ(decode_media_path(media_address_path(uri)), decode_media_path(want));
  }
}

TEST(MediaContentType, Table) {
  // Only the last extension counts, compared without case. A dot in a folder name, as in
  // "/a.mp4/noext", does not count.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/video.m4s", "video/mp4"},   {"/a/x.mp4", "video/mp4"},
      {"/a/X.MP4", "video/mp4"},       {"/a/x.WebM", "video/webm"},
      {"/a/x.flv", "application/octet-stream"}, {"/a/noext", "application/octet-stream"},
      {"/a.mp4/noext", "application/octet-stream"}, {"/a/x.tar.mp4", "video/mp4"},
      {"/a/\xef\xbf\xbd.mp4", "video/mp4"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(media_content_type(path), want);
  }
}

// Real files below an allowed folder, and things that must not be served.
class ServeMediaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    allowed_dir = tmp / "lib";
    fs::create_directories(allowed_dir / "entry");
    // 20,000,000 bytes, more than the 8 MiB of the first range case. The 100 MiB sparse file below
    // then exceeds the 64 MiB cap.
    write_file(allowed_dir / "entry" / "video.m4s", pattern(20'000'000));
    write_file(allowed_dir / "entry" / "empty.mp4", "");
    write_file(allowed_dir / "entry" / "small.flv", pattern(1000));
    {
      // Sparse: 100 MiB on paper, nothing on disk.
      const int fd = ::open((allowed_dir / "entry" / "big.mp4").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 100ll * 1024 * 1024), 0);
      ::close(fd);
    }
    // The FIFO must be answered 404 rather than opened, since reading it would block.
    ASSERT_EQ(::mkfifo((allowed_dir / "entry" / "pipe.m4s").c_str(), 0644), 0);
    write_file(tmp / "outside" / "secret.mp4", "secret");
    fs::create_symlink(tmp / "outside" / "secret.mp4", allowed_dir / "entry" / "link.mp4");
    // "libx" starts with the same letters as "lib", so only a comparison by whole path components
    // keeps it out.
    write_file(tmp / "libx" / "sibling.mp4", "sibling");
    allowed = {fs::canonical(allowed_dir)};
  }

  MediaResponse serve(const fs::path& p, std::optional<ByteRange> r) {
    return serve_media_file(p.string(), r, allowed);
  }

  TempDir tmp;
  fs::path allowed_dir;
  std::vector<fs::path> allowed;
};

TEST_F(ServeMediaFile, ResponseTable) {
  struct Case {
    std::string name;
    fs::path rel;
    std::optional<ByteRange> range;
    int status;
    std::vector<std::string> headers;
    std::string content_range;  // "<none>" when absent
    std::uint64_t body_size;
    std::uint64_t body_from;  // offset of the body in the file (pattern files)
  };
  const std::vector<std::string> ranged = {"Access-Control-Allow-Origin", "Content-Type",
                                           "Content-Range", "Accept-Ranges",
                                           "Access-Control-Expose-Headers"};
  const std::vector<std::string> whole = {"Access-Control-Allow-Origin", "Content-Type",
                                          "Accept-Ranges"};
  const std::vector<std::string> only_origin = {"Access-Control-Allow-Origin"};
  const std::vector<std::string> unsatisfiable = {"Access-Control-Allow-Origin", "Content-Range",
                                                  "Access-Control-Expose-Headers"};
  const Case cases[] = {
      {"first 8 MiB", "entry/video.m4s", ByteRange{0, 8388607}, 206, ranged,
       "bytes 0-8388607/20000000", 8388608, 0},
      {"middle", "entry/video.m4s", ByteRange{12345, 22344}, 206, ranged,
       "bytes 12345-22344/20000000", 10000, 12345},
      {"open end", "entry/video.m4s", ByteRange{19'000'000, std::nullopt}, 206, ranged,
       "bytes 19000000-19999999/20000000", 1'000'000, 19'000'000},
      {"end beyond length", "entry/video.m4s", ByteRange{19'999'990, 50'000'000}, 206, ranged,
       "bytes 19999990-19999999/20000000", 10, 19'999'990},
      {"last byte", "entry/video.m4s", ByteRange{19'999'999, 19'999'999}, 206, ranged,
       "bytes 19999999-19999999/20000000", 1, 19'999'999},
      {"start at length", "entry/video.m4s", ByteRange{20'000'000, std::nullopt}, 416,
       unsatisfiable, "bytes */20000000", 0, 0},
      {"end before start", "entry/video.m4s", ByteRange{500, 10}, 416, unsatisfiable,
       "bytes */20000000", 0, 0},
      {"huge end before huge start", "entry/video.m4s", ByteRange{UINT64_MAX, 0}, 416,
       unsatisfiable, "bytes */20000000", 0, 0},
      {"range on empty file", "entry/empty.mp4", ByteRange{0, std::nullopt}, 416, unsatisfiable,
       "bytes */0", 0, 0},
      {"capped at 64 MiB", "entry/big.mp4", ByteRange{0, std::nullopt}, 206, ranged,
       "bytes 0-67108863/104857600", 67108864, 0},
      {"cap from a start", "entry/big.mp4", ByteRange{1000, 104857599}, 206, ranged,
       "bytes 1000-67109863/104857600", 67108864, 0},
      {"whole file", "entry/small.flv", std::nullopt, 200, whole, "<none>", 1000, 0},
      {"whole empty file", "entry/empty.mp4", std::nullopt, 200, whole, "<none>", 0, 0},
      {"missing file", "entry/nothing.mp4", std::nullopt, 403, only_origin, "<none>", 9, 0},
      {"folder", "entry", std::nullopt, 404, only_origin, "<none>", 9, 0},
      {"folder with range", "entry", ByteRange{0, 10}, 404, only_origin, "<none>", 9, 0},
      {"fifo", "entry/pipe.m4s", ByteRange{0, 10}, 404, only_origin, "<none>", 9, 0},
      {"link out of the folder", "entry/link.mp4", std::nullopt, 403, only_origin, "<none>", 9, 0},
      {"sibling with same prefix", "../libx/sibling.mp4", std::nullopt, 403, only_origin,
       "<none>", 9, 0},
      {"dot-dot out of the folder", "entry/../../outside/secret.mp4", std::nullopt, 403,
       only_origin, "<none>", 9, 0},
  };
  // The file is read once here. Its slices are compared with each 206 body for video.m4s.
  const std::string video = fixtures::read_file(allowed_dir / "entry" / "video.m4s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaResponse r = serve(allowed_dir / c.rel, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_names(r), c.headers);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    // The page reads a file's length from Content-Range, which it sees only when exposed.
    if (c.content_range != "<none>") {
      EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "Content-Range");
    }
    // Every response has a body, errors included. "forbidden" and "not found" are each 9 bytes
    // long, which is the body_size of those rows.
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.body->size(), c.body_size);
    const std::string body = read_whole_body(*r.body);
    // The declared size and the bytes actually read must agree.
    EXPECT_EQ(body.size(), c.body_size);
    if (c.status == 403) {
      EXPECT_EQ(body, "forbidden");
    } else if (c.status == 404) {
      EXPECT_EQ(body, "not found");
    } else if (c.status == 206 && c.rel == "entry/video.m4s") {
      EXPECT_TRUE(body == video.substr(c.body_from, c.body_size));
    } else if (c.rel == "entry/big.mp4") {
      // The sparse file reads back as zeros, so the expected body is body_size zero bytes, and
      // body_from does not matter for it.
      EXPECT_TRUE(body == std::string(c.body_size, '\0'));
    }
  }
}

TEST_F(ServeMediaFile, ContentTypeFollowsTheRequestedName) {
  // The type comes from the requested name's extension. ".m4s" maps to video/mp4, and ".flv" falls
  // through to octet-stream.
  EXPECT_EQ(header(serve(allowed_dir / "entry/video.m4s", ByteRange{0, 0}), "Content-Type"),
            "video/mp4");
  EXPECT_EQ(header(serve(allowed_dir / "entry/small.flv", std::nullopt), "Content-Type"),
            "application/octet-stream");
}

TEST_F(ServeMediaFile, WholeFileIsStreamedNotBuffered) {
  MediaResponse r = serve(allowed_dir / "entry/video.m4s", std::nullopt);
  ASSERT_EQ(r.status, 200);
  // No data pointer means the 20 MB body is read on demand rather than held in memory, while its
  // size is still known up front.
  EXPECT_EQ(r.body->data(), nullptr);
  EXPECT_EQ(r.body->size(), 20'000'000u);
  EXPECT_TRUE(read_whole_body(*r.body) == fixtures::read_file(allowed_dir / "entry/video.m4s"));
}

TEST_F(ServeMediaFile, RefusesRelativeAndNulPaths) {
  // A relative path would resolve against the working folder, which may be allowed.
  const fs::path old_cwd = fs::current_path();
  // The working folder is process-wide. It is moved into the allowed folder so that a relative
  // path would resolve inside it, then restored for the tests that follow.
  fs::current_path(allowed_dir);
  EXPECT_EQ(serve_media_file("entry/small.flv", std::nullopt, allowed).status, 403);
  fs::current_path(old_cwd);
  // The embedded NUL comes after a valid allowed path. Refusing it shows the NUL itself is the
  // reason, not the path before it.
  const std::string with_nul = (allowed_dir / "entry/small.flv").string() + std::string("\0x", 2);
  EXPECT_EQ(serve_media_file(with_nul, std::nullopt, allowed).status, 403);
  EXPECT_EQ(serve_media_file("", std::nullopt, allowed).status, 403);
}

TEST_F(ServeMediaFile, NothingAllowedRefusesEverything) {
  // An empty allow list refuses even a file that exists.
  EXPECT_EQ(serve_media_file((allowed_dir / "entry/small.flv").string(), std::nullopt, {}).status,
            403);
}

TEST_F(ServeMediaFile, ChecksTheFileActuallyOpened) {
  // As if "entry/swap" had been a folder when the path was canonicalised and a link
  // out of the allowed folder was put in its place before the open.
  fs::create_directory_symlink(tmp / "outside", allowed_dir / "entry" / "swap");
  const fs::path as_checked = allowed[0] / "entry" / "swap" / "secret.mp4";
  // The path is passed as if it had already been checked. A 403 shows that the file actually
  // opened is checked again, after the link has led it outside the folder.
  MediaResponse r = detail::open_and_serve(as_checked, as_checked.string(), std::nullopt, allowed);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(read_whole_body(*r.body), "forbidden");
}

TEST_F(ServeMediaFile, LinkInsideTheFolderIsServed) {
  // A link whose target lies inside the allowed folder is served as its target, 1000 bytes.
  fs::create_symlink(allowed_dir / "entry" / "small.flv", allowed_dir / "alias.flv");
  MediaResponse r = serve(allowed_dir / "alias.flv", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body->size(), 1000u);
}

// Sends one request and waits for its answer. Only the first callback call fulfils the promise,
// since a second set_value would throw. The counter then shows whether the handler answered more
// than once before this check.
MediaResponse ask(services::AppContext& app, MediaRequestHead head) {
  std::promise<MediaResponse> done;
  auto got = done.get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto p = std::make_shared<std::promise<MediaResponse>>(std::move(done));
  handle_media_request(app, head, [p, calls](MediaResponse r) {
    if (calls->fetch_add(1) == 0) p->set_value(std::move(r));
  });
  EXPECT_TRUE(fixtures::ready_within(got));
  MediaResponse r = got.get();
  EXPECT_EQ(calls->load(), 1);
  return r;
}

// Every byte except letters, digits, '.', '_' and '-' is escaped, so '/' becomes %2F and a space
// becomes %20. This is the form the address decoder expects.
std::string encode_all(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST(HandleMediaRequest, DecodesCopiesTheListAndAnswersOnce) {
  TempDir tmp;
  write_file(tmp / "lib" / "a b" / "video.m4s", pattern(5000));
  FakeApp app;
  const std::string addr = encode_all((tmp / "lib" / "a b" / "video.m4s").string());

  // No MediaAllowList registered: everything is refused.
  EXPECT_EQ(ask(app, {"GET", addr, {{"Range", "bytes=0-9"}}}).status, 403);

  auto list = std::make_shared<services::MediaAllowList>();
  app.manage(list);
  EXPECT_EQ(ask(app, {"GET", addr, {}}).status, 403);  // registered but empty
  // The list is added to after it is managed, and the next request sees the change. The handler
  // therefore reads the list at each request, not at registration.
  list->add({tmp / "lib"});

  // The header name matches in any case, and the query "?t=1" does not reach the file path.
  MediaResponse r = ask(app, {"GET", addr + "?t=1", {{"rAnGe", "bytes=10-19"}}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 10-19/5000");
  EXPECT_TRUE(read_whole_body(*r.body) == pattern(10, 10));

  // Any method but OPTIONS gets the same answer.
  EXPECT_EQ(ask(app, {"HEAD", addr, {}}).status, 200);
  // "Bytes=0-1" is not a valid range, since the unit is case-sensitive, so the whole file is
  // served with 200.
  EXPECT_EQ(ask(app, {"POST", addr, {{"Range", "Bytes=0-1"}}}).status, 200);
}

TEST(HandleMediaRequest, PreflightNeverLooksAtThePath) {
  FakeApp app;
  // OPTIONS gets the same fixed 204 answer whatever the path, including one with a NUL or one
  // outside every allowed folder.
  for (const std::string addr : {"/%2Fetc%2Fpasswd", "/", "/%00"}) {
    MediaResponse r = ask(app, {"OPTIONS", addr, {}});
    EXPECT_EQ(r.status, 204);
    const MediaHeaders want = {{"Access-Control-Allow-Origin", "*"},
                               {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                               {"Access-Control-Allow-Headers", "Range, Content-Type"},
                               {"Access-Control-Max-Age", "600"}};
    EXPECT_EQ(r.headers, want);
    EXPECT_EQ(read_whole_body(*r.body), "");
  }
}

TEST(HandleMediaRequest, ManyRequestsAllAnswered) {
  TempDir tmp;
  write_file(tmp / "v.mp4", pattern(1 << 20));
  FakeApp app;
  auto list = std::make_shared<services::MediaAllowList>();
  list->add({tmp.path()});
  app.manage(list);
  const std::string addr = encode_all((tmp / "v.mp4").string());
  constexpr int kRequests = 40;
  std::vector<std::future<MediaResponse>> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto p = std::make_shared<std::promise<MediaResponse>>();
    answers.push_back(p->get_future());
    // Each request asks for its own 100 bytes. For i = 39, that is 39000 to 39099, well inside the
    // 1 MiB file.
    const std::string range = "bytes=" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 99);
    handle_media_request(app, {"GET", addr, {{"Range", range}}},
                         [p](MediaResponse r) { p->set_value(std::move(r)); });
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(fixtures::ready_within(answers[i]));
    MediaResponse r = answers[i].get();
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(read_whole_body(*r.body) == pattern(100, static_cast<std::size_t>(i) * 1000));
  }
}

TEST(AdmitCacheFolder, AdmitsTheCacheFolderCreatingIt) {
  TempDir tmp;
  FakeApp app;
  app.cache_ = tmp / "cache" / "com.lorvex.desktop";
  auto list = std::make_shared<services::MediaAllowList>();
  app.manage(list);
  // The missing folder is created first. Its canonical path is then the one that enters the list.
  admit_cache_folder(app);
  EXPECT_TRUE(fs::is_directory(tmp / "cache" / "com.lorvex.desktop"));
  EXPECT_EQ(list->snapshot(), std::vector<fs::path>{fs::canonical(tmp / "cache" / "com.lorvex.desktop")});
}

TEST(AdmitCacheFolder, FallsBackToTheTemporaryFolder) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  FakeApp app;  // no cache folder: "unknown path"
  auto list = std::make_shared<services::MediaAllowList>();
  app.manage(list);
  admit_cache_folder(app);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  // Without a cache folder, the fallback is lorvex-desktop-cache below TMPDIR.
  EXPECT_TRUE(fs::is_directory(tmp / "lorvex-desktop-cache"));
  EXPECT_EQ(list->snapshot(), std::vector<fs::path>{fs::canonical(tmp / "lorvex-desktop-cache")});
}

TEST(AdmitCacheFolder, UncreatableFolderIsLeftOut) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  FakeApp app;
  app.cache_ = tmp / "file" / "cache";  // a file in the way
  auto list = std::make_shared<services::MediaAllowList>();
  app.manage(list);
  // Creation fails because a file sits in the way, so nothing is added and the call returns
  // normally.
  admit_cache_folder(app);
  EXPECT_TRUE(list->snapshot().empty());
}

}  // namespace
}  // namespace lorvex::desktop
