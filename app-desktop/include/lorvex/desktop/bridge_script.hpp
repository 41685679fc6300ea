#pragma once
// The page bridge: a script run before the page's own scripts that defines the global
// `lorvex` object (invoke, listen, mediaUrl, pick, confirm, openUrl, reveal,
// onFileDrop, the desktop's double-click time `doubleClickMs` or null, and `__test` in
// automation mode). The window and the test host differ
// only in its transport.
//
// Replies travel as {"ok":true,"value":...} or {"ok":false,"error":"text"}; the bridge
// resolves with the value or rejects with the plain error text (a string). The window
// replies {"ok":true,"stored":[NAME, ...]} in place of a large envelope, whose pieces its
// transport then fetches from the page's origin and parses as one text (reply_store.hpp);
// "records" beside "stored" then says where the records of its large array end, as
// offsets in the bytes of the pieces joined: {"keys":[...],"open":N,"ends":[N, ...]}
// (core::JsonText::Records). Events are handed to `window.__lorvexDeliver(name,
// payload)`; the names "__drag-enter", "__drag-leave" and "__drop" (payload: the list of
// absolute paths) are the file-drop notifications.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/core/json.hpp"

namespace lorvex::desktop {

// The window's bridge: messages to the script message handler "lorvex" with reply,
// media under "lxmedia://localhost/"; `lorvex.__test` only in automation mode;
// `doubleClickMs` the given time in milliseconds (0 or less: null).
std::string window_bridge_script(bool automation, int double_click_ms = 0);
// The test host's bridge: fetch to /invoke/NAME and /bridge/OP, events from /events,
// media under "/lxmedia/"; always with `lorvex.__test`.
std::string testhost_bridge_script();

// The reply envelope the bridge expects.
std::string reply_envelope_ok(const nlohmann::ordered_json& value);
// The same around a value already written as JSON text.
std::string reply_envelope_ok_text(std::string_view json_text);
// The same with the value's marks of its records moved into the envelope's text.
core::JsonText reply_envelope_ok_text(core::JsonText value);
std::string reply_envelope_error(std::string_view text);
// The window's short envelope naming the pieces of a kept reply, in order, with the
// marks of the records of the envelope they hold.
std::string reply_envelope_stored(const std::vector<std::string>& names,
                                  const std::optional<core::JsonText::Records>& records = std::nullopt);

// The script that delivers one event to the page.
std::string deliver_event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace lorvex::desktop
