/*
 * Holds a path as a reference-counted block with a shared leading text plus a per-object tail
 * (rest_), so paths that share a head share one allocation. Copies raise the block's holder count,
 * moves take the pointer and leave the source empty, and the last holder to drop the block
 * destroys and frees it. native() is the shared text with the tail appended, nothing in between.
 */
#include "lorvex/core/compact_path.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace lorvex::core {

struct CompactPath::Shared {
  // Starts at 1: the object that calls make owns that first hold.
  std::atomic<std::uint32_t> holders{1};
  std::uint32_t size = 0;
  // The text follows the header in the same block.
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }

  static Shared* make(std::string_view text) {
    // The size is kept as a 32-bit count, so a longer text is refused rather than cut short.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("path too long");
    // One allocation holds the header and then the text bytes; no terminating NUL is stored, so
    // readers must use size.
    void* block = ::operator new(sizeof(Shared) + text.size());
    auto* s = new (block) Shared;
    s->size = static_cast<std::uint32_t>(text.size());
    std::memcpy(static_cast<char*>(block) + sizeof(Shared), text.data(), text.size());
    return s;
  }
  static void hold(Shared* s) {
    if (s) s->holders.fetch_add(1, std::memory_order_relaxed);
  }
  static void drop(Shared* s) {
    // acq_rel makes the thread that drops the last hold see every other holder's writes before the
    // block is freed.
    if (s && s->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      s->~Shared();
      ::operator delete(s);
    }
  }
};

CompactPath::CompactPath(std::string_view native) {
  // An empty text leaves shared_ null; shared_text then yields an empty view.
  if (!native.empty()) shared_ = Shared::make(native);
}

CompactPath::CompactPath(const CompactPath& other) : shared_(other.shared_), rest_(other.rest_) {
  Shared::hold(shared_);
}

CompactPath::CompactPath(CompactPath&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), rest_(std::move(other.rest_)) {}

CompactPath& CompactPath::operator=(const CompactPath& other) {
  if (this != &other) {
    // Holding the new block before dropping the old keeps a block that both sides already share
    // from reaching zero and being freed mid-assignment.
    Shared::hold(other.shared_);
    Shared::drop(shared_);
    shared_ = other.shared_;
    rest_ = other.rest_;
  }
  return *this;
}

CompactPath& CompactPath::operator=(CompactPath&& other) noexcept {
  if (this != &other) {
    Shared::drop(shared_);
    shared_ = std::exchange(other.shared_, nullptr);
    rest_ = std::move(other.rest_);
  }
  return *this;
}

CompactPath::~CompactPath() { Shared::drop(shared_); }

CompactPath CompactPath::followed_by(std::string_view rest) const {
  CompactPath out;
  // Without a tail the new path shares this block; with one, the whole native text is copied into
  // a new block, so a block's text never carries a tail after it. Example: block "/a/b", tail ""
  // gives followed_by("x") the same block and tail "x".
  if (rest_.empty()) {
    Shared::hold(shared_);
    out.shared_ = shared_;
  } else {
    out.shared_ = Shared::make(native());
  }
  out.rest_ = rest;
  return out;
}

std::string_view CompactPath::shared_text() const {
  return shared_ ? std::string_view(shared_->text(), shared_->size) : std::string_view();
}

std::string CompactPath::native() const {
  const std::string_view head = shared_text();
  std::string out;
  out.reserve(head.size() + rest_.size());
  out.append(head);
  out.append(rest_);
  return out;
}

std::ostream& operator<<(std::ostream& os, const CompactPath& p) { return os << p.path(); }

}  // namespace lorvex::core
