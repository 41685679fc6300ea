#pragma once
// The steps of the scan and delete_entry_roots commands around their jobs. The
// dispatcher runs them as long commands: the short steps in the command's task, the
// jobs on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "lorvex/core/result.hpp"

namespace lorvex::services {
class AppContext;
}

namespace lorvex::desktop {

namespace fs = std::filesystem;

// The texts that name existing folders (links followed), in order, duplicates kept.
// Writes "扫描目录不存在，已忽略：" and the text, one line each, to `err` for the others.
std::vector<fs::path> existing_scan_roots(const std::vector<std::string>& texts, std::ostream& err);

// The history after a scan of `roots`: they come first in their order (each once, at
// its first place), then the earlier items equal (byte for byte) to none of them; at
// most 30 items.
std::vector<std::string> updated_last_roots(std::vector<std::string> last,
                                            const std::vector<std::string>& roots);

// The scan's steps after its job: stores `roots` as the settings' roots and moves them
// to the front of lastRoots (load, change and save under the settings lock; settings
// that cannot be loaded or saved are left alone, and "扫描目录未记录到设置：" with the
// reason goes to std::cerr), then admits the roots to the media scheme, whatever became
// of the settings.
void record_scan_roots(services::AppContext& app, const std::vector<std::string>& roots);

// The job of delete_entry_roots. Removes each text that names an existing folder (links
// followed to find it, one component at a time, so a path of any length is found) and
// answers how many were removed; texts naming anything else are skipped. A folder is
// removed only when it holds an entry.json and lies strictly below one of `allowed`
// (canonical folders); any other folder, and the first removal that fails, end the job
// with "删除失败 " + text + "：" + reason, leaving the folders removed before. Removal
// never follows a link (a link inside the folder is removed, not what it points to),
// never enters another file system mounted inside the folder (that entry fails with
// nothing outside its own file system touched), holds a bounded number of descriptors
// however deep the tree, and removes entry.json last, so an entry whose removal stopped
// part way is still listed and can be deleted again. Two programs may delete the same
// entries at once: a folder found here that the other removes meanwhile, in whole or in
// part, counts as removed (an empty folder without entry.json, which such a removal
// leaves for a moment, is removed too); only what is still there fails.
core::Result<std::uint32_t, std::string> delete_roots_worker(const std::vector<std::string>& roots,
                                                             const std::vector<fs::path>& allowed);

}  // namespace lorvex::desktop
