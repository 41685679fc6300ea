#include "lorvex/services/fail_report.hpp"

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
