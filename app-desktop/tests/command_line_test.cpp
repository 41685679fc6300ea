/*
 * Table tests of how the program reads its arguments: the folder after a leading --open, the
 * --automation switch, and dropping the program path.
 */
#include <gtest/gtest.h>

#include "lorvex/desktop/command_line.hpp"

namespace lorvex::desktop {
namespace {

TEST(CommandLine, PendingFolderOnlyFromLeadingOpenAndAValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // Only an exact "--open" in first place, followed by a value, names a folder. The value is kept
  // as written, even when empty, and later arguments are ignored.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--open"}, std::nullopt},
      {{"--open", "/no/such/dir"}, "/no/such/dir"},
      {{"--open", "rel dir/ "}, "rel dir/ "},  // unchanged, not normalised
      {{"--open", "/a", "/b"}, "/a"},
      {{"--Open", "/a"}, std::nullopt},
      {{"--OPEN", "/a"}, std::nullopt},
      {{"-open", "/a"}, std::nullopt},
      {{"--open=/a"}, std::nullopt},
      {{"/x", "--open", "/a"}, std::nullopt},
      {{"--open", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_folder_from_args(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, AutomationFirstOrRightAfterTheFolder) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // The switch is seen only first, or third right after --open and its folder, and only in that
  // exact spelling.
  const Case cases[] = {
      {{}, false},
      {{"--automation"}, true},
      {{"--open", "/d", "--automation"}, true},
      {{"--open", "--automation"}, false},  // the folder's name, not the switch
      {{"--automation", "--open", "/d"}, true},
      {{"--open", "/d", "/e", "--automation"}, false},
      {{"/x", "--automation"}, false},
      {{"--Automation"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_from_args(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ArgsSkipTheProgramPath) {
  char prog[] = "lorvex", a[] = "--open", b[] = "/d";
  char* argv[] = {prog, a, b};
  // argv[0] is dropped and the rest are kept in order.
  EXPECT_EQ(args_of(3, argv), (std::vector<std::string>{"--open", "/d"}));
}

}  // namespace
}  // namespace lorvex::desktop
