/*
 * Tests the Sdk facade on temporary folders. init lays out storage below the product folder and
 * persists the device id, app_launch and app_exit record their events once per round, and start
 * and exit stay bounded while another program holds the folder lock. app_exit uploads the
 * analytics, crash and feedback queues in that order, and storage that cannot be created ends the
 * process. SdkTest builds each SDK under dir_/vessel-sdk and clears the panic hook afterwards,
 * because launching an SDK installs its crash handler.
 */
#include "vessel/sdk.hpp"

#include <gtest/gtest.h>

#include <future>

#include "test_support.hpp"
#include "vessel/panic.hpp"

namespace {

using vessel::Json;
using vessel_test::RecordingServer;
using vessel_test::TempDir;
namespace fs = std::filesystem;

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { vessel::set_panic_hook(nullptr); }

  // Product and version are the same on every call, so repeated calls in one test share one folder
  // and one device.json.
  std::shared_ptr<vessel::Sdk> make(std::optional<std::string> base = std::nullopt) {
    vessel::SdkConfig config("lorvex", "0.2.1");
    config.storage_dir = dir_.path() / "vessel-sdk";
    config.base_url = std::move(base);
    return vessel::Sdk::init(std::move(config));
  }
  std::vector<std::string> event_names(const vessel::Sdk& sdk) const {
    std::vector<std::string> out;
    for (auto& e : sdk.storage().read_queue(vessel::kAnalyticsQueue)) out.push_back(e["event_name"]);
    return out;
  }

  TempDir dir_;
};

// device.json holds only the id. A second SDK on the same folder reads it back rather than
// creating a new one.
TEST_F(SdkTest, InitKeepsItsFilesBelowTheProductFolder) {
  auto sdk = make();
  const fs::path root = dir_.path() / "vessel-sdk" / "lorvex";
  EXPECT_EQ(sdk->storage().root(), root);
  EXPECT_EQ(vessel_test::read_json_file(root / "device.json"),
            (Json{{"device_id", sdk->device_id()}}));
  EXPECT_EQ(make()->device_id(), sdk->device_id());  // the id persists
  EXPECT_EQ(sdk->sdk_version(), "0.1.0");
}

TEST_F(SdkTest, LaunchAndExitRecordOncePerRound) {
  struct Case {
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  // Exit before launch records nothing. A repeated launch or exit within one round is ignored, and
  // a launch after an exit starts a new round.
  const Case cases[] = {
      {{"exit"}, {}},
      {{"launch", "launch"}, {"app_launch"}},
      {{"launch", "exit", "exit"}, {"app_launch", "app_exit"}},
      {{"launch", "exit", "launch"}, {"app_launch", "app_exit", "app_launch"}},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    vessel::SdkConfig config("lorvex", "0.2.1");
    // Each case gets an empty folder, so no device file or queue carries over from the previous
    // case.
    config.storage_dir = fresh.path();
    auto sdk = vessel::Sdk::init(config);
    for (const auto& call : c.calls) call == "launch" ? sdk->app_launch() : sdk->app_exit();
    EXPECT_EQ(event_names(*sdk), c.events);
    // Cleared inside the loop so that each case's crash handler chains onto the default hook, not
    // onto the previous case's handler.
    vessel::set_panic_hook(nullptr);
  }
  auto sdk = make();
  sdk->app_launch();
  const Json launch = sdk->storage().read_queue(vessel::kAnalyticsQueue).front();
  // app_launch carries an empty properties object.
  EXPECT_EQ(launch["properties"], Json::object());
}

// A host's start and exit never hang on another program holding the folder's lock:
// the SDK is built, launched and exited within the bound, the events it could not
// write are dropped, and once the lock is free they are written again.
TEST_F(SdkTest, LaunchAndExitEndWhileAnotherProgramHoldsTheFolderLock) {
  std::future<std::shared_ptr<vessel::Sdk>> started;
  vessel_test::OtherProgramsLock other(dir_.path() / "vessel-sdk" / "lorvex" / vessel::kLockFile);
  ASSERT_TRUE(other.locked());
  // Runs on another thread so that a wait on the lock without a bound fails the test after three
  // minutes instead of hanging it.
  started = std::async(std::launch::async, [&] {
    auto sdk = make();
    sdk->app_launch();
    sdk->app_exit();
    return sdk;
  });
  ASSERT_EQ(started.wait_for(std::chrono::minutes(3)), std::future_status::ready) << "still waiting for the lock";
  auto sdk = started.get();
  // The device id is still obtained, with UUID length, while the lock is held.
  EXPECT_EQ(sdk->device_id().size(), 36u);
  // The launch and exit events were dropped, not kept for later.
  EXPECT_EQ(event_names(*sdk), std::vector<std::string>{});

  other.release();
  // After the exit, this launch begins a new round, so exactly one event is written now that the
  // lock is free.
  sdk->app_launch();
  EXPECT_EQ(event_names(*sdk), std::vector<std::string>{"app_launch"});
}

TEST_F(SdkTest, ExitUploadsTheThreeQueuesInOrder) {
  RecordingServer server;
  auto sdk = make(server.base());
  // Queued before any launch, so the first exit below must leave them untouched.
  ASSERT_TRUE(sdk->storage().append_queue(vessel::kFeedbackQueue, Json{{"text", "hi"}}).ok());
  ASSERT_TRUE(sdk->storage().append_queue(vessel::kCrashQueue, Json{{"crash_id", "c"}}).ok());
  sdk->app_exit();  // not launched: nothing is sent
  EXPECT_TRUE(server.requests().empty());
  sdk->app_launch();
  sdk->app_exit();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/events/batch");
  // Analytics go first and carry both events. Then come crashes and then feedback, one request
  // each.
  EXPECT_EQ(Json::parse(seen[0].body)["events"].size(), 2u);  // app_launch and app_exit
  EXPECT_EQ(seen[1].path, "/api/crash/report");
  EXPECT_EQ(seen[2].path, "/api/feedback/create");
  // A successful batch empties the analytics queue.
  EXPECT_TRUE(sdk->storage().read_queue(vessel::kAnalyticsQueue).empty());
}

// storage_dir is a regular file, so creating the product folder below it fails.
void init_below_a_file(const fs::path& file) {
  vessel::SdkConfig config("lorvex", "0.2.1");
  config.storage_dir = file;
  vessel::Sdk::init(config);
}

TEST_F(SdkTest, StorageThatCannotBeCreatedIsFatal) {
  vessel_test::write_text(dir_.path() / "in-the-way", "x");
  // The message is "sdk storage init: " followed by the error's debug form, Io("...").
  EXPECT_DEATH(init_below_a_file(dir_.path() / "in-the-way"), "sdk storage init: Io\\(\"");
}

}  // namespace
