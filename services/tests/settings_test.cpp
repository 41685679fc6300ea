#include "lorvex/services/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/fixtures/file_size_limit.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "lorvex/fixtures/patience.hpp"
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
  fs::path folder() const { return tmp / "data" / "com.lorvex.desktop"; }
  // What the folder holds besides the settings and their lock file: temporary files left
  // behind.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string name = e.path().filename().string();
      if (name != "settings.json" && name != "settings.json.lock") out.push_back(name);
    }
    return out;
  }
};

// Runs the twin program twice at once, started together; their exit codes and outputs.
struct TwinRun {
  int code = -1;
  std::string out;
};
std::array<TwinRun, 2> run_twins(const fs::path& barrier, const std::array<std::vector<std::string>, 2>& args) {
  std::array<std::future<TwinRun>, 2> runs;
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::string> argv{LORVEX_BINARY_DIR "/services/lorvex-services-twin", "--barrier",
                                  barrier.string(), "2"};
    argv.insert(argv.end(), args[i].begin(), args[i].end());
    runs[i] = std::async(std::launch::async, [argv] {
      TwinRun r;
      r.code = fixtures::run_program(argv, &r.out);
      return r;
    });
  }
  return {runs[0].get(), runs[1].get()};
}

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
  EXPECT_EQ(store.strays(), std::vector<std::string>{});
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

TEST(Settings, TemporaryFileThatCannotBeWrittenLeavesTheSettingsAlone) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, default_settings()).ok());
  const std::string before = read_file(store.file());
  core::Result<void, std::string> saved;
  {
    fixtures::FileSizeLimit full(16);  // as a full disk
    saved = save_settings_file(store.app, sample());
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), std::generic_category().message(EFBIG));
  EXPECT_EQ(read_file(store.file()), before);
  EXPECT_EQ(store.strays(), std::vector<std::string>{});
}

// No save is made without the lock that other programs hold: a lock file that cannot be
// opened fails the save and the update, and the settings stay as they were.
TEST(Settings, LockFileThatCannotBeOpenedFailsTheSave) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, default_settings()).ok());
  const std::string before = read_file(store.file());
  fs::remove(store.folder() / "settings.json.lock");
  fs::create_directory(store.folder() / "settings.json.lock");
  const std::string is_dir = std::generic_category().message(EISDIR);
  EXPECT_EQ(save_settings_file(store.app, sample()).error(), is_dir);
  bool changed = false;
  EXPECT_EQ(update_settings_file(store.app, [&](Settings&) { changed = true; }).error(), is_dir);
  EXPECT_FALSE(changed);
  EXPECT_EQ(read_file(store.file()), before);
}

// Another program that holds the lock and does not let go (stopped in the middle of a
// save, say) is waited for only within the bound: the save and the update of a second
// program fail with the text for the user, nothing is written or changed, and once the
// lock is free again they work.
TEST(Settings, AnotherProgramHoldingTheLockFailsSavesAndUpdatesWithinTheBound) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, default_settings()).ok());
  const std::string before = read_file(store.file());
  std::array<std::future<TwinRun>, 2> runs;
  // Let go before the runs are waited for at the end, should a test step fail.
  struct Held {
    int fd;
    ~Held() { release(); }
    void release() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } other{::open((store.folder() / "settings.json.lock").c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(other.fd, 0);
  ASSERT_EQ(::flock(other.fd, LOCK_EX), 0);
  const std::string data = store.folder().string();
  const std::array<const char*, 2> modes{"settings-save", "settings-update"};
  for (std::size_t i = 0; i < 2; ++i) {
    runs[i] = std::async(std::launch::async, [&, i] {
      TwinRun r;
      r.code = fixtures::run_program({LORVEX_BINARY_DIR "/services/lorvex-services-twin", modes[i], data, "1", "x"}, &r.out);
      return r;
    });
  }
  for (auto& run : runs) {
    ASSERT_TRUE(fixtures::ready_within(run)) << "still waiting for the lock";
    const TwinRun r = run.get();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "error=" + std::string(kSettingsBusyText) + "\nfailures=1\n");
  }
  EXPECT_EQ(read_file(store.file()), before);
  EXPECT_EQ(store.strays(), std::vector<std::string>{});

  other.release();
  bool changed = false;
  ASSERT_TRUE(update_settings_file(store.app, [&](Settings& s) { changed = true; s.theme = "light"; }).ok());
  EXPECT_TRUE(changed);
  EXPECT_EQ(load_settings_file(store.app)->theme, "light");
}

// A file past 1 MiB is no settings file: reading it whole would hold the window's main
// loop (a 300 MB one for seconds). It is unreadable: the defaults, the file untouched.
TEST(Settings, FileOverOneMebibyteIsUnreadable) {
  const std::string record = R"({"theme": "light"})";
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    Store store;
    const std::string text = record + std::string(size - record.size(), ' ');
    write_file(store.file(), text);
    auto loaded = load_settings_file(store.app);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->theme, size == (std::size_t{1} << 20) ? "light" : "dark");
    EXPECT_EQ(read_file(store.file()), text);
  }
}

// A user's record and the 12,000 folders with long names that a scan stores in `roots`,
// over 2 MiB of them.
Settings users_record() {
  Settings s = sample();
  s.sidecar = true;
  return s;
}
std::vector<std::string> huge_scan() {
  std::vector<std::string> roots;
  for (int i = 0; i < 12000; ++i) roots.push_back("/媒体/哔哩缓存/" + std::string(160, 'x') + "/" + std::to_string(i));
  return roots;
}
constexpr std::uintmax_t kReadCap = 1 << 20;

// What the program saves, it reads back: a record whose folder lists would pass the
// read cap keeps every other key and as many folders as fit, `roots` giving way first,
// then the oldest of `lastRoots`.
TEST(Settings, FolderListsOverTheReadCapKeepAsManyAsFitAndNothingElseIsLost) {
  const auto scan = huge_scan();
  struct Case {
    const char* what;
    bool by_update;
    std::vector<std::string> roots, last_roots;
    std::size_t roots_kept, last_roots_kept;  // 0, or SIZE_MAX for "as many as fit"
  };
  constexpr std::size_t kFit = SIZE_MAX;
  const std::vector<std::string> recent(scan.begin(), scan.begin() + 30);
  const Case cases[] = {
      {"a scan's update", true, scan, recent, kFit, 30},
      {"the page's save", false, scan, recent, kFit, 30},
      {"the page's save of a long history", false, {}, scan, 0, kFit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    ASSERT_TRUE(save_settings_file(store.app, users_record()).ok());
    Settings record = users_record();
    record.roots = c.roots;
    record.last_roots = c.last_roots;
    const auto saved = c.by_update ? update_settings_file(store.app, [&](Settings& s) { s = record; })
                                   : save_settings_file(store.app, record);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_LE(fs::file_size(store.file()), kReadCap);
    auto loaded = load_settings_file(store.app);
    ASSERT_TRUE(loaded.ok());
    Settings got = *loaded;
    // The lists keep their front (the scan's order, the newest folders).
    for (auto [list, all, kept] : {std::tuple{&Settings::roots, &c.roots, c.roots_kept},
                                   std::tuple{&Settings::last_roots, &c.last_roots, c.last_roots_kept}}) {
      const auto& stored = got.*list;
      ASSERT_LE(stored.size(), all->size());
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), all->begin()));
      if (kept != kFit) {
        EXPECT_EQ(stored.size(), kept);
        continue;
      }
      EXPECT_GT(stored.size(), 3000u);
      Settings one_more = got;
      (one_more.*list).push_back((*all)[stored.size()]);
      EXPECT_GT(settings_file_text(one_more).size(), kReadCap) << "one more would have fitted";
    }
    got.roots.clear();
    got.last_roots.clear();
    Settings rest = users_record();
    rest.roots.clear();
    rest.last_roots.clear();
    EXPECT_EQ(got, rest);
    EXPECT_EQ(store.strays(), std::vector<std::string>{});
  }
}

// A record too large even without its folder lists is refused; the stored one stays.
TEST(Settings, ARecordOverTheReadCapWithoutItsFolderListsIsRefused) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, users_record()).ok());
  const std::string before = read_file(store.file());
  Settings huge = users_record();
  huge.normal_template = std::string(kReadCap, 'x');
  EXPECT_EQ(save_settings_file(store.app, huge).error(), "设置内容超过上限（1 MiB），未保存");
  EXPECT_EQ(update_settings_file(store.app, [&](Settings& s) { s = huge; }).error(),
            "设置内容超过上限（1 MiB），未保存");
  EXPECT_TRUE(read_file(store.file()) == before);
  EXPECT_EQ(store.strays(), std::vector<std::string>{});
}

// An older version stored every folder of a huge scan: the load cannot take that file
// (the defaults), but the next scan's change starts from what it holds, so the user's
// settings come back instead of being replaced by the defaults.
TEST(Settings, AnOlderVersionsFileOverTheReadCapIsNotReplacedByTheDefaults) {
  Store store;
  Settings older = users_record();
  older.roots = huge_scan();
  const std::string text = settings_file_text(older);
  ASSERT_GT(text.size(), kReadCap);
  write_file(store.file(), text);
  EXPECT_EQ(*load_settings_file(store.app), default_settings());
  ASSERT_TRUE(update_settings_file(store.app, [](Settings& s) {
                s.roots = {"/新的/缓存"};
                s.last_roots.insert(s.last_roots.begin(), "/新的/缓存");
              }).ok());
  Settings expected = users_record();
  expected.roots = {"/新的/缓存"};
  expected.last_roots.insert(expected.last_roots.begin(), "/新的/缓存");
  EXPECT_EQ(*load_settings_file(store.app), expected);

  // The page's save made from what the load gave (the defaults) gets the file's record
  // back, and its change made again to that keeps the user's settings.
  write_file(store.file(), text);
  Settings sorted = default_settings();
  sorted.sort_asc = true;
  auto stale = save_settings_file_if(store.app, sorted, default_settings());
  ASSERT_TRUE(stale.ok()) << stale.error();
  ASSERT_TRUE(stale->has_value());
  EXPECT_EQ(**stale, older);
  EXPECT_TRUE(read_file(store.file()) == text);
  Settings again = **stale;
  again.sort_asc = true;
  auto saved = save_settings_file_if(store.app, again, **stale);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->has_value());
  const Settings now = *load_settings_file(store.app);
  EXPECT_TRUE(now.sort_asc);
  EXPECT_EQ(now.output_dir, older.output_dir);
  EXPECT_EQ(now.theme, older.theme);
  EXPECT_EQ(now.concurrency, older.concurrency);
}

// A stored file that cannot be read, damaged or larger than an older version would have
// written, loses its settings, and the next save replaces it: a scan's folders are
// recorded and the page's save made from what its load gave is made, instead of every
// save failing for as long as the file is there.
TEST(Settings, AStoredFileThatCannotBeReadIsReplacedByTheNextSave) {
  Settings older = users_record();
  older.roots = huge_scan();
  const std::string text = settings_file_text(older);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"damaged", [](const fs::path& file) { write_file(file, R"({"theme": "light",)"); }},
      {"over what is read of an older version's file",
       [&](const fs::path& file) {
         write_file(file, text);
         fs::resize_file(file, std::uintmax_t{65} << 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    c.write(store.file());
    ASSERT_TRUE(update_settings_file(store.app, [](Settings& s) { s.roots = {"/新的/缓存"}; }).ok());
    Settings scanned = default_settings();
    scanned.roots = {"/新的/缓存"};
    EXPECT_EQ(*load_settings_file(store.app), scanned);

    c.write(store.file());
    const Settings loaded = *load_settings_file(store.app);
    EXPECT_EQ(loaded, default_settings());
    Settings sorted = loaded;
    sorted.sort_asc = true;
    auto saved = save_settings_file_if(store.app, sorted, loaded);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_FALSE(saved->has_value());
    EXPECT_EQ(*load_settings_file(store.app), sorted);
    EXPECT_EQ(store.strays(), std::vector<std::string>{"settings.json.unreadable"});
  }
}

// A result's error; empty when it has none.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error();
}

// What stands at a path: its inode, and its bytes when it is a regular file (0 and
// nothing when nothing is there).
struct At {
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const At&) const = default;
};
At at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, S_ISREG(st.st_mode) ? read_file(p) : std::string()};
}

// Only a missing settings.json is a first run. One that cannot be read at all (its user
// may not read it, a folder or a FIFO in its place) is neither taken for the defaults
// nor written over: the load shows the defaults and says why on standard error, and
// every save and update refuses with the cause, the file left as it was. One that is
// read but is no record (damaged, over what a change reads) is replaced, but kept first
// beside it, and as the file itself: what a program writing it in place adds after the
// read ends up in the copy.
TEST(Settings, OnlyAMissingFileIsAFirstRunAndAFileThatIsNoRecordIsKeptBeforeItIsReplaced) {
  const std::string record = settings_file_text(users_record());
  const std::string damaged = R"({"theme": "light",)";
  const std::string over_cap = record + std::string((std::size_t{65} << 20) - record.size(), '\0');
  const std::string cannot_read = std::string(kSettingsUnreadableText) + "：";
  const std::string is_dir = std::generic_category().message(EISDIR);
  std::optional<fixtures::OtherProgram> writer;  // the row of a program writing the file in place
  struct Case {
    const char* what;
    std::function<void(Store&)> put;  // what stands in settings.json's place
    std::string refusal;              // every save's and update's error; empty: the change is saved
    std::string kept;                 // what the copy beside it holds at the end; empty: none
    std::vector<std::string> beside;  // what the folder holds besides settings.json and its lock
    bool as_nobody = false;           // the update is made by another program as the user nobody
  };
  const Case cases[] = {
      {"missing", [](Store&) {}, "", "", {}},
      {"a folder in its place", [](Store& s) { write_file(s.file() / "keep", "x"); }, cannot_read + is_dir, "", {}},
      {"a FIFO in its place", [](Store& s) { ASSERT_EQ(::mkfifo(s.file().c_str(), 0644), 0); },
       cannot_read + core::kNotARegularFile, "", {}},
      {"unreadable to its user",
       [](Store& s) {
         write_file(s.file(), settings_file_text(sample()));
         fs::permissions(s.file(), fs::perms::none);
         // Everything else open to that user, so that only the file's own bits refuse it:
         // a program that took it for missing could write over it.
         write_file(s.folder() / "settings.json.lock", "");
         fs::permissions(s.folder() / "settings.json.lock", fs::perms::all & ~fs::perms::others_exec);
         fs::permissions(s.folder(), fs::perms::all);
         for (fs::path p = s.folder().parent_path(); p != s.tmp.path().parent_path(); p = p.parent_path()) {
           fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
         }
       },
       cannot_read + std::generic_category().message(EACCES), "", {}, true},
      {"damaged", [&](Store& s) { write_file(s.file(), damaged); }, "", damaged, {"settings.json.unreadable"}},
      {"over what a change reads",
       [&](Store& s) {
         write_file(s.file(), record);
         fs::resize_file(s.file(), over_cap.size());
       },
       "", over_cap, {"settings.json.unreadable"}},
      {"damaged, with a folder where its copy would go",
       [&](Store& s) {
         write_file(s.file(), damaged);
         write_file(s.folder() / "settings.json.unreadable" / "x", "x");
       },
       std::string(kSettingsNotKeptText) + "：" + is_dir, "", {"settings.json.unreadable"}},
      {"written in place by another program, read half written",
       [&](Store& s) {
         write_file(s.file(), settings_file_text(sample()));
         writer.emplace(std::vector<std::string>{LORVEX_BINARY_DIR "/services/lorvex-services-twin", "write-in-place",
                                                 s.file().string(), record});
         ASSERT_EQ(writer->line(), "half");
       },
       "", record, {"settings.json.unreadable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    ASSERT_TRUE(settings_path(store.app).ok());
    c.put(store);
    const fs::path kept = store.folder() / "settings.json.unreadable";
    const std::string file_text = core::path_to_text(store.file());
    const At before = at(store.file());

    if (!c.as_nobody) {  // root reads it
      testing::internal::CaptureStderr();
      auto loaded = load_settings_file(store.app);
      const std::string said = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(*loaded, default_settings());
      if (before == At{}) {
        EXPECT_EQ(said, "");
      } else {
        EXPECT_NE(said.find(file_text + ": "), std::string::npos) << said;
        if (c.refusal.starts_with(cannot_read)) {
          EXPECT_NE(said.find(c.refusal.substr(cannot_read.size())), std::string::npos) << said;
        }
      }
    }

    std::string error;
    bool changed = false;
    testing::internal::CaptureStderr();
    if (c.as_nobody) {
      std::string out;
      fixtures::run_program({LORVEX_BINARY_DIR "/services/lorvex-services-twin", "--as-nobody", "settings-update",
                             store.folder().string(), "1", "new"},
                            &out);
      if (const auto e = out.find("error="); e != std::string::npos) error = out.substr(e + 6, out.find('\n', e) - e - 6);
    } else {
      error = error_of(update_settings_file(store.app, [&](Settings& s) {
        changed = true;
        s.last_roots.push_back("new-0");
      }));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    if (writer) writer->end();
    writer.reset();

    EXPECT_EQ(error, c.refusal);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(!changed || !c.refusal.starts_with(cannot_read)) << "a change made to what was not read";
      EXPECT_TRUE(at(store.file()) == before) << "written over";
      if (!c.as_nobody) {  // the page's saves refuse alike
        EXPECT_EQ(error_of(save_settings_file(store.app, sample())), c.refusal);
        EXPECT_EQ(error_of(save_settings_file_if(store.app, sample(), default_settings())), c.refusal);
        EXPECT_TRUE(at(store.file()) == before) << "written over";
      }
    } else {
      Settings want = default_settings();
      want.last_roots = {"new-0"};
      EXPECT_EQ(*load_settings_file(store.app), want);
    }
    if (!c.kept.empty()) {
      const At copy = at(kept);
      EXPECT_TRUE(copy.bytes == c.kept) << "kept: " << copy.bytes.substr(0, 80);
      EXPECT_EQ(copy.inode, before.inode) << "a copy, not the file itself";
      EXPECT_NE(said.find("kept as " + core::path_to_text(kept)), std::string::npos) << said;
    }
    auto beside = store.strays();
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, c.beside);
  }
}

// A file that is no record found by the next save or update as well: the copy kept is
// the newest one, and the save replaces the file.
TEST(Settings, TheCopyKeptIsTheLastFileReplaced) {
  Store store;
  const fs::path kept = store.folder() / "settings.json.unreadable";
  for (const std::string damaged : {"{\"theme\": 1}", "[1, 2, 3]"}) {
    write_file(store.file(), damaged);
    ASSERT_TRUE(save_settings_file(store.app, sample()).ok());
    EXPECT_EQ(read_file(kept), damaged);
    EXPECT_EQ(*load_settings_file(store.app), sample());
  }
  EXPECT_EQ(store.strays(), std::vector<std::string>{"settings.json.unreadable"});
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
  EXPECT_EQ(store.strays(), std::vector<std::string>{});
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

// Two programs saving at once (the user opened the program twice): every save succeeds,
// and a reader never finds settings.json empty or half-written, only one whole record of
// either program.
TEST(Settings, TwoProgramsSavingAtOnceAllSucceedAndReadersSeeWholeRecords) {
  Store store;
  ASSERT_TRUE(save_settings_file(store.app, default_settings()).ok());
  std::atomic<bool> running{true};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (running) {
      auto bytes = core::read_whole_file(store.file());
      if (!bytes) continue;  // between a rename's steps nothing is missing, but be lenient
      ++reads;
      auto read = settings_from_text(*bytes, default_settings());
      if (!read || read->roots.size() % 300 != 0) bad.push_back(bytes->substr(0, 80));
    }
  });
  const std::string data = store.folder().string();
  auto runs = run_twins(store.tmp / "barrier", {{{"settings-save", data, "100", "one"},
                                                 {"settings-save", data, "100", "two"}}});
  running = false;
  reader.join();
  for (const auto& r : runs) EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad, std::vector<std::string>{});
  auto last = load_settings_file(store.app);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->theme == "one" || last->theme == "two") << last->theme;
  EXPECT_EQ(store.strays(), std::vector<std::string>{});
}

// Another program that lets the settings lock go and takes it again at once (one that
// saves in a loop) does not make updates here wait out their bound and fail: each has
// the lock as that program lets go.
TEST(Settings, UpdatesGetTheLockFromAnotherProgramThatTakesItAgainAtOnce) {
  Store store;
  ASSERT_TRUE(settings_path(store.app).ok());
  fixtures::OtherProgram other({LORVEX_BINARY_DIR "/services/lorvex-services-twin", "hold-in-turns",
                                (store.folder() / "settings.json.lock").string(), "20"});
  ASSERT_EQ(other.line(), "held");
  for (int i = 0; i < 10; ++i) {
    const auto updated = update_settings_file(store.app, [&](Settings& s) { s.last_roots.push_back(std::to_string(i)); });
    EXPECT_TRUE(updated.ok()) << i << ": " << updated.error();
  }
  other.end();
  EXPECT_EQ(load_settings_file(store.app)->last_roots.size(), 10u);
}

// The load, change and save of two programs at once, no change of either lost: each a
// scan storing its folders (an update under the lock), or a page saving its change over
// the record it loaded (a save only while that is still the one stored, else made again).
TEST(Settings, TwoProgramsChangingTheSettingsAtOnceKeepEveryChange) {
  for (const std::string mode : {"settings-update", "settings-save-if"}) {
    SCOPED_TRACE(mode);
    Store store;
    const std::string data = store.folder().string();
    auto runs = run_twins(store.tmp / "barrier", {{{mode, data, "40", "one"}, {mode, data, "40", "two"}}});
    for (const auto& r : runs) EXPECT_EQ(r.code, 0) << r.out;
    auto loaded = load_settings_file(store.app);
    ASSERT_TRUE(loaded.ok());
    const std::set<std::string> kept(loaded->last_roots.begin(), loaded->last_roots.end());
    EXPECT_EQ(kept.size(), 80u);
    EXPECT_EQ(loaded->last_roots.size(), 80u);
  }
}

// A save made from a record that is no longer the one stored writes nothing and gives
// the record stored now; made from the record stored, it saves.
TEST(Settings, ASaveFromARecordStoredNoLongerWritesNothingAndGivesTheStoredOne) {
  Store store;
  Settings first = default_settings();
  ASSERT_TRUE(save_settings_file(store.app, first).ok());
  Settings other = first;  // another window saved meanwhile
  other.theme = "light";
  other.concurrency = 7;
  ASSERT_TRUE(save_settings_file(store.app, other).ok());
  const std::string before = read_file(store.file());

  Settings mine = first;
  mine.sort_asc = true;
  auto stale = save_settings_file_if(store.app, mine, first);
  ASSERT_TRUE(stale.ok()) << stale.error();
  ASSERT_TRUE(stale->has_value());
  EXPECT_EQ(**stale, other);
  EXPECT_EQ(read_file(store.file()), before);

  Settings again = **stale;
  again.sort_asc = true;
  auto saved = save_settings_file_if(store.app, again, **stale);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->has_value());
  EXPECT_EQ(*load_settings_file(store.app), again);
  EXPECT_EQ(store.strays(), std::vector<std::string>{});

  // No file yet: the defaults are what is stored.
  Store fresh;
  Settings change = default_settings();
  change.theme = "light";
  auto first_save = save_settings_file_if(fresh.app, change, default_settings());
  ASSERT_TRUE(first_save.ok()) << first_save.error();
  EXPECT_FALSE(first_save->has_value());
  EXPECT_EQ(load_settings_file(fresh.app)->theme, "light");
}

}  // namespace
}  // namespace lorvex::services
