#pragma once
// MediaAllowList: the canonical folders below which the media scheme serves files.
// Created empty at start-up, filled with the cache folder and every scanned folder,
// never shrunk, never saved.

#include <filesystem>
#include <vector>

#include "lorvex/core/poison_mutex.hpp"

namespace lorvex::services {

class AppContext;
namespace fs = std::filesystem;

class MediaAllowList {
 public:
  // Creates each folder (errors ignored), canonicalises it and appends it unless an
  // equal path is already listed; one lock for the whole list. A lock left poisoned by
  // a holder that failed ends the process (the list may be half-changed).
  void add(const std::vector<fs::path>& folders);
  // A copy of the list, taken under the lock.
  std::vector<fs::path> snapshot() const;

 private:
  mutable core::PoisonMutex mu_;
  std::vector<fs::path> folders_;
};

// Adds folders to the application's MediaAllowList; without one, does nothing.
void allow_media_paths(AppContext& app, const std::vector<fs::path>& folders);

// True when `canonical` is one of `folders` or lies below one (component by component:
// "/a/bc" is not below "/a/b").
bool lies_below_any(const fs::path& canonical, const std::vector<fs::path>& folders);

}  // namespace lorvex::services
