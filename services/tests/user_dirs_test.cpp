/*
 * Checks how the user's app data, cache and videos folders come from a UserEnvironment map rather
 * than the real environment. XDG_CONFIG_HOME and XDG_CACHE_HOME count only when absolute and
 * non-empty, and otherwise an absolute HOME gives .config or .cache below it. When neither
 * applies, the result is the error "unknown path". The videos folder is read from user-dirs.dirs,
 * expanding $HOME, and falls back to the home folder or to ".".
 */
#include "lorvex/services/user_dirs.hpp"

#include <gtest/gtest.h>

#include "lorvex/fixtures/media.hpp"

namespace lorvex::services {
namespace {

using fixtures::TempDir;
using fixtures::write_file;

// cache follows the same rule as data: nullptr means the call must fail with "unknown path".
struct BaseCase {
  const char* name;
  UserEnvironment env;
  const char* data;   // expected, or nullptr for "unknown path"
  const char* cache;
};

TEST(UserDirs, AppDataAndCacheFolders) {
  // "xdg without home" shows the two folders are judged apart: data comes from XDG_CONFIG_HOME
  // while cache, with neither XDG_CACHE_HOME nor HOME, is unknown.
  const BaseCase cases[] = {
      {"xdg values win", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/cch"}},
       "/cfg/com.lorvex.desktop", "/cch/com.lorvex.desktop"},
      {"home defaults", {{"HOME", "/home/u"}},
       "/home/u/.config/com.lorvex.desktop", "/home/u/.cache/com.lorvex.desktop"},
      {"relative xdg ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "./c"}},
       "/home/u/.config/com.lorvex.desktop", "/home/u/.cache/com.lorvex.desktop"},
      {"empty xdg ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}},
       "/home/u/.config/com.lorvex.desktop", "/home/u/.cache/com.lorvex.desktop"},
      {"xdg without home", {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/com.lorvex.desktop", nullptr},
      {"no home at all", {}, nullptr, nullptr},
      {"relative home is no home", {{"HOME", "home/u"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = user_app_data_dir(c.env);
    auto cache = user_cache_dir(c.env);
    if (c.data) {
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(*data, fs::path(c.data));
    } else {
      ASSERT_FALSE(data.ok());
      EXPECT_EQ(data.error(), "unknown path");
    }
    if (c.cache) {
      ASSERT_TRUE(cache.ok());
      EXPECT_EQ(*cache, fs::path(c.cache));
    } else {
      ASSERT_FALSE(cache.ok());
      EXPECT_EQ(cache.error(), "unknown path");
    }
  }
}

// Only quoted values that are absolute or start with $HOME are used; a later line overrides an
// earlier one, and \" inside the quotes becomes a plain quote.
TEST(UserDirs, VideosFolderFromUserDirsFile) {
  struct Case {
    const char* name;
    const char* file;  // user-dirs.dirs content, or nullptr for no file
    const char* expected_rel;  // below the fake home, or absolute when it starts with '/'
  };
  const Case cases[] = {
      {"home expansion", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "Filme"},
      {"comments and other keys",
       "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_VIDEOS_DIR=\"$HOME/Vids\"\n",
       "Vids"},
      {"absolute value", "XDG_VIDEOS_DIR=\"/srv/videos\"\n", "/srv/videos"},
      {"escaped quote", "XDG_VIDEOS_DIR=\"$HOME/a\\\"b\"\n", "a\"b"},
      {"relative value ignored", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
      {"unquoted value ignored", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
      {"the last line wins", "XDG_VIDEOS_DIR=\"$HOME/One\"\nXDG_VIDEOS_DIR=\"$HOME/Two\"\n", "Two"},
      {"similar key is not it", "XDG_VIDEOS_DIRS=\"$HOME/No\"\n", ""},
      {"no file", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.file) write_file(home / ".config" / "user-dirs.dirs", c.file);
    const UserEnvironment env{{"HOME", home.path().string()}};
    // An empty expected_rel means the fallback to the fake home itself, a leading '/' means an
    // absolute path, and anything else is joined below home, so "Vids" becomes home/Vids.
    const std::string rel = c.expected_rel;
    const fs::path expected = rel.empty() ? home.path()
                              : rel.front() == '/' ? fs::path(rel)
                                                   : home.path() / rel;
    EXPECT_EQ(user_videos_dir(env), expected);
  }
}

// The file under XDG_CONFIG_HOME is read instead of HOME/.config's, yet $HOME in it still expands
// to HOME, giving home/FromXdg.
TEST(UserDirs, VideosFolderFileFollowsXdgConfigHome) {
  TempDir home, config;
  write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/FromXdg\"\n");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/FromHome\"\n");
  const UserEnvironment env{{"HOME", home.path().string()},
                            {"XDG_CONFIG_HOME", config.path().string()}};
  EXPECT_EQ(user_videos_dir(env), home.path() / "FromXdg");
}

TEST(UserDirs, VideosFolderWithoutHome) {
  TempDir config;
  write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  // "$HOME" cannot be expanded, so the value is unusable and there is no home either.
  EXPECT_EQ(user_videos_dir({{"XDG_CONFIG_HOME", config.path().string()}}), fs::path("."));
  // With neither a home nor a usable file, the answer is ".".
  EXPECT_EQ(user_videos_dir({}), fs::path("."));
}

}  // namespace
}  // namespace lorvex::services
