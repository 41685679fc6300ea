#pragma once
// Zip import: an archive of a cache folder is extracted once into a folder of its own
// below the per-user cache folder, which is then scanned like any folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kZipMaxEntries = 100000;
inline constexpr std::uint64_t kZipMaxTotalBytes = 64ULL << 30;  // declared sizes

// `base` joined with "<stem>-<fnv1a64 hex of archive_text>"; stem "archive" when the
// path has none.
fs::path zip_extract_dir(const fs::path& base, std::string_view archive_text);

// The relative path an entry name is written to, lexically resolved ("a/../b" -> "b"),
// or nothing when the name is unsafe: it holds a NUL, is absolute (a root, "\" or a
// drive letter), or climbs above the destination. Both "/" and "\" separate components.
std::optional<fs::path> safe_entry_path(std::string_view name);

// Extracts every safe entry below `dest` (created with its parents). Links are never
// created, and a link already in the way is replaced, never followed. Fails with the
// user-facing text; what was written so far stays.
core::Result<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest);

// The extraction folder as text: answered at once when it already holds something,
// otherwise extracted first, into "." + hash + "." + pid + ".tmp" in `base`, renamed into
// place when whole (a failed extraction leaves nothing). Calls for one archive text at
// the same time, in this program or another (the lock file "." + hash + ".lock" in
// `base`), run one after the other, so the second finds the first one's result.
core::Result<std::string, std::string> open_zip_job(std::string_view archive_text,
                                                    const fs::path& base);

}  // namespace lorvex::services
