#pragma once
// Fatal errors the program raises itself: broken invariants after which going on could
// lose or corrupt data (a poisoned lock, a shared state missing at start-up). The
// library cannot see the process's panic hook, so the desktop shell routes these to it
// at start-up (set_fatal_handler); they then leave a crash record like every other
// fatal error. Without a handler the message goes to standard error. Either way the
// process aborts.

#include <source_location>
#include <string>

namespace lorvex::core {

// Runs on the failing thread; expected not to return (the process aborts if it does).
using FatalHandler = void (*)(const std::string& message, const std::source_location& where);

// Replaces the handler; null restores the default. May be called from any thread.
void set_fatal_handler(FatalHandler handler);

// Hands `message` and `where` to the handler, then aborts.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

}  // namespace lorvex::core
