#pragma once
// The SDK's configuration and where its storage root lies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vessel {

struct SdkConfig {
  // The product identifier: the storage root's folder name, written into every event and
  // crash record.
  std::string product_id;
  // The host program's version, written into events and crash records.
  std::string app_version;
  // Release channel; carried in the configuration only.
  std::string channel = "production";
  // Base address of the upload backend; absent means nothing is ever sent.
  std::optional<std::string> base_url;
  // Folder under which the storage root is made; absent means default_storage_home().
  std::optional<std::filesystem::path> storage_dir;
  // Time-out of one whole upload request in seconds (0 counts as 1).
  std::uint64_t timeout_secs = 10;
  // Debug logging when this configuration installs the logger.
  bool debug = false;

  SdkConfig(std::string product_id_, std::string app_version_)
      : product_id(std::move(product_id_)), app_version(std::move(app_version_)) {}
};

// $VESSEL_SDK_HOME as given when set; else the per-user configuration folder
// ($XDG_CONFIG_HOME, or $HOME/.config) joined with "vessel-sdk"; else ".vessel-sdk".
std::filesystem::path default_storage_home();

// The configured storage_dir (default_storage_home() when absent) joined with product_id.
std::filesystem::path storage_root(const SdkConfig& config);

}  // namespace vessel
