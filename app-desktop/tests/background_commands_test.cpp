/*
 * Tests the background commands' file-system helpers: which scan roots exist, how the remembered
 * root history is updated, how recording roots writes settings and fills the media allow list, and
 * how delete_roots_worker removes cache entry folders. The deletion tests build a library of
 * entries that each hold an entry.json and a quality folder, plus look-alikes outside the library.
 * They check both the returned count or error text and what is left on disk. Several tests change
 * process-wide state such as descriptor limits, immutable flags or mounts; they reset it before
 * asserting, and skip when the needed privilege is missing.
 */
#include "lorvex/desktop/background_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {
namespace {

using fixtures::TempDir;
using fixtures::write_file;

// Directories and links to directories are kept in the given order, duplicates included. The
// missing path and the regular file are each reported on a line of their own in the error stream
// and dropped.
TEST(ExistingScanRoots, KeepsFoldersInOrderAndReportsTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "A");
  fs::create_directories(tmp / "B");
  write_file(tmp / "file", "x");
  fs::create_directory_symlink(tmp / "B", tmp / "linkB");
  const std::string a = (tmp / "A").string(), b = (tmp / "B").string();
  const std::string missing = (tmp / "missing").string(), file = (tmp / "file").string();
  const std::string link = (tmp / "linkB").string();
  std::ostringstream err;
  const auto kept = existing_scan_roots({a, missing, b, file, a, link}, err);
  EXPECT_EQ(kept, (std::vector<fs::path>{a, b, a, link}));
  EXPECT_EQ(err.str(), "扫描目录不存在，已忽略：" + missing + "\n扫描目录不存在，已忽略：" + file + "\n");

  std::ostringstream none;
  // An empty list gives nothing and writes nothing.
  EXPECT_TRUE(existing_scan_roots({}, none).empty());
  EXPECT_EQ(none.str(), "");
}

TEST(UpdatedLastRoots, Table) {
  using V = std::vector<std::string>;
  V thirty, thirty_one, first_thirty;
  // Builds thirty "/old0".."/old29", and thirty-one "/r0".."/r30" together with its first thirty.
  for (int i = 0; i < 31; ++i) {
    thirty_one.push_back("/r" + std::to_string(i));
    if (i < 30) first_thirty.push_back("/r" + std::to_string(i));
    if (i < 30) thirty.push_back("/old" + std::to_string(i));
  }
  // The thirty with "/A" in front and "/old29" dropped: the history expected once a new root
  // pushes it past 30.
  V thirty_after_a = thirty;
  thirty_after_a.insert(thirty_after_a.begin(), "/A");
  thirty_after_a.pop_back();
  struct Case {
    const char* name;
    V last, roots, want;
  };
  // Roots come first in their own order, then the old history without them, with duplicates
  // removed and paths compared as exact text; the result is cut to 30. Example: history {C, A, E}
  // with roots {A, B} gives {A, B, C, E}.
  const Case cases[] = {
      {"new roots go first", {"C", "A", "E"}, {"A", "B"}, {"A", "B", "C", "E"}},
      {"a root given twice appears once", {}, {"A", "A"}, {"A"}},
      {"duplicates in the history are all removed", {"A", "X", "A"}, {"A"}, {"A", "X"}},
      {"case and trailing separator differ", {"/a/b", "/A/B"}, {"/a/b/"}, {"/a/b/", "/a/b", "/A/B"}},
      {"more than 30 roots keep the first 30", {"old"}, thirty_one, first_thirty},
      {"exactly 30 stays whole", thirty, {thirty[5]}, [&] {
         // Moving an existing root to the front keeps the length at exactly 30.
         V v = thirty;
         v.erase(v.begin() + 5);
         v.insert(v.begin(), thirty[5]);
         return v;
       }()},
      {"31 after the update are cut to 30", thirty, {"/A"}, thirty_after_a},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updated_last_roots(c.last, c.roots), c.want);
  }
}

class RecordScanRoots : public ::testing::Test {
 protected:
  // Two real folders, since recording admits their canonical paths.
  void SetUp() override {
    fs::create_directories(tmp / "A");
    fs::create_directories(tmp / "B");
    a = (tmp / "A").string();
    b = (tmp / "B").string();
  }
  // Registers a fresh allow list with the app, so record_scan_roots can fill it and the test can
  // read it back.
  std::shared_ptr<services::MediaAllowList> with_list(services::AppContext& app) {
    auto list = std::make_shared<services::MediaAllowList>();
    app.manage(list);
    return list;
  }
  // Canonical forms, since the temporary folder may itself be reached through a link.
  std::vector<fs::path> admitted() const { return {fs::canonical(tmp / "A"), fs::canonical(tmp / "B")}; }

  TempDir tmp;
  std::string a, b;
};

TEST_F(RecordScanRoots, StoresRootsAndHistoryThenAdmits) {
  fixtures::RecordingAppContext app(tmp / "data");
  auto list = with_list(app);
  services::Settings before = services::default_settings();
  before.last_roots = {"C", a, "E"};
  // An unrelated setting, used to show that only roots and history are rewritten.
  before.theme = "light";
  ASSERT_TRUE(services::save_settings_file(app, before).ok());

  record_scan_roots(app, {a, b});
  auto after = services::load_settings_file(app);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->roots, (std::vector<std::string>{a, b}));
  // a moves to the front of the old history and the new b follows it, before the old C and E.
  EXPECT_EQ(after->last_roots, (std::vector<std::string>{a, b, "C", "E"}));
  EXPECT_EQ(after->theme, "light");
  EXPECT_EQ(list->snapshot(), admitted());

  // Roots are stored as given, duplicates included, while the history gains no second a.
  record_scan_roots(app, {a, a});
  after = services::load_settings_file(app);
  EXPECT_EQ(after->roots, (std::vector<std::string>{a, a}));
  EXPECT_EQ(after->last_roots, (std::vector<std::string>{a, b, "C", "E"}));
}

TEST_F(RecordScanRoots, UnreadableSettingsBecomeDefaultsWithTheRoots) {
  fixtures::RecordingAppContext app(tmp / "data");
  // A truncated JSON document that cannot be parsed.
  write_file(tmp / "data" / "settings.json", "{\"theme\": \"light\",");
  record_scan_roots(app, {b});
  auto after = services::load_settings_file(app);
  // Everything is rebuilt from defaults, with only roots and history set.
  services::Settings want = services::default_settings();
  want.roots = {b};
  want.last_roots = {b};
  EXPECT_EQ(*after, want);
}

TEST_F(RecordScanRoots, SettingsThatCannotBeLoadedStillAdmit) {
  fixtures::RecordingAppContext no_folder;  // "unknown path"
  auto list = with_list(no_folder);
  // Even with no place to store settings, the roots are admitted.
  record_scan_roots(no_folder, {a, b});
  EXPECT_EQ(list->snapshot(), admitted());

  write_file(tmp / "in-the-way", "x");
  // The data folder would lie below a regular file, so it cannot be created.
  fixtures::RecordingAppContext blocked(tmp / "in-the-way" / "data");
  auto list2 = with_list(blocked);
  record_scan_roots(blocked, {a, b});
  EXPECT_EQ(list2->snapshot(), admitted());
  // The file in the way is left as it was.
  EXPECT_TRUE(fs::is_regular_file(tmp / "in-the-way"));
}

class DeleteRoots : public ::testing::Test {
 protected:
  // Three entries, each with an entry.json and a quality folder; an outside folder that also looks
  // like an entry; and libx, whose name begins like lib's.
  void SetUp() override {
    lib = tmp / "lib";
    for (const char* e : {"e1", "e2", "e3"}) {
      write_file(lib / "1" / e / "entry.json", "{}");
      write_file(lib / "1" / e / "80" / "video.m4s", "v");
    }
    write_file(tmp / "outside" / "keep.txt", "keep");
    write_file(tmp / "outside" / "entry.json", "{}");
    write_file(tmp / "libx" / "e" / "entry.json", "{}");
    // Only the library is open for deletion.
    allowed = {fs::canonical(lib)};
  }
  // Entry paths as text, the form the worker receives.
  std::string t(const fs::path& rel) const { return (lib / rel).string(); }

  TempDir tmp;
  fs::path lib;
  std::vector<fs::path> allowed;
};

// A regular file and a missing path are skipped without error and not counted; only the entry
// folder counts.
TEST_F(DeleteRoots, RemovesOnlyExistingFolders) {
  write_file(lib / "afile", "x");
  auto r = delete_roots_worker({t("afile"), t("missing"), t("1/e1")}, allowed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(fs::exists(lib / "1" / "e1"));
  EXPECT_TRUE(fs::exists(lib / "afile"));
  EXPECT_TRUE(fs::exists(lib / "1" / "e2"));

  // An empty list succeeds with zero removed.
  auto empty = delete_roots_worker({}, allowed);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
}

// Without its entry.json, e2 is not an entry. e1 before it is already gone, e2 keeps its files and
// e3 is never tried.
TEST_F(DeleteRoots, StopsAtTheFirstRefusal) {
  fs::remove(lib / "1" / "e2" / "entry.json");
  auto r = delete_roots_worker({t("1/e1"), t("1/e2"), t("1/e3")}, allowed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "删除失败 " + t("1/e2") + "：不是缓存条目目录（没有 entry.json）");
  EXPECT_FALSE(fs::exists(lib / "1" / "e1"));
  EXPECT_TRUE(fs::exists(lib / "1" / "e2" / "80" / "video.m4s"));
  EXPECT_TRUE(fs::exists(lib / "1" / "e3" / "entry.json"));
}

// Sets or clears the immutable flag, which even root cannot remove a file past.
bool set_immutable(const fs::path& p, bool on) {
  // Read-modify-write of the flags keeps every other inode flag as it was.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(DeleteRoots, StopsAtTheFirstFolderThatCannotBeRemoved) {
  const fs::path stuck = lib / "1" / "e2" / "80" / "video.m4s";
  // Skips when the flag cannot be set, for lack of the capability or of file-system support.
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag on this file system";
  auto r = delete_roots_worker({t("1/e1"), t("1/e2"), t("1/e3")}, allowed);
  // Cleared before any assertion, so a failing test still leaves a tree that can be removed.
  set_immutable(stuck, false);
  ASSERT_FALSE(r.ok());
  // The error carries the system text for EPERM, the error returned when removing an immutable
  // file.
  EXPECT_EQ(r.error(), "删除失败 " + t("1/e2") + "：" + std::system_category().message(EPERM));
  EXPECT_FALSE(fs::exists(lib / "1" / "e1"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(lib / "1" / "e3" / "80" / "video.m4s"));
}

TEST_F(DeleteRoots, RefusesFoldersOutsideTheOpenedFolders) {
  fs::create_directory_symlink(tmp / "outside", lib / "link-out");
  // With lib itself looking like an entry, its refusal has to come from being the opened folder,
  // not from lacking entry.json.
  write_file(lib / "entry.json", "{}");  // the scanned folder itself looks like an entry
  struct Case {
    std::string text;
    std::vector<fs::path> allowed;
  };
  const std::string reason = "：不在已打开的缓存目录内";
  const Case cases[] = {
      {(tmp / "outside").string(), allowed},
      {t("link-out"), allowed},          // a link out of the folder: its target counts
      {lib.string(), allowed},           // the scanned folder itself, not below it
      {t("1/e1/.."), allowed},           // not an entry, and written to look inside
      {(tmp / "libx" / "e").string(), allowed},  // sibling whose name begins the same
      {t("1/e1"), {}},                   // nothing opened yet
      {"/", allowed},
  };
  // Every case must fail and name the path as given. All but "1/e1/.." must give the outside
  // reason; that one may be refused for not being an entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = delete_roots_worker({c.text}, c.allowed);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("删除失败 " + c.text + "："));
    if (c.text != t("1/e1/..")) {
      EXPECT_EQ(r.error(), "删除失败 " + c.text + reason);
    }
  }
  // No case removed anything inside or outside the library.
  EXPECT_EQ(fixtures::read_file(tmp / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(tmp / "libx" / "e" / "entry.json"));
  EXPECT_TRUE(fs::exists(lib / "1" / "e1" / "entry.json"));
  EXPECT_TRUE(fs::exists(lib / "1"));
}

TEST_F(DeleteRoots, NeverFollowsALinkInsideTheFolder) {
  // A link to a folder outside, a link to a file outside and a FIFO inside the entry are each
  // removed as themselves, while what they point to is kept.
  fs::create_directory_symlink(tmp / "outside", lib / "1" / "e1" / "80" / "dirlink");
  fs::create_symlink(tmp / "outside" / "keep.txt", lib / "1" / "e1" / "filelink");
  ASSERT_EQ(::mkfifo((lib / "1" / "e1" / "pipe").c_str(), 0644), 0);
  auto r = delete_roots_worker({t("1/e1")}, allowed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1u);
  // symlink_status is used so that a dangling link left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib / "1" / "e1")));
  EXPECT_EQ(fixtures::read_file(tmp / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(tmp / "outside" / "entry.json"));
}

TEST_F(DeleteRoots, AnEntryNamedThroughALinkInsideIsRemoved) {
  // The link lies in lib and points at an entry in lib, so its target is inside and the entry
  // goes.
  fs::create_directory_symlink(lib / "1" / "e2", lib / "alias");
  auto r = delete_roots_worker({t("alias")}, allowed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(fs::exists(lib / "1" / "e2"));
}


// Mounts made by a test stay in a mount namespace of the test's own thread (the one
// that calls the worker), so nothing outside the test sees them, and a test that dies
// leaves none behind.
bool private_mount_namespace() {
  // CLONE_NEWNS gives the calling thread its own copy of the mounts. Making / recursively private
  // keeps later mounts from propagating out. Both steps need privilege, hence the skip.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file system mounted inside an entry folder is not entered: its files stay, the
// entry answers its error, and its entry.json is still there for another try.
TEST_F(DeleteRoots, NeverEntersAFileSystemMountedInside) {
  if (!private_mount_namespace()) GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> mount;
  };
  const fs::path outside = tmp / "outside";
  // Two mounts: a tmpfs, and a bind of the outside folder that shares the entry's device.
  const Case cases[] = {
      {"tmpfs", [](const fs::path& at) { return ::mount("lorvex-test", at.c_str(), "tmpfs", 0, "size=1m") == 0; }},
      // Same device as the entry: only the mount tells it apart.
      {"bind mount", [&](const fs::path& at) { return ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path e1 = lib / "1" / "e1";
    const fs::path at = e1 / "80" / "mnt";
    fs::create_directories(at);
    ASSERT_TRUE(c.mount(at)) << std::strerror(errno);
    write_file(at / "precious.txt", "keep");
    // e2 follows e1, to show the batch stops at e1.
    auto r = delete_roots_worker({t("1/e1"), t("1/e2")}, allowed);
    // Read before unmounting, since afterwards the mount point is just an empty folder.
    const bool precious = fs::exists(at / "precious.txt");
    const bool entry_json = fs::exists(e1 / "entry.json");
    ::umount2(at.c_str(), MNT_DETACH);
    // The mount was detached before these assertions, so a failure leaves nothing mounted.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "删除失败 " + t("1/e1") + "：条目目录内挂载着另一个文件系统，不会进入其中删除");
    EXPECT_TRUE(precious);
    EXPECT_TRUE(entry_json);
    EXPECT_TRUE(fs::exists(lib / "1" / "e2" / "entry.json"));  // later texts are not tried
    EXPECT_EQ(fixtures::read_file(outside / "keep.txt"), "keep");
    // Without the mount the entry goes on a second try.
    auto again = delete_roots_worker({t("1/e1")}, allowed);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, 1u);
    EXPECT_FALSE(fs::exists(e1));
    write_file(e1 / "entry.json", "{}");  // back for the next case
  }
}

// The descriptors this process has open now.
int open_descriptors() {
  // The count includes the descriptor the listing itself holds open.
  int n = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// However deep the tree, the removal holds a few descriptors: far below the usual
// limit of 1,024 that a deep tree would otherwise exceed half-way.
TEST_F(DeleteRoots, ADeepTreeIsRemovedWithFewDescriptors) {
  ::close(fixtures::make_nested_folders(lib / "1" / "e1", "d", 3000, {"f.blv"}).fd);
  // e1 now holds 3000 nested folders.
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Allows only 48 descriptors beyond those open now, far fewer than the tree's depth.
  low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 48);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = delete_roots_worker({t("1/e1")}, allowed);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The limit was restored before asserting.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(fs::exists(lib / "1" / "e1"));
  // The neighbouring entry shows the removal stayed inside e1.
  EXPECT_TRUE(fs::exists(lib / "1" / "e2" / "entry.json"));
}

// An entry whose path is longer than PATH_MAX, which the scan lists, is deleted too.
TEST_F(DeleteRoots, AnEntryBeyondPathMaxIsRemoved) {
  // Each level adds 201 bytes, so 24 levels give about 4,800, more than Linux's PATH_MAX of 4,096.
  const std::string name(200, 'd');
  const auto [deepest, dir] = fixtures::make_nested_folders(lib / "1", name, 24);
  ASSERT_GT(deepest.native().size(), std::size_t{PATH_MAX});
  // Files are made relative to the deepest folder's descriptor, since the full path is too long
  // for open.
  for (const char* file : {"entry.json", "danmaku.pb"}) ::close(::openat(dir, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::mkdirat(dir, "80", 0755), 0);
  // A descriptor of the entry's parent, so its removal can be checked without the long path.
  const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(dir);
  ASSERT_GE(parent, 0);

  auto r = delete_roots_worker({deepest.string()}, allowed);
  struct stat st {};
  // The entry counts as gone only when the lookup fails with ENOENT.
  const bool gone = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  ::close(parent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(gone);
}

// Another program deleting the same entry removes its entry.json last, just before the
// folder: the empty folder it leaves for a moment counts as removed, and goes.
TEST_F(DeleteRoots, AnEntryEmptiedByAnotherDeletionCountsAsRemoved) {
  // e2 becomes an empty folder without entry.json.
  fs::remove_all(lib / "1" / "e2");
  fs::create_directory(lib / "1" / "e2");
  auto r = delete_roots_worker({t("1/e1"), t("1/e2"), t("1/e3")}, allowed);
  ASSERT_TRUE(r.ok()) << r.error();
  // All three count as removed, the empty e2 included.
  EXPECT_EQ(*r, 3u);
  EXPECT_FALSE(fs::exists(lib / "1" / "e2"));
  EXPECT_FALSE(fs::exists(lib / "1" / "e3"));
}

// Two deletions of the same entries at once, each removing what the other has not yet:
// whatever vanished meanwhile counts as removed, so neither fails, and all are gone.
// Deep entries make the removals meet in folders whose listings were closed on the way.
TEST_F(DeleteRoots, TwoDeletionsOfTheSameEntriesAtOnceBothSucceed) {
  // Ten rounds give the two removals many chances to meet.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> roots;
    for (int i = 0; i < 20; ++i) {
      const fs::path entry = lib / "r" / std::to_string(i);
      write_file(entry / "entry.json", "{}");
      for (const char* q : {"16", "80"}) {
        write_file(entry / q / "video.m4s", "v");
        write_file(entry / q / "audio.m4s", "a");
      }
      // Every fifth entry (0, 5, 10, 15) also gets a 40-level tree.
      if (i % 5 == 0) ::close(fixtures::make_nested_folders(entry, "d", 40, {"f", "g"}).fd);
      roots.push_back(t(fs::path("r") / std::to_string(i)));
    }
    // One deletion on another thread and one on this thread, over the same list at the same time.
    auto other = std::async(std::launch::async, [&] { return delete_roots_worker(roots, allowed); });
    auto mine = delete_roots_worker(roots, allowed);
    auto theirs = other.get();
    EXPECT_TRUE(mine.ok()) << mine.error();
    EXPECT_TRUE(theirs.ok()) << theirs.error();
    // lib/r itself stays, emptied.
    EXPECT_TRUE(fs::is_empty(lib / "r"));
  }
}

}  // namespace
}  // namespace lorvex::desktop
