#pragma once
// The SDK's one object and its two hooks.
//
// A host builds it once, early:
//   vessel::SdkConfig config("lorvex", "0.2.1");
//   config.channel = "production";
//   config.storage_dir = sdk_folder / "vessel-sdk";
//   auto sdk = vessel::Sdk::init(std::move(config));  // logger, storage, device id
//   sdk->app_launch();                                 // crash handler, "app_launch"
//   ...
//   sdk->app_exit();                                   // "app_exit", then the three uploads

#include <memory>
#include <mutex>
#include <string>

#include "vessel/analytics.hpp"
#include "vessel/backend.hpp"
#include "vessel/config.hpp"
#include "vessel/crash.hpp"
#include "vessel/storage.hpp"

namespace vessel {

// Shared as a whole without an outer lock: its parts guard themselves. app_launch and
// app_exit exclude each other; app_exit holds that lock through its uploads.
class Sdk {
 public:
  // Installs the logger (only the first Sdk of a process decides), creates the storage
  // root, loads or creates the device id and builds the services. A storage root that
  // cannot be created is a fatal error: "sdk storage init: " and the error's debug form.
  static std::shared_ptr<Sdk> init(SdkConfig config);

  // Once until the next app_exit: installs the crash handler and records "app_launch".
  void app_launch();
  // After an app_launch: records "app_exit", then uploads the analytics, crash and
  // feedback queues in that order (without a base address nothing is sent).
  void app_exit();

  const SdkConfig& config() const { return config_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& sdk_version() const { return sdk_version_; }
  const std::shared_ptr<Analytics>& analytics() const { return analytics_; }
  const std::shared_ptr<CrashReporter>& crash_reporter() const { return crash_; }
  const std::shared_ptr<Feedback>& feedback() const { return feedback_; }
  const SdkStorage& storage() const { return *storage_; }

 private:
  Sdk(SdkConfig config, std::string device_id, std::shared_ptr<const SdkStorage> storage);

  SdkConfig config_;
  std::string device_id_;
  std::string sdk_version_;
  std::shared_ptr<const SdkStorage> storage_;
  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<Analytics> analytics_;
  std::shared_ptr<CrashReporter> crash_;
  std::shared_ptr<Feedback> feedback_;
  std::mutex launched_mutex_;
  bool launched_ = false;
};

}  // namespace vessel
