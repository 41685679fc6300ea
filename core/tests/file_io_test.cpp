#include "lorvex/core/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace lorvex::core
