#pragma once
// Zip import: an archive of a cache folder is extracted once into a folder of its own
// below the per-user cache folder, which is then scanned like any folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/result.hpp"
#include "lorvex/services/file_lock.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kZipMaxEntries = 100000;
inline constexpr std::uint64_t kZipMaxTotalBytes = 64ULL << 30;  // declared sizes

// How open_zip_job waits for another extraction of the same archive, in this program or
// another. The extraction at work refreshes the archive's lock as it writes (twice a
// second while it gets on); one that shows no progress for kZipIdleWait is stuck
// or stopped, and the wait ends with kZipStalledText. kZipLockWait bounds the wait for
// any holder (an archive of many gigabytes takes minutes); then it ends with kZipBusyText.
inline constexpr std::chrono::seconds kZipIdleWait{15};
inline constexpr std::chrono::minutes kZipLockWait{30};
inline constexpr std::string_view kZipStalledText = "该 zip 包正由另一个程序解压，且已长时间没有进展，请稍后再试";
inline constexpr std::string_view kZipBusyText = "该 zip 包正由另一个程序解压，长时间仍未完成，请稍后再试";

// `base` joined with "<stem>-<fnv1a64 hex of archive_text>"; stem "archive" when the
// path has none.
fs::path zip_extract_dir(const fs::path& base, std::string_view archive_text);

// The relative path an entry name is written to, lexically resolved ("a/../b" -> "b"),
// or nothing when the name is unsafe: it holds a NUL, is absolute (a root, "\" or a
// drive letter), or climbs above the destination. Both "/" and "\" separate components.
std::optional<fs::path> safe_entry_path(std::string_view name);

// Extracts every safe entry below `dest` (created with its parents). Links are never
// created, and a link already in the way is replaced, never followed. Fails with the
// user-facing text; what was written so far stays. `progress`, when given, is called on
// the calling thread after each entry written and after each piece (up to a MiB) of an
// entry's bytes.
core::Result<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest,
                                            const std::function<void()>& progress = {});

// The extraction folder as text: answered at once when it already holds something,
// otherwise extracted first, into "." + hash + "." + pid + ".tmp" in `base`, renamed into
// place when whole (a failed extraction leaves nothing). Calls for one archive text at
// the same time, in this program or another (the lock file "." + hash + ".lock" in
// `base`), run one after the other, so the second finds the first one's result. A call
// that waits for another within `wait` and does not get its turn fails with
// kZipStalledText (no progress for wait.idle) or kZipBusyText (wait.bound), and writes
// nothing.
core::Result<std::string, std::string> open_zip_job(std::string_view archive_text, const fs::path& base,
                                                    FileLock::Wait wait = {.bound = kZipLockWait,
                                                                           .idle = kZipIdleWait});

}  // namespace lorvex::services
