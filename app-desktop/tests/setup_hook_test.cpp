/*
 * Checks setup_app against a recording application. It registers a vessel Sdk configured for this
 * product, with its storage below the data folder, and admits the cache folder to the media allow
 * list. on_exit_requested does nothing before setup; after setup it leaves the launch and exit
 * events in the SDK's analytics queue file.
 */
#include <gtest/gtest.h>

#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "vessel/panic.hpp"
#include "vessel/sdk.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SetupHook, StartsTheSdkAndAdmitsTheCacheFolder) {
  fixtures::TempDir dir;
  fixtures::RecordingAppContext app(dir / "data", dir / "cache");
  register_shared_states(app, std::nullopt);
  on_exit_requested(app);  // before setup: nothing registered, nothing called
  EXPECT_EQ(app.try_state<vessel::Sdk>(), nullptr);

  setup_app(app);
  auto sdk = app.try_state<vessel::Sdk>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->config().product_id, "lorvex");
  EXPECT_EQ(sdk->config().app_version, "0.2.1");
  EXPECT_EQ(sdk->config().channel, "production");
  EXPECT_EQ(sdk->config().storage_dir, dir / "data" / "vessel-sdk");
  // The SDK's folder for the product, named by its product id, exists once setup has run.
  EXPECT_TRUE(fs::is_directory(dir / "data" / "vessel-sdk" / "lorvex"));
  EXPECT_EQ(app.state<services::MediaAllowList>().snapshot(),
            std::vector<fs::path>{fs::canonical(dir / "cache")});
  on_exit_requested(app);
  const std::string queue =
      fixtures::read_file(dir / "data" / "vessel-sdk" / "lorvex" / "analytics_queue.json");
  EXPECT_NE(queue.find("\"app_launch\""), std::string::npos) << queue;
  EXPECT_NE(queue.find("\"app_exit\""), std::string::npos) << queue;
  vessel::set_panic_hook({});  // the launch installed the crash handler's hook
}

}  // namespace
}  // namespace lorvex::desktop
