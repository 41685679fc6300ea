/*
 * Tests how page messages are parsed and answered without a window. `read_bridge_message` turns
 * JSON text into a request, and its second argument decides whether the test-only operations are
 * known. Parsing refuses a badly typed field with a text that names the field, what was found and
 * what was expected. `answer_without_window` then answers each request, taking dialog results from
 * a queue that `testAnswer` fills. It records dialogs and opened addresses in the
 * `BridgeRecorder`, and sends drops to the app context as events.
 */
#include <gtest/gtest.h>

#include "lorvex/core/json.hpp"
#include "lorvex/desktop/page_bridge.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::desktop {
namespace {

// Every operation refuses a field of the wrong type with a text instead of throwing.
TEST(PageBridge, RefusesEveryMistypedFieldWithAText) {
  // Pairs a message with a piece of the text its refusal must contain.
  struct Case {
    const char* message;
    const char* refusal;  // empty: read
  };
  // For a field inside a filter, the refusal names only that inner field (`name`, `extensions`),
  // not the path to it. An unknown `kind` and a missing `name` get their own texts instead of a
  // type mismatch.
  const Case cases[] = {
      {R"({"op":"pick","directory":1})", "`directory`: invalid type: integer `1`, expected a boolean"},
      {R"({"op":"pick","multiple":"yes"})", "`multiple`: invalid type: string \"yes\", expected a boolean"},
      {R"({"op":"pick","title":5})", "`title`: invalid type: integer `5`, expected a string"},
      {R"({"op":"pick","filters":{}})", "`filters`: invalid type: map, expected a sequence"},
      {R"({"op":"pick","filters":[3]})", "`filters`: invalid type: integer `3`, expected a map"},
      {R"({"op":"pick","filters":[{"name":1}]})", "`name`: invalid type: integer `1`, expected a string"},
      {R"({"op":"pick","filters":[{"extensions":"zip"}]})", "`extensions`: invalid type: string \"zip\", expected a sequence"},
      {R"({"op":"pick","filters":[{"extensions":[1]}]})", "`extensions`: invalid type: integer `1`, expected a string"},
      {R"({"op":"confirm","title":7})", "`title`: invalid type: integer `7`, expected a string"},
      {R"({"op":"confirm","message":[]})", "`message`: invalid type: sequence, expected a string"},
      {R"({"op":"confirm","kind":true})", "`kind`: invalid type: boolean `true`, expected a string"},
      {R"({"op":"confirm","kind":"loud"})", "`kind`: unknown value \"loud\""},
      {R"({"op":"openUrl","url":{}})", "`url`: invalid type: map, expected a string"},
      {R"({"op":"reveal","path":1.5})", "`path`: invalid type: floating point `1.5`, expected a string"},
      {R"({"op":"invoke","name":3})", "`name`: invalid type: integer `3`, expected a string"},
      {R"({"op":"invoke"})", "`name`: missing"},
      {R"({"op":"testDrop","paths":"/a"})", "`paths`: invalid type: string \"/a\", expected a sequence"},
      {R"({"op":"testDrop","kind":"over"})", "`kind`: unknown value \"over\""},
      // Absent and null fields take their defaults.
      {R"({"op":"pick","title":null,"filters":[{"name":"zip","extensions":["zip"]}]})", ""},
      {R"({"op":"confirm"})", ""},
      {R"({"op":"invoke","name":"scan","args":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto r = read_bridge_message(std::string_view(c.message), true);
    // Only the first character is checked, because an empty refusal marks a message that must
    // parse.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(r) << c.message << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.message;
      // The refusal text is searched, not compared whole, so it may carry more text around the
      // expected part.
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.message << " gave " << r.error();
    }
  }
}

// The second argument to `read_bridge_message` switches on the test operations, and the first loop
// sets it to true so that only the message's shape can cause a refusal.
TEST(PageBridge, RefusesMalformedMessagesAndTestOperationsOutsideAutomation) {
  // Each text here is empty, not JSON, not an object, has no `op`, or has an `op` that is not a
  // string.
  for (const char* text : {"", "[]", "{\"op\":1}", "{}", "not json", "\"pick\""}) {
    EXPECT_FALSE(read_bridge_message(std::string_view(text), true)) << text;
  }
  for (const char* op : {"testAnswer", "testDrop", "testCalls"}) {
    const std::string message = std::string(R"({"op":")") + op + "\"}";
    auto refused = read_bridge_message(std::string_view(message), false);
    ASSERT_FALSE(refused) << op;
    // With automation off, the refusal text is exactly "unknown bridge operation " followed by the
    // op's name.
    EXPECT_EQ(refused.error(), std::string("unknown bridge operation ") + op);
    EXPECT_TRUE(read_bridge_message(std::string_view(message), true)) << op;
  }
}

// Parses with automation on and expects both a request and an answer. When there is no answer, it
// returns an error Answer so the caller's comparison fails instead of dereferencing an empty
// optional.
Answer answer(std::string_view message, BridgeRecorder& recorder, services::AppContext& app) {
  auto request = read_bridge_message(message, true);
  EXPECT_TRUE(request) << message;
  auto a = answer_without_window(*request, recorder, app);
  EXPECT_TRUE(a.has_value()) << message;
  return a ? *a : Answer(core::unexpected(std::string("<none>")));
}

TEST(PageBridge, AnswersDialogsFromTheQueueAndRecordsWhatThePageAsked) {
  fixtures::RecordingAppContext app;
  BridgeRecorder recorder;
  // `testAnswer` queues the answer for the next dialog and itself answers null.
  EXPECT_EQ(*answer(R"({"op":"testAnswer","answer":["/a","/b"]})", recorder, app), Json(nullptr));
  // This pick takes the queued list, which leaves the queue empty for the next two dialogs.
  auto picked = answer(R"({"op":"pick","directory":true,"multiple":true,"title":"选择"})", recorder, app);
  EXPECT_EQ(*picked, Json::parse(R"(["/a","/b"])"));
  // Nothing queued: a cancelled picker and a refused confirmation.
  EXPECT_EQ(*answer(R"({"op":"pick"})", recorder, app), Json(nullptr));
  EXPECT_EQ(*answer(R"({"op":"confirm","message":"m","title":"t"})", recorder, app), Json(false));
  EXPECT_TRUE(answer(R"({"op":"testAnswer","answer":true})", recorder, app));
  EXPECT_EQ(*answer(R"({"op":"confirm","message":"m2"})", recorder, app), Json(true));

  // Only dialogs are logged here: two picks and two confirmations make four entries, and the two
  // `testAnswer` calls add none.
  const Json dialogs = recorder.calls()["dialogs"];
  ASSERT_EQ(dialogs.size(), 4u);
  // Fields the page left out are logged with their defaults: `filters` as an empty list here, and
  // a confirmation's `kind` as "warning" at index 2.
  EXPECT_EQ(dialogs[0], Json::parse(R"({"kind":"pick","options":{"directory":true,"multiple":true,
      "title":"选择","filters":[]}})"));
  EXPECT_EQ(dialogs[2], Json::parse(R"({"kind":"confirm","options":{"message":"m","title":"t","kind":"warning"}})"));

  // Addresses are checked, then recorded, never opened.
  EXPECT_FALSE(answer(R"({"op":"openUrl","url":"file:///etc/passwd"})", recorder, app));
  // The refused file address is not recorded, so `openedUrls` holds only the https address.
  EXPECT_TRUE(answer(R"({"op":"openUrl","url":"https://example.com/"})", recorder, app));
  EXPECT_EQ(recorder.calls()["openedUrls"], Json::parse(R"(["https://example.com/"])"));
  // `testCalls` answers with the recorder's whole log, dialogs and addresses together.
  EXPECT_EQ(*answer(R"({"op":"testCalls"})", recorder, app), recorder.calls());

  // A drop reaches the page as the window's own notification.
  EXPECT_TRUE(answer(R"({"op":"testDrop","paths":["/x/a.ZIP"]})", recorder, app));
  EXPECT_TRUE(answer(R"({"op":"testDrop","kind":"enter"})", recorder, app));
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[0].name, "__drop");
  EXPECT_EQ(app.events()[0].payload, nlohmann::json::parse(R"(["/x/a.ZIP"])"));
  EXPECT_EQ(app.events()[1].name, "__drag-enter");

  // `invoke` parses, yet this path gives no answer, so invoked commands must be answered somewhere
  // else.
  auto invoke = read_bridge_message(std::string_view(R"({"op":"invoke","name":"scan"})"), true);
  EXPECT_FALSE(answer_without_window(*invoke, recorder, app).has_value());
}

}  // namespace
}  // namespace lorvex::desktop
