#include "lorvex/services/settings.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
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



core::Result<void, std::string> save_locked(const fs::path& path, const Settings& s) {
  // Replaced whole through a temporary file of this save's own, flushed to the disk: a
  // crash or a full disk never leaves an empty or cut settings file, and no other
  // program can write or rename it away.
  if (auto r = core::replace_whole_file(path, settings_file_text(s)); !r) return core::unexpected(r.error().detail);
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
  auto bytes = core::read_regular_file_at(AT_FDCWD, path->c_str(), core::Links::Follow, kSettingsReadCap);
  Settings defaults = default_settings();
  if (!bytes) {
    // Missing or unreadable: as on a first run. One too large says so, since the user
    // will wonder where the settings went.
    if (bytes.error().too_large) {
      std::fprintf(stderr, "%s: unreadable settings (%s); using the defaults until the next save\n",
                   core::path_to_text(*path).c_str(), bytes.error().text.c_str());
    }
    return defaults;
  }
  auto read = settings_from_text(*bytes, defaults);
  if (!read) {
    std::fprintf(stderr, "%s: unreadable settings (%s); using the defaults until the next save\n",
                 core::path_to_text(*path).c_str(), read.error().c_str());
    return defaults;
  }
  return std::move(read).value();
}

core::Result<void, std::string> save_settings_file(AppContext& app, const Settings& s) {
  auto path = settings_path(app);
  if (!path) return core::unexpected(path.error());
  FileLock lock(lock_path(*path));
  // Never a save without the lock: a lock file that cannot be opened (something in its
  // way) fails the save with its text.
  if (!lock.open_error().empty()) return core::unexpected(lock.open_error());
  return save_locked(*path, s);
}

core::Result<void, std::string> update_settings_file(AppContext& app,
                                                     const std::function<void(Settings&)>& change) {
  auto path = settings_path(app);
  if (!path) return core::unexpected(path.error());
  FileLock lock(lock_path(*path));
  if (!lock.open_error().empty()) return core::unexpected(lock.open_error());
  auto loaded = load_settings_file(app);
  if (!loaded) return core::unexpected(loaded.error());
  change(*loaded);
  return save_locked(*path, *loaded);
}

}  // namespace lorvex::services
