#pragma once
// The resident memory of this process as the kernel counts it, for the benches' peaks.

#include <fstream>
#include <string>

namespace lorvex::bench {

// VmRSS or VmHWM of this process, in KiB (-1 when the kernel gives none).
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// VmHWM counts again from now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace lorvex::bench
