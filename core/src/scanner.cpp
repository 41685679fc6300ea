#include "lorvex/core/scanner.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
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

// Path order on texts the walk built (no empty components): component by component is
// byte by byte with the separator below every other byte.
bool text_path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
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

// The stream files the walk has met and no entry has taken yet, in walk order: their
// texts one after another in one buffer, which the walk reuses from entry to entry.
class PendingStreams {
 public:
  std::size_t size() const { return spans_.size(); }
  std::string_view operator[](std::size_t i) const { return std::string_view(text_).substr(spans_[i].first, spans_[i].second); }
  void push_back(std::string_view file) {
    spans_.emplace_back(text_.size(), file.size());
    text_.append(file);
  }
  // Forgets the files from the `first` on.
  void truncate(std::size_t first) {
    if (first >= spans_.size()) return;
    text_.resize(spans_[first].first);
    spans_.resize(first);
  }

 private:
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and size in text_
};

// The entry's stream files from the stream files below its folder, files[first] on, in
// walk order. Each becomes a path that shares the text of the entry folder `root`.
StreamFiles collect_streams(const CompactPath& root, const PendingStreams& files, std::size_t first) {
  const std::size_t root_len = root.size();
  auto below_root = [&](std::string_view file) { return root.followed_by(file.substr(root_len)); };
  StreamFiles out;
  struct Segment {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Segment> segments;
  std::optional<std::string_view> segment_folder;
  for (std::size_t i = first; i < files.size(); ++i) {
    const std::string_view file = files[i];
    const std::string_view name = file_name(file);
    if (iequals(name, "video.m4s")) {
      if (!out.video) out.video = below_root(file);
    } else if (iequals(name, "audio.m4s")) {
      if (!out.audio) out.audio = below_root(file);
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
  out.segments.reserve(segments.size());
  for (const auto& s : segments) out.segments.push_back(below_root(files[s.index]));
  return out;
}

// The first entry.json listed in a folder: the folder, the file, and what reading it
// gave (read while the walk held its folder open).
struct EntryJsonFile {
  CompactPath root;
  CompactPath path;  // shares the folder's text
  Result<std::string, std::string> bytes;

  EntryJsonFile(std::string_view file, Result<std::string, std::string> read) : bytes(std::move(read)) {
    // The folder is the file's parent: the walk root's own text loses a trailing
    // separator here, as it does for every file's folder.
    const std::string_view folder = *parent_text(file);
    root = CompactPath(folder);
    path = root.followed_by(file.substr(folder.size()));
  }
};

Entry build_entry(const CompactPath& source_root, EntryJsonFile& json, const PendingStreams& streams,
                  std::size_t first_stream) {
  Entry e;
  e.root = std::move(json.root);
  e.entry_json = std::move(json.path);
  e.source_root = source_root;
  e.streams = collect_streams(e.root, streams, first_stream);

  bool damaged = true;
  if (json.bytes) {
    auto meta = parse_entry_json(std::move(json.bytes).value());  // kept as the raw text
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

// Builds each entry as soon as the walk has left its folder. Every stream file below
// an entry folder has been met by then, and the deeper entry folders below it have
// taken theirs, since the walk leaves them first; so the stream files still waiting
// below the folder are exactly its own. What the walk holds at any time is the
// entries built so far and the files of the folders it is in.
class RootWalk final : public detail::TreeVisitor {
 public:
  RootWalk(const fs::path& root, ScanCounters* counters, const ScanProgressSink* sink)
      : source_root_(root), counters_(counters), sink_(counters != nullptr && sink != nullptr && *sink ? sink : nullptr) {}

  void enter_folder() override { folders_.push_back({pending_.size(), std::nullopt}); }

  void on_file(const detail::WalkedFile& file) override {
    const std::string& text = file.path();
    const FileKind kind = classify(file_name(text));
    if (kind == FileKind::EntryJson) {
      // A second name that lower-cases to entry.json names the same folder: the first one counts.
      auto& json = folders_.back().entry_json;
      if (!json) json.emplace(text, file.read(kMaxEntryJsonBytes));
    } else if (kind == FileKind::Stream) {
      pending_.push_back(text);
    }
    if (counters_) {
      const auto seen = counters_->files_seen.fetch_add(1) + 1;
      if (kind == FileKind::EntryJson) counters_->entries_found.fetch_add(1);
      if (sink_ && seen % 32 == 0) (*sink_)(seen, counters_->entries_found.load());
    }
  }

  void leave_folder() override {
    Folder folder = std::move(folders_.back());
    folders_.pop_back();
    if (!folder.entry_json || pending_.size() == folder.first_stream) return;  // not an entry
    built_.push_back(build_entry(source_root_, *folder.entry_json, pending_, folder.first_stream));
    pending_.truncate(folder.first_stream);
  }

  void report_end() const {
    if (sink_) (*sink_)(counters_->files_seen.load(), counters_->entries_found.load());
  }

  // The entries in path order of their folders.
  EntryList take_entries() {
    sort_by_root(built_);
    return std::move(built_);
  }

  // The stream files that lie in no entry folder.
  const PendingStreams& unclaimed() const { return pending_; }

 private:
  struct Folder {
    std::size_t first_stream;  // the first of `pending_` that lies below this folder
    std::optional<EntryJsonFile> entry_json;
  };

  // Sorts through an index, then moves each entry once along its cycle: sorting the
  // entries themselves would move each of them many times.
  static void sort_by_root(EntryList& entries) {
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // A root the walk built is whole in its shared text.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return text_path_less(entries[a].root.shared_text(), entries[b].root.shared_text());
    });
    // Position i takes the entry at order[i]; a placed position is marked by order[i] == i.
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == i) continue;
      Entry held = std::move(entries[i]);
      std::size_t at = i;
      while (order[at] != i) {
        const std::size_t from = order[at];
        entries[at] = std::move(entries[from]);
        order[at] = static_cast<std::uint32_t>(at);
        at = from;
      }
      entries[at] = std::move(held);
      order[at] = static_cast<std::uint32_t>(at);
    }
  }

  CompactPath source_root_;  // shared by every entry of the root
  ScanCounters* counters_;
  const ScanProgressSink* sink_;
  std::vector<Folder> folders_;       // the folders the walk is in, the root first
  PendingStreams pending_;
  EntryList built_;                   // in walk order until sorted
};

// Drops every entry whose folder text an earlier entry had (overlapping roots meet the
// same folder twice); the texts are the native ones, which the page's text follows one
// to one.
void drop_repeated_folders(EntryList& entries, std::vector<bool>& dropped) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  auto text = [&](std::uint32_t i) { return entries[i].root.shared_text(); };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = text(a).compare(text(b));
    return c != 0 ? c < 0 : a < b;
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (text(order[k]) == text(order[k - 1])) dropped[order[k]] = true;
  }
}

// Entries with the same avid and cid are one video: the first one's place keeps the
// first of the best-scored copies. That is what taking them one at a time gives, each
// later copy replacing the holder only when it scores strictly higher.
void keep_best_copies(EntryList& entries, std::vector<bool>& dropped) {
  std::vector<std::uint32_t> keyed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryMeta& m = entries[i].meta;
    if (!dropped[i] && m.avid && m.cid) keyed.push_back(static_cast<std::uint32_t>(i));
  }
  auto key = [&](std::uint32_t i) { return std::pair(*entries[i].meta.avid, *entries[i].meta.cid); };
  std::sort(keyed.begin(), keyed.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a < b;
  });
  for (std::size_t g = 0; g < keyed.size();) {
    std::size_t end = g + 1;
    while (end < keyed.size() && key(keyed[end]) == key(keyed[g])) ++end;
    const std::uint32_t place = keyed[g];
    std::uint32_t best = place;
    int best_score = entry_score(entries[place]);
    for (std::size_t k = g + 1; k < end; ++k) {
      const std::uint32_t i = keyed[k];
      dropped[i] = true;
      if (const int s = entry_score(entries[i]); s > best_score) {
        best = i;
        best_score = s;
      }
    }
    if (best != place) entries[place] = std::move(entries[best]);
    g = end;
  }
}

}  // namespace

RootScan scan_root(const fs::path& root, ScanCounters* counters, const ScanProgressSink* sink) {
  RootWalk walk(root, counters, sink);
  detail::walk_tree(root, walk);
  walk.report_end();

  RootScan out;
  // Only the topmost of nested unrecognized folders is reported. In path order a
  // folder's descendants follow it directly, so the last kept one is the only test.
  std::vector<fs::path> candidates;
  for (std::size_t i = 0; i < walk.unclaimed().size(); ++i) {
    if (auto parent = parent_text(walk.unclaimed()[i])) candidates.emplace_back(std::string(*parent));
  }
  std::sort(candidates.begin(), candidates.end(), path_less);
  for (auto& c : candidates) {
    if (!out.unrecognized.empty() && path_in_folder(c, out.unrecognized.back().dir)) continue;
    out.unrecognized.push_back({std::move(c), root});
  }
  out.entries = walk.take_entries();
  return out;
}

RootScan scan_single_root(const fs::path& root) { return scan_root(root); }

ScanReport scan_roots(const std::vector<fs::path>& roots, const ScanProgressSink& sink) {
  const auto start = Clock::now();
  ScanCounters counters;
  ScanReport report;
  for (const auto& root : roots) {
    RootScan rs = scan_root(root, &counters, &sink);
    if (report.entries.empty()) {
      report.entries = std::move(rs.entries);  // the first root's list is taken over whole
    } else {
      while (!rs.entries.empty()) {  // each entry's old place is let go as it moves
        report.entries.push_back(std::move(rs.entries.front()));
        rs.entries.pop_front();
      }
    }
    for (auto& u : rs.unrecognized) report.unrecognized.push_back(std::move(u));
  }

  // The duplicate rules over the entries in their order, the first root's first: a
  // folder met again is dropped, whatever became of its first meeting; then of the
  // rest, each video keeps its best copy.
  std::vector<bool> dropped(report.entries.size(), false);
  if (roots.size() > 1) drop_repeated_folders(report.entries, dropped);  // one root meets each folder once
  keep_best_copies(report.entries, dropped);
  std::size_t write = 0;
  for (std::size_t read = 0; read < report.entries.size(); ++read) {
    if (dropped[read]) continue;
    if (write != read) report.entries[write] = std::move(report.entries[read]);
    ++write;
  }
  report.entries.erase(report.entries.begin() + static_cast<std::ptrdiff_t>(write), report.entries.end());

  report.roots = roots;
  report.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return report;
}

ScanReport scan_roots_quiet(const std::vector<fs::path>& roots) {
  return scan_roots(roots, ScanProgressSink([](std::uint64_t, std::uint64_t) {}));
}

}  // namespace lorvex::core
