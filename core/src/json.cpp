#include "lorvex/core/json.hpp"

#include <set>
#include <vector>

namespace lorvex::core {

Result<nlohmann::ordered_json, std::string> parse_json(std::string_view bytes,
                                                        JsonReadOptions options) {
  // nlohmann skips a leading byte-order mark; a strict reader does not.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return unexpected(std::string("unexpected byte-order mark at line 1 column 1"));
  }
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::ordered_json::parse_event_t event,
                      nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (!options.reject_duplicate_keys) return true;
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), callback,
                                               /*allow_exceptions=*/true,
                                               /*ignore_comments=*/false);
    if (!duplicate.empty()) {
      return unexpected("duplicate field `" + duplicate + "`");
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvex::core
