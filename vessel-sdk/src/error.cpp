/*
 * Turns an SdkError into text in two forms. display joins a prefix chosen by the error's kind with
 * the message. debug writes the kind's name followed by the message as an escaped, quoted string.
 * Both look the kind up in switch tables, and a kind outside the listed ones gives an empty prefix
 * or name.
 */
#include "vessel/error.hpp"

#include <cstdio>

namespace vessel {
namespace {

std::string_view prefix(SdkError::Kind kind) {
  switch (kind) {
    case SdkError::Kind::Network: return "network error: ";
    case SdkError::Kind::Io: return "io error: ";
    case SdkError::Kind::Json: return "json error: ";
    case SdkError::Kind::UpdateNotConfigured: return "update not configured: ";
    case SdkError::Kind::InvalidInput: return "invalid input: ";
  }
  return "";
}

}  // namespace

std::string_view kind_name(SdkError::Kind kind) {
  switch (kind) {
    case SdkError::Kind::Network: return "Network";
    case SdkError::Kind::Io: return "Io";
    case SdkError::Kind::Json: return "Json";
    case SdkError::Kind::UpdateNotConfigured: return "UpdateNotConfigured";
    case SdkError::Kind::InvalidInput: return "InvalidInput";
  }
  return "";
}

std::string SdkError::display() const {
  std::string out(prefix(kind));
  out += message;
  return out;
}

std::string SdkError::debug() const {
  std::string out(kind_name(kind));
  out += "(\"";
  // Iterating as unsigned char keeps bytes above 0x7f positive, so UTF-8 bytes reach the plain
  // branch unchanged instead of being caught by the control-character test.
  for (unsigned char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace vessel
