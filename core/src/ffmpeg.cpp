/*
 * Locates the ffmpeg and ffprobe programs and builds their command lines. resolve_ffmpeg_tools
 * prefers an environment variable, then a PATH search, then the bare name. find_in_windows_path
 * runs the same kind of search over Windows-style lists, using PATHEXT extensions and a file test
 * the caller supplies. build_ffmpeg_args makes a remux to MP4, either from video and optional
 * audio inputs or from segments joined through the list ffconcat_list_text writes. probe_duration
 * runs ffprobe and parses the duration it prints.
 */
#include "lorvex/core/ffmpeg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

fs::path resolve_tool(const char* variable, std::string_view name) {
  // An empty variable counts as unset, so LORVEX_FFMPEG set to nothing still searches PATH.
  if (auto v = env(variable); v && !v->empty()) return fs::path(*v);
  if (auto found = find_in_path(name)) return fs::path(*found);
  // With no match the bare name is returned, so resolve_ffmpeg_tools sets both tools every time.
  return fs::path(std::string(name));
}

bool is_executable_file(const std::string& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  // stat follows links; a folder, or a file this process may not execute, is skipped.
  return S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// Windows joining: an empty folder gives the bare name; a folder ending in a separator
// or a drive colon takes the name directly.
std::string windows_join(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;
  const char last = folder.back();
  // "C:" with "ffmpeg.EXE" gives "C:ffmpeg.EXE", while "C:\tools" gives "C:\tools\ffmpeg.EXE".
  if (last == '\\' || last == '/' || (folder.size() == 2 && last == ':')) return folder + file;
  return folder + "\\" + file;
}

}  // namespace

FfmpegTools resolve_ffmpeg_tools() {
  FfmpegTools tools;
  tools.ffmpeg = resolve_tool("LORVEX_FFMPEG", "ffmpeg");
  tools.ffprobe = resolve_tool("LORVEX_FFPROBE", "ffprobe");
  return tools;
}

std::optional<std::string> find_in_path(std::string_view program) {
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate =
        folder.empty() ? "./" + std::string(program)
                       : (fs::path(std::string(folder)) / std::string(program)).native();
    if (is_executable_file(candidate)) {
      // A match that is not valid UTF-8 ends the search with nothing instead of trying later
      // folders.
      if (!is_valid_utf8(candidate)) return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> split_windows_path_list(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  bool in_quote = false;
  for (const char c : list) {
    if (c == '"') {
      // Quotes only turn splitting off and on, and are dropped: "C:\a;b";D: gives C:\a;b and D:.
      in_quote = !in_quote;
    } else if (c == ';' && !in_quote) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last piece is always pushed, so an empty list gives one empty folder, which windows_join
  // turns into the bare name.
  out.push_back(std::move(current));
  return out;
}

std::optional<std::string> find_in_windows_path(std::string_view program,
                                                std::optional<std::string_view> path,
                                                std::optional<std::string_view> pathext,
                                                const std::function<bool(const std::string&)>& is_file) {
  if (!path) return std::nullopt;
  std::string_view ext_text = kDefaultPathExt;
  // A PATHEXT that is not valid UTF-8 is replaced by the default list; extensions are upper-cased
  // either way.
  if (pathext && is_valid_utf8(*pathext)) ext_text = *pathext;
  std::vector<std::string> exts;
  for (;;) {
    const auto semi = ext_text.find(';');
    exts.push_back(ascii_upper(ext_text.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    ext_text.remove_prefix(semi + 1);
  }
  for (const auto& folder : split_windows_path_list(*path)) {
    // Folders form the outer loop, so any extension in an earlier folder wins over a later folder.
    for (const auto& ext : exts) {
      const std::string candidate = windows_join(folder, std::string(program) + ext);
      if (is_file(candidate)) {
        if (!is_valid_utf8(candidate)) return std::nullopt;
        return candidate;
      }
    }
  }
  return std::nullopt;
}

std::string path_arg(const fs::path& p) {
#ifdef _WIN32
  return path_to_text(p);
#else
  return p.native();
#endif
}

std::vector<std::string> build_ffmpeg_args(const RemuxJob& job, const RemuxOptions& opts,
                                           const std::optional<fs::path>& list_path,
                                           const fs::path& ffmpeg_output) {
  const bool legacy = !job.segments.empty();
  // Segments with no concat list are a caller error, thrown before any argument is built.
  if (legacy && !list_path) throw std::logic_error("legacy remux 需要 concat 清单");
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error"};
  if (legacy) {
    a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", path_arg(*list_path)});
  } else {
    if (job.video) a.insert(a.end(), {"-i", path_arg(*job.video)});
    if (job.audio) a.insert(a.end(), {"-i", path_arg(*job.audio)});
    a.insert(a.end(), {"-map", "0:v:0"});
    // Input indexes follow the order of the -i arguments: the video is input 0 and the audio input
    // 1.
    if (job.audio) a.insert(a.end(), {"-map", "1:a:0"});
  }
  a.insert(a.end(), {"-c", "copy"});
  // Segment audio is converted from ADTS framing to the form the MP4 container stores.
  if (legacy) a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
  if (opts.write_title && job.title) a.insert(a.end(), {"-metadata", "title=" + *job.title});
  // fragmented takes precedence: faststart is ignored when both are set.
  if (opts.fragmented) {
    a.insert(a.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  } else if (opts.faststart) {
    a.insert(a.end(), {"-movflags", "+faststart"});
  }
  // Progress goes to standard output as key=value lines, while -nostats turns off the usual status
  // output.
  a.insert(a.end(), {"-f", "mp4", "-progress", "pipe:1", "-nostats", path_arg(ffmpeg_output)});
  return a;
}

std::string ffconcat_list_text(std::span<const fs::path> segments) {
  std::string out = "ffconcat version 1.0\n";
  for (const auto& seg : segments) {
    out += "file '";
    for (const char c : path_arg(seg)) {
      if (c == '\'') {
        // A quote inside a path closes the quoted text, adds an escaped quote and reopens it: it's
        // becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out += "'\n";
  }
  return out;
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // One leading '+' is accepted, which from_chars alone would reject; "++1" and "+-1" are
    // refused.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Text after the number fails the parse, so "12.5s" gives nothing; from_chars also accepts "inf"
  // and "nan".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<double> probe_duration(const fs::path& file, const FfmpegTools& tools,
                                     ProcessLauncher& launcher) {
  return probe_duration(file, tools, CancelToken{}, launcher);
}

std::optional<double> probe_duration(const fs::path& file, const FfmpegTools& tools, const CancelToken& cancel,
                                     ProcessLauncher& launcher) {
  if (!tools.ffprobe) return std::nullopt;
  Command cmd{*tools.ffprobe,
              {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.native()}};
  auto run = launcher.run_captured(cmd, cancel);
  // A failed launch, a non-zero exit or output that is not valid UTF-8 each give nothing rather
  // than an error.
  if (!run || run->exit_code != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  return parse_decimal_f64(trim_unicode(run->out));
}

}  // namespace lorvex::core
