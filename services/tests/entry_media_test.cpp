#include "lorvex/services/entry_media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lorvex/core/cover.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(ReadCover, DataUrlByExtension) {
  struct Case {
    std::string file;
    std::string bytes;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"cover.webp", "abc", "data:image/webp;base64,YWJj"},
      {"Cover.PNG", "abc", "data:image/png;base64,YWJj"},
      {"cover.jpg", "", "data:image/jpeg;base64,"},
      {"pic.JPEG", "ab", "data:image/jpeg;base64,YWI="},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / c.file, c.bytes);
    auto r = read_cover_data_url(t.path().string());
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.file;
    EXPECT_EQ(**r, c.url) << c.file;
  }
}

TEST(ReadCover, NoCoverIsNullAndAFolderNamedLikeOneIsAnError) {
  TempDir t;
  write_file(t / "entry.json", "{}");
  auto none = read_cover_data_url(t.path().string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  fs::create_directories(t / "x.png");
  auto dir = read_cover_data_url(t.path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory");
}

// The window's main thread reads covers and danmaku: a named pipe in an entry folder
// must not stop it for good.
TEST(EntryMedia, NamedPipesAreNoCoverAndNoDanmaku) {
  for (const char* cover_name : {"cover.jpg", "poster.png"}) {  // fixed name, found by listing
    TempDir t;
    ASSERT_EQ(::mkfifo((t / cover_name).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((t / "danmaku.pb").c_str(), 0644), 0);
    fs::create_symlink(t / cover_name, t / "linked.webp");
    write_file(t / "danmaku.xml", "<?xml version=\"1.0\"?><i></i>");
    const std::vector<fs::path> fifos = {t / cover_name, t / "danmaku.pb"};
    const auto cover = fixtures::unless_blocked([&] { return read_cover_data_url(t.path().string()); }, fifos);
    ASSERT_TRUE(cover) << cover_name << ": read_cover blocks";
    ASSERT_TRUE(*cover) << cover->error();
    EXPECT_FALSE(cover->value().has_value()) << cover_name;
    const auto danmaku = fixtures::unless_blocked([&] { return read_danmaku_source(t.path().string()); }, fifos);
    ASSERT_TRUE(danmaku) << "read_danmaku blocks";
    ASSERT_TRUE(*danmaku) << danmaku->error();
    EXPECT_EQ(danmaku->value().kind, "xml");
  }
}

TEST(ReadDanmaku, SourcesInOrder) {
  const std::string pb = fixtures::make_danmaku_pb({{800, "第二条"}, {200, "第一条"}});
  const std::string xml =
      "<?xml version=\"1.0\"?><i><d p=\"2,1,25,16777215\">\xff</d><d p=\"-1,5,25,255\">a&amp;b</d></i>";
  struct Case {
    std::string name;
    std::optional<std::string> pb, xml;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"pb wins", pb, xml, "pb"},
      {"empty pb falls through to xml", std::string(), xml, "xml"},
      {"xml not sniffed", std::nullopt, std::string("plain text"), "none"},
      {"nothing", std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.pb) write_file(t / "danmaku.pb", *c.pb);
    if (c.xml) write_file(t / "danmaku.xml", *c.xml);
    const auto read = read_danmaku_source(t.path().string());
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    const DanmakuPayload& d = *read;
    EXPECT_EQ(d.kind, c.kind) << c.name;
    nlohmann::ordered_json j = d;
    EXPECT_EQ(j.size(), 3u);
    if (c.kind == "pb") {
      ASSERT_EQ(d.items.size(), 2u);
      EXPECT_EQ(d.items[0], (DanmakuItem{200, 1, 16777215, "第一条"}));
      EXPECT_EQ(j["items"][1].dump(), R"({"timeMs":800,"mode":1,"color":16777215,"text":"第二条"})");
      EXPECT_TRUE(j["xml"].is_null());
    } else if (c.kind == "xml") {
      // Read here, in the file's order; a negative time plays from the start.
      EXPECT_EQ(d.items, (std::vector<DanmakuItem>{{2000, 1, 16777215, "\xef\xbf\xbd"}, {0, 5, 255, "a&b"}}));
      EXPECT_TRUE(j["xml"].is_null());
    } else {
      EXPECT_TRUE(j["items"].empty());
      EXPECT_TRUE(j["xml"].is_null());
    }
  }
}

// A link in an entry folder, to a system file or to a picture elsewhere, never reaches
// the page: a cover.jpg to /etc/passwd is no cover.
TEST(ReadCover, LinksAreNoCover) {
  TempDir t;
  write_file(t / "elsewhere" / "pic.png", "abc");
  fs::create_directories(t / "entry");
  fs::create_symlink("/etc/passwd", t / "entry" / "cover.jpg");
  fs::create_symlink(t / "elsewhere" / "pic.png", t / "entry" / "poster.png");
  auto r = read_cover_data_url((t / "entry").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value()) << **r;
}

TEST(ReadCover, APictureLargerThanTheCapIsNoCover) {
  TempDir t;
  write_file(t / "cover.jpg", "");
  fs::resize_file(t / "cover.jpg", core::kMaxCoverBytes + 1);  // sparse
  auto r = read_cover_data_url(t.path().string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

// danmaku.pb and danmaku.xml are the entry folder's own files: a link, whatever it
// points to, is as good as no file; a link to a file without end (pagemap) returns at
// once instead of reading until memory runs out.
TEST(ReadDanmaku, LinksAreNoDanmaku) {
  TempDir t;
  write_file(t / "elsewhere" / "danmaku.pb", fixtures::make_danmaku_pb({{1, "外面"}}));
  write_file(t / "elsewhere" / "danmaku.xml", "<?xml version=\"1.0\"?><i></i>");
  fs::create_directories(t / "entry");
  const std::pair<fs::path, fs::path> targets[] = {
      {t / "elsewhere" / "danmaku.pb", t / "elsewhere" / "danmaku.xml"},
      {"/proc/self/pagemap", "/proc/self/pagemap"},
  };
  for (const auto& [pb, xml] : targets) {
    SCOPED_TRACE(pb.string());
    fs::remove(t / "entry" / "danmaku.pb");
    fs::remove(t / "entry" / "danmaku.xml");
    fs::create_symlink(pb, t / "entry" / "danmaku.pb");
    fs::create_symlink(xml, t / "entry" / "danmaku.xml");
    const auto d = read_danmaku_source((t / "entry").string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, "none");
  }
}

TEST(ReadDanmaku, AFileLargerThanTheCapIsAnErrorThatSaysSo) {
  for (const char* name : {"danmaku.pb", "danmaku.xml"}) {
    TempDir t;
    write_file(t / name, "<i>");
    fs::resize_file(t / name, kMaxDanmakuBytes + 1);  // sparse: refused by its size, unread
    const auto d = read_danmaku_source(t.path().string());
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error(), "弹幕文件过大：" + std::string(name) + " 超过 256 MiB");
  }
}

// 600 bytes of nested entities expand to 10^8 characters in an XML parser; the page
// never gets such a text, and the answer says why.
TEST(ReadDanmaku, XmlWithADocumentTypeIsRefused) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE i [\n <!ENTITY a0 \"hahahahaha\">\n";
  for (int k = 1; k <= 7; ++k) {
    laughs += " <!ENTITY a" + std::to_string(k) + " \"";
    for (int n = 0; n < 10; ++n) laughs += "&a" + std::to_string(k - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<i><d p=\"1,1,25,16777215\">&a7;</d></i>\n";
  TempDir t;
  write_file(t / "danmaku.xml", laughs);
  const auto d = read_danmaku_source(t.path().string());
  ASSERT_FALSE(d) << d->xml.value_or("");
  EXPECT_EQ(d.error(),
            "弹幕文件已拒绝：danmaku.xml 含文档类型或实体声明，展开后可能耗尽内存（客户端从不写入这类声明）");
}

// The text written piece by piece is the payload's JSON, whatever the comments hold.
TEST(DanmakuPayloadJson, IsTheSameAsTheTree) {
  DanmakuPayload pb;
  pb.kind = "pb";
  pb.items = {{0, 1, 16777215, "plain"},
              {18446744073709551615ull, 5, 0, "\"quoted\" \\ </i>\n\t\x01 弹幕 😀"},
              {7, 4, 255, ""}};
  DanmakuPayload xml;
  xml.kind = "xml";
  xml.xml = "<?xml version=\"1.0\"?><i><d p=\"1,1,25,16777215\">a&amp;b\r\n</d></i>";
  for (const DanmakuPayload& d : {pb, xml, DanmakuPayload{}}) {
    const nlohmann::ordered_json tree = d;
    EXPECT_EQ(danmaku_payload_json(d).text, tree.dump()) << d.kind;
  }
}

}  // namespace
}  // namespace lorvex::services
