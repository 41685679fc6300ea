#pragma once
// The process-wide logging facade and the SDK's logger.
//
// Any component logs through vessel::log; records go to the one installed logger, and
// nowhere until one is installed. The first installation wins for the rest of the process.

#include <memory>
#include <string>
#include <string_view>

namespace vessel::log {

// Most severe first.
enum class Level { Error = 1, Warn, Info, Debug, Trace };
// The maximum level a record may have to pass; Off lets nothing pass.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// True when a record of `level` passes `filter`: error passes under warn, info does not.
constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<int>(level) <= static_cast<int>(filter);
}

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs `logger` for the rest of the process. False, and nothing changes, when a
// logger is installed already. May race with other threads.
bool set_logger(std::unique_ptr<Logger> logger);
bool has_logger();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

// Hands a record to the installed logger when it passes the maximum level.
// May be called from any thread at any time.
void log(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view m) { log(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { log(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { log(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { log(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { log(Level::Trace, target, m); }

}  // namespace vessel::log

namespace vessel {

// Writes each passing record as one line to standard error:
// "WARN vessel_sdk vessel_sdk::analytics analytics flush got http 500\n".
// Stateless; reads only the facade's maximum level. Write errors are ignored (a closed
// standard error neither fails nor signals the process).
class SdkLogger final : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;
  void flush() override {}
};

// The line SdkLogger writes for `record`, line feed included.
std::string format_log_line(const log::Record& record);

// Installs SdkLogger with the level debug when `debug` is set or VESSEL_SDK_DEBUG is
// exactly "1", else warn. When a logger is installed already, changes nothing.
void init_logger(bool debug);

}  // namespace vessel
