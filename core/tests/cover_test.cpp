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

TEST(FindCover, FixedNameFollowsLinks) {
  TempDir dir;
  write_file(dir / "pics" / "real.bin", "x");
  fs::create_directories(dir / "entry");
  fs::create_symlink(dir / "pics" / "real.bin", dir / "entry" / "cover.png");
  EXPECT_EQ(find_cover(dir / "entry"), dir / "entry" / "cover.png");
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
