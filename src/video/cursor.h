// Whether the captured picture shows the mouse cursor: the capture thread
// reads it for every capture, the input core's host shortcut toggles it.
#pragma once

#include <atomic>

namespace video {

inline std::atomic<bool> show_cursor{true};

} // namespace video
