/*
 * Filters each message by level, then hands it to the installed callback or, without one, formats
 * a timestamped line for standard output. LogWriter sends its collected text down the same path
 * from its destructor.
 */
#include "src/apps/display_device/logger.h"

#include <array>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>

namespace display_device {

namespace {
std::mutex output_mutex;

constexpr std::array<const char *, 6> level_tags{
  "VERBOSE: ", "DEBUG:   ", "INFO:    ", "WARNING: ", "ERROR:   ", "FATAL:   "};
} // namespace

Logger &Logger::get() {
  static Logger instance;
  return instance;
}

void Logger::write(LogLevel level, std::string message) {
  if (!isLogLevelEnabled(level)) {
    return;
  }
  if (callback_) {
    const std::string text = std::move(message);
    callback_(level, text);
    return;
  }

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // If the conversion fails, a zeroed time is printed, so put_time still reads defined fields.
  if (!localtime_r(&seconds, &local)) {
    local = std::tm{};
  }
  const auto millis =
    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;

  std::ostringstream line;
  line << std::put_time(&local, "[%Y-%m-%d %H:%M:%S.") << std::setw(3) << std::setfill('0') << millis << "] ";
  const auto index = static_cast<std::int32_t>(level);
  if (index >= 0 && index < static_cast<std::int32_t>(level_tags.size())) {
    line << level_tags[index];
  }
  line << message;

  // The line is built before the lock is taken and written whole under it, so lines from different
  // threads do not mix.
  std::lock_guard lock(output_mutex);
  std::cout << line.str() << '\n' << std::flush;
}

LogWriter::~LogWriter() {
  Logger::get().write(level_, stream_.str());
}

} // namespace display_device
