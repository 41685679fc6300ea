/*
 * Reads a command's arguments from its JSON object and words their errors in one form, such as
 * "invalid args `path` for command `open`: invalid type: integer `3`, expected a string". Both a
 * missing key and a wrong type go through invalid, so every message names the key and the command.
 */
#include "lorvex/desktop/args.hpp"

#include <fmt/format.h>

#include "lorvex/core/json.hpp"

namespace lorvex::desktop {

namespace {

// Names what was found; numbers and strings show their JSON text, and containers only their kind.
std::string unexpected_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", core::dump_json(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", core::dump_json(v));
    case Json::value_t::string: return fmt::format("string {}", core::dump_json(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string invalid_type_message(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_of(value), expected);
}

Args::Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

// Arguments that are not an object make every key count as missing.
const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

// Wrapped in invalid, this reads "invalid args `k` for command `c`: command c missing required key
// k".
std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description);
}

core::Result<std::string, std::string> Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return core::unexpected(missing(key));
  if (!v->is_string()) return core::unexpected(invalid(key, invalid_type_message(*v, "a string")));
  return v->get<std::string>();
}

core::Result<std::vector<std::string>, std::string> Args::texts(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return core::unexpected(missing(key));
  if (!v->is_array()) return core::unexpected(invalid(key, invalid_type_message(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  // The first item that is not a string fails the whole list; the message names the key and the
  // item's type, not its index.
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return core::unexpected(invalid(key, invalid_type_message(item, "a string")));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace lorvex::desktop
