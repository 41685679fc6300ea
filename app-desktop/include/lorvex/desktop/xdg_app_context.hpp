#pragma once
// The per-user folders of both transports, by the XDG rules of this process's
// environment (read at each call, so the test host follows the variables it is given).

#include "lorvex/services/app_context.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

class XdgAppContext : public services::AppContext {
 public:
  core::Result<fs::path, std::string> app_data_dir() override;
  core::Result<fs::path, std::string> app_cache_dir() override;
};

}  // namespace lorvex::desktop
