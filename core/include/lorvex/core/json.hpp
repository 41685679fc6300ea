#pragma once
// JSON reading with the checks nlohmann's parser leaves out.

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

// Parses one JSON document from UTF-8 bytes. White space may surround the value;
// anything else after it, a byte-order mark, comments and invalid UTF-8 are errors.
// The error is the reader's description.
Result<nlohmann::ordered_json, std::string> parse_json(std::string_view bytes,
                                                        JsonReadOptions options = {});

// Serialises without ever throwing on invalid UTF-8 (replaced with U+FFFD).
// indent < 0 gives the compact form.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);
std::string dump_json(const nlohmann::json& value, int indent = -1);

// An optional field as JSON: its value, or null when absent. Json is the record's JSON
// type (ordered_json for records whose keys keep their order).
template <class Json = nlohmann::ordered_json, class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace lorvex::core
