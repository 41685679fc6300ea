// Temporary files of one's own in folders that other programs write too, the move that
// never replaces, and the sweep of what programs that have ended left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lorvex/core/naming.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/media.hpp"
#include "test_env.hpp"

namespace lorvex::core {
namespace {

using fixtures::TempDir;
using testing::files_in;
using testing::gone_pid;

TEST(TempFileName, CarriesTheProgramsMarkAndProcessAndFitsTheFileSystem) {
  EXPECT_EQ(temp_file_name("Show - P1.mp4", 1234, 0), ".Show - P1.mp4.lorvex-1234.part");
  EXPECT_EQ(temp_file_name("Show - P1.mp4", 1234, 3), ".Show - P1.mp4.lorvex-1234-3.part");
  EXPECT_EQ(temp_file_name("\xff.mp4", 7, 0), ".\xff.mp4.lorvex-7.part");  // bytes kept
  std::string longest;
  while (longest.size() + 3 <= kMaxFileNameBytes - 4) longest += "汉";
  longest += ".mp4";
  const std::string t = temp_file_name(longest, 4194304, 999);
  EXPECT_LE(t.size(), kMaxFileNameBytes);
  EXPECT_TRUE(t.ends_with(".mp4.lorvex-4194304-999.part")) << t;
  EXPECT_TRUE(is_valid_utf8(t)) << t;
}

TEST(OwnTempFile, ExclusiveLockedAndGoneWhenDiscarded) {
  TempDir dir;
  auto a = OwnTempFile::create(dir / "x.mp4");
  ASSERT_TRUE(a) << a.error().message();
  auto b = OwnTempFile::create(dir / "x.mp4");  // another run of this process, same output
  ASSERT_TRUE(b) << b.error().message();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(a->path(), dir / (".x.mp4.lorvex-" + pid + ".part"));
  EXPECT_EQ(b->path(), dir / (".x.mp4.lorvex-" + pid + "-1.part"));
  // Held: nobody else gets its lock.
  const int probe = ::open(a->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  auto no_name = OwnTempFile::create(dir / "");
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->path(), dir / (".output.mp4.lorvex-" + pid + ".part"));
  a->discard();
  b->discard();
  no_name->discard();
  EXPECT_TRUE(files_in(dir.path()).empty());
  EXPECT_FALSE(OwnTempFile::create(dir / "no such folder" / "x.mp4"));
}

// Another program that moved a temporary file away, or put a file of its own in its
// place, fails the move with a text the conversion panel shows as it stands.
TEST(OwnTempFile, AMoveOfATemporaryFileThatWasMovedAwayFailsInChinese) {
  TempDir dir;
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over);
    auto temp = OwnTempFile::create(dir / "x.mp4");
    ASSERT_TRUE(temp) << temp.error().message();
    const fs::path path = temp->path();
    fixtures::write_file(dir / "theirs", "theirs");
    fs::rename(dir / "theirs", path);
    const auto error = over ? temp->move_over(dir / "x.mp4").error() : temp->move_to_free_name(dir / "x.mp4").error();
    EXPECT_EQ(error.message(), "IO 错误: 临时文件已被移走或替换：" + path_to_text(path));
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
    temp->discard();
    EXPECT_EQ(fixtures::read_file(path), "theirs");
    fs::remove(path);
  }
}

TEST(MoveWithoutReplacing, TakesTheFirstFreeNumberedName) {
  struct Case {
    std::vector<std::string> taken;
    std::string lands;
  } cases[] = {
      {{}, "x.mp4"},
      {{"x.mp4"}, "x (2).mp4"},
      {{"x.mp4", "x (2).mp4"}, "x (3).mp4"},
      {{"x.mp4/"}, "x (2).mp4"},   // a folder
      {{"x.mp4@"}, "x (2).mp4"},   // a dangling link
  };
  for (const auto way : {NoReplaceMove::Rename, NoReplaceMove::Link, NoReplaceMove::CheckThenRename}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(way));
      TempDir dir;
      for (const auto& t : c.taken) {
        if (t.ends_with("/")) {
          fs::create_directories(dir / t / "inside");
        } else if (t.ends_with("@")) {
          fs::create_symlink("nowhere", dir / t.substr(0, t.size() - 1));
        } else {
          fixtures::write_file(dir / t, "kept " + t);
        }
      }
      fixtures::write_file(dir / "from", "new");
      auto moved = move_without_replacing(dir / "from", dir / "x.mp4", way);
      ASSERT_TRUE(moved) << moved.error().message();
      EXPECT_EQ(*moved, dir / c.lands);
      EXPECT_EQ(fixtures::read_file(dir / c.lands), "new");
      EXPECT_FALSE(fs::exists(dir / "from"));
      for (const auto& t : c.taken) {
        if (!t.ends_with("/") && !t.ends_with("@")) {
          EXPECT_EQ(fixtures::read_file(dir / t), "kept " + t);
        }
      }
    }
  }
}

TEST(StaleTempFiles, OnlyUnlockedOnesOfEndedRunsOfThisProgramGo) {
  TempDir dir;
  const std::string gone = std::to_string(gone_pid());
  const std::string own = std::to_string(::getpid());
  const std::string ours = ".lorvex-";
  const std::set<std::string> stale = {
      ".a.mp4" + ours + gone + ".part", ".a.mp4" + ours + gone + "-2.part", ".a.meta.json" + ours + gone + ".part",
      ".a.jpg" + ours + gone + ".part"};
  const std::set<std::string> kept = {
      ".b.mp4" + ours + "1.part",            // its process runs (and one being made looks so)
      ".c.mp4" + ours + own + ".part",       // this program's own
      ".d.mp4" + ours + gone + ".part",      // locked below: its writer is alive
      ".e.mp4.part",                         // no process in the name
      ".f.txt" + ours + gone + ".part",      // not a file this system writes
      "g.mp4" + ours + gone + ".part",       // not hidden
      ".h.mp4" + ours + gone + "x.part",     // no process id
      ".k.mp4.lorvex" + gone + ".part",      // not the mark
      // The user's own, named alike but without the program's mark.
      ".家庭录像.mp4.999999.part",
      ".备份.meta.json.888888.part",
      ".封面.jpg." + gone + ".part",
      ".a.mp4." + gone + "-2.part",
      "x.mp4",
  };
  for (const auto& n : stale) fixtures::write_file(dir / n, "left behind");
  for (const auto& n : kept) fixtures::write_file(dir / n, "keep");
  fs::create_directory(dir / (".i.mp4" + ours + gone + ".part"));               // a folder
  fs::create_symlink(dir / "x.mp4", dir / (".j.mp4" + ours + gone + ".part"));  // a link
  const int held = ::open((dir / (".d.mp4" + ours + gone + ".part")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  remove_stale_temp_files(dir.path());
  ::close(held);

  std::set<std::string> expected = kept;
  expected.insert(".i.mp4" + ours + gone + ".part");
  expected.insert(".j.mp4" + ours + gone + ".part");
  EXPECT_EQ(files_in(dir.path()), expected);
  EXPECT_EQ(fixtures::read_file(dir / "x.mp4"), "keep");
}

}  // namespace
}  // namespace lorvex::core
