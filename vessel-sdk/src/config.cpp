/*
 * Chooses where the SDK keeps its files: VESSEL_SDK_HOME as given, else an absolute
 * XDG_CONFIG_HOME or HOME configuration folder, else a relative ".vessel-sdk". The product id is
 * always appended as the last component.
 */
#include "vessel/config.hpp"

#include <cstdlib>

namespace vessel {

std::filesystem::path default_storage_home() {
  if (const char* home = std::getenv("VESSEL_SDK_HOME")) return std::filesystem::path(home);
  // The per-user configuration folder, as the XDG rules give it.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "vessel-sdk";
  const char* user_home = std::getenv("HOME");
  if (user_home != nullptr && user_home[0] == '/') {
    return std::filesystem::path(user_home) / ".config" / "vessel-sdk";
  }
  return ".vessel-sdk";
}

std::filesystem::path storage_root(const SdkConfig& config) {
  const auto home = config.storage_dir ? *config.storage_dir : default_storage_home();
  return home / config.product_id;
}

}  // namespace vessel
