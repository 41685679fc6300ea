// The shared cache-tree fixture must hold real, playable media where it says so:
// later tests convert and play these entries.
#include <gtest/gtest.h>

#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::fixtures {
namespace {

// Passing true asks for real media: each role's video must probe within 0.2 s of the seconds the
// tree records for it. The dash audio, the four legacy segments and the dash cover are checked
// against fixed values instead: 1 s, 0.5 s each, and a non-empty file.
TEST(CacheTreeFfmpeg, RealMediaHasTheRecordedLengths) {
  const CacheTree& tree = shared_cache_tree(true);
  ASSERT_TRUE(tree.real_media);
  for (const auto& role : {"dash", "bangumi", "no_audio"}) {
    const auto& e = tree.at(role);
    ASSERT_TRUE(e.video) << role;
    EXPECT_NEAR(probe_seconds(*e.video), e.seconds, 0.2) << role;
  }
  EXPECT_NEAR(probe_seconds(*tree.at("dash").audio), 1.0, 0.2);
  const auto& legacy = tree.at("legacy");
  ASSERT_EQ(legacy.segments.size(), 4u);
  for (const auto& s : legacy.segments) EXPECT_NEAR(probe_seconds(s), 0.5, 0.2) << s;
  EXPECT_GT(fs::file_size(*tree.at("dash").cover), 0u);
}

// A copy made under a temp dir moves root to <tmp>/download. Every copied entry.json, segment and
// unrecognized folder must exist at the new place, and each video there is an empty file. An
// unknown role makes at() throw.
TEST(CacheTreeFixture, FastTreeHasEmptyStreamsAndCopiesRebase) {
  TempDir tmp;
  const CacheTree copy = copy_cache_tree(shared_cache_tree(false), tmp.path());
  EXPECT_EQ(copy.root, tmp.path() / "download");
  for (const auto& e : copy.entries) {
    EXPECT_TRUE(fs::is_regular_file(e.dir / "entry.json")) << e.role;
    if (e.video) {
      EXPECT_EQ(fs::file_size(*e.video), 0u) << e.role;
    }
    for (const auto& s : e.segments) EXPECT_TRUE(fs::is_regular_file(s)) << s;
  }
  for (const auto& u : copy.unrecognized) EXPECT_TRUE(fs::is_directory(u)) << u;
  EXPECT_THROW(copy.at("nope"), std::out_of_range);
}

}  // namespace
}  // namespace lorvex::fixtures
