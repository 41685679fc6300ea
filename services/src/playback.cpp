#include "lorvex/services/playback.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/remux.hpp"
#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/file_lock.hpp"
#include "lorvex/services/file_io.hpp"
#include "lorvex/services/path_hash.hpp"

namespace lorvex::services {

namespace {

constexpr std::string_view kNoStream = "该条目没有可播放的视频流";
constexpr std::string_view kAacCodec = "mp4a.40.2";

PlayInfo unplayable() {
  PlayInfo p;
  p.mode = "unplayable";
  p.detail = std::string(kNoStream);
  return p;
}

// Folder equality by components: repeated and trailing separators do not matter.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto next = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  auto ai = a.begin(), ae = a.end(), bi = b.begin(), be = b.end();
  for (;;) {
    next(ai, ae);
    next(bi, be);
    if (ai == ae || bi == be) return ai == ae && bi == be;
    if (ai->native() != bi->native()) return false;
    ++ai;
    ++bi;
  }
}

// Paths handed to other programs are absolute, so that none begins with "-" and is
// taken for an option.
std::string program_arg(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return core::path_arg(ec ? p : abs);
}

Result<fs::path, std::string> make_play_dir(const fs::path& cache) {
  const fs::path play = cache / "play";
  std::error_code ec;
  fs::create_directories(play, ec);
  if (ec) return core::unexpected(ec.message());
  return play;
}

std::uint64_t big_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `n` bytes at `pos`; false on a short read or an error.
bool read_at(int fd, std::uint64_t pos, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Whether the file is a fragmented MP4: a top-level "moof" comes before any "mdat".
// Media-source buffers take only fragments; a plain MP4 (an unreadable or cut file too,
// and anything but a regular file) is not one.
bool is_fragmented_mp4(const fs::path& file) {
  auto opened = core::open_regular_file(file, core::Links::Follow);
  if (!opened) return false;
  const int fd = opened->fd();
  std::uint64_t pos = 0;
  // The first fragment follows ftyp and moov; a few boxes are enough to tell.
  for (int box = 0; box < 32; ++box) {
    std::array<unsigned char, 16> h{};
    if (!read_at(fd, pos, h.data(), 8)) return false;
    const std::string_view type(reinterpret_cast<const char*>(h.data() + 4), 4);
    if (type == "moof") return true;
    if (type == "mdat") return false;
    std::uint64_t size = big_endian(h.data(), 4);
    if (size == 1) {
      if (!read_at(fd, pos + 8, h.data() + 8, 8)) return false;
      size = big_endian(h.data() + 8, 8);
    }
    if (size < 8) return false;  // 0 runs to the end of the file: no fragment after it
    pos += size;
  }
  return false;
}

// Makes the copy unless a fragmented one is already there (copies made before the
// premux wrote fragments are made again). The cache-folder error is returned
// unprefixed; callers add their own prefix.
struct PremuxFailure {
  bool cache_unavailable = false;
  std::string text;
};

Result<fs::path, PremuxFailure> premux(AppContext& app, const core::Entry& entry, std::string_view entry_text,
                                       core::ProcessLauncher& launcher) {
  auto cache = app.app_cache_dir();
  if (!cache) return PremuxFailure{true, cache.error()};
  auto play = make_play_dir(*cache);
  if (!play) return PremuxFailure{false, play.error()};
  const fs::path copy = premux_cache_file(*play, entry_text);
  // Calls for one copy take turns, in this program and in any other on the same cache
  // folder: the second finds the first one's copy and reuses it.
  FileLock lock(premux_lock_file(*play, entry_text), {.bound = kPremuxLockWait, .idle = kPremuxIdleWait});
  if (!lock.held()) return PremuxFailure{false, std::string(kPremuxBusyText)};
  std::error_code ec;
  if (fs::exists(fs::symlink_status(copy, ec))) {
    if (is_fragmented_mp4(copy)) return copy;
    // A plain or cut copy goes first: the runner never replaces a file at its output.
    fs::remove(copy, ec);
    if (ec) return PremuxFailure{false, ec.message()};
  }

  core::RemuxJob job;
  job.expected_ms = entry.meta.duration_ms;
  for (const auto& s : entry.streams.segments) job.segments.push_back(fs::absolute(s, ec));
  job.output = fs::absolute(copy, ec);
  if (entry.streams.video) job.video = fs::absolute(*entry.streams.video, ec);
  if (entry.streams.audio) job.audio = fs::absolute(*entry.streams.audio, ec);
  job.title = entry.meta.title;
  // Fragmented, so that the window's media-source buffers take the copy; mpv and the
  // system's players play it as well.
  core::RemuxOptions opts;
  opts.fragmented = true;
  opts.write_title = true;
  // What premuxes of programs that have ended left behind goes first.
  core::remove_stale_temp_files(*play);
  // A token nobody else holds: a premux cannot be cancelled. Each progress report tells
  // those waiting for the copy that this premux is still at work.
  auto run = core::remux_with_progress(job, opts, core::resolve_ffmpeg_tools(), core::new_cancel_token(),
                                       [&lock](const core::ProgressUpdate&) { lock.refresh(); }, launcher);
  if (!run) return PremuxFailure{false, premux_error_text(run.error())};
  return run->output;  // where the runner put it (another name only if the copy's was taken meanwhile)
}

std::string skipped_text(std::size_t k) {
  return k == 0 ? std::string() : "，跳过 " + std::to_string(k) + " 条不可播放";
}

// Whether `file` is there and holds nothing; a file whose size cannot be told is not.
bool empty_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return !ec && size == 0;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PlayInfo& p) {
  j = nlohmann::ordered_json::object();
  j["mode"] = p.mode;
  j["videoPath"] = core::or_null(p.video_path);
  j["audioPath"] = core::or_null(p.audio_path);
  j["videoCodecs"] = p.video_codecs;
  j["audioCodecs"] = p.audio_codecs;
  j["durationMs"] = p.duration_ms ? nlohmann::ordered_json(*p.duration_ms) : nlohmann::ordered_json(nullptr);
  j["codecName"] = p.codec_name;
  j["detail"] = p.detail;
}

void to_json(nlohmann::ordered_json& j, const ExternalPlayResult& r) {
  j = nlohmann::ordered_json{{"strategy", r.strategy}, {"detail", r.detail}};
}

std::string mse_video_codecs(std::string_view codec_name) {
  if (codec_name == "av1") return "av01.0.08M.08";
  if (codec_name == "h264") return "avc1.640028,avc1.42E01E,avc1.4D401F,avc1.640033";
  if (codec_name == "hevc") return "hvc1.1.6.L93.B0,hvc1.1.6.L120.90,hev1.1.6.L93.B0,hev1.1.6.L120.90";
  return "avc1.640028,avc1.42E01E,avc1.4D401F,hvc1.1.6.L93.B0,hev1.1.6.L93.B0";
}

std::string probe_video_codec(const fs::path& file, const core::FfmpegTools& tools, core::ProcessLauncher& launcher) {
  if (!tools.ffprobe) return "unknown";
  auto run = launcher.run_captured(core::Command{
      *tools.ffprobe,
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1",
       program_arg(file)}});
  if (!run || run->exit_code != 0) return "unknown";
  const std::string text = core::utf8_lossy(run->out);
  const std::string name(core::trim_unicode(text));
  return name.empty() ? "unknown" : name;
}

std::string premux_error_text(const core::CoreError& e) { return "预混流失败：" + e.message(); }

fs::path premux_cache_file(const fs::path& play_dir, std::string_view entry_text) {
  return play_dir / (fnv1a64_hex(entry_text) + ".mp4");
}

fs::path premux_lock_file(const fs::path& play_dir, std::string_view entry_text) {
  return play_dir / ("." + fnv1a64_hex(entry_text) + ".lock");
}

Result<core::Entry, std::string> find_entry_at(std::string_view entry_text) {
  const fs::path dir = core::text_to_path(entry_text);
  core::RootScan scan = core::scan_single_root(dir);
  for (auto& e : scan.entries) {
    if (same_folder(e.root, dir)) return std::move(e);
  }
  return core::unexpected("无法识别的条目目录：" + std::string(entry_text));
}

Result<PlayInfo, std::string> play_info(std::string_view entry_text, core::ProcessLauncher& launcher) {
  auto found = find_entry_at(entry_text);
  if (!found) return core::unexpected(found.error());
  const core::Entry& e = *found;
  if (!core::is_convertible(e)) return unplayable();
  PlayInfo p;
  p.duration_ms = e.meta.duration_ms;
  if (!e.streams.segments.empty()) {
    p.mode = "legacy";
    p.detail = "老格式分段需先预混流";
    return p;
  }
  const auto tools = core::resolve_ffmpeg_tools();
  p.mode = "mse";
  p.codec_name = e.streams.video ? probe_video_codec(*e.streams.video, tools, launcher) : "unknown";
  if (e.streams.video) p.video_path = core::path_to_text(*e.streams.video);
  // An empty audio file (a download that never began it) is left out, as a missing one
  // is: an audio buffer that nothing fills would hold the video back for good.
  if (e.streams.audio && !empty_file(*e.streams.audio)) p.audio_path = core::path_to_text(*e.streams.audio);
  p.video_codecs = mse_video_codecs(p.codec_name);
  p.audio_codecs = std::string(kAacCodec);
  p.detail = "MSE 双流直读";
  return p;
}

Result<PlayInfo, std::string> premux_play_info(AppContext& app, std::string_view entry_text,
                                               core::ProcessLauncher& launcher) {
  auto found = find_entry_at(entry_text);
  if (!found) return core::unexpected(found.error());
  if (!core::is_convertible(*found)) return unplayable();
  auto copy = premux(app, *found, entry_text, launcher);
  if (!copy) return core::unexpected(copy.error().text);
  PlayInfo p;
  p.mode = "mse";
  p.video_path = core::path_to_text(*copy);
  p.codec_name = probe_video_codec(*copy, core::resolve_ffmpeg_tools(), launcher);
  p.video_codecs = mse_video_codecs(p.codec_name) + "," + std::string(kAacCodec);
  p.duration_ms = found->meta.duration_ms;
  p.detail = "预混流完成，应用内播放";
  return p;
}

Result<ExternalPlayResult, std::string> play_external(AppContext& app, std::string_view entry_text,
                                                      core::ProcessLauncher& launcher) {
  auto found = find_entry_at(entry_text);
  if (!found) return core::unexpected(found.error());
  const core::Entry& e = *found;
  if (!core::is_convertible(e)) return ExternalPlayResult{"error", std::string(kNoStream)};

  // The strategies in the order they are tried; each answers, fails, or passes (nothing).
  using Strategy = std::function<std::optional<Result<ExternalPlayResult, std::string>>()>;
  const Strategy mpv_direct = [&]() -> std::optional<Result<ExternalPlayResult, std::string>> {
    if (!e.streams.segments.empty() || !e.streams.video) return std::nullopt;
    const auto mpv = core::find_in_path("mpv");
    if (!mpv) return std::nullopt;
    core::Command cmd{fs::path(*mpv), {}};
    if (e.streams.audio) cmd.args.push_back("--audio-file=" + program_arg(*e.streams.audio));
    cmd.args.push_back(program_arg(*e.streams.video));
    if (!launcher.start_detached(cmd)) return std::nullopt;  // the premuxed route follows
    return ExternalPlayResult{"mpv-direct", "mpv 双流直读，零等待"};
  };
  const Strategy remux_player = [&]() -> std::optional<Result<ExternalPlayResult, std::string>> {
    auto copy = premux(app, e, entry_text, launcher);
    if (!copy) {
      const auto& f = copy.error();
      return core::unexpected(f.cache_unavailable ? "缓存目录不可用：" + f.text : f.text);
    }
    if (auto opened = app.open_path(*copy); !opened) return core::unexpected("无法调用系统播放器：" + opened.error());
    return ExternalPlayResult{"remux-player", "已预混流到缓存并用系统播放器打开"};
  };
  for (const Strategy* s : {&mpv_direct, &remux_player}) {
    if (auto r = (*s)()) return std::move(*r);
  }
  return core::unexpected(std::string(kNoStream));  // not reached: the last strategy always answers
}

Result<ExternalPlayResult, std::string> play_queue_playlist(AppContext& app, const std::vector<std::string>& entry_texts,
                                                            core::ProcessLauncher& launcher) {
  auto cache = app.app_cache_dir();
  if (!cache) return core::unexpected(cache.error());
  auto play = make_play_dir(*cache);
  if (!play) return core::unexpected(play.error());

  std::vector<std::string> list;
  std::size_t skipped = 0;
  for (const auto& text : entry_texts) {
    auto info = premux_play_info(app, text, launcher);
    if (!info || info->mode != "mse" || !info->video_path) {
      ++skipped;
      continue;
    }
    list.push_back(core::path_arg(core::text_to_path(*info->video_path)));
  }
  if (list.empty()) return core::unexpected(std::string("队列里没有可播放的条目"));

  std::string body = "#EXTM3U\n";
  for (const auto& p : list) body += p + "\n";
  // Another program may make a playlist in the same second, and its player reads it
  // later: each program's list goes whole to a name of its own, never over another's.
  auto playlist = core::write_to_free_name(*play / ("queue-" + std::to_string(unix_seconds_now()) + ".m3u"), body);
  if (!playlist) return core::unexpected(playlist.error().detail);

  const std::string n = std::to_string(list.size());
  if (const auto mpv = core::find_in_path("mpv")) {
    auto started = launcher.start_detached(core::Command{fs::path(*mpv), {"--playlist=" + program_arg(*playlist)}});
    if (!started) return core::unexpected("mpv 启动失败：" + started.error().message());
    return ExternalPlayResult{"mpv-playlist", "mpv 播放列表连播 " + n + " 条（预混流完成" + skipped_text(skipped) + "）"};
  }
  if (auto opened = app.open_path(*playlist); !opened) return core::unexpected("无法打开播放列表：" + opened.error());
  return ExternalPlayResult{"m3u-system", "已生成 m3u 播放列表（" + n + " 条）交系统关联播放器" + skipped_text(skipped)};
}

}  // namespace lorvex::services
