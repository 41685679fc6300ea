#pragma once
// The cache scanner: turns scan roots into entries. It never fails; whatever it cannot
// read is left out or marked as a problem of the entry. It cannot be cancelled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

#include "lorvex/core/entry.hpp"

namespace lorvex::core {

// Called on the scanning thread with (files seen, entry.json files found) whenever
// the files-seen count reaches a multiple of 32, and once at the end of each root.
using ScanProgressSink = std::function<void(std::uint64_t files_seen, std::uint64_t entries_found)>;

// A scan's entries. A deque grows without moving what it holds: a vector grown entry by
// entry holds its old and its new block at once, each block the size of every entry's
// record, and a scan keeps hundreds of thousands.
using EntryList = std::deque<Entry>;

struct UnrecognizedDir {
  fs::path dir;
  fs::path source_root;
};

struct ScanReport {
  EntryList entries;
  std::vector<UnrecognizedDir> unrecognized;
  std::vector<fs::path> roots;  // exactly as passed
  std::chrono::nanoseconds elapsed{0};
};

struct ScanCounters {
  std::atomic<std::uint64_t> files_seen{0};
  std::atomic<std::uint64_t> entries_found{0};
};

struct RootScan {
  EntryList entries;
  std::vector<UnrecognizedDir> unrecognized;
};

ScanReport scan_roots(const std::vector<fs::path>& roots, const ScanProgressSink& sink);
ScanReport scan_roots_quiet(const std::vector<fs::path>& roots);
// With counters, counts files and calls the sink; without, does neither.
RootScan scan_root(const fs::path& root, ScanCounters* counters = nullptr,
                   const ScanProgressSink* sink = nullptr);
RootScan scan_single_root(const fs::path& root);

// Path order: component by component, names by code point; a proper prefix first.
bool path_less(const fs::path& a, const fs::path& b);
// True when `path` is `folder` or lies below it (component-wise).
bool path_in_folder(const fs::path& path, const fs::path& folder);

}  // namespace lorvex::core
