#include "lorvex/core/json.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document from the reader's events. nlohmann's own builder inserts every
// member into an ordered map that grows by copying (its keys are const), so a small
// object is deep-copied several times while it is read; here each object's members are
// gathered in a movable list and the map is made once, at the end of the object.
// A repeated key keeps its first position and takes the later value, as nlohmann does,
// or stops the parse when duplicates are refused.
// With JsonReadOptions::keep, a member that is not kept is skipped: its value, of any
// depth, is read and checked (its nesting counts against the limit) but not built.
class DomBuilder {
 public:
  explicit DomBuilder(const JsonReadOptions& options)
      : reject_duplicates_(options.reject_duplicate_keys), next_keep_(options.keep ? &options.keep->top() : nullptr) {}

  bool null() { return skipped_scalar() || put(Json(nullptr)); }
  bool boolean(bool v) { return skipped_scalar() || put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return skipped_scalar() || put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return skipped_scalar() || put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return skipped_scalar() || put(Json(v)); }
  bool string(Json::string_t& v) { return skipped_scalar() || put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return skipped_scalar() || put(Json::binary(std::move(v))); }

  bool start_object(std::size_t /*size*/) {
    if (!enter()) return false;
    if (skipped_container()) return true;
    Frame& f = frames_.emplace_back();
    f.is_object = true;
    f.keep = std::exchange(next_keep_, nullptr);
    if (f.keep) f.members.reserve(f.keep->size());  // at most these, and no regrowth to leave behind
    return true;
  }
  bool key(Json::string_t& k) {
    if (skipping_ > 0) return true;
    Frame& f = frames_.back();
    next_keep_ = nullptr;
    if (f.keep) {
      const JsonKeep::Node* node = JsonKeep::find(*f.keep, k);
      if (!node) {
        skip_next_ = true;
        return true;
      }
      if (!node->members.empty()) next_keep_ = &node->members;
    }
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (f.members[i].first == k) {
        if (reject_duplicates_) {
          duplicate_ = k;
          return false;
        }
        f.slot = i;
        return true;
      }
    }
    f.members.emplace_back(std::move(k), Json());
    f.slot = f.members.size() - 1;
    return true;
  }
  bool end_object() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Json::object_t members(std::make_move_iterator(f.members.begin()), std::make_move_iterator(f.members.end()));
    return put(Json(std::move(members)));
  }
  bool start_array(std::size_t /*size*/) {
    if (!enter()) return false;
    if (skipped_container()) return true;
    frames_.emplace_back();
    next_keep_ = nullptr;  // an array on a path is kept whole
    return true;
  }
  bool end_array() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return put(Json(std::move(f.items)));
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }
  const std::string& duplicate() const { return duplicate_; }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<std::pair<std::string, Json>> members;  // objects
    std::size_t slot = 0;                               // member that receives the next value
    Json::array_t items;                                // arrays
    const std::vector<JsonKeep::Node>* keep = nullptr;  // objects: the members kept, or all
  };

  // Stops the parse before the document grows deeper than kMaxJsonDepth.
  bool enter() {
    if (frames_.size() + skipping_ < kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  // True when the scalar just read belongs to a value that is skipped.
  bool skipped_scalar() {
    if (skipping_ > 0) return true;
    return std::exchange(skip_next_, false);
  }
  // True when the container just begun belongs to a value that is skipped.
  bool skipped_container() {
    if (skipping_ == 0 && !std::exchange(skip_next_, false)) return false;
    ++skipping_;
    return true;
  }

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.is_object) {
      f.members[f.slot].second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  bool reject_duplicates_;
  const std::vector<JsonKeep::Node>* next_keep_;  // the members kept of the next object begun
  bool skip_next_ = false;                        // the next value is skipped
  std::size_t skipping_ = 0;                      // depth inside a skipped value
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
  std::string duplicate_;
  bool too_deep_ = false;
};

// "line L column C" of a byte offset, both counted from 1.
std::string position_text(std::string_view bytes, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

JsonKeep::JsonKeep(std::initializer_list<std::span<const std::string_view>> path_lists) {
  for (const auto& paths : path_lists) {
    for (std::string_view path : paths) {
      std::vector<Node>* nodes = &top_;
      while (true) {
        const auto dot = path.find('.');
        const std::string_view name = path.substr(0, dot);
        auto it = std::lower_bound(nodes->begin(), nodes->end(), name,
                                   [](const Node& n, std::string_view v) { return n.name < v; });
        if (it == nodes->end() || it->name != name) it = nodes->insert(it, Node{std::string(name), {}});
        if (dot == std::string_view::npos) break;
        nodes = &it->members;
        path.remove_prefix(dot + 1);
      }
    }
  }
}

const JsonKeep::Node* JsonKeep::find(const std::vector<Node>& nodes, std::string_view name) {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), name,
                                   [](const Node& n, std::string_view v) { return n.name < v; });
  return it != nodes.end() && it->name == name ? &*it : nullptr;
}

Result<nlohmann::ordered_json, std::string> parse_json(std::string_view bytes,
                                                        JsonReadOptions options) {
  // nlohmann skips a leading byte-order mark; a strict reader does not.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return unexpected(std::string("unexpected byte-order mark at line 1 column 1"));
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what
  // follows it; the document is the whole byte string, and JSON has no place for NUL.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return unexpected("unexpected NUL byte at " + position_text(bytes, nul));
  }
  DomBuilder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!builder.duplicate().empty()) return unexpected("duplicate field `" + builder.duplicate() + "`");
  if (builder.too_deep()) {
    return unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects");
  }
  if (!ok) return unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return std::move(builder.result());
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  std::string replaced;
  if (!is_valid_utf8(text)) {
    replaced = utf8_lossy(text);
    text = replaced;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

void open_json_records(JsonText& out, std::vector<std::string> keys) {
  out.records = JsonText::Records{std::move(keys), out.text.size(), {}};
}

void end_json_record(JsonText& out) {
  if (!out.records) return;
  const std::size_t last = out.records->ends.empty() ? out.records->open : out.records->ends.back();
  if (out.text.size() - last >= kJsonRecordBatchBytes) out.records->ends.push_back(out.text.size());
}

}  // namespace lorvex::core
