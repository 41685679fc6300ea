/*
 * Gives the app data and cache directories by reading the process's user environment and passing
 * it to the user-dirs service functions.
 */
#include "lorvex/desktop/xdg_app_context.hpp"

#include "lorvex/services/user_dirs.hpp"

namespace lorvex::desktop {

core::Result<fs::path, std::string> XdgAppContext::app_data_dir() {
  return services::user_app_data_dir(services::process_user_environment());
}

core::Result<fs::path, std::string> XdgAppContext::app_cache_dir() {
  return services::user_cache_dir(services::process_user_environment());
}

}  // namespace lorvex::desktop
