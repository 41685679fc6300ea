#pragma once
// Reading a command's arguments by key. Every failure is the whole text that rejects
// the call: "invalid args `KEY` for command `NAME`: " and the description, which is
// "command NAME missing required key KEY" for a missing key and the JSON reader's
// message for a value of the wrong type. Keys the command does not read are ignored.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/result.hpp"

namespace lorvex::desktop {

using Json = nlohmann::ordered_json;

// The JSON reader's message for a value that is not of the expected kind, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type_message(const Json& value, std::string_view expected);

class Args {
 public:
  // `object` is the argument object; anything that is not an object has no keys.
  Args(std::string_view command, const Json& object);

  core::Result<std::string, std::string> text(std::string_view key) const;
  core::Result<std::vector<std::string>, std::string> texts(std::string_view key) const;
  // A record by its own reader, whose error is the JSON reader's description.
  template <class T>
  core::Result<T, std::string> record(
      std::string_view key,
      const std::function<core::Result<T, std::string>(const Json&)>& read) const {
    const Json* v = find(key);
    if (!v) return core::unexpected(missing(key));
    auto r = read(*v);
    if (!r) return core::unexpected(invalid(key, r.error()));
    return std::move(r).value();
  }

  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view description) const;
  const Json* find(std::string_view key) const;

 private:
  std::string command_;
  const Json& object_;
};

}  // namespace lorvex::desktop
