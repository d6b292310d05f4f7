// The display-device library's process-wide logger. Library code asks
// is_log_level_enabled() first and then streams one message into a log_writer_t;
// the host installs a callback that hands each message to its own loggers.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace display_device {

class Logger {
public:
  enum class LogLevel : std::int32_t { verbose = 0, debug, info, warning, error, fatal };
  using Callback = std::function<void(LogLevel, const std::string &)>;

  // The single instance, made on first use with level info and no callback.
  static Logger &get();

  void setLogLevel(LogLevel level) { level_ = level; }
  bool isLogLevelEnabled(LogLevel level) const {
    return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(level_);
  }
  // An empty callback brings back the built-in writer to standard output.
  void setCustomCallback(Callback callback) { callback_ = std::move(callback); }
  // One message; below the minimum level it is dropped.
  void write(LogLevel level, std::string message);

private:
  Logger() = default;
  // Set during start-up, before any other thread logs: no lock.
  LogLevel level_ = LogLevel::info;
  Callback callback_;
};

// Collects one message and writes it when it goes out of scope.
class LogWriter {
public:
  explicit LogWriter(Logger::LogLevel level) : level_(level) {}
  virtual ~LogWriter();
  LogWriter(const LogWriter &) = delete;
  LogWriter &operator=(const LogWriter &) = delete;
  std::ostringstream &stream() { return stream_; }

private:
  Logger::LogLevel level_;
  std::ostringstream stream_;
};

} // namespace display_device
