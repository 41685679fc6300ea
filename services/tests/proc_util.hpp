#pragma once
// Test helpers around started programs: waiting for a file they write, and finding
// zombie children of this process.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lorvex/fixtures/patience.hpp"

namespace lorvex::testproc {

// Waits until the file exists and holds at least one line end; false after `limit`.
inline bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = fixtures::kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find('\n') != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Children of this process that have ended but were not reaped.
inline int zombie_children() {
  int count = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(d.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) ++count;
  }
  return count;
}

// Waits up to `limit` for every zombie child to be reaped; answers how many remain.
inline int zombies_after(std::chrono::milliseconds limit = fixtures::kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int z = zombie_children();
  while (z > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    z = zombie_children();
  }
  return z;
}

}  // namespace lorvex::testproc
