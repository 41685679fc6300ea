#include "lorvex/core/json.hpp"

#include <gtest/gtest.h>

#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using namespace std::string_literals;

TEST(ParseJson, RefusesWhatStrictReadersRefuse) {
  struct Case {
    std::string text;
    bool reject_duplicates;
    bool ok;
  } cases[] = {
      {R"( {"a":1} )", false, true},
      {"\xEF\xBB\xBF{\"a\":1}", false, false},  // byte-order mark
      {R"({"a":1} x)", false, false},           // trailing text
      {R"({"a":1 /* c */})", false, false},     // comment
      {R"({"a":1,"a":2})", false, true},        // last one kept
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":{"b":1},"c":{"b":2}})", true, true},  // same key in two objects is fine
      {R"({"a":{"b":1,"b":2}})", true, false},
      {"{\"a\":\"\xFF\"}", false, false},       // invalid UTF-8 in a string
      {"{\"theme\":\"light\"}\0garbage"s, false, false},  // text after a NUL
      {"{\"a\":1}\0"s, false, false},                      // a NUL alone after it
      {"{\"a\":\0 1}"s, false, false},                     // a NUL as white space
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, {.reject_duplicate_keys = c.reject_duplicates});
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto last = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value()["a"], 2);
}

// `depth` objects nested in one another under the key "k".
std::string nested_objects(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += "{\"k\":";
    close += "}";
  }
  return open + "1" + close;
}

TEST(ParseJson, NestingIsCappedWellAboveAnyRealDocument) {
  for (const auto& nested : {fixtures::nested_json_arrays, nested_objects}) {
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).ok());
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{60000}}) {
      auto r = parse_json(nested(depth));
      ASSERT_FALSE(r.ok()) << depth;
      EXPECT_EQ(r.error(), "nesting deeper than 512 arrays and objects");
    }
  }
}

TEST(ParseJson, KeepsOnlyThePathsAskedForAndStillReadsTheRest) {
  constexpr std::string_view paths[] = {"a", "p.x", "p.y", "q"};
  const JsonKeep keep({paths});
  auto r = parse_json(R"({"z": {"a": 1}, "p": 0, "q": {"x": 6, "w": 1}, "a": [1, {"b": 2}],)"
                      R"( "p": {"x": {"deep": [3]}, "w": 4, "y": null}, "p2": {"x": 7}})",
                      {.keep = &keep});
  ASSERT_TRUE(r.ok()) << r.error();
  // A path's end and a value that is not an object are kept whole; the last of repeated
  // keys, at the first one's place.
  EXPECT_EQ(dump_json(*r), R"({"p":{"x":{"deep":[3]},"y":null},"q":{"x":6,"w":1},"a":[1,{"b":2}]})");

  // What is not kept is checked all the same.
  for (const std::string text : {R"({"z": [1, 2,], "a": 1})", "{\"z\": \"\xFF\", \"a\": 1}", R"({"z": {"a" 1}})",
                                 R"({"a": 1, "z": tru})"}) {
    EXPECT_FALSE(parse_json(text, {.keep = &keep}).ok()) << text;
  }
  const std::string deep = R"({"z": )" + fixtures::nested_json_arrays(kMaxJsonDepth) + "}";
  auto too_deep = parse_json(deep, {.keep = &keep});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "nesting deeper than 512 arrays and objects");
  EXPECT_TRUE(parse_json(R"({"z": )" + fixtures::nested_json_arrays(kMaxJsonDepth - 1) + "}", {.keep = &keep}).ok());
}

TEST(ParseJson, ANulByteIsPlacedByLineAndColumn) {
  auto r = parse_json("{\"a\":1}\n  \0x"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected NUL byte at line 2 column 3");
}

TEST(DumpJson, NeverThrowsOnInvalidUtf8) {
  nlohmann::ordered_json v = {{"p", std::string("/x\xFF")}};
  EXPECT_EQ(dump_json(v), "{\"p\":\"/x\xEF\xBF\xBD\"}");
}

// Written piece by piece, a string must read back as the same text dump_json gives.
TEST(AppendJsonString, WritesWhatDumpJsonWrites) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", "\b\f\n\r\t", "\x01\x1f\x7f", "nul \0 inside"s,
      "弹幕 ✓ 😀", "bad \xff\xc3 utf-8", "</script><!--",
  };
  for (const auto& text : cases) {
    std::string out = "[";
    append_json_string(out, text);
    out += "]";
    EXPECT_EQ(out, dump_json(nlohmann::ordered_json::array({text}))) << text;
  }
}

}  // namespace
}  // namespace lorvex::core
