/*
 * Tests the crash reporter: cutting stack text at a UTF-8 character boundary, taking an
 * exception's category from its message, the record and the "crash" analytics event that a report
 * leaves in the queues, and how job panics and uncaught exceptions reach the reporter through the
 * panic hook. Each SDK is built by make_sdk on a temporary folder. Once the SDK is launched, its
 * crash handler records the crash and then runs whatever hook was set before it. CrashTest clears
 * the hook after every test so that a handler left over from one test cannot run in the next.
 */
#include "vessel/crash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "vessel/panic.hpp"
#include "vessel/sdk.hpp"

namespace {

using vessel::Json;
using vessel_test::ChildVisibleDir;
using vessel_test::RecordingServer;
using vessel_test::TempDir;
namespace fs = std::filesystem;

// With no base URL the SDK has no backend and crashes stay queued. With one, the crash handler
// uploads at once, as the backend test shows. Files land in dir/vessel-sdk/lorvex.
std::shared_ptr<vessel::Sdk> make_sdk(const fs::path& dir,
                                      std::optional<std::string> base = std::nullopt) {
  vessel::SdkConfig config("lorvex", "0.2.1");
  config.channel = "production";
  config.storage_dir = dir / "vessel-sdk";
  config.base_url = std::move(base);
  return vessel::Sdk::init(std::move(config));
}

// Reads the analytics queue from disk on each call, so the result is what was persisted, not what
// is held in memory.
std::vector<Json> events_named(const vessel::Sdk& sdk, const std::string& name) {
  std::vector<Json> out;
  for (auto& e : sdk.storage().read_queue(vessel::kAnalyticsQueue)) {
    if (e["event_name"] == name) out.push_back(e);
  }
  return out;
}

class CrashTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that already has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { vessel::set_panic_hook(nullptr); }
};

TEST(CutUtf8Test, CutsAtACharacterBoundary) {
  const std::string three = "\xe4\xb8\xad";  // one three-byte character
  struct Case {
    std::string text;
    std::size_t expected;
  };
  // kStackLimit is 20000 bytes. For example, 19998 'a' plus a three-byte character is 20001 bytes;
  // cutting at 20000 would split that character, so the cut drops the whole character and keeps
  // 19998. The four-byte and two-byte cases are cut back the same way, and a short text is
  // returned whole.
  const Case cases[] = {
      {std::string(19998, 'a') + three, 19998},  // 20001 bytes, the last character split
      {std::string(19997, 'a') + three, 20000},  // exactly 20000 stays whole
      {std::string(20005, 'a'), 20000},
      {std::string(19999, 'a') + "\xf0\x9f\x98\x80", 19999},
      {std::string(19999, 'a') + "\xc3\xa9", 19999},
      {"short " + three, 9},
  };
  for (const auto& c : cases) {
    const std::string cut = vessel::cut_utf8(c.text, vessel::kStackLimit);
    EXPECT_EQ(cut.size(), c.expected);
    // The cut is always a prefix of the input, never a re-encoding.
    EXPECT_EQ(cut, c.text.substr(0, c.expected));
  }
}

TEST(ExceptionTypeTest, CategoryBeforeTheFirstColonTrimmed) {
  // The category is the text before the first colon, trimmed. With no colon the whole message is
  // trimmed, and an empty prefix gives an empty category.
  const std::pair<std::string, std::string> cases[] = {
      {"IoError: disk full: really", "IoError"},
      {"  spaced out \t: details", "spaced out"},
      {" no colon here \n", "no colon here"},
      {"\xe3\x80\x80\xe5\x85\xa8\xe8\xa7\x92\xe3\x80\x80: x", "\xe5\x85\xa8\xe8\xa7\x92"},
      {": nothing before", ""},
      {"", ""},
  };
  for (const auto& [message, type] : cases) EXPECT_EQ(vessel::exception_type_of(message), type);
}

TEST_F(CrashTest, ReportQueuesTheRecordAndACrashEvent) {
  TempDir dir;
  auto sdk = make_sdk(dir.path());
  // report takes the message, the stack text and extra data, returns the record, and appends it to
  // the crash queue together with a "crash" event.
  const Json record = sdk->crash_reporter()->report("Boom: it broke", "at x.cpp:1:2",
                                                    Json{{"screen", "home"}});
  EXPECT_EQ(record["exception"], "Boom: it broke");
  EXPECT_EQ(record["exception_type"], "Boom");
  EXPECT_EQ(record["stacktrace"], "at x.cpp:1:2");
  // The extra object is nested under "extra" beside the arch and os fields, not merged into them.
  EXPECT_EQ(record["environment"],
            (Json{{"arch", "x86_64"}, {"os", "linux"}, {"extra", {{"screen", "home"}}}}));
  EXPECT_EQ(record["platform"], "linux");
  EXPECT_EQ(record["version"], "0.2.1");
  EXPECT_EQ(record["product_id"], "lorvex");
  EXPECT_EQ(record["sdk_version"], "0.1.0");
  EXPECT_EQ(record["device_id"], sdk->device_id());
  // crash_id has UUID length, 36 characters, like the device id.
  EXPECT_EQ(record["crash_id"].get<std::string>().size(), 36u);
  // The configured version appears as "version"; there is no "app_version" key.
  EXPECT_FALSE(record.contains("app_version"));
  EXPECT_EQ(sdk->storage().read_queue(vessel::kCrashQueue), (std::vector<Json>{record}));
  const auto crash_events = events_named(*sdk, "crash");
  ASSERT_EQ(crash_events.size(), 1u);
  EXPECT_EQ(crash_events[0]["properties"], (Json{{"exception_type", "Boom"}}));

  // Extra data that is not an object is dropped; bad bytes do not lose the record.
  const Json odd = sdk->crash_reporter()->report("bad \xff byte", "s", Json("text"));
  EXPECT_EQ(odd["environment"], (Json{{"arch", "x86_64"}, {"os", "linux"}}));
  // The invalid byte is replaced by the UTF-8 encoding of the replacement character, so the record
  // is still stored.
  EXPECT_EQ(odd["exception"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(sdk->storage().read_queue(vessel::kCrashQueue).size(), 2u);
}

TEST_F(CrashTest, JobPanicRecordsTheCrashThenRunsThePreviousHook) {
  TempDir dir;
  std::vector<std::optional<std::string>> previous_saw;
  // This hook is set before the SDK exists, so the crash handler chains onto it as the previous
  // hook.
  vessel::set_panic_hook([&](const vessel::PanicInfo& info) { previous_saw.push_back(info.message); });
  auto sdk = make_sdk(dir.path());
  sdk->app_launch();
  sdk->app_launch();  // installs once
  std::thread job([] {
    try {
      throw std::runtime_error("Oops: the job failed");
    } catch (...) {
      // The exception is passed from inside the catch on another thread; the record must still be
      // written before join returns.
      vessel::report_job_panic(std::current_exception());
    }
  });
  job.join();
  // A non-string payload has no message, so both the record's exception and its type fall back to
  // "panic".
  vessel::report_job_panic(std::make_exception_ptr(17));

  const auto records = sdk->storage().read_queue(vessel::kCrashQueue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["exception"], "Oops: the job failed");
  EXPECT_EQ(records[0]["exception_type"], "Oops");
  // The stack text names this file, the place where report_job_panic was called.
  EXPECT_NE(records[0]["stacktrace"].get<std::string>().find("crash_test.cpp:"),
            std::string::npos);
  EXPECT_EQ(records[1]["exception"], "panic");
  EXPECT_EQ(records[1]["exception_type"], "panic");
  EXPECT_EQ(events_named(*sdk, "crash").size(), 2u);
  // The previous hook sees the same message, or nothing for the int payload. That it ran twice and
  // not four times confirms the single installation.
  EXPECT_EQ(previous_saw,
            (std::vector<std::optional<std::string>>{"Oops: the job failed", std::nullopt}));
}

TEST_F(CrashTest, CrashHandlerUploadsTheQueueWhenABackendIsConfigured) {
  RecordingServer server;
  TempDir dir;
  auto sdk = make_sdk(dir.path(), server.base());
  sdk->app_launch();
  // logic_error derives from std::exception, so its what() text becomes the message that is sent.
  vessel::report_job_panic(std::make_exception_ptr(std::logic_error("Late: x")));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/crash/report");
  EXPECT_EQ(Json::parse(seen[0].body)["exception"], "Late: x");
  // A successful upload empties the crash queue.
  EXPECT_TRUE(sdk->storage().read_queue(vessel::kCrashQueue).empty());
}

// Runs only in the death-test child. The worker's exception escapes, so the process terminates,
// and the hook's stderr line is what the parent matches.
void crash_in_child(const fs::path& dir) {
  vessel::set_panic_hook([](const vessel::PanicInfo&) { std::fprintf(stderr, "previous hook ran\n"); });
  auto sdk = make_sdk(dir);
  sdk->app_launch();
  std::thread worker([] { throw std::runtime_error("Fatal: worker gave up"); });
  worker.join();
}

TEST_F(CrashTest, UncaughtExceptionInAChildLeavesTheRecordAndEvent) {
  // The child writes into this folder and the parent reads it after the child has died.
  ChildVisibleDir dir("VESSEL_TEST_CRASH_DIR");
  // Matching the previous hook's output shows that it ran after the SDK had recorded the crash.
  EXPECT_DEATH(crash_in_child(dir.path()), "previous hook ran");
  const fs::path root = dir.path() / "vessel-sdk" / "lorvex";
  const Json crashes = vessel_test::read_json_file(root / "crash_queue.json");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["exception"], "Fatal: worker gave up");
  EXPECT_EQ(crashes[0]["exception_type"], "Fatal");
  EXPECT_FALSE(crashes[0]["stacktrace"].get<std::string>().empty());
  const Json events = vessel_test::read_json_file(root / "analytics_queue.json");
  // Two events: app_launch from crash_in_child, then the crash event appended after it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_name"], "app_launch");
  EXPECT_EQ(events[1]["event_name"], "crash");
  EXPECT_EQ(events[1]["properties"], (Json{{"exception_type", "Fatal"}}));
}

}  // namespace
