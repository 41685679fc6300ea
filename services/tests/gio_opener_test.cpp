#include "lorvex/services/gio_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lorvex/fixtures/media.hpp"
#include "proc_util.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// A private XDG world whose only handler for MP4 files, m3u playlists and folders is a
// script that records the argument it was started with. GIO reads the handlers once per
// process, so the world is made once for all tests of this suite.
class GioOpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new TempDir("lorvex-gio");
    const TempDir& t_ = *world_;
    const fs::path data = t_ / "data";
    const fs::path config = t_ / "config";
    const fs::path script_ = t_ / "recorder.sh";
    // The script records into the folder named by its environment's LORVEX_GIO_RECORD.
    write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$LORVEX_GIO_RECORD\"\n");
    ::chmod(script_.c_str(), 0755);
    write_file(data / "applications" / "lorvex-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script_.string() +
                   " %f\nMimeType=video/mp4;audio/x-mpegurl;inode/directory;\nNoDisplay=true\n");
    write_file(config / "mimeapps.list",
               "[Default Applications]\nvideo/mp4=lorvex-recorder.desktop\naudio/x-mpegurl=lorvex-recorder.desktop\n"
               "inode/directory=lorvex-recorder.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (data.string() + ":/usr/share").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
  }
  static void TearDownTestSuite() { delete world_; }
  void SetUp() override { ::setenv("LORVEX_GIO_RECORD", record().c_str(), 1); }
  fs::path record() const { return t_ / "record.txt"; }

  static inline TempDir* world_ = nullptr;
  TempDir t_{"lorvex-gio-case"};
};

TEST_F(GioOpenerTest, OpensFilesAndFoldersWithTheirHandler) {
  write_file(t_ / "media" / "0123456789abcdef.mp4", "not really");
  write_file(t_ / "media" / "queue-1.m3u", "#EXTM3U\n");
  const std::vector<fs::path> targets = {t_ / "media" / "0123456789abcdef.mp4", t_ / "media" / "queue-1.m3u",
                                         t_ / "media"};
  for (const auto& target : targets) {
    fs::remove(record());
    auto r = gio_open_path(target);
    ASSERT_TRUE(r) << target << ": " << r.error();
    ASSERT_TRUE(testproc::wait_for_file(record())) << target;
    EXPECT_EQ(read_file(record()), target.string() + "\n");
  }
  EXPECT_EQ(testproc::zombies_after(), 0);
}

TEST_F(GioOpenerTest, RevealOpensTheFolderHoldingTheItem) {
  write_file(t_ / "out" / "a.mp4", "x");
  ASSERT_TRUE(gio_reveal_item(t_ / "out" / "a.mp4"));
  ASSERT_TRUE(testproc::wait_for_file(record()));
  EXPECT_EQ(read_file(record()), (t_ / "out").string() + "\n");
}

TEST_F(GioOpenerTest, NoHandlerIsAnError) {
  write_file(t_ / "x.lorvex-unknown", std::string("\x00\x01\x02", 3));
  auto r = gio_open_path(t_ / "x.lorvex-unknown");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace lorvex::services
