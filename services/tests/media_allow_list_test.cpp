/*
 * Tests allow_media_paths, which adds folders to the MediaAllowList registered in an app context,
 * and lies_below_any, which asks whether a path falls under one of the listed folders. Each path
 * is created if missing and listed once by its canonical form, so different spellings, links and
 * repeats collapse to one entry. A folder that cannot be created is skipped without stopping the
 * rest. Without a registered list the call does nothing.
 */
#include "lorvex/services/media_allow_list.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::services {
namespace {

using fixtures::RecordingAppContext;
using fixtures::TempDir;
using fixtures::write_file;

// Registers a fresh list with the context and keeps a handle so the test can read what
// allow_media_paths put in it.
std::shared_ptr<MediaAllowList> registered(RecordingAppContext& app) {
  auto list = std::make_shared<MediaAllowList>();
  app.manage(list);
  return list;
}

TEST(MediaAllowList, TrailingSeparatorAndRepeatsListOnce) {
  TempDir tmp;
  fs::create_directories(tmp / "cache");
  RecordingAppContext app;
  auto list = registered(app);
  // A trailing slash, a dot-dot detour and a second call all name the same folder, so the snapshot
  // holds one canonical path.
  allow_media_paths(app, {tmp / "cache", fs::path((tmp / "cache").string() + "/"),
                          tmp / "cache" / "." / ".." / "cache"});
  allow_media_paths(app, {tmp / "cache"});
  EXPECT_EQ(list->snapshot(), std::vector<fs::path>{fs::canonical(tmp / "cache")});
}

TEST(MediaAllowList, MissingFolderIsCreatedAndListed) {
  TempDir tmp;
  RecordingAppContext app;
  auto list = registered(app);
  allow_media_paths(app, {tmp / "a" / "b" / "play"});
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "play"));
  EXPECT_EQ(list->snapshot(), std::vector<fs::path>{fs::canonical(tmp / "a" / "b" / "play")});
}

TEST(MediaAllowList, UncreatableFolderIsLeftOutSilently) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  RecordingAppContext app;
  auto list = registered(app);
  // A file in the way: the folder cannot be created; the next path still gets in.
  allow_media_paths(app, {tmp / "file" / "sub", tmp / "ok"});
  EXPECT_EQ(list->snapshot(), std::vector<fs::path>{fs::canonical(tmp / "ok")});
}

TEST(MediaAllowList, LinkIsListedByItsTarget) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "cache");
  fs::create_directory_symlink(tmp / "real" / "cache", tmp / "link");
  RecordingAppContext app;
  auto list = registered(app);
  allow_media_paths(app, {tmp / "link", tmp / "real" / "cache"});
  const auto listed = list->snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], fs::canonical(tmp / "real" / "cache"));
  // A file below the resolved link lies below the target that was listed.
  EXPECT_TRUE(lies_below_any(fs::canonical(tmp / "link") / "video.m4s", listed));
}

TEST(MediaAllowList, WithoutRegisteredListNothingHappens) {
  TempDir tmp;
  RecordingAppContext app;
  // With no list managed by the context, the folder is not even created.
  allow_media_paths(app, {tmp / "never"});
  EXPECT_FALSE(fs::exists(tmp / "never"));
  EXPECT_EQ(app.try_state<MediaAllowList>(), nullptr);
}

TEST(MediaAllowList, LiesBelowComparesWholeComponents) {
  const std::vector<fs::path> folders{"/data/cache", "/media/b"};
  struct Case {
    const char* path;
    bool below;
  };
  // Matching is by whole components: a folder counts as below itself, but /data/cachex is not
  // under /data/cache and /data is not under it.
  const Case cases[] = {
      {"/data/cache", true},          {"/data/cache/x/video.m4s", true},
      {"/data/cachex/video.m4s", false}, {"/data", false},
      {"/media/bc", false},           {"/media/b/c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lies_below_any(c.path, folders), c.below);
  }
}

TEST(MediaAllowList, ConcurrentAddsKeepEveryFolderOnce) {
  TempDir tmp;
  RecordingAppContext app;
  auto list = registered(app);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // All four threads add the same twenty folders, so ending with twenty entries shows that
      // adds from different threads are deduplicated against one another.
      for (int i = 0; i < 20; ++i) allow_media_paths(app, {tmp / fmt::format("d{}", i)});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(list->snapshot().size(), 20u);
}

}  // namespace
}  // namespace lorvex::services
