// The window's store of large replies: each piece taken once, a bound on what it holds,
// a time-out, and the choice between the reply itself and the pieces the page fetches.
#include <gtest/gtest.h>

#include <set>

#include "lorvex/core/json.hpp"
#include "lorvex/desktop/bridge_script.hpp"
#include "lorvex/desktop/reply_store.hpp"
#include "lorvex/services/entry_media.hpp"

namespace lorvex::desktop {
namespace {

using Clock = ReplyStore::Clock;
using std::chrono::seconds;

const Clock::time_point t0{};

std::vector<std::string> texts(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ReplyStore, EachTextIsTakenOnceUnderAnUnguessableName) {
  ReplyStore store;
  auto kept = texts({"first", "second"});
  auto names = store.put(kept, t0);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(store.held_bytes(), 11u);
  for (const auto& name : *names) {
    EXPECT_EQ(name.size(), 32u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  EXPECT_NE((*names)[0], (*names)[1]);

  EXPECT_FALSE(store.take("", t0));
  EXPECT_FALSE(store.take((*names)[0].substr(0, 31), t0));
  auto second = store.take((*names)[1], t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
  EXPECT_FALSE(store.take((*names)[1], t0)) << "a piece is served once";
  EXPECT_EQ(store.held_bytes(), 5u);
  auto first = store.take((*names)[0], t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(store.held_bytes(), 0u);

  // Names do not repeat across many replies.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto one = texts({"x"});
    auto got = store.put(one, t0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(seen.insert(got->front()).second);
  }
}

TEST(ReplyStore, KeepsNothingOfTextsThatWouldPassItsBound) {
  ReplyStore store(10, seconds(60));
  auto first = texts({"abcdef"});
  auto first_names = store.put(first, t0);
  ASSERT_TRUE(first_names);
  // Two pieces of which only the first would fit: neither is kept, both stay with the caller.
  auto refused = texts({"1234", "5"});
  EXPECT_FALSE(store.put(refused, t0));
  EXPECT_EQ(refused, texts({"1234", "5"}));
  EXPECT_EQ(store.held_bytes(), 6u);
  auto fits = texts({"1234"});
  EXPECT_TRUE(store.put(fits, t0));
  EXPECT_EQ(store.held_bytes(), 10u);
  // Taking frees the room.
  ASSERT_TRUE(store.take(first_names->front(), t0));
  EXPECT_TRUE(store.put(refused, t0));
  EXPECT_EQ(store.held_bytes(), 9u);
}

TEST(ReplyStore, DropsWhatThePageDidNotFetchInTime) {
  ReplyStore store(12, seconds(60));
  auto early = texts({"early", "late"});
  auto early_names = store.put(early, t0);
  ASSERT_TRUE(early_names);
  auto later = texts({"ab"});
  auto later_names = store.put(later, t0 + seconds(30));
  ASSERT_TRUE(later_names);

  ASSERT_TRUE(store.take((*early_names)[0], t0 + seconds(59)));
  store.expire(t0 + seconds(60));
  EXPECT_EQ(store.held_bytes(), 2u);
  EXPECT_FALSE(store.take((*early_names)[1], t0 + seconds(60)));
  // An expired entry is dropped by a take or a put too, and its room is free again.
  auto full = texts({"12345678901"});
  EXPECT_TRUE(store.put(full, t0 + seconds(90)));
  EXPECT_FALSE(store.take(later_names->front(), t0 + seconds(90)));
  EXPECT_EQ(store.held_bytes(), 11u);
}

// What page_reply_envelope gives the page: the envelope itself, or the short one naming
// the pieces, which joined give the envelope exactly.
std::string fetch_all(ReplyStore& store, const std::string& reply) {
  auto short_env = core::parse_json(reply);
  EXPECT_TRUE(short_env) << reply.substr(0, 200);
  if (!short_env) return {};
  EXPECT_EQ(short_env->size(), 2u);
  EXPECT_EQ((*short_env)["ok"], true);
  std::string whole;
  for (const auto& name : (*short_env)["stored"]) {
    auto piece = store.take(name.get<std::string>(), t0);
    EXPECT_TRUE(piece);
    if (!piece) return {};
    EXPECT_LE(piece->size(), kReplyPieceMax);
    whole += *piece;
  }
  return whole;
}

TEST(ReplyEnvelope, SmallRepliesTravelAsTheyAreLargeOnesInPieces) {
  ReplyStore store;
  // A JSON text of exactly the threshold travels in the reply.
  std::string value(kReplyInlineMax - reply_envelope_ok_text("\"\"").size(), 'a');
  const std::string at_threshold = reply_envelope_ok_text("\"" + value + "\"");
  ASSERT_EQ(at_threshold.size(), kReplyInlineMax);
  EXPECT_EQ(page_reply_envelope(at_threshold, store, t0), at_threshold);
  EXPECT_EQ(store.held_bytes(), 0u);
  const std::string error = reply_envelope_error("失败");
  EXPECT_EQ(page_reply_envelope(error, store, t0), error);

  // One byte more is kept, in two pieces.
  const std::string just_over = reply_envelope_ok_text("\"" + value + "a\"");
  ASSERT_EQ(just_over.size(), kReplyInlineMax + 1);
  const std::string reply = page_reply_envelope(just_over, store, t0);
  EXPECT_LT(reply.size(), 200u);
  EXPECT_EQ(store.held_bytes(), just_over.size());
  EXPECT_EQ(fetch_all(store, reply), just_over);
  EXPECT_EQ(store.held_bytes(), 0u);

  // A reply of many pieces.
  std::string big = "[";
  for (int i = 0; i < 200'000; ++i) big += "{\"text\":\"弹幕 " + std::to_string(i) + "\"},";
  big.back() = ']';
  const std::string envelope = reply_envelope_ok_text(big);
  const std::string many = page_reply_envelope(envelope, store, t0);
  EXPECT_EQ(core::parse_json(many).value()["stored"].size(), (envelope.size() + kReplyPieceMax - 1) / kReplyPieceMax);
  EXPECT_EQ(fetch_all(store, many), envelope);
}

TEST(ReplyEnvelope, ALargeReplyTheStoreCannotHoldTravelsAsItIs) {
  ReplyStore store(kReplyInlineMax, seconds(60));
  const std::string envelope = reply_envelope_ok_text("\"" + std::string(kReplyInlineMax, 'b') + "\"");
  EXPECT_EQ(page_reply_envelope(envelope, store, t0), envelope);
  EXPECT_EQ(store.held_bytes(), 0u);
}

// The marks of a large answer's records, moved into its envelope, fall just after the
// records' '[' and on the ',' after a record, whatever the records' texts spell: the page
// parses what lies between two marks as whole records, and the rest at the end.
TEST(ReplyEnvelope, TheMarksOfALargeAnswersRecordsFallBetweenItsRecords) {
  services::DanmakuPayload d;
  d.kind = "pb";
  const char* texts[] = {"},{\"timeMs\":1},{", "]}", "弹幕 \"},{\" [", ","};
  for (std::uint64_t i = 0; i < 40'000; ++i) d.items.push_back({i, 1, 0xffffff, texts[i % 4]});
  ReplyStore store;
  const std::string reply = page_reply_envelope(reply_envelope_ok_text(services::danmaku_payload_json(d)), store, t0);
  const auto short_env = core::parse_json(reply).value();
  const auto& records = short_env["records"];
  EXPECT_EQ(records["keys"], nlohmann::ordered_json::array({"value", "items"}));
  std::string text;
  for (const auto& name : short_env["stored"]) text += *store.take(name.get<std::string>(), t0);

  std::vector<std::size_t> marks{records["open"].get<std::size_t>()};
  for (const auto& end : records["ends"]) marks.push_back(end.get<std::size_t>());
  ASSERT_GT(marks.size(), 3u);
  EXPECT_EQ(text.substr(marks[0] - 1, 1), "[");
  std::size_t parsed = 0;
  for (std::size_t k = 0; k + 1 < marks.size(); ++k) {
    EXPECT_EQ(text.substr(marks[k + 1], 1), ",");
    const std::size_t from = marks[k] + (k > 0 ? 1 : 0);
    const auto batch = core::parse_json("[" + text.substr(from, marks[k + 1] - from) + "]");
    ASSERT_TRUE(batch) << "between marks " << k << " and " << k + 1;
    for (const auto& item : *batch) {
      EXPECT_EQ(item["timeMs"], parsed);
      EXPECT_EQ(item["text"], texts[parsed % 4]);
      ++parsed;
    }
  }
  EXPECT_EQ(core::parse_json(text).value()["value"]["items"].size(), d.items.size());
  EXPECT_LT(parsed, d.items.size());
}

}  // namespace
}  // namespace lorvex::desktop
