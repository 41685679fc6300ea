#include "lorvex/core/scanner.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lorvex/core/text.hpp"
#include "tree_walk.hpp"

namespace lorvex::core {
namespace {

using Clock = std::chrono::steady_clock;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` equals `lower_target` once its ASCII letters are lower-cased. Bytes that are
// not ASCII never match, which is what comparing the lossy text would give too.
bool iequals(std::string_view name, std::string_view lower_target) {
  if (name.size() != lower_target.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_target[i]) return false;
  }
  return true;
}

bool iends_with(std::string_view name, std::string_view lower_suffix) {
  return name.size() >= lower_suffix.size() &&
         iequals(name.substr(name.size() - lower_suffix.size()), lower_suffix);
}

bool is_segment_name(std::string_view name) { return iends_with(name, ".blv") || iends_with(name, ".flv"); }

enum class FileKind { Other, EntryJson, Stream };

FileKind classify(std::string_view name) {
  if (iequals(name, "entry.json")) return FileKind::EntryJson;
  if (iequals(name, "video.m4s") || iequals(name, "audio.m4s") || is_segment_name(name)) {
    return FileKind::Stream;
  }
  return FileKind::Other;
}

// The walk builds every path as folder + "/" + name, so a file's name and its folder
// are plain slices of its text; slicing needs no allocation and gives the same text
// for a folder wherever it is derived from.
std::string_view file_name(std::string_view native) {
  const auto slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// The folder part of a path's text, or nothing when it has none. "/x" gives "/".
std::optional<std::string_view> parent_text(std::string_view native) {
  const auto slash = native.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return native.substr(0, 1);
  return native.substr(0, slash);
}

// Playback order of a legacy segment: the leading digits of the name before its last
// ".", or the largest value when there are none, they do not fit, or the name starts
// with its last ".".
std::uint64_t segment_key(std::string_view lower_name) {
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const auto dot = lower_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kLast;
  const std::string_view stem = lower_name.substr(0, dot);
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < stem.size() && stem[i] >= '0' && stem[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(stem[i] - '0');
    if (v > (kLast - d) / 10) return kLast;
    v = v * 10 + d;
  }
  return i == 0 ? kLast : v;
}

// One entry folder found during the walk of a root.
struct Folder {
  std::string_view text;            // slice of its first entry.json's path text
  std::size_t first_json = 0;       // index into the entry.json list
  std::vector<std::size_t> streams;  // indices into the stream list, walk order
  fs::path path;
};

// Takes the folder's stream texts out of `stream_files` (each file belongs to one folder).
StreamFiles collect_streams(std::vector<std::string>& stream_files, const Folder& folder) {
  StreamFiles out;
  struct Segment {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Segment> segments;
  std::optional<std::size_t> video, audio;
  std::optional<std::string_view> segment_folder;
  for (const std::size_t i : folder.streams) {
    const std::string& file = stream_files[i];
    const std::string_view name = file_name(file);
    if (iequals(name, "video.m4s")) {
      if (!video) video = i;
    } else if (iequals(name, "audio.m4s")) {
      if (!audio) audio = i;
    } else if (is_segment_name(name)) {
      // Segments of one recording lie in one folder. An entry that kept two quality
      // folders of segments must not have them interleaved into one corrupt list: the
      // folder of the first segment met wins, as the first video.m4s does.
      const auto parent = parent_text(file);
      if (!segment_folder) segment_folder = parent;
      if (parent != segment_folder) continue;
      segments.push_back({segment_key(ascii_lower(name)), i});
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.key < b.key; });
  // The texts are moved out only now: segment_folder is a slice of one of them.
  if (video) out.video = fs::path(std::move(stream_files[*video]));
  if (audio) out.audio = fs::path(std::move(stream_files[*audio]));
  out.segments.reserve(segments.size());
  for (const auto& s : segments) out.segments.emplace_back(std::move(stream_files[s.index]));
  return out;
}

// An entry.json the walk met: its path text and what reading it gave (read while the
// walk held its folder open).
struct EntryJsonFile {
  std::string path;
  Result<std::string, std::string> bytes;
};

Entry build_entry(const fs::path& root, std::vector<EntryJsonFile>& entry_jsons,
                  std::vector<std::string>& stream_files, Folder& folder) {
  Entry e;
  EntryJsonFile& json = entry_jsons[folder.first_json];
  e.entry_json = fs::path(json.path);
  e.root = std::move(folder.path);
  e.source_root = root;
  e.streams = collect_streams(stream_files, folder);

  bool damaged = true;
  if (json.bytes) {
    const std::string bytes = std::move(json.bytes).value();  // not needed after the parse
    auto meta = parse_entry_json(bytes);
    if (meta) {
      e.meta = std::move(meta).value();
      damaged = false;
    }
  }
  if (damaged) e.problems.push_back(EntryProblem::DamagedEntry);
  if (e.streams.video && !e.streams.audio) e.problems.push_back(EntryProblem::NoAudio);
  const bool short_download = e.meta.downloaded_bytes && e.meta.total_bytes &&
                              *e.meta.downloaded_bytes < *e.meta.total_bytes;
  if (e.meta.is_completed == false || short_download) e.problems.push_back(EntryProblem::Incomplete);
  if (!e.streams.video && e.streams.segments.empty()) e.problems.push_back(EntryProblem::MissingVideo);
  return e;
}

// Higher is better when two entries are the same video (0 to 4).
int entry_score(const Entry& e) {
  int score = 0;
  if (e.meta.is_completed == true) score += 2;
  if (e.streams.video || !e.streams.segments.empty()) score += 1;
  if (e.meta.title) score += 1;
  return score;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
    const std::size_t h = std::hash<std::int64_t>{}(p.first);
    return h ^ (std::hash<std::int64_t>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

RootScan scan_root(const fs::path& root, ScanCounters* counters, const ScanProgressSink* sink) {
  const bool report = counters != nullptr && sink != nullptr && *sink;
  std::vector<EntryJsonFile> entry_jsons;
  std::vector<std::string> stream_files;

  detail::walk_regular_files(root, [&](const detail::WalkedFile& file) {
    const std::string& text = file.path();
    const FileKind kind = classify(file_name(text));
    if (kind == FileKind::EntryJson) {
      entry_jsons.push_back({text, file.read(kMaxEntryJsonBytes)});
    } else if (kind == FileKind::Stream) {
      stream_files.push_back(text);
    }
    if (counters) {
      const auto seen = counters->files_seen.fetch_add(1) + 1;
      if (kind == FileKind::EntryJson) counters->entries_found.fetch_add(1);
      if (report && seen % 32 == 0) (*sink)(seen, counters->entries_found.load());
    }
  });
  if (report) (*sink)(counters->files_seen.load(), counters->entries_found.load());

  // Entry folders; the map's keys are slices of the entry.json path texts, which stay put.
  std::vector<Folder> folders;
  std::unordered_map<std::string_view, std::size_t> folder_of;
  folders.reserve(entry_jsons.size());
  folder_of.reserve(entry_jsons.size());
  for (std::size_t i = 0; i < entry_jsons.size(); ++i) {
    const auto parent = parent_text(entry_jsons[i].path);
    if (!parent) continue;
    if (folder_of.try_emplace(*parent, folders.size()).second) {
      folders.push_back({*parent, i, {}, {}});
    }
  }

  // Each stream file goes to the deepest entry folder it lies in: the first one met
  // going up from the file.
  std::vector<fs::path> candidates;
  for (std::size_t i = 0; i < stream_files.size(); ++i) {
    const std::string_view file = stream_files[i];
    std::string_view cur = file;
    bool attached = false;
    while (auto parent = parent_text(cur)) {
      if (const auto it = folder_of.find(*parent); it != folder_of.end()) {
        folders[it->second].streams.push_back(i);
        attached = true;
        break;
      }
      if (*parent == cur) break;
      cur = *parent;
    }
    if (!attached) {
      if (auto parent = parent_text(file)) candidates.emplace_back(std::string(*parent));
    }
  }

  RootScan out;

  // Only the topmost of nested unrecognized folders is reported. In path order a
  // folder's descendants follow it directly, so the last kept one is the only test.
  std::sort(candidates.begin(), candidates.end(), path_less);
  for (auto& c : candidates) {
    if (!out.unrecognized.empty() && path_in_folder(c, out.unrecognized.back().dir)) continue;
    out.unrecognized.push_back({std::move(c), root});
  }

  std::vector<Folder*> with_streams;
  for (auto& f : folders) {
    if (f.streams.empty()) continue;  // an entry folder without streams is not an entry
    f.path = fs::path(std::string(f.text));
    with_streams.push_back(&f);
  }
  std::sort(with_streams.begin(), with_streams.end(),
            [](const Folder* a, const Folder* b) { return path_less(a->path, b->path); });
  out.entries.reserve(with_streams.size());
  for (Folder* f : with_streams) out.entries.push_back(build_entry(root, entry_jsons, stream_files, *f));
  return out;
}

RootScan scan_single_root(const fs::path& root) { return scan_root(root); }

ScanReport scan_roots(const std::vector<fs::path>& roots, const ScanProgressSink& sink) {
  const auto start = Clock::now();
  ScanCounters counters;
  ScanReport report;
  std::unordered_set<std::string> seen_folders;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, PairHash> holders;

  for (const auto& root : roots) {
    RootScan rs = scan_root(root, &counters, &sink);
    // The root's entries join the report (the first root's list is taken over whole),
    // then the new part is filtered in place: entries move at most once more.
    std::size_t read = report.entries.size();
    if (report.entries.empty()) {
      report.entries = std::move(rs.entries);
    } else {
      report.entries.reserve(report.entries.size() + rs.entries.size());
      std::move(rs.entries.begin(), rs.entries.end(), std::back_inserter(report.entries));
    }
    std::size_t write = read;
    for (; read < report.entries.size(); ++read) {
      Entry& e = report.entries[read];
      // Overlapping roots meet the same folder twice; the first meeting decides.
      if (!seen_folders.insert(path_to_text(e.root)).second) continue;
      if (e.meta.avid && e.meta.cid) {
        const auto [it, fresh] = holders.try_emplace({*e.meta.avid, *e.meta.cid}, write);
        if (!fresh) {
          Entry& holder = report.entries[it->second];
          if (entry_score(e) > entry_score(holder)) holder = std::move(e);  // takes the holder's place
          continue;
        }
      }
      if (write != read) report.entries[write] = std::move(e);
      ++write;
    }
    report.entries.erase(report.entries.begin() + static_cast<std::ptrdiff_t>(write), report.entries.end());
    for (auto& u : rs.unrecognized) report.unrecognized.push_back(std::move(u));
  }
  report.roots = roots;
  report.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return report;
}

ScanReport scan_roots_quiet(const std::vector<fs::path>& roots) {
  return scan_roots(roots, ScanProgressSink([](std::uint64_t, std::uint64_t) {}));
}

}  // namespace lorvex::core
