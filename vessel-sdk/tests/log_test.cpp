#include "vessel/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "test_support.hpp"

namespace {

using vessel::log::Level;

TEST(LogFormatTest, OneLinePerRecord) {
  EXPECT_EQ(vessel::format_log_line(
                {Level::Warn, "vessel_sdk::analytics", "analytics flush got http 500"}),
            "WARN vessel_sdk vessel_sdk::analytics analytics flush got http 500\n");
  EXPECT_EQ(vessel::format_log_line({Level::Trace, "t", ""}), "TRACE vessel_sdk t \n");
}

// The logger installs once per process, so each case runs in a child process: it sets the
// environment, installs twice (the second must change nothing), logs one record per level
// and exits; its standard error goes to `out`.
void log_in_child(const char* env, bool first_debug, bool second_debug, const char* out) {
  int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDERR_FILENO);
  if (env != nullptr) {
    ::setenv("VESSEL_SDK_DEBUG", env, 1);
  } else {
    ::unsetenv("VESSEL_SDK_DEBUG");
  }
  vessel::init_logger(first_debug);
  vessel::init_logger(second_debug);
  vessel::log::error("x::y", "e");
  vessel::log::warn("x::y", "w");
  vessel::log::info("x::y", "i");
  vessel::log::debug("x::y", "d");
  vessel::log::trace("x::y", "t");
  std::_Exit(0);
}

TEST(LoggerTest, LevelsFromTheFlagAndTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string quiet = "ERROR vessel_sdk x::y e\nWARN vessel_sdk x::y w\n";
  const std::string loud = quiet + "INFO vessel_sdk x::y i\nDEBUG vessel_sdk x::y d\n";
  struct Case {
    const char* env;
    bool first_debug;
    bool second_debug;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, false, false, quiet}, {"1", false, false, loud},  {"true", false, false, quiet},
      {" 1", false, false, quiet},    {"01", false, false, quiet}, {"", false, false, quiet},
      {nullptr, true, false, loud},
      {nullptr, false, true, quiet},  // a second installation does not raise the level
  };
  vessel_test::ChildVisibleDir dir("VESSEL_TEST_LOG_DIR");
  const std::string out = (dir.path() / "stderr.txt").string();
  for (const auto& c : cases) {
    EXPECT_EXIT(log_in_child(c.env, c.first_debug, c.second_debug, out.c_str()),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(vessel_test::read_text(out), c.expected)
        << "env=" << (c.env ? c.env : "(unset)") << " debug=" << c.first_debug << c.second_debug;
  }
}

void log_to_closed_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(3);
  ::close(fds[0]);  // nobody reads: writing raises SIGPIPE unless the logger guards it
  ::dup2(fds[1], STDERR_FILENO);
  vessel::init_logger(false);
  vessel::log::warn("x", "nobody listens");
  vessel::log::error("x", "still nobody");
  std::_Exit(7);
}

TEST(LoggerTest, ClosedStandardErrorDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_to_closed_pipe(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
