#pragma once
// JSON reading with the checks nlohmann's parser leaves out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lorvex/core/result.hpp"

namespace lorvex::core {

struct JsonReadOptions {
  // nlohmann keeps the last of repeated keys; typed records refuse them instead.
  bool reject_duplicate_keys = false;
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

// An optional field as JSON: its value, or null when absent. Json is the record's JSON
// type (ordered_json for records whose keys keep their order).
template <class Json = nlohmann::ordered_json, class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace lorvex::core
