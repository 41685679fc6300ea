#pragma once
// Small helpers shared by the core tests.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lorvex/fixtures/media.hpp"

namespace lorvex::core::testing {

// Sets (or unsets) an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes a file the system can run directly (a "#!" script), never through a shell
// command line.
inline void write_executable(const std::filesystem::path& p, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fixtures::write_file(p, text);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::others_read);
}

}  // namespace lorvex::core::testing
