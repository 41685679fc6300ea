/*
 * Resolves per-user folders from a plain map of environment values, following the XDG
 * base-directory rules. process_user_environment fills that map from the process and falls back to
 * the password database for HOME. Every other function reads only the map, so any environment can
 * be passed in. The config and cache folders come from their XDG variable, or else from a folder
 * under HOME, and get kAppIdentifier appended. The videos folder comes from XDG_VIDEOS_DIR in
 * user-dirs.dirs under the config base, then HOME, then ".".
 */
#include "lorvex/services/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvex::services {
namespace {

// A variable that is missing, empty or relative counts as unset, so callers fall back as if it
// were absent. For example, XDG_CONFIG_HOME="cfg" leads base_dir to HOME/.config.
std::optional<fs::path> absolute_var(const UserEnvironment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  fs::path p(it->second);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are invalid
  return p;
}

std::optional<fs::path> home(const UserEnvironment& env) { return absolute_var(env, "HOME"); }

// Example: XDG_CACHE_HOME unset and HOME=/home/u gives /home/u/.cache. It is nullopt only when
// neither variable holds an absolute path.
std::optional<fs::path> base_dir(const UserEnvironment& env, const std::string& xdg_var,
                                 const char* home_rel) {
  if (auto p = absolute_var(env, xdg_var)) return p;
  if (auto h = home(env)) return *h / home_rel;
  return std::nullopt;
}

core::Result<fs::path, std::string> app_dir(const UserEnvironment& env, const std::string& xdg_var,
                                            const char* home_rel) {
  auto base = base_dir(env, xdg_var, home_rel);
  // Fails only when base_dir found nothing usable; the error text is kUnknownPath.
  if (!base) return core::unexpected(std::string(kUnknownPath));
  return *base / kAppIdentifier;
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes, with
// backslash escapes. Anything else gives nothing.
std::optional<fs::path> parse_user_dir_value(std::string_view v, const UserEnvironment& env) {
  if (v.empty() || v.front() != '"') return std::nullopt;
  std::string text;
  bool closed = false;
  // Stops at the first unescaped quote and ignores anything after it. A backslash makes the next
  // character literal, so \" does not close the value. A backslash as the last character is kept
  // as itself.
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    text.push_back(c);
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  // "$HOME" counts only as a whole first component. "$HOMEX/a" does not match here and is then
  // rejected below as relative. "$HOME/Videos" gives rest "/Videos".
  if (text.rfind(kHome, 0) == 0 && (text.size() == kHome.size() || text[kHome.size()] == '/')) {
    auto h = home(env);
    if (!h) return std::nullopt;
    std::string rest = text.substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    // The leading slashes were stripped because appending an absolute path to *h would discard *h.
    // A bare "$HOME" gives HOME itself.
    return rest.empty() ? *h : *h / rest;
  }
  fs::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> xdg_videos_dir(const UserEnvironment& env) {
  // user-dirs.dirs is looked for in the config base itself, not in the application's folder, with
  // the same HOME/.config fallback.
  auto config = base_dir(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR";
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // Lines starting with '#' or any other key fail this prefix test. A longer key such as
    // XDG_VIDEOS_DIRX passes it but is dropped at the '=' check below.
    if (l.rfind(kKey, 0) != 0) continue;
    l.remove_prefix(kKey.size());
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // An invalid value leaves an earlier valid one in place.
    if (auto p = parse_user_dir_value(l, env)) found = std::move(p);  // the last one wins
  }
  return found;
}

}  // namespace

UserEnvironment process_user_environment() {
  UserEnvironment env;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // operator[] inserts an empty HOME if it was absent, which absolute_var treats as unset. A HOME
  // that is set but empty also triggers the lookup.
  if (env["HOME"].empty()) {
    // If the entry's strings do not fit in this buffer, getpwuid_r fails with ERANGE and HOME
    // stays empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // A zero return with a null result means the uid has no passwd entry.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir) {
      env["HOME"] = result->pw_dir;
    }
  }
  return env;
}

core::Result<fs::path, std::string> user_app_data_dir(const UserEnvironment& env) {
  return app_dir(env, "XDG_CONFIG_HOME", ".config");
}

core::Result<fs::path, std::string> user_cache_dir(const UserEnvironment& env) {
  return app_dir(env, "XDG_CACHE_HOME", ".cache");
}

// Never fails: with no videos entry and no usable HOME, it answers the current directory ".".
fs::path user_videos_dir(const UserEnvironment& env) {
  if (auto v = xdg_videos_dir(env)) return *v;
  if (auto h = home(env)) return *h;
  return fs::path(".");
}

}  // namespace lorvex::services
