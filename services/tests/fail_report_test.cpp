#include "lorvex/services/fail_report.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::services {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

TEST(FailReport, WritesTheReportBelowLogs) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "没有失败任务\n"},
      {{"a", "b"}, "Lorvex 转换失败报告\na\nb\n"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fixtures::RecordingAppContext app(t / "data" / "com.lorvex.desktop");
    auto r = export_fail_log_file(app, c.lines);
    ASSERT_TRUE(r) << r.error();
    const fs::path p(*r);
    EXPECT_EQ(p.parent_path(), t / "data" / "com.lorvex.desktop" / "logs");
    EXPECT_EQ(p.filename().string().rfind("convert-fail-", 0), 0u);
    EXPECT_EQ(p.extension(), ".txt");
    EXPECT_EQ(read_file(p), c.text);
  }
}

// A task named after a folder whose bytes are not UTF-8 reaches the page in its escaped
// form; the report gets the form a reader can show, without NUL bytes.
TEST(FailReport, LinesGetTheDisplayFormOfEscapedPaths) {
  TempDir t;
  fixtures::RecordingAppContext app(t / "data");
  const std::string mark("\xEF\xBF\xBD\0", 4);  // the page's escape of one byte: U+FFFD, U+0000
  const std::string line = "/缓存/" + mark + "e9" + "/1\tIO 错误: 坏" + std::string(1, '\0') + "了";
  auto r = export_fail_log_file(app, {line});
  ASSERT_TRUE(r) << r.error();
  const std::string text = read_file(fs::path(*r));
  EXPECT_EQ(text, "Lorvex 转换失败报告\n/缓存/\xEF\xBF\xBD/1\tIO 错误: 坏\xEF\xBF\xBD了\n");
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

// Two programs exporting at once, within the same seconds: each finds its own report
// whole where it was told it is, and every report in the folder is one of the two whole.
TEST(FailReport, TwoProcessesWritingAtOnceEachFindTheirOwnReportWhole) {
  TempDir t;
  const fs::path data = t / "data";
  const std::vector<std::string> mine{std::string(1 << 20, 'a')}, theirs{std::string(1 << 19, 'b')};
  const std::string mine_text = fail_report_text(mine), theirs_text = fail_report_text(theirs);
  constexpr int kRounds = 40;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);
    fixtures::RecordingAppContext app(data);
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) failed += export_fail_log_file(app, theirs) ? 0 : 1;
    ::_exit(failed == 0 ? 0 : 1);
  }
  ::close(go[0]);
  fixtures::RecordingAppContext app(data);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int not_mine = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = export_fail_log_file(app, mine);
    ASSERT_TRUE(r) << r.error();
    if (read_file(fs::path(*r)) != mine_text) ++not_mine;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(not_mine, 0);
  for (const auto& item : fs::directory_iterator(data / "logs")) {
    const std::string got = read_file(item.path());
    EXPECT_TRUE(got == mine_text || got == theirs_text) << item.path() << " holds " << got.size() << " bytes";
  }
}

// Two programs with the same process id (each the first process of a container of its
// own) exporting at once into one folder: no export fails and every report is whole.
TEST(FailReport, TwoProgramsWithTheSameProcessIdNeverShareATemporaryFile) {
  TempDir t;
  const fs::path data = t / "data";
  constexpr int kRounds = 100;
  constexpr int kNoNamespaces = 77;
  const std::vector<std::vector<std::string>> reports{{std::string(1 << 16, 'a')}, {std::string(1 << 15, 'b')}};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const auto& lines : reports) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child != 0) {
      children.push_back(child);
      continue;
    }
    // The child enters a process-id namespace of its own; its child is process 1 there.
    ::close(go[1]);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoNamespaces);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      if (::getpid() != 1) ::_exit(4);
      char c;
      (void)!::read(go[0], &c, 1);
      fixtures::RecordingAppContext app(data);
      int failed = 0;
      for (int i = 0; i < kRounds; ++i) failed += export_fail_log_file(app, lines) ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start at once
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (codes == std::vector<int>{kNoNamespaces, kNoNamespaces}) GTEST_SKIP() << "no process-id namespaces here";
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  for (const auto& item : fs::directory_iterator(data / "logs")) {
    const std::string got = read_file(item.path());
    EXPECT_TRUE(got == fail_report_text(reports[0]) || got == fail_report_text(reports[1]))
        << item.path() << " holds " << got.size() << " bytes";
  }
}

TEST(FailReport, Errors) {
  fixtures::RecordingAppContext unknown;
  auto r = export_fail_log_file(unknown, {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");

  TempDir t;
  write_file(t / "data" / "logs", "a file in the way");
  fixtures::RecordingAppContext blocked(t / "data");
  auto b = export_fail_log_file(blocked, {"a"});
  ASSERT_FALSE(b);
  EXPECT_FALSE(b.error().empty());
  EXPECT_EQ(read_file(t / "data" / "logs"), "a file in the way");
}

}  // namespace
}  // namespace lorvex::services
