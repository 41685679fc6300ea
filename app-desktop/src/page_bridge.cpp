/*
 * Turns a page's bridge message, given as JSON text or as a parsed value, into one BridgeRequest
 * alternative, or into a refusal string when its shape is wrong. Fields reads each optional field
 * and keeps only the first type error, which done then turns into the refusal. In automation mode
 * three test operations are also read. answer_without_window answers every request except invoke
 * without native UI, recording dialogs and openers in a BridgeRecorder and taking dialog answers
 * from its queue. to_json and drop_event_name map enum values back to names in the same order used
 * for reading.
 */
#include "lorvex/desktop/page_bridge.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/app_config.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

namespace {

// Every refusal names the offending field first, then the reason, so nested refusals from
// read_pick stack their field names.
std::string refusal(std::string_view field, std::string_view why) {
  return fmt::format("invalid bridge message: `{}`: {}", field, why);
}

// Reads optional fields of one object: absent or null leaves the target as it is. The
// first field of the wrong type is kept as the refusal and the rest are not read.
class Fields {
 public:
  explicit Fields(const Json& object) : m_(object) {}

  // This lookup does not check the error, and null counts as absent, so `"title": null` keeps the
  // target's default. A caller that uses it after other reads must test error() itself, as
  // read_pick does.
  const Json* find(std::string_view key) const {
    auto it = m_.find(std::string(key));
    if (it == m_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void flag(std::string_view key, bool& out) {
    if (const Json* v = present(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, invalid_type_message(*v, "a boolean"));
      }
    }
  }

  void text(std::string_view key, std::string& out) {
    if (const Json* v = present(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, invalid_type_message(*v, "a string"));
      }
    }
  }

  // The target is replaced only when an array is present. A non-string item stops the read after
  // the earlier items are already stored; done then refuses the whole message anyway.
  void texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = present(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, invalid_type_message(*v, "a sequence"));
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, invalid_type_message(item, "a string"));
      out.push_back(item.get<std::string>());
    }
  }

  // One of `names`, by its index; an unknown text refuses the message.
  template <std::size_t N>
  void choice(std::string_view key, const std::array<std::string_view, N>& names, std::size_t& out) {
    std::string value;
    text(key, value);
    // Absent or null leaves `out` at the caller's default, which is 0 for confirm and 2 for
    // testDrop. For example, kind "info" against kConfirmKinds sets out to 1.
    if (error_ || !present(key)) return;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == value) {
        out = i;
        return;
      }
    }
    fail(key, fmt::format("unknown value {}", core::dump_json(Json(value))));
  }

  // Only the first failure is kept; later ones, including those passed up from a nested Fields,
  // are dropped.
  void fail(std::string_view key, std::string why) {
    if (!error_) error_ = refusal(key, why);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Once an error is kept, every later read sees its key as absent, so nothing more is read or
  // assigned.
  const Json* present(std::string_view key) const { return error_ ? nullptr : find(key); }

  const Json& m_;
  std::optional<std::string> error_;
};

// Names by enumerator value.
constexpr std::array<std::string_view, 3> kConfirmKinds{"warning", "info", "error"};
// The static_casts below rely on this order matching DropKind: index 2, "drop", is testDrop's
// default, and drop_event_name indexes its own table the same way.
constexpr std::array<std::string_view, 3> kDropKinds{"enter", "leave", "drop"};

// Any error kept in `f` wins over the built request, so a half-read request is never returned.
template <class T>
core::Result<BridgeRequest, std::string> done(const Fields& f, T request) {
  if (f.error()) return core::unexpected(*f.error());
  return BridgeRequest(std::move(request));
}

core::Result<BridgeRequest, std::string> read_pick(Fields& f) {
  PickRequest r;
  f.flag("directory", r.directory);
  f.flag("multiple", r.multiple);
  f.text("title", r.title);
  // find skips the error check, so the explicit test keeps an earlier failure from being
  // overwritten by filter parsing.
  if (const Json* filters = f.find("filters"); filters && !f.error()) {
    if (!filters->is_array()) {
      f.fail("filters", invalid_type_message(*filters, "a sequence"));
    } else {
      for (const auto& item : *filters) {
        if (!item.is_object()) {
          f.fail("filters", invalid_type_message(item, "a map"));
          break;
        }
        Fields ff(item);
        FileFilter filter;
        ff.text("name", filter.name);
        ff.texts("extensions", filter.extensions);
        // A filter's refusal is wrapped again under "filters", e.g. "invalid bridge message:
        // `filters`: invalid bridge message: `extensions`: …"; the first bad filter stops the
        // loop.
        if (ff.error()) {
          f.fail("filters", *ff.error());
          break;
        }
        r.filters.push_back(std::move(filter));
      }
    }
  }
  return done(f, std::move(r));
}

}  // namespace

core::Result<BridgeRequest, std::string> read_bridge_message(const Json& message, bool automation) {
  // A message that is not an object, or has no `op` (absent or null), is malformed. An `op` of the
  // wrong type is a field refusal instead.
  if (!message.is_object()) return core::unexpected(std::string("malformed bridge message"));
  Fields f(message);
  if (!f.find("op")) return core::unexpected(std::string("malformed bridge message"));
  std::string op;
  f.text("op", op);
  if (f.error()) return core::unexpected(*f.error());
  if (op == "invoke") {
    InvokeRequest r;
    // `name` is required; marking it missing first also turns the text read below into a no-op.
    // `args` may be any JSON value and defaults to an empty object.
    if (!f.find("name")) f.fail("name", "missing");
    f.text("name", r.name);
    const Json* args = f.find("args");
    r.args = args ? *args : Json::object();
    return done(f, std::move(r));
  }
  if (op == "pick") return read_pick(f);
  if (op == "confirm") {
    ConfirmRequest r;
    f.text("message", r.message);
    f.text("title", r.title);
    std::size_t kind = 0;
    f.choice("kind", kConfirmKinds, kind);
    r.kind = static_cast<ConfirmKind>(kind);
    return done(f, std::move(r));
  }
  if (op == "openUrl") {
    OpenUrlRequest r;
    f.text("url", r.url);
    return done(f, std::move(r));
  }
  if (op == "reveal") {
    RevealRequest r;
    f.text("path", r.path);
    return done(f, std::move(r));
  }
  // Without automation, the test operations fall through to the unknown-operation refusal like any
  // other name.
  if (automation) {
    if (op == "testAnswer") {
      const Json* answer = f.find("answer");
      return done(f, TestAnswerRequest{answer ? *answer : Json(nullptr)});
    }
    if (op == "testDrop") {
      TestDropRequest r;
      std::size_t kind = 2;
      f.choice("kind", kDropKinds, kind);
      r.kind = static_cast<DropKind>(kind);
      f.texts("paths", r.paths);
      return done(f, std::move(r));
    }
    if (op == "testCalls") return done(f, TestCallsRequest{});
  }
  return core::unexpected("unknown bridge operation " + op);
}

// A parse failure gets the same text as a non-object message.
core::Result<BridgeRequest, std::string> read_bridge_message(std::string_view text, bool automation) {
  auto parsed = core::parse_json(text);
  if (!parsed) return core::unexpected(std::string("malformed bridge message"));
  return read_bridge_message(*parsed, automation);
}

Json to_json(const PickRequest& r) {
  Json filters = Json::array();
  for (const auto& f : r.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return Json{{"directory", r.directory}, {"multiple", r.multiple}, {"title", r.title}, {"filters", filters}};
}

// This is the inverse of choice: the enum value indexes the same name table it was read from.
Json to_json(const ConfirmRequest& r) {
  return Json{{"message", r.message},
              {"title", r.title},
              {"kind", kConfirmKinds[static_cast<std::size_t>(r.kind)]}};
}

std::string_view drop_event_name(DropKind kind) {
  constexpr std::array<std::string_view, 3> kEvents{"__drag-enter", "__drag-leave", "__drop"};
  return kEvents[static_cast<std::size_t>(kind)];
}

// All six lists exist from the start, so calls() reports empty arrays for kinds that were never
// used.
BridgeRecorder::BridgeRecorder()
    : calls_(Json{{"openedUrls", Json::array()},
                  {"openedPaths", Json::array()},
                  {"revealed", Json::array()},
                  {"themes", Json::array()},
                  {"dialogs", Json::array()},
                  {"invoked", Json::array()}}) {}

void BridgeRecorder::record(std::string_view list, Json item) {
  std::lock_guard lock(mu_);
  calls_[std::string(list)].push_back(std::move(item));
}

// Returns a copy taken under the lock, which later records do not change.
Json BridgeRecorder::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void BridgeRecorder::queue_answer(Json answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

// Queued answers come out first in, first out. With none queued, the caller's fallback is
// returned: null for pick, false for confirm.
Json BridgeRecorder::next_answer(Json fallback) {
  std::lock_guard lock(mu_);
  if (answers_.empty()) return fallback;
  Json a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

namespace {

// Merges several lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Returns nullopt only for invoke, which the caller must dispatch as a command; every other
// alternative is answered here.
std::optional<Answer> answer_without_window(const BridgeRequest& request, BridgeRecorder& recorder,
                                            services::AppContext& app) {
  const auto done = [](const core::Result<void, std::string>& r) -> Answer {
    if (!r) return core::unexpected(r.error());
    return Json(nullptr);
  };
  return std::visit(
      Overloaded{
          [](const InvokeRequest&) -> std::optional<Answer> { return std::nullopt; },
          [&](const PickRequest& r) -> std::optional<Answer> {
            recorder.record("dialogs", Json{{"kind", "pick"}, {"options", to_json(r)}});
            return Answer(recorder.next_answer(nullptr));
          },
          [&](const ConfirmRequest& r) -> std::optional<Answer> {
            recorder.record("dialogs", Json{{"kind", "confirm"}, {"options", to_json(r)}});
            return Answer(recorder.next_answer(false));
          },
          [&](const OpenUrlRequest& r) -> std::optional<Answer> {
            // The address check still applies in automation, so a refused URL returns its error
            // and is not recorded.
            auto allowed = check_web_address(r.url);
            if (allowed) recorder.record("openedUrls", r.url);
            return done(allowed);
          },
          [&](const RevealRequest& r) -> std::optional<Answer> {
            // Reveal is not intercepted: it goes to the context's reveal_item.
            return done(app.reveal_item(core::text_to_path(r.path)));
          },
          [&](const TestAnswerRequest& r) -> std::optional<Answer> {
            recorder.queue_answer(r.answer);
            return Answer(Json(nullptr));
          },
          [&](const TestDropRequest& r) -> std::optional<Answer> {
            nlohmann::json payload = nullptr;
            // Only a drop carries its paths; enter and leave send null.
            if (r.kind == DropKind::Drop) payload = r.paths;
            app.emit(drop_event_name(r.kind), payload);
            return Answer(Json(nullptr));
          },
          [&](const TestCallsRequest&) -> std::optional<Answer> { return Answer(recorder.calls()); },
      },
      request);
}

}  // namespace lorvex::desktop
