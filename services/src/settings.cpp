#include "lorvex/services/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/own_temp_file.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/file_lock.hpp"

namespace lorvex::services {
namespace {

using Member = std::variant<std::string Settings::*, std::uint64_t Settings::*, bool Settings::*,
                            std::vector<std::string> Settings::*>;
struct Field {
  const char* key;
  Member member;
};

// The one list of keys, in file order; both JSON forms follow it.
const std::array<Field, 14> kFields{{
    {"outputDir", &Settings::output_dir},
    {"normalTemplate", &Settings::normal_template},
    {"bangumiTemplate", &Settings::bangumi_template},
    {"concurrency", &Settings::concurrency},
    {"faststart", &Settings::faststart},
    {"writeTitle", &Settings::write_title},
    {"sidecar", &Settings::sidecar},
    {"cover", &Settings::cover},
    {"includeIncomplete", &Settings::include_incomplete},
    {"theme", &Settings::theme},
    {"lastRoots", &Settings::last_roots},
    {"roots", &Settings::roots},
    {"sortKey", &Settings::sort_key},
    {"sortAsc", &Settings::sort_asc},
}};

// A settings file larger than this is no settings file: it is unreadable, and reading it
// whole would hold the window's main loop for as long as it takes.
constexpr std::uint64_t kSettingsReadCap = 1 << 20;
// What a change reads of a file over the read cap that an older version wrote.
constexpr std::uint64_t kOlderFileCap = 64 << 20;
constexpr const char* kSettingsTooLarge = "设置内容超过上限（1 MiB），未保存";

// The lock of every save, and of update_settings_file's whole turn, shared by every
// program of this user: "settings.json.lock" beside the file.
fs::path lock_path(const fs::path& settings_file) {
  fs::path p = settings_file;
  p += ".lock";
  return p;
}

template <class J>
std::string describe(const J& v) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
    case T::number_unsigned: return "integer `" + core::dump_json(nlohmann::ordered_json(v)) + "`";
    case T::number_float: return "floating point `" + core::dump_json(nlohmann::ordered_json(v)) + "`";
    case T::string: return "string " + core::dump_json(nlohmann::ordered_json(v));
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

template <class J>
std::string type_error(const J& v, const char* expected, const char* key) {
  return "invalid type: " + describe(v) + ", expected " + expected + " for key `" + key + "`";
}

// Reads one value into its field, or says why it cannot.
template <class J>
core::Result<void, std::string> read_field(const Field& f, const J& v, Settings& out) {
  struct Reader {
    const J& v;
    const char* key;
    Settings& out;
    core::Result<void, std::string> operator()(std::string Settings::*m) const {
      if (!v.is_string()) return core::unexpected(type_error(v, "a string", key));
      out.*m = v.template get<std::string>();
      return {};
    }
    core::Result<void, std::string> operator()(bool Settings::*m) const {
      if (!v.is_boolean()) return core::unexpected(type_error(v, "a boolean", key));
      out.*m = v.template get<bool>();
      return {};
    }
    core::Result<void, std::string> operator()(std::uint64_t Settings::*m) const {
      const bool ok = v.is_number_unsigned() ||
                      (v.is_number_integer() && v.template get<std::int64_t>() >= 0);
      if (!ok) return core::unexpected(type_error(v, "an unsigned 64-bit integer", key));
      out.*m = v.template get<std::uint64_t>();
      return {};
    }
    core::Result<void, std::string> operator()(std::vector<std::string> Settings::*m) const {
      if (!v.is_array()) return core::unexpected(type_error(v, "a sequence of strings", key));
      std::vector<std::string> items;
      items.reserve(v.size());
      for (const auto& item : v) {
        if (!item.is_string()) return core::unexpected(type_error(item, "a string", key));
        items.push_back(item.template get<std::string>());
      }
      out.*m = std::move(items);
      return {};
    }
  };
  return std::visit(Reader{v, f.key, out}, f.member);
}

template <class J>
core::Result<Settings, std::string> from_json(const J& value, const Settings& defaults) {
  Settings s = defaults;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto field = std::find_if(kFields.begin(), kFields.end(),
                                      [&](const Field& f) { return it.key() == f.key; });
      if (field == kFields.end()) continue;  // unknown keys are skipped with their value
      if (auto r = read_field(*field, it.value(), s); !r) return core::unexpected(r.error());
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size()) {
      return core::unexpected("invalid length " + std::to_string(value.size()) +
                              ", expected at most " + std::to_string(kFields.size()) + " elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_field(kFields[i], value[i], s); !r) return core::unexpected(r.error());
    }
    return s;
  }
  return core::unexpected("invalid type: " + describe(value) + ", expected struct Settings");
}



// No save writes a text the next load would refuse. A record over the cap keeps its
// other keys whole and gives way in its folder lists, the only keys that grow without
// bound (a scan of thousands of folders stores each in `roots`): `roots` loses its last
// folders first, then `lastRoots` its oldest, as many as it takes. A record that does
// not fit even without them (one of its texts alone is that large) is refused.
core::Result<std::string, std::string> file_text_within_cap(Settings s, const fs::path& path) {
  std::string text = settings_file_text(s);
  if (text.size() <= kSettingsReadCap) return text;
  const std::size_t roots = s.roots.size(), last_roots = s.last_roots.size();
  for (auto list : {&Settings::roots, &Settings::last_roots}) {
    std::vector<std::string> all = std::move(s.*list);
    // The longest prefix that fits: no more items than hold the cap's bytes themselves,
    // then halving between fitting and not.
    std::size_t hi = 0;
    for (std::uint64_t bytes = 0; hi < all.size() && (bytes += all[hi].size()) <= kSettingsReadCap;) ++hi;
    std::size_t lo = 0;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      (s.*list).assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
      if (settings_file_text(s).size() <= kSettingsReadCap) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    (s.*list).assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
    text = settings_file_text(s);
    if (text.size() <= kSettingsReadCap) {
      std::fprintf(stderr, "%s: settings over 1 MiB; stored %zu of %zu folders in roots, %zu of %zu in lastRoots\n",
                   core::path_to_text(path).c_str(), s.roots.size(), roots, s.last_roots.size(), last_roots);
      return text;
    }
  }
  return core::unexpected(std::string(kSettingsTooLarge));
}

// What reading the file at `path` gave: its record, or the defaults and why not.
struct Loaded {
  enum class Kind {
    Record,
    Missing,   // not there (a first run)
    Damaged,   // read, but unreadable by the reading rules
    TooLarge,  // over the cap of the read
    Failed,    // not read at all: what it holds is unknown
  };
  Kind kind;
  Settings settings;
  std::string why;  // the reason, but for Record and Missing
};
Loaded load_from(const fs::path& path, std::uint64_t cap) {
  auto bytes = core::read_regular_file_at(AT_FDCWD, path.c_str(), core::Links::Follow, cap);
  Settings defaults = default_settings();
  if (!bytes) {
    const core::FileReadError& e = bytes.error();
    if (e.too_large) return {Loaded::Kind::TooLarge, std::move(defaults), e.text};
    // Only a file that is not there is a first run. One its user may not read, a folder
    // in its place, EIO, EMFILE or ESTALE say nothing of what it holds.
    if (e.code == ENOENT || e.code == ENOTDIR) return {Loaded::Kind::Missing, std::move(defaults), {}};
    return {Loaded::Kind::Failed, std::move(defaults), e.text};
  }
  auto read = settings_from_text(*bytes, defaults);
  if (!read) return {Loaded::Kind::Damaged, std::move(defaults), std::move(read).error()};
  return {Loaded::Kind::Record, std::move(read).value(), {}};
}

// Where a replaced file that was no record is kept: one copy, of the last one replaced.
fs::path kept_path(const fs::path& settings_file) {
  fs::path p = settings_file;
  p += ".unreadable";
  return p;
}

// Puts a file at a temporary name of this program's beside `kept` by `make` (which gives
// 0 or the system's error number), then renames it over `kept`. The error number.
template <class Make>
core::Result<void, int> place_over(const fs::path& kept, const Make& make) {
  for (unsigned n = 0;; ++n) {
    const fs::path temp = kept.parent_path() / core::temp_file_name(kept.filename().native(), ::getpid(), n);
    const int made = make(temp);
    if (made == EEXIST && n < 100) continue;  // left by an ended program of the same id
    if (made != 0) return core::unexpected(made);
    if (::rename(temp.c_str(), kept.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(temp.c_str());
    return core::unexpected(err);
  }
}

// Keeps the file at `path`, about to be replaced, at kept_path. The file itself, by a
// link: what a program writing it in place adds after the read goes into the copy as
// well, and settings.json stays there for every reader until it is replaced. Where that
// fails (a file system that refuses links), a copy of what it holds now.
core::Result<fs::path, std::string> keep_aside(const fs::path& path) {
  const fs::path kept = kept_path(path);
  auto linked = place_over(kept, [&](const fs::path& temp) { return ::link(path.c_str(), temp.c_str()) == 0 ? 0 : errno; });
  if (linked) return kept;
  auto copied = place_over(kept, [&](const fs::path& temp) {
    std::error_code ec;
    fs::copy_file(path, temp, ec);
    return ec.value();
  });
  if (copied) return kept;
  return core::unexpected(std::string(kSettingsNotKeptText) + "：" + std::generic_category().message(copied.error()));
}

// The record stored, for a change to be made to it under the lock. `unreadable`: why the
// file there is no record (damaged, too large); it is kept aside when it is replaced.
struct Stored {
  Settings settings;
  std::string unreadable;
};

// The file as a change finds it. A file over the read cap (an older version stored every
// folder of a huge scan) is read up to kOlderFileCap: saving a change to the defaults the
// load gave for it would lose the user's settings. The save bounds it again. A file that
// cannot be read at all refuses the change: what it holds is unknown, and replacing it
// would lose it.
core::Result<Stored, std::string> load_stored(const fs::path& path) {
  Loaded loaded = load_from(path, kSettingsReadCap);
  if (loaded.kind == Loaded::Kind::TooLarge) loaded = load_from(path, kOlderFileCap);
  switch (loaded.kind) {
    case Loaded::Kind::Failed:
      return core::unexpected(std::string(kSettingsUnreadableText) + "：" + loaded.why);
    case Loaded::Kind::Damaged:
    case Loaded::Kind::TooLarge:
      return Stored{std::move(loaded.settings), std::move(loaded.why)};
    case Loaded::Kind::Record:
    case Loaded::Kind::Missing:
      break;
  }
  return Stored{std::move(loaded.settings), {}};
}

core::Result<void, std::string> save_locked(const fs::path& path, const Settings& s, const Stored& stored) {
  auto text = file_text_within_cap(s, path);
  if (!text) return core::unexpected(std::move(text).error());
  if (!stored.unreadable.empty()) {
    // Not a record, but the user's: kept first, never only replaced.
    auto kept = keep_aside(path);
    if (!kept) return core::unexpected(std::move(kept).error());
    std::fprintf(stderr, "%s: unreadable settings (%s); kept as %s and replaced at this save\n",
                 core::path_to_text(path).c_str(), stored.unreadable.c_str(), core::path_to_text(*kept).c_str());
  }
  // Replaced whole through a temporary file of this save's own, flushed to the disk: a
  // crash or a full disk never leaves an empty or cut settings file, and no other
  // program can write or rename it away.
  if (auto r = core::replace_whole_file(path, *text); !r) return core::unexpected(r.error().detail);
  return {};
}

}  // namespace

Settings default_settings_for(const UserEnvironment& env, unsigned processors) {
  Settings s;
  s.output_dir = core::path_to_text(user_videos_dir(env) / "Lorvex");
  s.concurrency = processors == 0 ? 4 : std::min(processors, 4u);
  return s;
}

Settings default_settings() {
  return default_settings_for(process_user_environment(), std::thread::hardware_concurrency());
}

fs::path output_folder(const Settings& s) {
  // An empty path is no folder: every conversion would fail with EINVAL's text.
  if (s.output_dir.empty()) return core::text_to_path(default_settings().output_dir);
  return core::text_to_path(s.output_dir);
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : kFields) {
    std::visit([&](auto m) { j[f.key] = s.*m; }, f.member);
  }
  return j;
}

core::Result<Settings, std::string> settings_from_json(const nlohmann::ordered_json& value,
                                                       const Settings& defaults) {
  return from_json(value, defaults);
}

core::Result<Settings, std::string> settings_from_json(const nlohmann::json& value,
                                                       const Settings& defaults) {
  return from_json(value, defaults);
}

core::Result<Settings, std::string> settings_from_text(std::string_view bytes,
                                                       const Settings& defaults) {
  auto parsed = core::parse_json(bytes, {.reject_duplicate_keys = true});
  if (!parsed) return core::unexpected(parsed.error());
  return from_json(*parsed, defaults);
}

std::string settings_file_text(const Settings& s) { return core::dump_json(settings_to_json(s), 2); }

core::Result<fs::path, std::string> settings_path(AppContext& app) {
  auto dir = app.app_data_dir();
  if (!dir) return core::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return core::unexpected(ec.message());
  return *dir / "settings.json";
}

core::Result<Settings, std::string> load_settings_file(AppContext& app) {
  auto path = settings_path(app);
  if (!path) return core::unexpected(path.error());
  Loaded loaded = load_from(*path, kSettingsReadCap);
  // The user will wonder where the settings went.
  const std::string file = core::path_to_text(*path);
  switch (loaded.kind) {
    case Loaded::Kind::Damaged:
    case Loaded::Kind::TooLarge:
      std::fprintf(stderr, "%s: unreadable settings (%s); using the defaults until the next save\n", file.c_str(),
                   loaded.why.c_str());
      break;
    case Loaded::Kind::Failed:
      std::fprintf(stderr, "%s: cannot read the settings (%s); showing the defaults, and saving nothing until it can be read\n",
                   file.c_str(), loaded.why.c_str());
      break;
    case Loaded::Kind::Record:
    case Loaded::Kind::Missing:
      break;
  }
  return std::move(loaded.settings);
}

namespace {

// Runs `turn` with the settings file's path while "settings.json.lock" is held, waited for
// at most kSettingsLockWait.
template <class T>
core::Result<T, std::string> with_settings_lock(AppContext& app,
                                                const std::function<core::Result<T, std::string>(const fs::path&)>& turn) {
  auto path = settings_path(app);
  if (!path) return core::unexpected(path.error());
  FileLock lock(lock_path(*path), {.bound = kSettingsLockWait});
  if (!lock.held()) return core::unexpected(std::string(kSettingsBusyText));
  // Never a save without the lock: a lock file that cannot be opened (something in its
  // way) fails the save with its text.
  if (!lock.open_error().empty()) return core::unexpected(lock.open_error());
  return turn(*path);
}

}  // namespace

core::Result<void, std::string> save_settings_file(AppContext& app, const Settings& s) {
  return with_settings_lock<void>(app, [&](const fs::path& path) -> core::Result<void, std::string> {
    // Read only to learn whether the file there may be replaced, and how.
    auto stored = load_stored(path);
    if (!stored) return core::unexpected(std::move(stored).error());
    return save_locked(path, s, *stored);
  });
}

core::Result<std::optional<Settings>, std::string> save_settings_file_if(AppContext& app, const Settings& s,
                                                                         const Settings& expected) {
  return with_settings_lock<std::optional<Settings>>(
      app, [&](const fs::path& path) -> core::Result<std::optional<Settings>, std::string> {
        // Read as load_settings_file reads, which is what `expected` came from, except for
        // an older version's file over the read cap: the load gave the defaults for it, and
        // the change is made again to what it holds instead of the defaults being saved.
        auto now = load_stored(path);
        if (!now) return core::unexpected(std::move(now).error());
        if (now->settings != expected) return std::optional<Settings>(std::move(now->settings));
        if (auto saved = save_locked(path, s, *now); !saved) return core::unexpected(std::move(saved).error());
        return std::optional<Settings>();
      });
}

core::Result<void, std::string> update_settings_file(AppContext& app,
                                                     const std::function<void(Settings&)>& change) {
  return with_settings_lock<void>(app, [&](const fs::path& path) -> core::Result<void, std::string> {
    auto stored = load_stored(path);
    if (!stored) return core::unexpected(std::move(stored).error());
    change(stored->settings);
    return save_locked(path, stored->settings, *stored);
  });
}

}  // namespace lorvex::services
