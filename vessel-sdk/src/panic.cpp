/*
 * Runs a replaceable panic hook for fatal errors, for exceptions that reach std::terminate, and
 * for job failures reported without ending the process. Each path builds a PanicInfo with the
 * message, thread name, backtrace and, where known, the source location, then calls
 * run_panic_hook. That function copies the current hook under a mutex, runs it outside the lock,
 * and falls back to default_panic_hook when none is set. A thread-local flag marks a hook in
 * progress, so a panic inside the hook gives one line instead of recursion.
 */
#include "vessel/panic.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vessel {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Null means the default hook. Copied out under the lock and run without it, so a hook
// that panics, or sets a new hook, never waits on this lock.
std::shared_ptr<const PanicHook>& hook_slot() {
  static std::shared_ptr<const PanicHook> slot;
  return slot;
}

thread_local bool t_in_hook = false;

void write_stderr(std::string_view text) {
  // One write per line; nothing to do when standard error is gone.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string capture_backtrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // With no frames beyond the skipped ones there is nothing to print; skipping 1 drops
  // capture_backtrace's own frame.
  if (n <= skip) return {};
  char** symbols = ::backtrace_symbols(frames + skip, n - skip);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n - skip; ++i) {
    if (i > 0) out += '\n';
    out += symbols[i];
  }
  // backtrace_symbols returns one malloc'd block holding both the array and its strings, so a
  // single free releases all of it.
  std::free(symbols);
  return out;
}

PanicLocation location_of(const std::source_location& where) {
  return PanicLocation{where.file_name(), where.line(), where.column()};
}

[[noreturn]] void terminate_handler() {
  // Reaching terminate while a hook runs on this thread means the hook failed fatally; running the
  // hook again could loop, so the process aborts at once.
  if (t_in_hook) {
    write_stderr("fatal error inside the panic hook; aborting\n");
    std::abort();
  }
  PanicInfo info;
  info.message = exception_message(std::current_exception());
  info.thread_name = current_thread_name();
  info.backtrace = capture_backtrace(1);
  run_panic_hook(info);
  std::abort();
}

}  // namespace

std::string PanicLocation::text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

void set_panic_hook(PanicHook hook) {
  std::shared_ptr<const PanicHook> next;
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  std::shared_ptr<const PanicHook> old;
  {
    std::lock_guard lock(hook_mutex());
    old = std::exchange(hook_slot(), std::move(next));
  }
  // `old` (and whatever it holds) is released outside the lock.
}

PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> old;
  {
    std::lock_guard lock(hook_mutex());
    old = std::exchange(hook_slot(), nullptr);
  }
  // The caller gets a copy of the stored function, or the default hook when none was set; the slot
  // is left empty either way.
  if (old) return *old;
  return &default_panic_hook;
}

void default_panic_hook(const PanicInfo& info) {
  std::string line = "thread '" + info.thread_name + "' panicked at ";
  line += info.location ? info.location->text() : std::string("<unknown>");
  line += ": ";
  line += info.message ? *info.message : std::string("<no message>");
  line += '\n';
  write_stderr(line);
}

void run_panic_hook(const PanicInfo& info) {
  if (t_in_hook) {
    write_stderr("thread '" + info.thread_name + "' panicked while processing a panic\n");
    return;
  }
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  t_in_hook = true;
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    write_stderr("the panic hook threw; ignored\n");
  }
  t_in_hook = false;
}

std::optional<std::string> exception_message(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null const char* falls through to nullopt, as does any other thrown type.
    if (s != nullptr) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

void report_job_panic(std::exception_ptr error, std::source_location where) {
  PanicInfo info;
  info.message = exception_message(error);
  info.location = location_of(where);
  info.thread_name = current_thread_name();
  info.backtrace = capture_backtrace(1);
  run_panic_hook(info);
}

void fatal_error(const std::string& message, std::source_location where) {
  PanicInfo info;
  info.message = message;
  info.location = location_of(where);
  info.thread_name = current_thread_name();
  info.backtrace = capture_backtrace(1);
  run_panic_hook(info);
  std::abort();
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(&terminate_handler); });
}

std::string current_thread_name() {
  char name[64] = {};
  // A failed lookup and an empty name both give "<unnamed>".
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace vessel
