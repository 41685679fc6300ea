/*
 * Keeps a mutex-guarded list of canonical folders, and tests whether a canonical path lies below
 * any of them.
 */
#include "lorvex/services/media_allow_list.hpp"

#include <algorithm>
#include <system_error>

#include "lorvex/core/scanner.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::services {

void MediaAllowList::add(const std::vector<fs::path>& folders) {
  auto lock = mu_.lock();
  // A poisoned lock is fatal rather than an error the caller could handle.
  if (lock.poisoned()) core::fatal_poisoned_lock("MediaAllowList");
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // so the cache folder is listed on a first run
    // Folders that cannot be canonicalised are skipped silently. Folders that resolve to the same
    // canonical path are stored once.
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) continue;
    const bool listed = std::any_of(folders_.begin(), folders_.end(),
                                    [&](const fs::path& p) { return p == canonical; });
    if (!listed) folders_.push_back(std::move(canonical));
  }
}

std::vector<fs::path> MediaAllowList::snapshot() const {
  auto lock = mu_.lock();
  if (lock.poisoned()) core::fatal_poisoned_lock("MediaAllowList");
  return folders_;
}

void allow_media_paths(AppContext& app, const std::vector<fs::path>& folders) {
  // Does nothing if the app has no MediaAllowList registered.
  if (auto list = app.try_state<MediaAllowList>()) list->add(folders);
}

// The caller must pass an already canonical path, because no resolution is done here.
bool lies_below_any(const fs::path& canonical, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return core::path_in_folder(canonical, f); });
}

}  // namespace lorvex::services
