#include "lorvex/desktop/shared_states.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "lorvex/core/fatal.hpp"
#include "lorvex/desktop/app_config.hpp"
#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "vessel/panic.hpp"
#include "vessel/sdk.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

std::optional<std::string> PendingOpen::take() {
  auto lock = mu_.lock();
  if (lock.poisoned()) core::fatal_poisoned_lock("PendingOpen");
  std::optional<std::string> out;
  out.swap(folder_);
  return out;
}

namespace {

[[noreturn]] void fatal_through_panic_hook(const std::string& message, const std::source_location& where) {
  vessel::fatal_error(message, where);
}

}  // namespace

void register_shared_states(services::AppContext& app, std::optional<std::string> pending_open) {
  // The library's own fatal errors (a poisoned lock, a missing state) go to the panic
  // hook too, so the SDK's crash handler records them like every other fatal error.
  core::set_fatal_handler(&fatal_through_panic_hook);
  app.manage(std::make_shared<ConvertState>());
  app.manage(std::make_shared<services::MediaAllowList>());
  app.manage(std::make_shared<PendingOpen>(std::move(pending_open)));
}

namespace {

fs::path folder_or_temp(core::Result<fs::path, std::string> folder, const char* fallback) {
  if (folder) return std::move(folder).value();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fallback;
}

}  // namespace

std::shared_ptr<vessel::Sdk> start_sdk(const fs::path& sdk_folder, const std::string& version) {
  vessel::SdkConfig config("lorvex", version);
  config.channel = "production";
  config.storage_dir = sdk_folder / "vessel-sdk";
  auto sdk = vessel::Sdk::init(std::move(config));
  sdk->app_launch();
  return sdk;
}

void setup_app(services::AppContext& app) {
  // 1. Diagnostics: the SDK below the application data folder, kept as shared state.
  const fs::path sdk_folder = folder_or_temp(app.app_data_dir(), "lorvex-desktop");
  app.manage(start_sdk(sdk_folder, std::string(kVersion)));
  // 2. The cache folder, where play copies and archives are prepared, is served.
  admit_cache_folder(app);
}

void on_exit_requested(services::AppContext& app) {
  // A conversion stops first, so that its tasks kill their ffmpeg and remove their
  // temporary files from the output folder before the process ends.
  if (auto convert = app.try_state<ConvertState>()) (void)convert->cancel_and_wait(kExitConversionWait);
  if (auto sdk = app.try_state<vessel::Sdk>()) sdk->app_exit();
}

}  // namespace lorvex::desktop
