/*
 * Tests the HTTP backend and the analytics and feedback uploads against a local recording server
 * and temporary storage folders. Services wires storage, backend, analytics and feedback on a
 * fresh folder the way the SDK does. Each test then queues events or feedback, flushes, and checks
 * both the requests the server saw and what stays in the queue file. Other cases use loopback
 * sockets with no listener or no reply to produce network errors, a child process to read the
 * logged warning, and a file size limit to make queue rewrites fail.
 */
#include "vessel/backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "test_support.hpp"
#include "vessel/analytics.hpp"
#include "vessel/log.hpp"

namespace {

using vessel::Backend;
using vessel::Json;
using vessel_test::Answer;
using vessel_test::RecordingServer;
using vessel_test::SeenRequest;
using vessel_test::TempDir;
namespace fs = std::filesystem;

// One SDK's services on a temporary folder and a backend address.
struct Services {
  TempDir dir;
  std::shared_ptr<const vessel::SdkStorage> storage;
  std::shared_ptr<const Backend> backend;
  std::shared_ptr<vessel::Analytics> analytics;
  std::shared_ptr<vessel::Feedback> feedback;

  // The config carries app version 0.2.1, while the services get sdk version 0.1.0 and device id
  // dev-1; the event checks below rely on these values, and the backend time-out is 1 second.
  explicit Services(std::optional<std::string> base, vessel::SuperProperties super = {}) {
    vessel::SdkConfig config("lorvex", "0.2.1");
    config.storage_dir = dir.path();
    config.base_url = base;
    storage = std::make_shared<const vessel::SdkStorage>(vessel::SdkStorage::init(config).value());
    backend = std::make_shared<const Backend>(base, 1);
    analytics = std::make_shared<vessel::Analytics>(config, "dev-1", "0.1.0", backend, storage,
                                                    std::move(super));
    feedback = std::make_shared<vessel::Feedback>(config, "dev-1", "0.1.0", backend, storage);
  }
  void queue_events(int n) {
    // Event names run e0, e1 and so on, so a test can tell which events a batch starts and ends
    // with.
    for (int i = 0; i < n; ++i) analytics->track(std::string("e").append(std::to_string(i)));
  }
  // Counts what the next read of the queue file returns, after its cap and its filtering of
  // non-object entries.
  std::size_t queued(std::string_view name) const { return storage->read_queue(name).size(); }
};

TEST(BackendUrlTest, TrailingSlashesAndQueryEscaping) {
  struct Case {
    std::optional<std::string> base;
    std::string expected;
  };
  // Any run of trailing slashes on the base is dropped before the path is joined; with no base the
  // path stands alone.
  const Case cases[] = {
      {"http://h:1", "http://h:1/api/events/batch"},
      {"http://h:1/", "http://h:1/api/events/batch"},
      {"http://h:1///", "http://h:1/api/events/batch"},
      {"https://h/v2/", "https://h/v2/api/events/batch"},
      {std::nullopt, "/api/events/batch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backend(c.base, 10).url(vessel::kEventsPath), c.expected);
  }
  // A space in a query value becomes + and other reserved or non-ASCII bytes become
  // percent-encoded UTF-8, é giving %C3%A9; unreserved characters pass through, and the expected
  // text keeps the key n m with its space unchanged.
  EXPECT_EQ(Backend("http://h", 10).url("/p", {{"q", "a b/é"}, {"n m", "~x-y_z.1"}}),
            "http://h/p?q=a+b%2F%C3%A9&n m=~x-y_z.1");
  // A time-out of 0 seconds is raised to 1 second.
  EXPECT_EQ(Backend("http://h", 0).timeout(), std::chrono::seconds(1));
}

TEST(BackendPostTest, SendsJsonAndReadsAnyAnswer) {
  // The first request gets 201 with a JSON body, and every later one gets 503 with an HTML body.
  RecordingServer server([](std::size_t i, const SeenRequest&) {
    return i == 0 ? Answer{201, "{\"id\":5}"} : Answer{503, "<html>busy</html>"};
  });
  // The trailing slash on the base must not double up with the path's leading slash.
  Backend backend(server.base() + "/", 5);
  auto first = backend.post_json("/api/x", Json{{"a", 1}});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, (Json{{"id", 5}}));
  auto second = backend.post_json("/api/x", Json::object());
  // A 503 still makes a successful post: the status comes back, and a body that is not JSON comes
  // back as no value.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 503);
  EXPECT_FALSE(second->body.has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/x");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
}

// A port with nothing listening, and one whose server accepts connections but never answers.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port; closing the socket right after leaves that
  // port with no listener, so a connect to it is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

TEST(BackendPostTest, NoAnswerIsANetworkError) {
  // With no base address the post fails without any connection being tried.
  EXPECT_EQ(Backend(std::nullopt, 1).post_json("/p", Json::object()).error().display(),
            "network error: backend not configured");

  auto refused = Backend("http://127.0.0.1:" + std::to_string(closed_port()), 5)
                     .post_json("/p", Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, vessel::SdkError::Kind::Network);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(refused.error().message.rfind("backend unreachable: ", 0), 0u)
      << refused.error().message;

  // Listening without ever accepting: the connection completes, no answer comes.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = std::chrono::steady_clock::now();
  auto silent = Backend("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 0)
                    .post_json("/p", Json::object());
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(s);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message.rfind("backend unreachable: ", 0), 0u);
  EXPECT_GE(took, std::chrono::milliseconds(900));  // a time-out of 0 acts as 1 second
  EXPECT_LT(took, std::chrono::seconds(30));  // not unbounded; loose for a loaded machine

  // A base address whose scheme is not http must still fail with a Network error.
  auto other_scheme = Backend("file:///etc", 1).post_json("/passwd", Json::object());
  ASSERT_FALSE(other_scheme.ok());
  EXPECT_EQ(other_scheme.error().kind, vessel::SdkError::Kind::Network);
}

TEST(AnalyticsTest, EventRecordAndSuperProperties) {
  // The super properties give the key build twice; the later value, b, is the one kept under
  // _context.
  Services s(std::nullopt, {{"build", "a"}, {"seat", 1}, {"build", "b"}});
  const Json event = s.analytics->track("opened", Json{{"k", 1}});
  EXPECT_EQ(event["event_name"], "opened");
  EXPECT_EQ(event["app_version"], "0.2.1");
  EXPECT_EQ(event["device_id"], "dev-1");
  EXPECT_EQ(event["platform"], "linux");
  EXPECT_EQ(event["product_id"], "lorvex");
  EXPECT_EQ(event["sdk_version"], "0.1.0");
  // User properties and super properties share one object, with the super properties nested under
  // _context.
  EXPECT_EQ(event["properties"], (Json{{"k", 1}, {"_context", {{"build", "b"}, {"seat", 1}}}}));
  EXPECT_TRUE(event["timestamp"].is_number_unsigned());
  // 36 characters is the hyphenated text form of a UUID.
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 36u);
  // Keys in ascending byte order, as the queue file holds them.
  const std::string text = vessel_test::read_text(s.storage->root() / "analytics_queue.json");
  EXPECT_LT(text.find("\"app_version\""), text.find("\"device_id\""));
  EXPECT_LT(text.find("\"_context\""), text.find("\"k\""));
  EXPECT_EQ(s.storage->read_queue(vessel::kAnalyticsQueue), (std::vector<Json>{event}));

  // Properties that are not an object are kept as given, with no _context added; with no
  // properties and no super properties the result is an empty object.
  EXPECT_EQ(s.analytics->track("t", Json("x"))["properties"], Json("x"));
  EXPECT_EQ(Services(std::nullopt).analytics->track("t")["properties"], Json::object());
}

TEST(AnalyticsFlushTest, BatchesOf100UntilTheQueueIsEmpty) {
  RecordingServer server;
  // Three trailing slashes on the base still give the plain batch path.
  Services s(server.base() + "///");
  s.queue_events(250);
  // 250 events go out as batches of 100, 100 and 50, and flush returns how many were sent.
  EXPECT_EQ(s.analytics->flush(), 250u);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].path, "/api/events/batch");
    const Json body = Json::parse(seen[i].body);
    EXPECT_EQ(body["events"].size(), sizes[i]);
  }
  // Order is kept: the first batch starts with e0 and the last ends with e249.
  EXPECT_EQ(Json::parse(seen[0].body)["events"][0]["event_name"], "e0");
  EXPECT_EQ(Json::parse(seen[2].body)["events"][49]["event_name"], "e249");
  EXPECT_EQ(s.queued(vessel::kAnalyticsQueue), 0u);
  EXPECT_EQ(s.analytics->flush(), 0u);  // an empty queue sends nothing
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(AnalyticsFlushTest, NoBaseAddressSendsNothing) {
  Services s(std::nullopt);
  s.queue_events(3);
  // Without an address neither queue is sent, and the events stay stored.
  EXPECT_EQ(s.analytics->flush(), 0u);
  EXPECT_EQ(s.feedback->flush(), 0u);
  EXPECT_EQ(s.queued(vessel::kAnalyticsQueue), 3u);
}

TEST(AnalyticsFlushTest, AnswerThatIsNotJsonStillCounts) {
  // A 200 answer counts as delivered even when its body is not JSON.
  RecordingServer server([](std::size_t, const SeenRequest&) { return Answer{200, "not json"}; });
  Services s(server.base());
  s.queue_events(2);
  EXPECT_EQ(s.analytics->flush(), 2u);
  EXPECT_EQ(s.queued(vessel::kAnalyticsQueue), 0u);
}

// Runs in a child so that its warning can be read from standard error.
void flush_against_failing_backend() {
  // The logger is installed in the child, at Warn unless the environment variable asks for debug.
  vessel::init_logger(false);
  RecordingServer server([](std::size_t, const SeenRequest&) { return Answer{500, "{}"}; });
  Services s(server.base());
  s.queue_events(120);
  const std::size_t sent = s.analytics->flush();
  std::fprintf(stderr, "sent=%zu requests=%zu kept=%zu\n", sent, server.requests().size(),
               s.queued(vessel::kAnalyticsQueue));
  // _Exit ends the child without running destructors or test teardown, right after it prints its
  // counts.
  std::_Exit(0);
}

TEST(AnalyticsFlushTest, ServerErrorKeepsEveryEventAndWarns) {
  // The threadsafe style starts the child by re-running the test binary instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A 500 stops the flush after the first batch of 100: nothing counts as sent, all 120 events
  // stay queued, and one WARN line is logged.
  EXPECT_EXIT(flush_against_failing_backend(), ::testing::ExitedWithCode(0),
              "WARN vessel_sdk vessel_sdk::analytics analytics flush got http 500\n"
              "sent=0 requests=1 kept=120\n");
}

TEST(AnalyticsFlushTest, FailedRewriteEndsTheFlushInsteadOfResending) {
  RecordingServer server;
  Services s(server.base());
  s.queue_events(250);
  // Every rewrite fails, as on a full disk.
  vessel_test::FileSizeLimit full(8);
  // The first batch is sent and counted, but its removal from the queue cannot be written, so the
  // flush stops instead of posting the same events again.
  EXPECT_EQ(s.analytics->flush(), 100u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AnalyticsFlushTest, EventsRecordedDuringTheUploadStay) {
  std::shared_ptr<vessel::Analytics> analytics;
  RecordingServer server([&](std::size_t i, const SeenRequest&) {
    // This event is appended while the batch is in flight; because only the sent events are
    // removed afterward, it stays in the queue.
    if (i == 0) analytics->track("late");  // as another thread would, mid-request
    return Answer{};
  });
  Services s(server.base());
  analytics = s.analytics;
  s.queue_events(5);
  EXPECT_EQ(s.analytics->flush(), 5u);
  const auto left = s.storage->read_queue(vessel::kAnalyticsQueue);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["event_name"], "late");
}

TEST(FeedbackFlushTest, OneItemPerRequestUntilTheFirstFailure) {
  RecordingServer server([](std::size_t i, const SeenRequest&) {
    // The second request gets 502, so the flush stops there.
    return i == 1 ? Answer{502, "{}"} : Answer{};
  });
  Services s(server.base());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.storage->append_queue(vessel::kFeedbackQueue, Json{{"text", i}}).ok());
  }
  // Only the first item counts; the failed item and the untried third one stay queued, in order.
  EXPECT_EQ(s.feedback->flush(), 1u);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/feedback/create");
  EXPECT_EQ(Json::parse(seen[0].body), (Json{{"text", 0}}));
  EXPECT_EQ(Json::parse(seen[1].body), (Json{{"text", 1}}));
  EXPECT_EQ(s.storage->read_queue(vessel::kFeedbackQueue),
            (std::vector<Json>{Json{{"text", 1}}, Json{{"text", 2}}}));
}

TEST(FeedbackFlushTest, FailedRewriteEndsTheUpload) {
  RecordingServer server;
  Services s(server.base());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.storage->append_queue(vessel::kFeedbackQueue, Json{{"text", i}}).ok());
  }
  vessel_test::FileSizeLimit full(8);  // every rewrite fails, as on a full disk
  // The first item is posted and counted, then its removal cannot be written and no second request
  // is made.
  EXPECT_EQ(s.feedback->flush(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
