#pragma once
// Playback strategies: how an entry is played in the window (straight from its DASH
// streams, or from a premuxed copy), outside it (mpv on the streams, or a premuxed copy
// with the system's associated player), and a queue as one m3u playlist.
//
// Entries are named by the folder text the page received; each call finds the entry
// again by scanning that folder, so nothing is kept between calls. Premuxed copies and
// playlists live in the cache folder's "play" and are never cleaned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/entry.hpp"
#include "lorvex/core/error.hpp"
#include "lorvex/core/ffmpeg.hpp"
#include "lorvex/core/process.hpp"
#include "lorvex/core/result.hpp"

namespace lorvex::services {

class AppContext;
namespace fs = std::filesystem;

struct PlayInfo {
  std::string mode;                        // "unplayable", "legacy" or "mse"
  std::optional<std::string> video_path;   // videoPath
  std::optional<std::string> audio_path;   // audioPath
  std::string video_codecs;                // videoCodecs
  std::string audio_codecs;                // audioCodecs
  std::optional<std::uint64_t> duration_ms;  // durationMs
  std::string codec_name;                  // codecName
  std::string detail;

  bool operator==(const PlayInfo&) const = default;
};

struct ExternalPlayResult {
  std::string strategy;  // "mpv-direct", "remux-player", "mpv-playlist", "m3u-system", "error"
  std::string detail;

  bool operator==(const ExternalPlayResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const PlayInfo& p);
void to_json(nlohmann::ordered_json& j, const ExternalPlayResult& r);

// The media codec strings the in-app player tries for a probed codec name (exact match).
std::string mse_video_codecs(std::string_view codec_name);

// The first video stream's codec name by ffprobe; "unknown" when there is no ffprobe,
// it cannot be started, fails, or prints nothing. Never fails.
std::string probe_video_codec(const fs::path& file, const core::FfmpegTools& tools,
                              core::ProcessLauncher& launcher = core::system_processes());

// "预混流失败：" and the error's text.
std::string premux_error_text(const core::CoreError& e);

// `play_dir` joined with the FNV-1a hex of the entry text exactly as given, and ".mp4".
fs::path premux_cache_file(const fs::path& play_dir, std::string_view entry_text);
// The lock file of that copy, beside it: "." + the same hex + ".lock".
fs::path premux_lock_file(const fs::path& play_dir, std::string_view entry_text);

// How a premux waits for another premux of the same copy, in this program or another.
// The premux at work refreshes the copy's lock at every progress report of ffmpeg
// (twice a second); one that shows none for kPremuxIdleWait is stuck or stopped, and the
// wait ends with kPremuxBusyText. kPremuxLockWait bounds the wait for any holder.
inline constexpr std::chrono::seconds kPremuxIdleWait{15};
inline constexpr std::chrono::minutes kPremuxLockWait{10};
inline constexpr std::string_view kPremuxBusyText = "预混流失败：该条目正由另一个程序预混流，且已长时间没有进展，请稍后再试";

// The entry whose folder is `entry_text` (components compared; a trailing separator
// does not matter), found by scanning that folder alone.
core::Result<core::Entry, std::string> find_entry_at(std::string_view entry_text);

core::Result<PlayInfo, std::string> play_info(std::string_view entry_text,
                                              core::ProcessLauncher& launcher = core::system_processes());

// Makes (or reuses) the premuxed copy, a fragmented MP4, and answers how to play it. A
// copy is reused when it is fragmented; any other file at its path is removed and made
// again. Calls for one copy at the same time, in this program or another on the same
// cache folder, run one after the other (premux_lock_file); the second reuses the first's
// copy, or fails with kPremuxBusyText when the first shows no progress. A copy appears
// only whole, by the runner's rename.
core::Result<PlayInfo, std::string> premux_play_info(AppContext& app, std::string_view entry_text,
                                                     core::ProcessLauncher& launcher = core::system_processes());

// mpv on the streams when mpv is on the search path and starts, else the premuxed copy
// handed to the associated player. mpv is started detached and never waited for.
core::Result<ExternalPlayResult, std::string> play_external(
    AppContext& app, std::string_view entry_text, core::ProcessLauncher& launcher = core::system_processes());

// Premuxes each entry in turn (skipping those that fail) and plays the playlist of the
// copies in mpv, or with the associated player when there is no mpv.
core::Result<ExternalPlayResult, std::string> play_queue_playlist(
    AppContext& app, const std::vector<std::string>& entry_texts,
    core::ProcessLauncher& launcher = core::system_processes());

}  // namespace lorvex::services
