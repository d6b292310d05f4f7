// Two desktop services: handing a web address to the desktop's default
// handler, and waking the cursor of an X11 desktop whose picture comes from
// KMS or NvFBC by a short synthetic key and mouse sequence.
#pragma once

#include <string>

namespace platf {

// Starts xdg-open (else gio open) with the address, detached, from the home
// directory; only logs when neither is found or the start fails.
void open_url(const std::string &url);

// On an X11 desktop captured through KMS or NvFBC, with keyboard input on:
// Super now, the mouse one step down-right after 80 ms and back after 90 ms,
// Escape after 100 ms, all through the input subsystem's task-pool calls.
// Returns before any of it ran; does nothing otherwise.
void wake_cursor();

} // namespace platf
