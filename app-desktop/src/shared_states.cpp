#include "lorvex/desktop/shared_states.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

std::optional<std::string> PendingOpen::take() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out;
  out.swap(folder_);
  return out;
}

void register_shared_states(services::AppContext& app, std::optional<std::string> pending_open) {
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

void setup_app(services::AppContext& app) {
  // Diagnostics start: the SDK object is created and registered here once the
  // diagnostics SDK is part of the build.
  const fs::path cache = folder_or_temp(app.app_cache_dir(), "lorvex-desktop-cache");
  services::allow_media_paths(app, {cache});
}

void on_exit_requested(services::AppContext& /*app*/) {
  // The SDK's exit hook runs here once the diagnostics SDK is part of the build.
}

}  // namespace lorvex::desktop
