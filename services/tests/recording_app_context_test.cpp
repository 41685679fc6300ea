/*
 * Checks RecordingAppContext. Events emitted from several threads are all kept, with each thread's
 * own order intact. A missing cache dir answers unknown path. Opener calls are recorded even after
 * the opener is set to fail.
 */
#include "lorvex/fixtures/recording_app_context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lorvex::fixtures {
namespace {

TEST(RecordingAppContext, KeepsEventsOfSeveralThreadsInTheirOrder) {
  RecordingAppContext app("/data", std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < 100; ++i) app.emit("lx-test", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  app.emit("lx-other", nlohmann::json::object());
  const auto events = app.events_named("lx-test");
  ASSERT_EQ(events.size(), 400u);
  // next[t] is the i expected next from thread t. Threads may interleave, but within one thread i
  // must run 0 to 99.
  int next[4] = {0, 0, 0, 0};
  for (const auto& e : events) {
    const int t = e.payload["t"];
    EXPECT_EQ(e.payload["i"], next[t]++);
  }
  EXPECT_EQ(app.events().back().name, "lx-other");
  EXPECT_EQ(*app.app_data_dir(), std::filesystem::path("/data"));
  EXPECT_EQ(app.app_cache_dir().error(), "unknown path");
}

TEST(RecordingAppContext, RecordsOpenerCalls) {
  RecordingAppContext app;
  EXPECT_TRUE(app.open_path("/a.mp4").ok());
  app.fail_opener_with("no handler");
  auto r = app.reveal_item("/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no handler");
  // Both calls are recorded; the reveal that failed is recorded too.
  EXPECT_EQ(app.opened(), std::vector<std::filesystem::path>{"/a.mp4"});
  EXPECT_EQ(app.revealed(), std::vector<std::filesystem::path>{"/b"});
}

}  // namespace
}  // namespace lorvex::fixtures
