#include "lorvex/core/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"

namespace lorvex::core {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

TEST(ReadWholeFile, ReadsOnlyRegularFilesAndNeverWaitsOnAFifo) {
  TempDir dir;
  fixtures::write_file(dir / "plain.json", "{}");
  fs::create_directories(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  fs::create_symlink(dir / "plain.json", dir / "link.json");
  fs::create_symlink(dir / "fifo.json", dir / "link-to-fifo.json");
  struct Case {
    fs::path path;
    bool ok;
    std::string text;  // the content, or the error
  };
  const Case cases[] = {
      {dir / "plain.json", true, "{}"},
      {dir / "link.json", true, "{}"},
      {dir / "folder.json", false, "Is a directory"},
      {dir / "fifo.json", false, "not a regular file"},
      {dir / "link-to-fifo.json", false, "not a regular file"},
      {"/dev/zero", false, "not a regular file"},  // would never end
      {dir / "missing.json", false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto read = fixtures::unless_blocked([&] { return read_whole_file(c.path); }, {dir / "fifo.json"});
    ASSERT_TRUE(read) << c.path << " blocks";
    ASSERT_EQ(read->ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? read->value() : read->error(), c.text) << c.path;
  }
}

// Every file of an entry folder is read so: relative to the folder, never through a
// link, only as a regular file, and never past its cap.
TEST(ReadEntryFile, OnlyTheFolderOwnRegularFilesWithinTheCap) {
  TempDir dir;
  const fs::path entry = dir / "entry";
  fixtures::write_file(entry / "plain.xml", "<i></i>");
  fixtures::write_file(dir / "outside.xml", "<i>outside</i>");
  fs::create_symlink(dir / "outside.xml", entry / "link.xml");
  fs::create_symlink("/proc/self/pagemap", entry / "pagemap.pb");
  ASSERT_EQ(::mkfifo((entry / "fifo.pb").c_str(), 0644), 0);
  fs::create_directories(entry / "folder.pb");
  fixtures::write_file(entry / "ten.bin", std::string(10, 'x'));
  fixtures::write_file(entry / "big.bin", "");
  fs::resize_file(entry / "big.bin", 11);  // one byte past the cap, by its size alone
  fs::create_symlink(dir.path(), dir / "entry-link");
  struct Case {
    fs::path dir;
    const char* name;
    bool ok;
    bool too_large;
    std::string text;  // the content, or the error
    int code = 0;      // the error's number
  };
  const Case cases[] = {
      {entry, "plain.xml", true, false, "<i></i>"},
      {dir / "entry-link" / "entry", "plain.xml", true, false, "<i></i>"},  // the folder may be reached by a link
      {entry, "ten.bin", true, false, std::string(10, 'x')},
      {entry, "link.xml", false, false, "Too many levels of symbolic links", ELOOP},
      {entry, "pagemap.pb", false, false, "Too many levels of symbolic links", ELOOP},
      {entry, "fifo.pb", false, false, "not a regular file"},
      {entry, "folder.pb", false, false, "Is a directory", EISDIR},
      {entry, "big.bin", false, true, "larger than 10 bytes"},
      {entry, "missing.xml", false, false, "No such file or directory", ENOENT},
      {dir / "missing", "plain.xml", false, false, "No such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = fixtures::unless_blocked([&] { return read_entry_file(c.dir, c.name, 10); }, {entry / "fifo.pb"});
    ASSERT_TRUE(read) << "blocks";
    ASSERT_EQ(read->ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->value(), c.text);
    } else {
      EXPECT_EQ(read->error().text, c.text);
      EXPECT_EQ(read->error().too_large, c.too_large);
      EXPECT_EQ(read->error().code, c.code);
    }
  }
}

// A file whose size says nothing of what it gives (a /proc file reports 0 and this one
// never ends) stops one byte past the cap.
TEST(ReadEntryFile, AFileWithoutEndStopsAtTheCap) {
  const auto read = read_entry_file("/proc/self", "pagemap", 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().too_large) << read.error().text;
}

}  // namespace
}  // namespace lorvex::core
