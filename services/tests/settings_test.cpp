#include "lorvex/services/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lorvex/core/json.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::services {
namespace {

using fixtures::read_file;
using fixtures::RecordingAppContext;
using fixtures::TempDir;
using fixtures::write_file;

// A settings folder below a temporary folder, as the desktop's app data folder.
struct Store {
  TempDir tmp;
  RecordingAppContext app{tmp / "data" / "com.lorvex.desktop"};
  fs::path file() const { return tmp / "data" / "com.lorvex.desktop" / "settings.json"; }
  fs::path temp_file() const { return tmp / "data" / "com.lorvex.desktop" / "settings.json.tmp"; }
};

TEST(Settings, DefaultsFollowTheVideosFolderAndProcessorCount) {
  TempDir home;
  write_file(home / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  const UserEnvironment env{{"HOME", home.path().string()}};
  struct Case {
    unsigned processors;
    std::uint64_t concurrency;
  };
  for (const Case c : {Case{8, 4}, Case{2, 2}, Case{1, 1}, Case{4, 4}, Case{0, 4}}) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(default_settings_for(env, c.processors).concurrency, c.concurrency);
  }
  const Settings d = default_settings_for(env, 8);
  EXPECT_EQ(d.output_dir, (home / "Filme" / "Lorvex").string());
  EXPECT_EQ(d.normal_template, "{title} - P{page} {part}");
  EXPECT_EQ(d.bangumi_template, "{season} - {index:2} {episode}");
  EXPECT_TRUE(d.faststart && d.write_title);
  EXPECT_FALSE(d.sidecar || d.cover || d.include_incomplete || d.sort_asc);
  EXPECT_EQ(d.theme, "dark");
  EXPECT_EQ(d.sort_key, "time");
  EXPECT_TRUE(d.last_roots.empty() && d.roots.empty());

  TempDir bare_home;  // no user-dirs.dirs: the home folder itself
  EXPECT_EQ(default_settings_for({{"HOME", bare_home.path().string()}}, 2).output_dir,
            (bare_home / "Lorvex").string());
  EXPECT_EQ(default_settings_for({}, 2).output_dir, "./Lorvex");
}

Settings sample() {
  Settings s = default_settings_for({{"HOME", "/home/u"}}, 8);
  s.output_dir = "/home/u/视频/Lorvex";
  s.concurrency = 3;
  s.cover = true;
  s.theme = "light";
  s.last_roots = {"/缓存/a\\b", "q\"\x01\t\n"};
  s.sort_asc = true;
  return s;
}

TEST(Settings, FileTextIsTheGoldenForm) {
  const std::string golden =
      "{\n"
      "  \"outputDir\": \"/home/u/视频/Lorvex\",\n"
      "  \"normalTemplate\": \"{title} - P{page} {part}\",\n"
      "  \"bangumiTemplate\": \"{season} - {index:2} {episode}\",\n"
      "  \"concurrency\": 3,\n"
      "  \"faststart\": true,\n"
      "  \"writeTitle\": true,\n"
      "  \"sidecar\": false,\n"
      "  \"cover\": true,\n"
      "  \"includeIncomplete\": false,\n"
      "  \"theme\": \"light\",\n"
      "  \"lastRoots\": [\n"
      "    \"/缓存/a\\\\b\",\n"
      "    \"q\\\"\\u0001\\t\\n\"\n"
      "  ],\n"
      "  \"roots\": [],\n"
      "  \"sortKey\": \"time\",\n"
      "  \"sortAsc\": true\n"
      "}";
  EXPECT_EQ(settings_file_text(sample()), golden);
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, sample()).ok());
  EXPECT_EQ(read_file(store.file()), golden);
  const std::string compact = core::dump_json(settings_to_json(sample()));
  EXPECT_EQ(compact.rfind(R"({"outputDir":"/home/u/视频/Lorvex","normalTemplate":)", 0), 0u);
  EXPECT_EQ(compact.find('\n', 0), std::string::npos);
}

TEST(Settings, SaveThenLoadGivesTheSameRecordAndLeavesNoTemporaryFile) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, sample()).ok());
  EXPECT_FALSE(fs::exists(store.temp_file()));
  auto loaded = load_settings_file(store.app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, sample());
}

TEST(Settings, FirstRunLoadsDefaultsAndCreatesOnlyTheFolder) {
  Store store;
  auto loaded = load_settings_file(store.app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, default_settings());
  EXPECT_TRUE(fs::is_directory(store.file().parent_path()));
  EXPECT_FALSE(fs::exists(store.file()));
}

TEST(Settings, UnreadableFilesLoadAllDefaultsAndStayUntouched) {
  const std::string cases[] = {
      R"({"concurrency": -1})",
      R"({"concurrency": 2.5})",
      R"({"concurrency": "4"})",
      R"({"concurrency": null})",
      R"({"concurrency": 18446744073709551616})",
      R"({"roots": null})",
      R"({"roots": ["/a", 1]})",
      R"({"lastRoots": "/a"})",
      R"({"faststart": 1})",
      R"({"theme": "light", "theme": "dark"})",
      R"({"theme": "light"} x)",
      R"({"theme": "light"}{})",
      "\xEF\xBB\xBF{\"theme\": \"light\"}",
      "",
      "   ",
      R"({"theme": "light", /* c */ "cover": true})",
      "// c\n{\"theme\": \"light\"}",
      R"({"theme": "light",})",
      R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o"])",
      R"(["/out", 5])",
      R"("light")",
      "{\"theme\": \"\xff\"}",
      std::string("{\"theme\":\"light\"}\0garbage", 25),  // the whole byte string is the document
      R"({"theme": "light", "x": )" + fixtures::nested_json_arrays(60000) + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    Store store;
    write_file(store.file(), text);
    auto loaded = load_settings_file(store.app);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, default_settings());
    EXPECT_EQ(read_file(store.file()), text);
  }
}

TEST(Settings, ReadableFilesTakeDefaultsForWhatIsMissing) {
  struct Case {
    const char* text;
    void (*expect)(const Settings&, const Settings& defaults);
  };
  const Case cases[] = {
      {R"({"theme": "light"})",
       [](const Settings& s, const Settings& d) {
         Settings want = d;
         want.theme = "light";
         EXPECT_EQ(s, want);
       }},
      {R"({"OutputDir": 5, "outputDir": "/x", "extra": {"a": [1, null]}})",
       [](const Settings& s, const Settings& d) {
         Settings want = d;
         want.output_dir = "/x";
         EXPECT_EQ(s, want);
       }},
      {R"(["/folder", "{title}"])",
       [](const Settings& s, const Settings& d) {
         Settings want = d;
         want.output_dir = "/folder";
         want.normal_template = "{title}";
         EXPECT_EQ(s, want);
       }},
      {" \t\r\n{\"concurrency\": 0}\n ",
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.concurrency, 0u); }},
      {R"({"concurrency": 18446744073709551615, "theme": ""})",
       [](const Settings& s, const Settings&) {
         EXPECT_EQ(s.concurrency, 18446744073709551615u);
         EXPECT_EQ(s.theme, "");
       }},
      {"[]", [](const Settings& s, const Settings& d) { EXPECT_EQ(s, d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Store store;
    write_file(store.file(), c.text);
    auto loaded = load_settings_file(store.app);
    ASSERT_TRUE(loaded.ok());
    c.expect(*loaded, default_settings());
  }
}

TEST(Settings, UnknownKeyIsDroppedByTheNextSave) {
  Store store;
  write_file(store.file(), R"({"OutputDir": "/old", "theme": "light"})");
  auto loaded = load_settings_file(store.app);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_settings_file(store.app, *loaded).ok());
  const std::string text = read_file(store.file());
  EXPECT_EQ(text.find("OutputDir"), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"light\""), std::string::npos);
}

TEST(Settings, BlockedRenameKeepsTheTemporaryFileUntilTheNextSave) {
  Store store;
  // A non-empty folder where settings.json belongs refuses the rename.
  write_file(store.file() / "keep", "x");
  auto saved = save_settings_file(store.app, sample());
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_file(store.temp_file()), settings_file_text(sample()));
  EXPECT_EQ(read_file(store.file() / "keep"), "x");
  // Unreadable as a file: the load answers the defaults.
  EXPECT_EQ(*load_settings_file(store.app), default_settings());

  fs::remove_all(store.file());
  ASSERT_TRUE(save_settings_file(store.app, sample()).ok());
  EXPECT_FALSE(fs::exists(store.temp_file()));
  EXPECT_EQ(*load_settings_file(store.app), sample());
}

TEST(Settings, TemporaryFileThatCannotBeWrittenLeavesTheSettingsAlone) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, default_settings()).ok());
  const std::string before = read_file(store.file());
  fs::create_directories(store.temp_file());  // a folder in place of the temporary file
  auto saved = save_settings_file(store.app, sample());
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_file(store.file()), before);
}

TEST(Settings, FolderErrorsAreTheResult) {
  RecordingAppContext no_folder;  // no application data folder at all
  EXPECT_EQ(load_settings_file(no_folder).error(), "unknown path");
  EXPECT_EQ(save_settings_file(no_folder, sample()).error(), "unknown path");
  EXPECT_EQ(settings_path(no_folder).error(), "unknown path");

  TempDir tmp;
  write_file(tmp / "com.lorvex.desktop", "a file in the way");
  RecordingAppContext blocked(tmp / "com.lorvex.desktop");
  auto loaded = load_settings_file(blocked);
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().empty());
  EXPECT_FALSE(save_settings_file(blocked, sample()).ok());
}

TEST(Settings, PageArgumentIsReadByTheSameRules) {
  const Settings d = default_settings();
  // A record built in memory may hold signed integers; non-negative ones are fine.
  nlohmann::json arg = {{"concurrency", 2}, {"theme", "light"}, {"unknown", nullptr}};
  auto read = settings_from_json(arg, d);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->concurrency, 2u);
  EXPECT_EQ(read->theme, "light");
  EXPECT_EQ(read->output_dir, d.output_dir);

  struct Bad {
    nlohmann::json value;
    const char* message;
  };
  const Bad bad[] = {
      {{{"concurrency", -1}}, "invalid type: integer `-1`, expected an unsigned 64-bit integer for key `concurrency`"},
      {{{"roots", nullptr}}, "invalid type: null, expected a sequence of strings for key `roots`"},
      {{{"lastRoots", {"/a", 2}}}, "invalid type: integer `2`, expected a string for key `lastRoots`"},
      {{{"sortAsc", "true"}}, "invalid type: string \"true\", expected a boolean for key `sortAsc`"},
      {nlohmann::json(5), "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value.dump());
    auto r = settings_from_json(b.value, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.message);
  }
}

TEST(Settings, OverlappingSavesAllSucceedAndLeaveOneWholeRecord) {
  Store store;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<Settings> records;
  for (int t = 0; t < kThreads; ++t) {
    Settings s = sample();
    s.theme = "theme-" + std::to_string(t);
    s.roots.assign(static_cast<std::size_t>(200 * (t + 1)), "/some/longer/root/" + std::to_string(t));
    records.push_back(std::move(s));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &records, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(save_settings_file(store.app, records[t]).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto read = settings_from_text(read_file(store.file()), default_settings());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_NE(std::find(records.begin(), records.end(), *read), records.end());
  EXPECT_FALSE(fs::exists(store.temp_file()));
}

TEST(Settings, ConcurrentUpdatesKeepEveryChange) {
  Store store;
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string root = "/r" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(update_settings_file(store.app, [&](Settings& s) {
                      s.last_roots.push_back(root);
                    }).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = load_settings_file(store.app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->last_roots.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace lorvex::services
