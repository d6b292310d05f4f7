// The Wayland capture back-end as the display factory sees it: the names of
// the compositor's outputs and the factory that makes a display for one of
// them, over wlr-screencopy. No Wayland types here.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace platf {

// One name per output in the compositor's order: its xdg-output name, or its
// index when it has none. Logs the list and records the desktop size. Empty
// when no compositor answers or it lacks xdg-output or screencopy.
std::vector<std::string> wl_display_names();

// A GPU-memory display for vaapi and cuda, a system-memory one (with an EGL
// context current on the calling thread) for system and unknown; empty on
// failure or for any other memory type. The name is an output's xdg name or
// index; empty: the first output.
std::shared_ptr<display_t> wl_display(mem_type_e mem_type, const std::string &display_name,
                                      const video::config_t &config);

} // namespace platf
