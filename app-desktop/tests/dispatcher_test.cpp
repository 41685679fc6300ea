/*
 * Tests for the command table, the dispatcher that turns a command name and JSON arguments into an
 * answer, and the settings commands built on it. Each test builds an Env, which joins a recording
 * app context, a recording shell and a runtime into the CommandEnv that commands receive.
 * `call_command` gives back whether the name was handled along with its answer. `dispatch_command`
 * hands the answer to a callback instead, so the tests can check which thread answered and when.
 * The settings tests also look at the settings file and its lock file in a temporary per-user
 * folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/services/settings.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::RecordingShell;

// One command environment per test. `pending` is the folder that take_pending_open answers, and
// `data_dir` is the per-user folder that the settings commands read and write; without it there is
// none.
struct Env {
  explicit Env(std::optional<std::string> pending = std::nullopt,
               std::optional<fs::path> data_dir = std::nullopt)
      : app(std::move(data_dir)) {
    // Runs in the body, once every member exists, so the shared states are registered on a fully
    // built app context.
    register_shared_states(app, std::move(pending));
  }
  fixtures::RecordingAppContext app;
  RecordingShell shell;
  Runtime runtime;
  // Built from the three members above, so it must stay declared after them, because members are
  // initialized in declaration order.
  CommandEnv env{app, shell, runtime};
};

// Turns an Answer into one string for comparison: the error text for a failure, or the JSON
// wrapped in "<ok: ...>", so a success never matches an expected error text.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

TEST(CommandTable, EveryCommandOnceWithItsPlaceAndPrefix) {
  const std::map<std::string, std::string> long_prefixes{
      {"scan", "扫描任务失败："},          {"convert", "转换任务失败："},
      {"delete_entry_roots", "删除任务失败："}, {"open_zip", "解压任务失败："},
      {"play", "播放任务失败："},          {"play_direct", "解析失败："},
      {"remux_for_play", "预混流失败："},  {"play_queue_external", "外部连播失败："},
      {"read_cover", "封面任务失败："},    {"read_danmaku", "弹幕任务失败："},
      {"check_ffmpeg", "工具检查失败："},     {"save_settings", "设置保存失败："},
  };
  const std::set<std::string> main_commands{"cancel_convert",  "load_settings",    "reveal_output_dir",
                                            "export_fail_log", "set_window_theme", "take_pending_open"};
  std::set<std::string> seen;
  // Each entry must be unique and have a handler. A Long entry must be listed with exactly its
  // failure prefix, and any other entry must be a main command.
  for (const auto& spec : command_table()) {
    const std::string name(spec.name);
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    EXPECT_NE(spec.handler, nullptr) << name;
    if (spec.runs == Runs::Long) {
      ASSERT_TRUE(long_prefixes.count(name)) << name << " should not be long";
      EXPECT_EQ(spec.failure_prefix, long_prefixes.at(name));
    } else {
      EXPECT_TRUE(main_commands.count(name)) << name << " should not be main";
    }
  }
  // With the checks above, equal counts mean the table holds exactly the listed commands, none
  // missing and none extra.
  EXPECT_EQ(seen.size(), long_prefixes.size() + main_commands.size());
}

TEST(Dispatcher, NamesMatchExactly) {
  Env e;
  // Matching is exact: a different case, a trailing space, an empty name or an unknown name all
  // leave the call unhandled.
  for (const char* name : {"Scan", "SCAN", "take_Pending_open", "scan ", "", "nope"}) {
    EXPECT_FALSE(call_command(e.env, name, Json::object()).handled) << name;
  }
  EXPECT_EQ(command_not_found("Scan"), "Command Scan not found");
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommand) {
  Env e;
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  // Each expected text names the argument key and the command. The open_zip case sends "Path",
  // which does not match the required key "path", so it reads as missing.
  const Case cases[] = {
      {"export_fail_log", Json::object(),
       "invalid args `lines` for command `export_fail_log`: command export_fail_log missing "
       "required key lines"},
      {"read_cover", Json{{"entryRoot", 5}},
       "invalid args `entryRoot` for command `read_cover`: invalid type: integer `5`, expected "
       "a string"},
      {"read_danmaku", Json{{"entryRoot", nullptr}},
       "invalid args `entryRoot` for command `read_danmaku`: invalid type: null, expected a "
       "string"},
      {"set_window_theme", Json{{"theme", true}},
       "invalid args `theme` for command `set_window_theme`: invalid type: boolean `true`, "
       "expected a string"},
      // Long commands read their arguments in their task; the text is the same.
      {"scan", Json{{"roots", "/a"}},
       "invalid args `roots` for command `scan`: invalid type: string \"/a\", expected a "
       "sequence"},
      {"play_queue_external", Json{{"entryRoots", Json::array({"/a", 2})}},
       "invalid args `entryRoots` for command `play_queue_external`: invalid type: integer "
       "`2`, expected a string"},
      {"open_zip", Json{{"Path", "/a.zip"}},
       "invalid args `path` for command `open_zip`: command open_zip missing required key "
       "path"},
      // An argument "object" that is not one has no keys.
      {"export_fail_log", Json::array({"x"}),
       "invalid args `lines` for command `export_fail_log`: command export_fail_log missing "
       "required key lines"},
  };
  // A known command with bad arguments still counts as handled; the failure is carried in its
  // answer.
  for (const auto& c : cases) {
    auto r = call_command(e.env, c.command, c.args);
    ASSERT_TRUE(r.handled) << c.command;
    EXPECT_EQ(error_of(r.answer), c.want) << c.command;
  }
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
  Env e("/media/cache");
  // Keys the command does not read, including a stray "roots", change nothing about the answer.
  auto r = call_command(e.env, "take_pending_open", Json{{"unused", 1}, {"roots", "x"}});
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(*r.answer, Json("/media/cache"));
  auto t = call_command(e.env, "set_window_theme", Json{{"theme", "light"}, {"x", Json::array()}});
  ASSERT_TRUE(t.answer) << error_of(t.answer);
  EXPECT_EQ(*t.answer, Json(nullptr));
}

TEST(Dispatcher, TakePendingOpenAnswersTheFolderOnce) {
  // The second call answers null, so taking the pending folder also clears it.
  Env with("/no/such dir");
  EXPECT_EQ(*call_command(with.env, "take_pending_open", Json::object()).answer,
            Json("/no/such dir"));
  EXPECT_EQ(*call_command(with.env, "take_pending_open", Json::object()).answer, Json(nullptr));
  Env without;
  EXPECT_EQ(*call_command(without.env, "take_pending_open", Json::object()).answer,
            Json(nullptr));
}

TEST(Dispatcher, WindowThemeIsLightOnlyForExactlyLight) {
  const std::pair<const char*, WindowTheme> cases[] = {
      {"light", WindowTheme::Light}, {"Light", WindowTheme::Dark}, {"LIGHT", WindowTheme::Dark},
      {"dark", WindowTheme::Dark},   {"", WindowTheme::Dark},      {" light", WindowTheme::Dark},
  };
  Env e;
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(theme_from_text(text), want) << text;
    // Cleared on each round, so the size check proves each call set the theme exactly once.
    e.shell.themes.clear();
    auto r = call_command(e.env, "set_window_theme", Json{{"theme", text}});
    ASSERT_TRUE(r.answer) << error_of(r.answer);
    ASSERT_EQ(e.shell.themes.size(), 1u);
    EXPECT_EQ(e.shell.themes[0], want) << text;
  }
}

TEST(Dispatcher, WindowThemeWithoutMainWindow) {
  Env e;
  // With no main window the command fails with the shell's text, and no theme is recorded.
  e.shell.window = false;
  auto r = call_command(e.env, "set_window_theme", Json{{"theme", "dark"}});
  EXPECT_EQ(error_of(r.answer), "主窗口不存在");
  EXPECT_TRUE(e.shell.themes.empty());
}

TEST(Dispatcher, MainCommandsAnswerBeforeDispatchReturns) {
  Env e;
  bool answered = false;
  // A main command runs its callback inside dispatch_command, so `answered` is already true when
  // it returns.
  EXPECT_TRUE(dispatch_command(e.env, "cancel_convert", Json::object(), [&](Answer a) {
    answered = true;
    EXPECT_TRUE(a);
  }));
  EXPECT_TRUE(answered);
}

TEST(Dispatcher, LongCommandsAnswerFromTheRuntime) {
  Env e;
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> answered_on;
  // `roots` of 1 is invalid, yet the answer still comes from another thread, because long commands
  // read their arguments in their task.
  EXPECT_TRUE(dispatch_command(e.env, "scan", Json{{"roots", 1}}, [&](Answer) {
    answered_on.set_value(std::this_thread::get_id());
  }));
  auto f = answered_on.get_future();
  ASSERT_TRUE(fixtures::ready_within(f));
  EXPECT_NE(f.get(), caller);
}

// A long command's job that ends abnormally: the failure prefix, then the runtime's text.
TEST(Dispatcher, AbnormalJobEndGetsTheCommandsPrefix) {
  Env e;
  static const CommandSpec spec{"scan", nullptr, Runs::Long, "扫描任务失败："};
  std::promise<Answer> got;
  CommandCall call(spec, Json::object(), e.env, [&](Answer a) { got.set_value(std::move(a)); });
  // A thrown exception becomes the spec's prefix followed by the runtime's generic text; the
  // exception's own message is dropped, as the check at 514 confirms.
  call.answer_with_job([]() -> Answer { throw std::runtime_error("disk \"gone\""); });
  auto f = got.get_future();
  ASSERT_TRUE(fixtures::ready_within(f));
  const std::string text = error_of(f.get());
  EXPECT_TRUE(text.starts_with("扫描任务失败：后台任务 ")) << text;
  EXPECT_TRUE(text.ends_with(" 异常中止（程序内部错误）")) << text;
  EXPECT_EQ(text.find("disk"), std::string::npos) << text;
}

TEST(Dispatcher, AJobsOwnErrorTextIsPassedUnchanged) {
  Env e;
  static const CommandSpec spec{"play", nullptr, Runs::Long, "播放任务失败："};
  std::promise<Answer> got;
  CommandCall call(spec, Json::object(), e.env, [&](Answer a) { got.set_value(std::move(a)); });
  // An error returned by the job is passed through as is, with no failure prefix added.
  call.answer_with_job([]() -> Answer { return core::unexpected(std::string("没有可用的扫描目录")); });
  EXPECT_EQ(error_of(got.get_future().get()), "没有可用的扫描目录");
}

TEST(Dispatcher, ACallDroppedWithoutAnswerStillAnswersOnce) {
  Env e;
  static const CommandSpec spec{"x", nullptr, Runs::Main, ""};
  int calls = 0;
  std::string text;
  {
    CommandCall call(spec, Json::object(), e.env, [&](Answer a) {
      ++calls;
      text = error_of(a);
    });
    // The copy and the original are both destroyed without answering, yet the callback runs once,
    // so copies of a call share a single answer.
    CommandCall copy = call;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text, "command x ended without an answer");
}

TEST(SettingsCommands, SaveFillsDefaultsAndLoadReadsItBack) {
  fixtures::TempDir dir;
  Env e(std::nullopt, dir.path());
  auto saved = call_command(e.env, "save_settings",
                            Json{{"settings", Json{{"theme", "light"}, {"sortAsc", true}}}});
  ASSERT_TRUE(saved.answer) << error_of(saved.answer);
  EXPECT_EQ(*saved.answer, Json(nullptr));
  auto loaded = call_command(e.env, "load_settings", Json::object());
  ASSERT_TRUE(loaded.answer) << error_of(loaded.answer);
  services::Settings want = services::default_settings();
  want.theme = "light";
  want.sort_asc = true;
  EXPECT_EQ(core::dump_json(*loaded.answer), core::dump_json(services::settings_to_json(want)));
}

// With the record the change was made from: saved while that is still what is stored
// (null), else the record stored now is the answer and nothing is written.
TEST(SettingsCommands, SaveOverAnExpectedRecordAnswersTheStoredOneWhenAnotherSavedMeanwhile) {
  fixtures::TempDir dir;
  Env e(std::nullopt, dir.path());
  auto loaded = call_command(e.env, "load_settings", Json::object());
  ASSERT_TRUE(loaded.answer) << error_of(loaded.answer);
  const Json first = *loaded.answer;
  // Another window saves the light theme.
  Json light = first;
  light["theme"] = "light";
  ASSERT_TRUE(call_command(e.env, "save_settings", Json{{"settings", light}}).answer);
  const std::string before = fixtures::read_file(dir / "settings.json");

  Json mine = first;
  mine["sortAsc"] = true;
  // `expected` is the record this change started from. The store now holds `light`, so `light` is
  // the answer and the file stays byte for byte the same.
  auto stale = call_command(e.env, "save_settings", Json{{"settings", mine}, {"expected", first}});
  ASSERT_TRUE(stale.answer) << error_of(stale.answer);
  EXPECT_EQ(core::dump_json(*stale.answer), core::dump_json(light));
  EXPECT_EQ(fixtures::read_file(dir / "settings.json"), before);

  Json again = *stale.answer;
  again["sortAsc"] = true;
  // This time `expected` equals the stored record, so the save goes through and answers null.
  auto saved = call_command(e.env, "save_settings", Json{{"settings", again}, {"expected", *stale.answer}});
  ASSERT_TRUE(saved.answer) << error_of(saved.answer);
  EXPECT_EQ(*saved.answer, Json(nullptr));
  const auto stored = services::load_settings_file(e.app);
  EXPECT_EQ(stored->theme, "light");
  EXPECT_TRUE(stored->sort_asc);

  // A null one is none; a mistyped one is refused like the record itself.
  ASSERT_TRUE(call_command(e.env, "save_settings", Json{{"settings", first}, {"expected", nullptr}}).answer);
  EXPECT_EQ(*services::load_settings_file(e.app), *services::settings_from_json(first));
  const std::string bad = error_of(
      call_command(e.env, "save_settings", Json{{"settings", first}, {"expected", Json{{"theme", 5}}}}).answer);
  EXPECT_TRUE(bad.starts_with("invalid args `expected` for command `save_settings`: ")) << bad;
}

// The save waits for the settings lock, which another program may hold for as long as
// it likes: not on the caller's thread (the window's loop), and only within its bound,
// which ends in a text for the user and nothing written.
TEST(SettingsCommands, SaveWaitsForAnotherProgramsLockOffTheCallersThreadAndWithinABound) {
  fixtures::TempDir dir;
  Env e(std::nullopt, dir.path());
  // Another program's hold: flock through an open file of its own.
  const int other = ::open((dir / "settings.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto answer = std::make_shared<std::promise<Answer>>();
  ASSERT_TRUE(dispatch_command(e.env, "save_settings", Json{{"settings", Json{{"theme", "light"}}}},
                               [answer](Answer a) { answer->set_value(std::move(a)); }));
  auto future = answer->get_future();
  // Not ready immediately after dispatch, so the answer was not given on the caller's thread.
  EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the caller's thread";
  ASSERT_TRUE(fixtures::ready_within(future));
  // When the bound runs out, the save answers the busy text and writes no settings file.
  EXPECT_EQ(error_of(future.get()), services::kSettingsBusyText);
  EXPECT_FALSE(fs::exists(dir / "settings.json"));

  ::close(other);
  // Closing the descriptor released the lock, so the same save now succeeds.
  auto saved = call_command(e.env, "save_settings", Json{{"settings", Json{{"theme", "light"}}}});
  ASSERT_TRUE(saved.answer) << error_of(saved.answer);
  EXPECT_EQ(services::load_settings_file(e.app)->theme, "light");
}

TEST(SettingsCommands, ErrorsOfTheStoreAndOfTheArgument) {
  // Without a per-user folder, loading fails with "unknown path".
  Env no_folder;  // no per-user folder
  EXPECT_EQ(error_of(call_command(no_folder.env, "load_settings", Json::object()).answer),
            "unknown path");
  fixtures::TempDir dir;
  Env e(std::nullopt, dir.path());
  // `concurrency` given as a string is refused under the `settings` key, and nothing is written.
  auto bad = call_command(e.env, "save_settings", Json{{"settings", Json{{"concurrency", "4"}}}});
  const std::string text = error_of(bad.answer);
  EXPECT_TRUE(text.starts_with("invalid args `settings` for command `save_settings`: ")) << text;
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  EXPECT_EQ(error_of(call_command(e.env, "save_settings", Json::object()).answer),
            "invalid args `settings` for command `save_settings`: command save_settings missing "
            "required key settings");
}

}  // namespace
}  // namespace lorvex::desktop
