/*
 * Holds reply texts that are too large to return inline, under random names, until the page takes
 * each one once or it times out. page_reply_envelope decides which path a reply takes: a short
 * envelope is returned as is, while a longer one is cut into pieces, stored, and replaced by an
 * envelope listing their names. Every entry point locks the mutex and drops expired entries first.
 * held_ tracks the stored bytes against max_bytes_.
 */
#include "lorvex/desktop/reply_store.hpp"

#include <fmt/format.h>

#include "lorvex/desktop/bridge_script.hpp"

namespace lorvex::desktop {

ReplyStore::ReplyStore(std::size_t max_bytes, Clock::duration timeout)
    : max_bytes_(max_bytes), timeout_(timeout) {}

std::optional<std::vector<std::string>> ReplyStore::put(std::vector<std::string>& texts,
                                                        Clock::time_point now) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::lock_guard lock(mu_);
  expire_locked(now);
  // held_ never exceeds max_bytes_, so this subtraction cannot wrap. A refused batch stores
  // nothing and leaves `texts` untouched: the batch is stored whole or not at all.
  if (bytes > max_bytes_ - held_) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(texts.size());
  for (auto& text : texts) {
    std::string name;
    // Each name is four random values, each formatted as zero-padded hex of at least eight digits;
    // a name already in use is drawn again.
    do {
      name.clear();
      for (int i = 0; i < 4; ++i) name += fmt::format("{:08x}", random_());
    } while (entries_.contains(name));
    entries_.emplace(name, Entry{std::make_unique<std::string>(std::move(text)), now});
    names.push_back(std::move(name));
  }
  held_ += bytes;
  texts.clear();
  return names;
}

std::unique_ptr<std::string> ReplyStore::take(std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire_locked(now);
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<std::string> text = std::move(it->second.text);
  // Each name can be served only once, because its entry is removed as it is taken.
  held_ -= text->size();
  entries_.erase(it);
  return text;
}

void ReplyStore::expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire_locked(now);
}

void ReplyStore::expire_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry kept for exactly the time-out is already expired.
    if (now - it->second.kept >= timeout_) {
      held_ -= it->second.text->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ReplyStore::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::string page_reply_envelope(core::JsonText envelope, ReplyStore& store,
                                ReplyStore::Clock::time_point now) {
  std::string& text = envelope.text;
  if (text.size() <= kReplyInlineMax) return std::move(text);
  std::vector<std::string> pieces;
  // For example, a piece limit of 100 and a 250-byte text give pieces of 100, 100 and 50 bytes.
  for (std::size_t at = 0; at < text.size(); at += kReplyPieceMax) {
    pieces.push_back(text.substr(at, kReplyPieceMax));
  }
  auto names = store.put(pieces, now);
  // When the store refuses the pieces, the whole text is returned inline after all.
  if (!names) return std::move(text);
  return reply_envelope_stored(*names, envelope.records);
}

std::string page_reply_envelope(std::string envelope, ReplyStore& store,
                                ReplyStore::Clock::time_point now) {
  return page_reply_envelope(core::JsonText{std::move(envelope), std::nullopt}, store, now);
}

}  // namespace lorvex::desktop
