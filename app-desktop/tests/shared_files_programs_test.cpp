// Programs that share one user's files (the user opened the program twice, or another
// program holds a lock and does not let go): real test hosts, each a process of its own,
// and locks held by this test process through open files of its own, as another program
// holds them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using testing::HostProcess;
using Json = nlohmann::ordered_json;

using fixtures::OtherProgramsLock;

// The host's application data folder below its home.
fs::path data_dir(const fs::path& home) { return home / "config" / "com.lorvex.desktop"; }

Json settings_arg(const std::string& theme) { return Json{{"settings", Json{{"theme", theme}}}}; }

class ProgramsSharingUserFiles : public ::testing::Test {
 protected:
  TempDir dir_{"lorvex-shared-files"};
};

// A save waits for the settings lock that another program holds off the window's loop:
// the other commands answer meanwhile, and the save ends within its bound with the text
// for the user, the file as it was.
TEST_F(ProgramsSharingUserFiles, ASaveWhileAnotherProgramHoldsTheSettingsLeavesTheWindowFree) {
  HostProcess host(dir_ / "home", {});
  ASSERT_TRUE(host.start());
  ASSERT_EQ(host.invoke("save_settings", settings_arg("light")).first, 200);
  const std::string before = read_file(data_dir(dir_ / "home") / "settings.json");

  std::future<std::pair<int, Json>> save;
  OtherProgramsLock other(data_dir(dir_ / "home") / "settings.json.lock");
  ASSERT_TRUE(other.locked());
  save = host.invoke_later("save_settings", settings_arg("dark"));
  EXPECT_EQ(host.invoke("cancel_convert", Json::object()), std::make_pair(200, Json(nullptr)));
  const auto loaded = host.invoke("load_settings", Json::object());
  EXPECT_EQ(loaded.first, 200);
  EXPECT_EQ(loaded.second.value("theme", ""), "light");
  EXPECT_NE(save.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(save.get(), std::make_pair(422, Json(std::string(services::kSettingsBusyText))));
  EXPECT_EQ(read_file(data_dir(dir_ / "home") / "settings.json"), before);

  other.release();
  EXPECT_EQ(host.invoke("save_settings", settings_arg("dark")).first, 200);
  EXPECT_EQ(host.invoke("load_settings", Json::object()).second.value("theme", ""), "dark");
}

// The diagnostics folder's lock held by another program neither keeps the program from
// starting nor from ending.
TEST_F(ProgramsSharingUserFiles, AProgramStartsAndEndsWhileAnotherHoldsTheDiagnosticsLock) {
  HostProcess host(dir_ / "home", {});
  OtherProgramsLock other(data_dir(dir_ / "home") / "vessel-sdk" / "lorvex" / ".storage.lock");
  ASSERT_TRUE(other.locked());
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.invoke("take_pending_open", Json::object()), std::make_pair(200, Json(nullptr)));
  host.signal(SIGTERM);
  const auto status = host.wait_exit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Two programs deleting the same entries at once: an entry the other removed meanwhile,
// in whole or in part, counts as removed, so neither answers a failure, and every entry
// is gone.
TEST_F(ProgramsSharingUserFiles, TwoProgramsDeletingTheSameEntriesAtOnceBothSucceed) {
  const fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  HostProcess first(dir_ / "home1", {}), second(dir_ / "home2", {});
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  const Json scan{{"roots", Json::array({core::path_to_text(lib)})}};
  ASSERT_EQ(first.invoke("scan", scan).first, 200);
  ASSERT_EQ(second.invoke("scan", scan).first, 200);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Json roots = Json::array();
    for (int i = 0; i < 30; ++i) {
      const fs::path entry = lib / std::to_string(round * 100 + i) / "c_1";
      write_file(entry / "entry.json", "{}");
      write_file(entry / "danmaku.xml", "<i/>");
      for (const char* q : {"16", "80"}) {
        write_file(entry / q / "video.m4s", "v");
        write_file(entry / q / "audio.m4s", "a");
        write_file(entry / q / "index.json", "{}");
      }
      roots.push_back(core::path_to_text(entry));
    }
    auto a = first.invoke_later("delete_entry_roots", Json{{"roots", roots}});
    auto b = second.invoke_later("delete_entry_roots", Json{{"roots", roots}});
    const auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.first, 200) << ra.second.dump();
    EXPECT_EQ(rb.first, 200) << rb.second.dump();
    for (const auto& r : roots) EXPECT_FALSE(fs::exists(core::text_to_path(r.get<std::string>()))) << r;
  }
}

// A test host whose port is taken does not start: no test's requests go to another
// test's program.
TEST_F(ProgramsSharingUserFiles, AHostWhosePortIsTakenFailsToStart) {
  HostProcess first(dir_ / "home1", {}), second(dir_ / "home2", {});
  ASSERT_TRUE(first.start());
  ASSERT_EQ(first.invoke("save_settings", settings_arg("light")).first, 200);
  ASSERT_TRUE(second.launch(first.port()));
  const auto status = second.wait_exit();
  ASSERT_TRUE(status) << "the second host runs on the first one's port";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  // Every request still reaches the first host (the second's settings would be dark).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(first.invoke("load_settings", Json::object()).second.value("theme", ""), "light");
}

}  // namespace
}  // namespace lorvex::desktop
