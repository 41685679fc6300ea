#pragma once
// The native side of the page bridge, without GTK: every message of the page is read
// into one typed request or refused with a text, so a malformed call is answered with
// a failure and never reaches a dialog or the opener. The window and the test host
// answer the requests; in automation mode both answer pickers and confirmations from
// answers queued by tests and record what the page asked for.
//
// A message is a JSON object with "op" and the operation's fields:
//   invoke   name (text), args (any; absent: {})
//   pick     directory, multiple (flags), title (text),
//            filters (list of {name: text, extensions: list of text})
//   confirm  message, title, kind (text: "warning", "info" or "error")
//   openUrl  url (text)
//   reveal   path (text)
// and, in automation mode only:
//   testAnswer  answer (any): the answer of the next picker or confirmation
//   testDrop    kind ("enter", "leave" or "drop"), paths (list of text)
//   testCalls   gives the recorded calls
// Every field is optional unless named above as required (invoke's name); a field of
// the wrong type refuses the whole message.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <optional>

#include "lorvex/core/result.hpp"
#include "lorvex/desktop/args.hpp"
#include "lorvex/desktop/dispatcher.hpp"

namespace lorvex::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct InvokeRequest {
  std::string name;
  Json args;
};
struct PickRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::vector<FileFilter> filters;
};
enum class ConfirmKind { Warning, Info, Error };
struct ConfirmRequest {
  std::string message;
  std::string title;
  ConfirmKind kind = ConfirmKind::Warning;
};
struct OpenUrlRequest {
  std::string url;
};
struct RevealRequest {
  std::string path;
};
struct TestAnswerRequest {
  Json answer;
};
enum class DropKind { Enter, Leave, Drop };
struct TestDropRequest {
  DropKind kind = DropKind::Drop;
  std::vector<std::string> paths;
};
struct TestCallsRequest {};

using BridgeRequest = std::variant<InvokeRequest, PickRequest, ConfirmRequest, OpenUrlRequest,
                                   RevealRequest, TestAnswerRequest, TestDropRequest, TestCallsRequest>;

// Reads one message (its JSON text). The test operations are unknown unless
// `automation` is set.
core::Result<BridgeRequest, std::string> read_bridge_message(std::string_view text, bool automation);
core::Result<BridgeRequest, std::string> read_bridge_message(const Json& message, bool automation);

// What a request looked like, for the record of automation mode.
Json to_json(const PickRequest& r);
Json to_json(const ConfirmRequest& r);

// The event name of a drop notification ("__drag-enter", "__drag-leave", "__drop").
std::string_view drop_event_name(DropKind kind);

// Automation mode's dialog answers and call record; any thread.
class BridgeRecorder {
 public:
  // The lists of calls(), empty at first: openedUrls, openedPaths, revealed, themes,
  // dialogs (each {"kind": "pick"|"confirm", "options": ...}), invoked (each command
  // the page called: {"name": ..., "args": ...}).
  BridgeRecorder();
  void record(std::string_view list, Json item);
  Json calls() const;
  void queue_answer(Json answer);
  // The next queued answer, else `fallback` (a cancelled picker, a refused confirmation).
  Json next_answer(Json fallback);

 private:
  mutable std::mutex mu_;
  Json calls_;
  std::deque<Json> answers_;
};

// Answers a request without a window, as automation mode and the test host do: a
// picker or confirmation takes the next queued answer (else null / false) and is
// recorded; an address is checked, then recorded instead of opened; an item is revealed
// and drop notifications are emitted through `app`; the test operations act on
// `recorder`. Nothing for an invoke, which goes to the dispatcher.
std::optional<Answer> answer_without_window(const BridgeRequest& request, BridgeRecorder& recorder,
                                            services::AppContext& app);

}  // namespace lorvex::desktop
