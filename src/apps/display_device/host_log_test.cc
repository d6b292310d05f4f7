/*
 * Checks the level clamping and the forwarding of message text. Both tests change the one
 * process-wide logger, so each ends by routing again with level 2, which leaves info as the
 * minimum for later tests.
 */
#include "src/apps/display_device/host_log.h"

#include "src/apps/display_device/logger.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

TEST(LoggingDisplayDevice, LevelIsClampedToTheLibraryRange) {
  using level_t = display_device::Logger::LogLevel;
  const struct {
    int min_level;
    level_t lowest_enabled;
  } cases[] {
    {-3, level_t::verbose}, {0, level_t::verbose}, {2, level_t::info}, {5, level_t::fatal}, {6, level_t::fatal},
    {100, level_t::fatal},
  };
  auto &library = display_device::Logger::get();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.min_level);
    display_device::route_log_to_host(c.min_level);
    const int lowest = static_cast<int>(c.lowest_enabled);
    EXPECT_TRUE(library.isLogLevelEnabled(c.lowest_enabled));
    // Level 0 has no lower neighbour, so the -3 and 0 cases check only that verbose is enabled.
    if (lowest > 0) {
      EXPECT_FALSE(library.isLogLevelEnabled(static_cast<level_t>(lowest - 1)));
    }
  }
  display_device::route_log_to_host(2);
}

TEST(LoggingDisplayDevice, CallbackPassesTextUnchangedAndIgnoresUnknownLevels) {
  using level_t = display_device::Logger::LogLevel;
  display_device::route_log_to_host(0);
  {
    vt::test::log_capture_t capture;
    auto &library = display_device::Logger::get();
    library.write(level_t::warning, "two\nlines");
    library.write(level_t::verbose, "");
    // Level 6 passes the minimum-level check, as 6 >= 0, so it is the callback that has to drop
    // it.
    library.write(static_cast<level_t>(6), "beyond fatal");
    EXPECT_EQ(capture.entries(), (std::vector<vt::test::log_entry_t> {{3, "two\nlines"}, {0, ""}}));
  }
  display_device::route_log_to_host(2);
}
