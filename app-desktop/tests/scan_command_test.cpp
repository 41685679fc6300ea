// scan and delete_entry_roots through the dispatcher and the runtime, on real trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <system_error>

#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/settings.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using testing::call_command;

// Emits like the recorder, but the first event throws: a fatal error inside the job.
class ThrowingApp : public fixtures::RecordingAppContext {
 public:
  using RecordingAppContext::RecordingAppContext;
  void emit(std::string_view, const nlohmann::json&) override { throw std::runtime_error("boom \"x\""); }
};

// Wires a command environment over the test application. The constructor body registers the shared
// states on `app`. `env` is declared last because it refers to `app`, `shell` and `runtime`, and
// members are constructed in declaration order. The runtime gets 2 executor threads, 8 pool
// threads and a hook that discards panics.
template <class App>
struct Env {
  explicit Env(std::optional<fs::path> data_dir) : app(std::move(data_dir)) {
    register_shared_states(app, std::nullopt);
  }
  App app;
  testing::RecordingShell shell;
  Runtime runtime{Runtime::Options{2, 8, [](const PanicInfo&) {}}};
  CommandEnv env{app, shell, runtime};
  // `template` is required because the type of `app` depends on App; the snapshot lists the allow
  // list's current folders.
  std::vector<fs::path> allowed() { return app.template state<services::MediaAllowList>().snapshot(); }
};

// A success is rendered as its JSON, so a failed comparison against an error text shows what came
// back instead.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

// Captures what is written to std::cerr while it lives.
class CerrCapture {
 public:
  // buf_ is declared before old_, so it exists before this initializer hands its buffer to
  // std::cerr. The old buffer is restored on destruction, so captures nest by scope.
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

TEST(ScanCommand, NoUsableFolder) {
  TempDir tmp;
  fixtures::write_file(tmp / "file", "x");
  Env<fixtures::RecordingAppContext> e(tmp / "data");
  const std::string missing = (tmp / "missing").string(), file = (tmp / "file").string();
  {
    CerrCapture err;
    // A missing path and a plain file are each reported with the same line, in argument order,
    // before the command fails.
    auto r = call_command(e.env, "scan", Json{{"roots", Json::array({missing, file})}});
    EXPECT_EQ(error_of(r.answer), "没有可用的扫描目录");
    EXPECT_EQ(err.text(), "扫描目录不存在，已忽略：" + missing + "\n扫描目录不存在，已忽略：" + file + "\n");
  }
  {
    CerrCapture err;
    auto r = call_command(e.env, "scan", Json{{"roots", Json::array()}});
    EXPECT_EQ(error_of(r.answer), "没有可用的扫描目录");
    // An empty list fails the same way but says nothing.
    EXPECT_EQ(err.text(), "");
  }
  // A failed scan leaves no trace: no event, no settings file, nothing admitted.
  EXPECT_TRUE(e.app.events().empty());
  EXPECT_FALSE(fs::exists(tmp / "data" / "settings.json"));
  EXPECT_TRUE(e.allowed().empty());
}

TEST(ScanCommand, ScansRecordsAndAdmitsBeforeAnswering) {
  TempDir tmp;
  const auto tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(false), tmp / "A");
  fs::create_directories(tmp / "B");
  const std::string a = tree.root.string(), b = (tmp / "B").string();
  Env<fixtures::RecordingAppContext> e(tmp / "data");
  services::Settings before = services::default_settings();
  // Seeds earlier roots so that the merge into last_roots can be checked.
  before.last_roots = {"C", a, "E"};
  ASSERT_TRUE(services::save_settings_file(e.app, before).ok());

  // Keeps the warning about the missing `gone` folder off the test's output.
  CerrCapture err;
  auto r = call_command(e.env, "scan", Json{{"roots", Json::array({a, (tmp / "gone").string(), b})}});
  ASSERT_TRUE(r.answer.ok()) << r.answer.error();
  const Json& result = *r.answer;
  // Only existing folders are kept, in argument order.
  EXPECT_EQ(result["roots"], Json::array({a, b}));
  std::size_t listed = 0;
  for (const auto& fe : tree.entries) listed += fe.listed ? 1 : 0;
  EXPECT_EQ(result["entries"].size(), listed);
  EXPECT_EQ(result["unrecognized"].size(), tree.unrecognized.size());
  // The scan job's "done" event went out; the command itself emits nothing else.
  auto events = e.app.events_named("lx-scan");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["phase"], "done");

  auto after = services::load_settings_file(e.app);
  EXPECT_EQ(after->roots, (std::vector<std::string>{a, b}));
  // The scanned roots come first in scan order and `a` is not repeated: {C, a, E} plus a scan of
  // {a, b} gives {a, b, C, E}.
  EXPECT_EQ(after->last_roots, (std::vector<std::string>{a, b, "C", "E"}));
  // Admitted folders are stored in canonical form.
  EXPECT_EQ(e.allowed(), (std::vector<fs::path>{fs::canonical(a), fs::canonical(b)}));
}

// Settings that cannot be loaded, or a settings file that cannot be read (which no save
// may replace), change nothing in the scan's answer; the scan says on standard error
// that its folders were not recorded, and why.
TEST(ScanCommand, SettingsThatCannotBeLoadedChangeNothingInTheAnswer) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& tmp)> data_dir;  // the settings folder, set up
    std::string said;                                       // what the scan says, from its start
  };
  // In the first case the data folder cannot be created, because a plain file stands where its
  // parent folder must be. In the second, settings.json is a folder, so reading it fails with
  // EISDIR's system text.
  const Case cases[] = {
      {"a file in the way of the settings folder",
       [](const fs::path& tmp) {
         fixtures::write_file(tmp / "in-the-way", "x");
         return tmp / "in-the-way" / "data";
       },
       "扫描目录未记录到设置："},
      {"a folder in the settings file's place",
       [](const fs::path& tmp) {
         fixtures::write_file(tmp / "data" / "settings.json" / "keep", "x");
         return tmp / "data";
       },
       "扫描目录未记录到设置：" + std::string(services::kSettingsUnreadableText) + "：" +
           std::generic_category().message(EISDIR) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::create_directories(tmp / "A");
    Env<fixtures::RecordingAppContext> e(c.data_dir(tmp.path()));
    CerrCapture err;
    auto r = call_command(e.env, "scan", Json{{"roots", Json::array({(tmp / "A").string()})}});
    ASSERT_TRUE(r.answer.ok()) << r.answer.error();
    EXPECT_EQ((*r.answer)["roots"], Json::array({(tmp / "A").string()}));
    // The folder is admitted even though it could not be recorded.
    EXPECT_EQ(e.allowed(), std::vector<fs::path>{fs::canonical(tmp / "A")});
    const std::string said = err.text();
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    // The whole report is a single line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

TEST(ScanCommand, AJobThatFailsFatallyEndsOnlyTheCommand) {
  TempDir tmp;
  fs::create_directories(tmp / "A");
  // ThrowingApp throws on the first emit, which happens inside the scan job.
  Env<ThrowingApp> e(tmp / "data");
  const Json args{{"roots", Json::array({(tmp / "A").string()})}};
  auto r = call_command(e.env, "scan", args);
  const std::string text = error_of(r.answer);
  // The command's Chinese text; the exception's own ("boom") is the panic hook's alone.
  EXPECT_TRUE(text.starts_with("扫描任务失败：后台任务 ")) << text;
  EXPECT_TRUE(text.ends_with(" 异常中止（程序内部错误）")) << text;
  // The failed job records nothing and admits nothing.
  EXPECT_FALSE(fs::exists(tmp / "data" / "settings.json"));
  EXPECT_TRUE(e.allowed().empty());
  // The process and the runtime go on.
  auto again = call_command(e.env, "delete_entry_roots", Json{{"roots", Json::array()}});
  ASSERT_TRUE(again.answer.ok()) << again.answer.error();
  EXPECT_EQ(*again.answer, Json(0));
}

TEST(DeleteEntryRootsCommand, RemovesScannedEntriesOnly) {
  TempDir tmp;
  const auto tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(false), tmp / "lib");
  Env<fixtures::RecordingAppContext> e(tmp / "data");
  const std::string dash = tree.dir("dash").string();
  const std::string legacy = tree.dir("legacy").string();
  // Before any scan nothing may be removed.
  auto refused = call_command(e.env, "delete_entry_roots", Json{{"roots", Json::array({dash})}});
  EXPECT_EQ(error_of(refused.answer), "删除失败 " + dash + "：不在已打开的缓存目录内");
  EXPECT_TRUE(fs::exists(tree.dir("dash") / "entry.json"));

  ASSERT_TRUE(call_command(e.env, "scan", Json{{"roots", Json::array({tree.root.string()})}}).answer.ok());
  // The missing path is neither counted nor a failure, so two existing entries give the answer 2.
  // The bangumi entry, not named, stays.
  auto r = call_command(e.env, "delete_entry_roots",
                        Json{{"roots", Json::array({dash, (tmp / "missing").string(), legacy})}});
  ASSERT_TRUE(r.answer.ok()) << r.answer.error();
  EXPECT_EQ(*r.answer, Json(2));
  EXPECT_FALSE(fs::exists(tree.dir("dash")));
  EXPECT_FALSE(fs::exists(tree.dir("legacy")));
  EXPECT_TRUE(fs::exists(tree.dir("bangumi") / "entry.json"));

  // The scanned folder itself is no entry folder below it.
  auto root = call_command(e.env, "delete_entry_roots", Json{{"roots", Json::array({tree.root.string()})}});
  EXPECT_TRUE(error_of(root.answer).starts_with("删除失败 " + tree.root.string() + "：")) << error_of(root.answer);
  EXPECT_TRUE(fs::exists(tree.dir("bangumi") / "entry.json"));

  // A roots value that is not an array fails argument parsing with the command's argument error
  // prefix.
  auto bad = call_command(e.env, "delete_entry_roots", Json{{"roots", "x"}});
  EXPECT_TRUE(error_of(bad.answer).starts_with("invalid args `roots` for command `delete_entry_roots`: "));
}

}  // namespace
}  // namespace lorvex::desktop
