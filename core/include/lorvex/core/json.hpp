#pragma once
// JSON reading with the checks nlohmann's parser leaves out.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/result.hpp"

namespace lorvex::core {

// The parts of a document that a reader needs, as key paths (member names joined by
// "."), for documents read by the hundred thousand: parse_json then builds only what
// lies on those paths and reads and checks the rest without building it. An object on a
// path keeps only the members that go on along a path; any other value on a path, and
// whatever ends a path, is kept whole.
class JsonKeep {
 public:
  struct Node {
    std::string name;
    std::vector<Node> members;  // empty: the member's value is kept whole
  };
  explicit JsonKeep(std::initializer_list<std::span<const std::string_view>> path_lists);
  const std::vector<Node>& top() const { return top_; }
  // The node named `name` among `nodes` (sorted by name), or nullptr.
  static const Node* find(const std::vector<Node>& nodes, std::string_view name);

 private:
  std::vector<Node> top_;
};

struct JsonReadOptions {
  // nlohmann keeps the last of repeated keys; typed records refuse them instead.
  bool reject_duplicate_keys = false;
  // Only these parts are built; repeated keys are then found only among them.
  const JsonKeep* keep = nullptr;
};

// Deepest nesting of arrays and objects that parse_json accepts (the top-level value
// counts as one level). No file or message of ours comes near it; it keeps a hostile
// document from overflowing the stack of whoever copies, compares or writes it, since
// those walk the document recursively.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON document from UTF-8 bytes: the whole byte string, NUL bytes
// included. White space may surround the value; anything else after it, a NUL byte
// anywhere, a byte-order mark, comments, invalid UTF-8 and nesting deeper than
// kMaxJsonDepth are errors. The error is the reader's description.
Result<nlohmann::ordered_json, std::string> parse_json(std::string_view bytes,
                                                        JsonReadOptions options = {});

// Serialises without ever throwing on invalid UTF-8 (replaced with U+FFFD).
// indent < 0 gives the compact form.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);
std::string dump_json(const nlohmann::json& value, int indent = -1);

// Appends `text` as a JSON string, quoted and escaped as dump_json writes it (invalid
// UTF-8 replaced with U+FFFD): for answers written piece by piece, too large to build
// as a tree first.
void append_json_string(std::string& out, std::string_view text);

// A JSON text written piece by piece whose one large array of records (a scan's entries,
// an entry's comments) is marked as it is written: a reader given the text in parts then
// parses it a batch of records at a time, cut where the writer says records end, never
// where the text seems to say so (any record's strings may spell "},{").
struct JsonText {
  struct Records {
    std::vector<std::string> keys;  // the member names that lead to the array from the top
    std::size_t open = 0;           // the offset just after the array's '['
    // Offsets of the ',' after a record that another follows, ascending, a batch apart.
    std::vector<std::size_t> ends;
  };
  std::string text;
  std::optional<Records> records;  // none: no array marked, the text is read whole
};

// About how many bytes of records lie between two marked ends.
inline constexpr std::size_t kJsonRecordBatchBytes = 256 * 1024;

// Marks the end of `out.text` as just after the '[' of the records' array reached by `keys`.
void open_json_records(JsonText& out, std::vector<std::string> keys);
// Called before the ',' that follows a record when another is written after it: marks
// the end of `out.text` when a batch has been written since the last mark.
void end_json_record(JsonText& out);

// An optional field as JSON: its value, or null when absent. Json is the record's JSON
// type (ordered_json for records whose keys keep their order).
template <class Json = nlohmann::ordered_json, class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace lorvex::core
