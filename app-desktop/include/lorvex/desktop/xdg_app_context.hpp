#pragma once
// The per-user folders of both transports, from the XDG variables:
// $XDG_CONFIG_HOME (else ~/.config) and $XDG_CACHE_HOME (else ~/.cache), joined with
// the identifier; "unknown path" when neither the variable nor HOME is set.

#include "lorvex/services/app_context.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

class XdgAppContext : public services::AppContext {
 public:
  core::Result<fs::path, std::string> app_data_dir() override;
  core::Result<fs::path, std::string> app_cache_dir() override;
};

}  // namespace lorvex::desktop
