// Every fatal path of the program goes through the process's panic hook, so that the
// SDK's crash handler leaves a crash record for it.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "lorvex/core/json.hpp"
#include "lorvex/core/poison_mutex.hpp"
#include "lorvex/desktop/convert.hpp"
#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "vessel/sdk.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // its shadow memory defeats an address-space limit
#else
constexpr bool kAddressSanitizer = false;
#endif

// Limits this process's address space to what it uses now plus `headroom` bytes, so
// that the next large mapping fails.
void limit_address_space(std::size_t headroom) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{used + headroom, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
}

// The start-up of the program (the library's fatal errors routed to the panic hook, the
// SDK launched with its crash handler), with the SDK's folder below `dir`.
std::unique_ptr<fixtures::RecordingAppContext> start_up(const fs::path& dir) {
  auto app = std::make_unique<fixtures::RecordingAppContext>(dir / "data", dir / "cache");
  register_shared_states(*app, std::nullopt);
  app->manage(start_sdk(dir / "data", "0.2.1"));
  return app;
}

struct FatalCase {
  const char* name;
  const char* message;  // the crash record's exception (and what standard error shows)
  bool limits_memory;
  std::function<void(fixtures::RecordingAppContext& app, const fs::path& dir)> fail;
};

TEST(FatalErrors, EveryFatalPathLeavesACrashRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: no media threads yet
  // The death-test child runs this test again from the start: it finds the folder here.
  const char* kDirVar = "LORVEX_TEST_FATAL_DIR";
  std::optional<fixtures::TempDir> own;
  fs::path base;
  if (const char* given = std::getenv(kDirVar)) {
    base = given;
  } else {
    own.emplace();
    base = own->path();
    ::setenv(kDirVar, base.c_str(), 1);
  }
  const FatalCase cases[] = {
      {"poisoned lock", "lock of PendingOpen poisoned: an earlier holder ended with a fatal error", false,
       [](auto&, auto&) { core::fatal_poisoned_lock("PendingOpen"); }},
      {"missing state", "state not managed for field: ", false,
       [](auto&, auto&) {
         fixtures::RecordingAppContext bare;
         bare.state<ConvertState>();
       }},
      {"no memory for a range", "out of memory for a media range", true,
       [](auto& app, const fs::path& dir) {
         const fs::path file = dir / "cache" / "big.mp4";
         fixtures::write_file(file, "");
         fs::resize_file(file, kMaxMediaRange);  // sparse
         const auto allowed = app.template state<services::MediaAllowList>().snapshot();
         limit_address_space(16u << 20);
         serve_media_file(fs::canonical(file).string(), ByteRange{0, kMaxMediaRange - 1}, allowed);
       }},
      {"no thread for a request", "failed to spawn thread", true,
       [](auto& app, auto&) {
         limit_address_space(2u << 20);  // less than one thread's stack
         handle_media_request(app, {"OPTIONS", "/x", {}}, [](MediaResponse) {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limits_memory && kAddressSanitizer) continue;
    const fs::path dir = base / c.name;
    EXPECT_DEATH(
        {
          auto app = start_up(dir);
          admit_cache_folder(*app);
          c.fail(*app, dir);
        },
        c.message);
    const fs::path record = dir / "data" / "vessel-sdk" / "lorvex" / "crash_queue.json";
    if (!fs::exists(record)) {
      ADD_FAILURE() << "no crash record";
      continue;
    }
    const auto queue = core::parse_json(fixtures::read_file(record));
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0]["exception"].get<std::string>().rfind(c.message, 0), 0u) << (*queue)[0]["exception"];
  }
  if (own) ::unsetenv(kDirVar);
  vessel::set_panic_hook({});
}

}  // namespace
}  // namespace lorvex::desktop
