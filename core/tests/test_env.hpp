#pragma once
// Small helpers shared by the core tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>
#include <string>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/scoped_env.hpp"

namespace lorvex::core::testing {

using fixtures::ScopedEnv;

// Writes a file the system can run directly (a "#!" script), never through a shell
// command line.
inline void write_executable(const std::filesystem::path& p, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fixtures::write_file(p, text);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::others_read);
}

// The concat lists of this process still in the temporary folder.
inline std::vector<std::filesystem::path> leftover_lists() {
  std::vector<std::filesystem::path> out;
  const std::string prefix = "lorvex-concat-" + std::to_string(::getpid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// A process id no process can have: above the system's largest. A temporary file named
// with it was left by a program that has ended.
inline long gone_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 4194304;
  in >> max;
  return max + 1;
}

// Files in a folder, to check that no temporary output stays behind.
inline std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace lorvex::core::testing
