#include "lorvex/core/cover.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;

TEST(FindCover, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // a trailing "/" makes a folder
    const char* expected;            // a name in the folder, or nullptr for none
  };
  const Case cases[] = {
      {"fixed names in their order", {"cover.png", "cover.webp", "cover.jpg"}, "cover.jpg"},
      {"png before webp", {"cover.webp", "cover.png"}, "cover.png"},
      {"listed picture in any case", {"video.m4s", "Poster.JPEG"}, "Poster.JPEG"},
      {"webp by listing", {"a.WebP"}, "a.WebP"},
      {"folder named cover.jpg found by the listing", {"cover.jpg/"}, "cover.jpg"},
      {"a dot-file is no picture", {".png", "entry.json"}, nullptr},
      {"other extensions", {"cover.gif", "x.jpg.bak", "jpg"}, nullptr},
      {"empty folder", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::string f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(dir / f.substr(0, f.size() - 1));
      } else {
        write_file(dir / f, "x");
      }
    }
    auto found = find_cover(dir.path());
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir / c.expected);
    } else {
      EXPECT_FALSE(found.has_value()) << found->string();
    }
  }
}

// A cover is read and shown whole: a link (to a system file, say) is no cover, in
// either step, whatever it points to.
TEST(FindCover, LinksAreNoCover) {
  TempDir dir;
  write_file(dir / "pics" / "real.jpg", "x");
  fs::create_directories(dir / "entry");
  fs::create_symlink(dir / "pics" / "real.jpg", dir / "entry" / "cover.png");
  fs::create_symlink("/etc/passwd", dir / "entry" / "cover.jpg");
  fs::create_symlink(dir / "pics" / "real.jpg", dir / "entry" / "poster.jpg");
  fs::create_symlink(dir / "pics", dir / "entry" / "album.webp");
  EXPECT_EQ(find_cover(dir / "entry"), std::nullopt);
  write_file(dir / "entry" / "z.png", "x");
  EXPECT_EQ(find_cover(dir / "entry"), dir / "entry" / "z.png");
  // The entry folder itself may be reached through a link, as a scan root may.
  fs::create_symlink(dir / "entry", dir / "entry-link");
  EXPECT_EQ(find_cover(dir / "entry-link"), dir / "entry-link" / "z.png");
}

// No real cover reaches the cap; a larger picture would reach the page whole.
TEST(FindCover, PicturesLargerThanTheCapAreNoCover) {
  TempDir dir;
  write_file(dir / "cover.jpg", "");
  fs::resize_file(dir / "cover.jpg", kMaxCoverBytes + 1);  // sparse: no disk use
  write_file(dir / "huge.png", "");
  fs::resize_file(dir / "huge.png", 1ull << 40);
  EXPECT_EQ(find_cover(dir.path()), std::nullopt);
  write_file(dir / "cover.webp", "");
  fs::resize_file(dir / "cover.webp", kMaxCoverBytes);  // exactly the cap is a cover
  EXPECT_EQ(find_cover(dir.path()), dir / "cover.webp");
  fs::remove(dir / "cover.webp");
  write_file(dir / "small.jpeg", "x");
  EXPECT_EQ(find_cover(dir.path()), dir / "small.jpeg");
}

TEST(FindCover, MissingFolderOrFileHasNoCover) {
  TempDir dir;
  write_file(dir / "file.jpg", "x");
  EXPECT_FALSE(find_cover(dir / "missing").has_value());
  EXPECT_FALSE(find_cover(dir / "file.jpg").has_value());
}

TEST(FindCover, ExtensionThatIsNotTextIsSkipped) {
  TempDir dir;
  write_file(dir / "a.jp\xff", "x");
  EXPECT_FALSE(find_cover(dir.path()).has_value());
  write_file(dir / "\xff.png", "x");  // the name may be anything before the dot
  EXPECT_EQ(find_cover(dir.path()), dir / "\xff.png");
}

}  // namespace
}  // namespace lorvex::core
