#pragma once
// PoisonMutex: a mutex that remembers a holder which ended abnormally. When a guard is
// released while an exception unwinds through its holder, the mutex is marked poisoned,
// and it stays so: the data it guards may have been left half-changed. Every later
// guard still locks it and reports the mark; the caller decides whether to refuse, to
// skip its change, or to end the process (fatal_poisoned_lock).

#include <atomic>
#include <exception>
#include <mutex>
#include <source_location>

namespace lorvex::core {

class PoisonMutex {
 public:
  // Holds the lock for its lifetime. An exception that starts after the guard was made
  // and is still unwinding when the guard is released poisons the mutex; one that was
  // already unwinding when the guard was made (a guard taken in a destructor) does not.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mu_), unwinding_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) m_.poisoned_.store(true, std::memory_order_release);
    }  // the lock is released after this, by lock_
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether an earlier holder ended abnormally.
    bool poisoned() const { return m_.poisoned_.load(std::memory_order_acquire); }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  Guard lock() { return Guard(*this); }
  // Once set, stays set.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// For a shared state whose poisoned lock is a broken invariant: a fatal error
// (fatal.hpp) naming the state; the process ends.
[[noreturn]] void fatal_poisoned_lock(const char* state_name,
                                      std::source_location where = std::source_location::current());

}  // namespace lorvex::core
