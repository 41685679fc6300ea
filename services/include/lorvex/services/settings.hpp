#pragma once
// The user's settings: one record in settings.json in the per-user application data
// folder. Nothing is kept in memory: every user reads the file anew, every change
// replaces it whole (through a temporary file of its own and a rename), so a reader,
// in this program or another, sees the old record or the new one, never a part.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/result.hpp"
#include "lorvex/services/user_dirs.hpp"

namespace lorvex::services {

class AppContext;

// The fields in the order of their JSON keys. The two defaults that depend on the
// machine (output_dir, concurrency) are set by default_settings().
struct Settings {
  std::string output_dir;                                   // outputDir
  std::string normal_template = "{title} - P{page} {part}";  // normalTemplate
  std::string bangumi_template = "{season} - {index:2} {episode}";  // bangumiTemplate
  std::uint64_t concurrency = 4;                            // concurrency (0 is kept)
  bool faststart = true;                                    // faststart
  bool write_title = true;                                  // writeTitle
  bool sidecar = false;                                     // sidecar
  bool cover = false;                                       // cover
  bool include_incomplete = false;                          // includeIncomplete
  std::string theme = "dark";                               // theme
  std::vector<std::string> last_roots;                      // lastRoots, newest first
  std::vector<std::string> roots;                           // roots of the last scan
  std::string sort_key = "time";                            // sortKey
  bool sort_asc = false;                                    // sortAsc

  bool operator==(const Settings&) const = default;
};

// The defaults of this machine: outputDir is the videos folder (else the home folder,
// else ".") joined with "Lorvex"; concurrency the processor count, at most 4, 4 when
// unknown. Never fails.
Settings default_settings();
// The same for a given environment and processor count (0: unknown).
Settings default_settings_for(const UserEnvironment& env, unsigned processors);

// The folder that conversions write into and reveal_output_dir opens: outputDir, or,
// when that is empty (a hand-edited file), the default outputDir of this machine.
fs::path output_folder(const Settings& s);

// The record as a JSON object with its 14 keys in field order.
nlohmann::ordered_json settings_to_json(const Settings& s);
// Reads a parsed value: an object (exact keys; other keys skipped) or an array of the
// values in field order (at most 14). Missing keys take `defaults`. One value of the
// wrong type refuses the whole value; the error is the reader's description.
// (The page's `settings` argument: settings_from_json(arg), its error an argument error.)
core::Result<Settings, std::string> settings_from_json(const nlohmann::ordered_json& value,
                                                       const Settings& defaults = default_settings());
core::Result<Settings, std::string> settings_from_json(const nlohmann::json& value,
                                                       const Settings& defaults = default_settings());
// Reads the bytes of a settings file: one JSON value, nothing but white space around
// it; a byte-order mark, comments or a repeated key make it unreadable.
core::Result<Settings, std::string> settings_from_text(std::string_view bytes,
                                                       const Settings& defaults = default_settings());
// The file's form: pretty-printed, two spaces per level, no newline at the end.
std::string settings_file_text(const Settings& s);

// The settings file's path; its folder is created. Fails with the per-user folder's
// error ("unknown path") or the system's text.
core::Result<fs::path, std::string> settings_path(AppContext& app);
// The stored record; defaults when the file is missing, damaged or over 1 MiB, or cannot
// be read at all (nothing is written). Anything but a missing file is said on standard
// error with the file's name and the reason. Fails only when settings_path fails.
core::Result<Settings, std::string> load_settings_file(AppContext& app);
// How long a save waits for "settings.json.lock" while another save or update holds
// it, in this program or another. A save takes milliseconds: a holder that keeps the
// lock longer is stopped or stuck, and the caller is told so instead of waiting for it.
inline constexpr std::chrono::seconds kSettingsLockWait{5};
// The failure when that wait ran out; nothing was written.
inline constexpr std::string_view kSettingsBusyText = "设置文件正被另一个程序使用，请稍后再试";
// The failure, before "：" and the system's text, when settings.json is there but cannot
// be read (its user may not read it, a folder or a FIFO is in its place, EIO, EMFILE,
// ESTALE): what it holds is unknown, so nothing is written over it. Only a missing file
// (ENOENT, ENOTDIR) is a first run.
inline constexpr std::string_view kSettingsUnreadableText = "设置文件无法读取，未保存";
// The failure, before "：" and the system's text, when a file that is no record could
// not be kept aside before being replaced; nothing was written.
inline constexpr std::string_view kSettingsNotKeptText = "无法备份已损坏的设置文件，未保存";

// Replaces the file whole. On failure settings.json is unchanged and no temporary file
// stays. Saves hold "settings.json.lock" (flock), shared by every program of the user,
// waiting for it at most kSettingsLockWait (then kSettingsBusyText); a lock file that
// cannot be opened fails the save with the system's text. No save writes more than the
// load reads (1 MiB): the folder lists keep what of them fits (`roots` its first folders,
// then `lastRoots` its newest), and a record too large even without them fails with
// "设置内容超过上限（1 MiB），未保存".
// Every save and update reads the file under the lock first: one that cannot be read
// fails it with kSettingsUnreadableText. One that is read but is no record (damaged, or
// over what update_settings_file reads) is replaced, but kept first as
// "settings.json.unreadable" beside it (one copy, of the last one replaced; said on
// standard error): the file itself, linked, so that what a program writing it in place
// adds afterwards is kept too (a copy of its bytes where links are refused). When it
// cannot be kept, nothing is written (kSettingsNotKeptText).
core::Result<void, std::string> save_settings_file(AppContext& app, const Settings& s);
// The same save, made only while the stored record is still `expected` (the record, as
// load_settings_file gave it, that the change was made from): a change made from a record
// that another save has replaced since, in this program or another, would undo that
// save. Gives nothing when it saved; else the record stored now, nothing written, for the
// change to be made again from it. A file over the read cap that an older version wrote
// is read as update_settings_file reads it: its record is the one stored (the defaults
// for one that is no record even so); a file that cannot be read fails it, as it fails
// every save.
core::Result<std::optional<Settings>, std::string> save_settings_file_if(AppContext& app, const Settings& s,
                                                                         const Settings& expected);
// Load, change and save under the same lock as every save (waited for as long), so that
// no save made in between, by this program or another, is lost. The lock's or the
// load's error (kSettingsUnreadableText among them) ends it before `change` runs; the
// save's error is the result. A file over 1 MiB (as older versions wrote) is read here up
// to 64 MiB, not taken for the defaults, so its settings are kept; a larger one is no
// record, and the change is made to the defaults and replaces it, kept aside as a
// damaged file is. Not for the window's main loop.
core::Result<void, std::string> update_settings_file(AppContext& app,
                                                     const std::function<void(Settings&)>& change);

}  // namespace lorvex::services
