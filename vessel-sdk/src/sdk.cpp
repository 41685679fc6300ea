/*
 * Builds the SDK object and drives its launch and exit. init sets up logging once per process,
 * opens storage with a failure being fatal, loads or creates the device id, and gives one shared
 * storage and backend to the analytics, crash and feedback services. A mutex and a launched flag
 * guard app_launch and app_exit, so repeated calls do nothing and exit acts only after a launch.
 */
#include "vessel/sdk.hpp"

#include "vessel/log.hpp"
#include "vessel/panic.hpp"
#include "vessel/platform.hpp"

namespace vessel {

std::shared_ptr<Sdk> Sdk::init(SdkConfig config) {
  static std::once_flag logger_once;
  std::call_once(logger_once, [&] { init_logger(config.debug); });
  auto storage = SdkStorage::init(config);
  if (!storage) fatal_error("sdk storage init: " + storage.error().debug());
  auto shared_storage = std::make_shared<const SdkStorage>(std::move(storage).value());
  std::string device_id = load_or_create_device_id(*shared_storage);
  return std::shared_ptr<Sdk>(
      new Sdk(std::move(config), std::move(device_id), std::move(shared_storage)));
}

Sdk::Sdk(SdkConfig config, std::string device_id, std::shared_ptr<const SdkStorage> storage)
    : config_(std::move(config)),
      device_id_(std::move(device_id)),
      sdk_version_(kSdkVersion),
      storage_(std::move(storage)),
      backend_(std::make_shared<const Backend>(config_.base_url, config_.timeout_secs)) {
  // analytics_ must exist before crash_, which takes it as an argument; config_ and device_id_ are
  // already set by the member initializers.
  analytics_ = std::make_shared<Analytics>(config_, device_id_, sdk_version_, backend_, storage_);
  crash_ = std::make_shared<CrashReporter>(config_, device_id_, sdk_version_, backend_, storage_,
                                           analytics_);
  feedback_ = std::make_shared<Feedback>(config_, device_id_, sdk_version_, backend_, storage_);
}

void Sdk::app_launch() {
  std::lock_guard lock(launched_mutex_);
  if (launched_) return;
  crash_->install_handler();
  analytics_->track("app_launch", Json::object());
  launched_ = true;
}

void Sdk::app_exit() {
  std::lock_guard lock(launched_mutex_);
  if (!launched_) return;
  analytics_->track("app_exit");
  analytics_->flush();
  crash_->flush();
  feedback_->flush();
  launched_ = false;
}

}  // namespace vessel
