/*
 * Keeps one process-wide logger and a maximum level in atomics, and sends each log call through
 * the level filter to that logger. set_logger fills the slot only while it is empty, so the first
 * logger installed stays and later calls return false. log drops a record when its level is
 * filtered out or no logger is set. SdkLogger formats a record as one line on standard error, and
 * init_logger installs it with a level taken from a flag or an environment variable.
 */
#include "vessel/log.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vessel::log {
namespace {

// Installed loggers live for the rest of the process and are never freed.
std::atomic<Logger*> g_logger{nullptr};
// Starts at Off, so nothing is logged until set_max_level raises it.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // The exchange succeeds only while the slot is null; when it fails, the unique_ptr still owns
  // the new logger and frees it on return.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  // Ownership is given up only after the exchange won, and from then on the global slot holds the
  // pointer.
  logger.release();
  return true;
}

bool has_logger() { return g_logger.load() != nullptr; }

void set_max_level(LevelFilter filter) { g_max_level.store(static_cast<int>(filter)); }

LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load()); }

void log(Level level, std::string_view target, std::string_view message) {
  if (!passes(level, max_level())) return;
  Logger* logger = g_logger.load();
  if (logger == nullptr) return;
  logger->log(Record{level, target, message});
}

}  // namespace vessel::log

namespace vessel {
namespace {

// One write(2); with SIGPIPE blocked for the call and a SIGPIPE it raised consumed, so a
// reader that went away does not end the process.
void write_line_to_stderr(const std::string& line) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write is not this call's, so only one raised by
  // this write is taken.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const int saved_errno = errno;
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  if (n < 0 && errno == EPIPE && !was_pending) {
    timespec zero{};
    // A zero time-out makes sigtimedwait return at once, removing the pending SIGPIPE while it is
    // still blocked so it is never delivered.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  // The caller's errno is restored, so logging does not change it.
  errno = saved_errno;
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

}  // namespace

bool SdkLogger::enabled(log::Level level, std::string_view) const {
  return log::passes(level, log::max_level());
}

std::string format_log_line(const log::Record& record) {
  std::string line(log::level_name(record.level));
  line += " vessel_sdk ";
  line += record.target;
  line += ' ';
  line += record.message;
  line += '\n';
  return line;
}

void SdkLogger::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  write_line_to_stderr(format_log_line(record));
}

void init_logger(bool debug) {
  const char* env = std::getenv("VESSEL_SDK_DEBUG");
  // Only the exact value "1" turns debug on; an unset variable or any other value leaves the level
  // at Warn.
  const bool env_debug = env != nullptr && std::strcmp(env, "1") == 0;
  const auto level = (debug || env_debug) ? log::LevelFilter::Debug : log::LevelFilter::Warn;
  // The level is set only when this call installed the logger; if another logger was already in
  // place, its filter is left alone.
  if (log::set_logger(std::make_unique<SdkLogger>())) log::set_max_level(level);
}

}  // namespace vessel
