/*
 * Tests the scanner's path helpers: ordering compares paths one component at a time by code point,
 * and folder membership matches whole components, so a folder counts as inside itself.
 */
#include <gtest/gtest.h>

#include "lorvex/core/scanner.hpp"

namespace lorvex::core {
namespace {

TEST(PathOrder, ComponentWiseByCodePoint) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"/a/b", "/a/c", true},
      {"/a/B", "/a/b", true},       // upper case first: code points differ
      {"/a", "/a/b", true},         // a proper prefix comes first
      {"/a/b", "/a", false},
      {"/a/b", "/a-b", true},       // component-wise, not text-wise ('/' > '-')
      {"/a/b", "/a/b", false},
  };
  // The streamed pair names the failing case, since the loop gives no other trace of which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(path_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(PathInFolder, ComparesWholeComponents) {
  EXPECT_TRUE(path_in_folder("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_in_folder("/a/b", "/a/b"));
  EXPECT_TRUE(path_in_folder("/a/b/c", "/a/b/"));
  // "/a/bc" starts with the text "/a/b" but its last component differs, so it is not inside.
  EXPECT_FALSE(path_in_folder("/a/bc", "/a/b"));
  EXPECT_FALSE(path_in_folder("/a", "/a/b"));
}

}  // namespace
}  // namespace lorvex::core
