#pragma once
// The shared states of start-up, and the start and exit hooks. Every state is
// registered once, before the event loop starts, and lives until the process ends.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lorvex/core/poison_mutex.hpp"
#include "lorvex/desktop/convert.hpp"

namespace lorvex::services {
class AppContext;
}
namespace vessel {
class Sdk;
}

namespace lorvex::desktop {

// The folder given on the command line, until the page takes it.
class PendingOpen {
 public:
  explicit PendingOpen(std::optional<std::string> folder) : folder_(std::move(folder)) {}
  // The folder text exactly as given, the first time; nothing afterwards. A lock left
  // poisoned by a failed holder ends the process.
  std::optional<std::string> take();

 private:
  core::PoisonMutex mu_;
  std::optional<std::string> folder_;
};

// Registers ConvertState (empty), MediaAllowList (empty) and PendingOpen, in this order,
// after routing the library's fatal errors (core::fatal_error) to the panic hook.
void register_shared_states(services::AppContext& app, std::optional<std::string> pending_open);

// The diagnostics SDK of the program ("lorvex", `version`, channel "production", storage
// below `sdk_folder`/"vessel-sdk"), launched: crash handler installed, "app_launch" recorded.
std::shared_ptr<vessel::Sdk> start_sdk(const std::filesystem::path& sdk_folder,
                                       const std::string& version);

// The setup hook, once, on the main thread when the event loop has started: the SDK below
// the application data folder (else the temporary folder's "lorvex-desktop") registered as
// shared state, then the per-user cache folder (else the temporary folder's
// "lorvex-desktop-cache") admitted to the media allow list. Never fails.
void setup_app(services::AppContext& app);

// How long the exit request waits for a cancelled conversion to stop. Stopping takes a
// fraction of a second (the runner looks at its token every 150 ms and kills ffmpeg);
// the bound only keeps a child that cannot be ended from holding the exit for good.
inline constexpr std::chrono::milliseconds kExitConversionWait{10'000};

// The exit request (window closed, SIGTERM, SIGINT), on the main thread, before the loop
// ends: the running conversion cancelled and waited for (at most kExitConversionWait),
// then the SDK's exit hook ("app_exit", queue flushes) when the SDK is registered.
void on_exit_requested(services::AppContext& app);

}  // namespace lorvex::desktop
