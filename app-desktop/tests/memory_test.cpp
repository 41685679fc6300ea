#include "lorvex/desktop/memory.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// read_danmaku's answer as text, as the window takes it.
std::size_t read_danmaku_text(CommandEnv& env, const fs::path& dir) {
  auto text = std::make_shared<std::promise<TextAnswer>>();
  const bool handled = dispatch_command(
      env, "read_danmaku", Json{{"entryRoot", core::path_to_text(dir)}}, [](Answer) {},
      [text](TextAnswer a) { text->set_value(std::move(a)); });
  EXPECT_TRUE(handled);
  auto got = text->get_future();
  EXPECT_TRUE(fixtures::ready_within(got));
  const TextAnswer a = got.get();
  return a ? a->text.size() : 0;
}

// The process is about where it started once a large answer (400,000 comments) is gone,
// not at its peak: what its job freed went back to the system.
TEST(Memory, ALargeDanmakuAnswerLeavesNothingBehindOnceGone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory by its own rules";
#endif
  set_memory_policy();  // as the program does at start-up
  fixtures::TempDir dir("lorvex-memory");
  std::vector<std::pair<std::int64_t, std::string>> comments;
  for (int i = 0; i < 400'000; ++i) comments.emplace_back(i * 10, "弹幕 " + std::to_string(i) + " 号");
  fixtures::write_file(dir / "big" / "danmaku.pb", fixtures::make_danmaku_pb(comments));
  comments = {};
  fixtures::write_file(dir / "small" / "danmaku.pb", fixtures::make_danmaku_pb({{1, "一"}}));
  fixtures::RecordingAppContext app(dir / "data", dir / "cache");
  register_shared_states(app, std::nullopt);
  testing::RecordingShell shell;
  Runtime runtime;
  CommandEnv env{app, shell, runtime};
  read_danmaku_text(env, dir / "small");  // the threads every read uses

  const std::int64_t start = resident_bytes();
  std::size_t answer = 0;
  for (int run = 0; run < 3; ++run) answer = read_danmaku_text(env, dir / "big");
  const std::int64_t after = resident_bytes();
  ASSERT_GT(answer, std::size_t{20} << 20);
  EXPECT_LT(after - start, static_cast<std::int64_t>(answer / 4))
      << "start " << (start >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace lorvex::desktop
