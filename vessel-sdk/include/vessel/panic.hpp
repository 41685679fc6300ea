#pragma once
// The process-wide handler of fatal program errors ("panics").
//
// A panic is a job that ended by throwing, an exception that escaped to std::terminate, or
// a fatal error the program raises itself. Whatever its source, the one installed hook runs
// on the failing thread with a `PanicInfo`. The hook can be replaced; whoever replaces it
// may take the previous one and call it afterwards (chaining). Until someone sets one, the
// default hook writes one line to standard error.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace vessel {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "file:line:column" in decimal.
  std::string text() const;
};

struct PanicInfo {
  // The error's text when it carries one (an exception derived from std::exception, a thrown
  // std::string or C string); absent otherwise.
  std::optional<std::string> message;
  // Where it failed; absent when nobody knows (an exception that reached std::terminate).
  std::optional<PanicLocation> location;
  // The failing thread's name ("<unnamed>" when it has none).
  std::string thread_name;
  // A symbolised backtrace of the failing thread, one frame per line; may be empty.
  std::string backtrace;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the installed hook. An empty function restores the default hook.
// May be called from any thread.
void set_panic_hook(PanicHook hook);

// Takes the installed hook out of its place, leaving the default hook there, and gives it
// (the default hook when none was set), so that a new hook can chain in front of it.
PanicHook take_panic_hook();

// The hook in place before anyone sets one: writes
// "thread '<name>' panicked at <location>: <message>" and a line feed to standard error.
void default_panic_hook(const PanicInfo& info);

// Runs the installed hook on this thread. The hook never runs nested on one thread: a panic
// raised while this thread is inside the hook writes one line to standard error and goes no
// further. Exceptions thrown by the hook are swallowed. Does not end the process.
void run_panic_hook(const PanicInfo& info);

// The text an exception carries: what() of a std::exception, a thrown std::string or C
// string; absent for anything else or a null pointer.
std::optional<std::string> exception_message(std::exception_ptr error);

// For a job runtime whose job ended by throwing `error`: builds the PanicInfo (message,
// `where`, this thread's name, a backtrace) and runs the hook. The process goes on.
// Call it from the catch block on the thread that ran the job.
void report_job_panic(std::exception_ptr error,
                      std::source_location where = std::source_location::current());

// Runs the hook with `message` at `where`, then aborts the process.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

// Makes std::terminate (an uncaught exception on any thread, a throwing noexcept function,
// a direct call) build the PanicInfo from the current exception, run the hook, then abort.
// Idempotent; a terminate raised inside the hook aborts at once.
void install_terminate_handler();

// This thread's name as the system knows it, "<unnamed>" when empty.
std::string current_thread_name();

}  // namespace vessel
