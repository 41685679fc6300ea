#pragma once
// Large replies of the window's page bridge. A reply handed to WebKit as a script
// value is copied and serialised in one step on the window's main thread (seconds for a
// million danmaku comments), so the window would stand still meanwhile. A reply
// envelope above kReplyInlineMax is kept here instead, cut into pieces of at most
// kReplyPieceMax bytes, and the page gets a short envelope naming them; the bridge
// fetches them one after another from the page's own scheme under kReplyPathPrefix and
// decodes them as one text. WebKit reads each response as a stream, and one piece at a
// time, so the page's other replies never queue behind the whole text on their way.
//
// Each piece is taken once (and freed then), has an unguessable name, and is dropped
// when the page has not fetched it within the time-out; what the store holds at once is
// bounded, and a reply that would not fit travels in the reply itself.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/json.hpp"

namespace lorvex::desktop {

// Envelopes up to this many bytes travel in the reply itself, as they always did.
inline constexpr std::size_t kReplyInlineMax = 1024 * 1024;
// The most one fetched piece holds.
inline constexpr std::size_t kReplyPieceMax = 1024 * 1024;
// The most the store holds at once.
inline constexpr std::size_t kReplyStoreMaxBytes = 512ull * 1024 * 1024;
// How long a kept reply waits for the page.
inline constexpr std::chrono::seconds kReplyTimeout{120};
// The path (below the page's origin) of a kept reply: this prefix and the name.
inline constexpr std::string_view kReplyPathPrefix = "/__reply/";

class ReplyStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplyStore(std::size_t max_bytes = kReplyStoreMaxBytes,
                      Clock::duration timeout = kReplyTimeout);

  // Keeps each of `texts` under a new name (32 random hexadecimal digits) and gives the
  // names in the same order. When they would not all fit beside what is held (expired
  // entries dropped first), keeps none, gives nothing and leaves `texts` as they were.
  std::optional<std::vector<std::string>> put(std::vector<std::string>& texts, Clock::time_point now);
  // The text kept under `name`, no longer held; nothing when the name is unknown,
  // already taken or expired.
  std::unique_ptr<std::string> take(std::string_view name, Clock::time_point now);
  // Drops the entries kept longer than the time-out.
  void expire(Clock::time_point now);
  // The bytes held now.
  std::size_t held_bytes() const;

 private:
  struct Entry {
    std::unique_ptr<std::string> text;
    Clock::time_point kept;
  };
  void expire_locked(Clock::time_point now);

  const std::size_t max_bytes_;
  const Clock::duration timeout_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t held_ = 0;
  std::random_device random_;
};

// The envelope to put into the page's reply: `envelope` itself up to kReplyInlineMax
// bytes (or when the store has no room for it), else its pieces kept in `store` and
// the short envelope naming them and the marks of its records.
std::string page_reply_envelope(core::JsonText envelope, ReplyStore& store,
                                ReplyStore::Clock::time_point now);
std::string page_reply_envelope(std::string envelope, ReplyStore& store,
                                ReplyStore::Clock::time_point now);

}  // namespace lorvex::desktop
