// Routes the display-device library's messages into the host's loggers.
#pragma once

namespace display_device {

// The library's level becomes min_level clamped to 0..5, and each of its
// messages goes to the host logger of the same number. Called at start-up,
// right after the host's logging starts, before any other thread logs.
void route_log_to_host(int min_level);

} // namespace display_device
