#pragma once
// Finding ffmpeg and ffprobe, the argument list of one ffmpeg run, the ffconcat list of
// legacy segments, and the ffprobe duration probe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/process.hpp"

namespace lorvex::core {

namespace fs = std::filesystem;

struct FfmpegTools {
  fs::path ffmpeg;                 // always set
  std::optional<fs::path> ffprobe; // absent: probe_duration yields nothing, starts nothing

  bool operator==(const FfmpegTools&) const = default;
};

// The input of one ffmpeg run. A non-empty `segments` makes it a legacy job, converted
// from the segments alone; otherwise it is a DASH job from `video` and maybe `audio`.
struct RemuxJob {
  std::optional<std::uint64_t> expected_ms;
  std::vector<fs::path> segments;  // legacy segments in playback order
  fs::path output;
  std::optional<fs::path> video;
  std::optional<fs::path> audio;
  std::optional<std::string> title;
};

struct RemuxOptions {
  bool faststart = false;    // move the index in front of the media data
  bool write_title = false;  // write the job's title into the file's metadata
  // Fragmented MP4 with an empty index in front (media-source buffers accept only
  // fragments); takes the place of faststart.
  bool fragmented = false;
};

// Looked up afresh on every call; never fails. For each tool: LORVEX_FFMPEG (or
// LORVEX_FFPROBE) when set and not empty, taken unchanged; else find_in_path; else the
// bare name, which the system's program search resolves when it is started.
FfmpegTools resolve_ffmpeg_tools();

// The search path of this platform (POSIX): PATH split at ':', an empty element meaning
// the current folder (the result is then "./name"), the bare name, the first regular
// executable file (links followed) winning. Nothing when PATH is unset, when nothing
// matches, or when the match is not valid UTF-8 (the search then stops).
std::optional<std::string> find_in_path(std::string_view program);

// The Windows form of the search, pure so that it can be tested anywhere. `path` and
// `pathext` are the variables' values (absent when unset; a `pathext` that is not valid
// UTF-8 counts as unset); `is_file` says whether a candidate is a regular file.
// Folders form the outer loop, the upper-cased extensions the inner one.
std::optional<std::string> find_in_windows_path(std::string_view program,
                                                std::optional<std::string_view> path,
                                                std::optional<std::string_view> pathext,
                                                const std::function<bool(const std::string&)>& is_file);
// Windows path-list rules: ';' separates, a stretch in double quotes may hold ';' and
// the quotes are dropped, empty elements stay ("" is one empty element).
std::vector<std::string> split_windows_path_list(std::string_view list);

// A path as one argument of ffmpeg: its native bytes on POSIX, so that names that are
// not UTF-8 still reach the file.
std::string path_arg(const fs::path& p);

// The arguments of one run, without the program name. `list_path` must be present for
// a legacy job (its absence is a programming error: std::logic_error). `ffmpeg_output`
// is the file ffmpeg writes (the temporary ".part" path).
std::vector<std::string> build_ffmpeg_args(const RemuxJob& job, const RemuxOptions& opts,
                                           const std::optional<fs::path>& list_path,
                                           const fs::path& ffmpeg_output);

// "ffconcat version 1.0\n" and one "file '...'\n" line per segment, "'" written as
// "'\''". Paths are written as given; the runner passes absolute paths without line
// breaks (a line break cannot be expressed in the list).
std::string ffconcat_list_text(std::span<const fs::path> segments);

// Duration in seconds by ffprobe; nothing when ffprobe is absent, cannot be started,
// exits with another code than 0, prints something that is not UTF-8 or not a number.
// Waits for ffprobe without a time limit, unless `cancel` is set: ffprobe is then
// killed and the duration is unknown.
std::optional<double> probe_duration(const fs::path& file, const FfmpegTools& tools,
                                     ProcessLauncher& launcher = system_processes());
std::optional<double> probe_duration(const fs::path& file, const FfmpegTools& tools, const CancelToken& cancel,
                                     ProcessLauncher& launcher = system_processes());

// A decimal floating-point number filling the whole text (an optional leading '+',
// "inf" and "nan" accepted); nothing otherwise.
std::optional<double> parse_decimal_f64(std::string_view text);

}  // namespace lorvex::core
