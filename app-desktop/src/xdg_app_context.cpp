#include "lorvex/desktop/xdg_app_context.hpp"

#include <cstdlib>

#include "lorvex/desktop/app_config.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

namespace {

// Until the services' own XDG lookup is part of the build; the rule is the same.
core::Result<fs::path, std::string> xdg_base(const char* variable, const char* home_relative) {
  const char* v = std::getenv(variable);
  if (v && *v == '/') return fs::path(v) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / home_relative / kIdentifier;
  return core::unexpected(std::string("unknown path"));
}

}  // namespace

core::Result<fs::path, std::string> XdgAppContext::app_data_dir() {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

core::Result<fs::path, std::string> XdgAppContext::app_cache_dir() {
  return xdg_base("XDG_CACHE_HOME", ".cache");
}

}  // namespace lorvex::desktop
