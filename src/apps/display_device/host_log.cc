/*
 * Bounds the level, sets it on the library's logger and installs a callback that looks up a host
 * logger for each message, dropping the message when the lookup returns null.
 */
#include "src/apps/display_device/host_log.h"

#include "src/apps/display_device/logger.h"
#include "src/core/logging.h"

namespace display_device {

void route_log_to_host(int min_level) {
  using level_t = Logger::LogLevel;
  const int clamped = min_level < 0 ? 0 : min_level > 5 ? 5 : min_level;
  auto &library = Logger::get();
  library.setLogLevel(static_cast<level_t>(clamped));
  library.setCustomCallback([](level_t level, const std::string &message) {
    if (auto *logger = logging::logger_for(static_cast<int>(level))) {
      BOOST_LOG(*logger) << message;
    }
  });
}

} // namespace display_device
