// The X11 capture back-end as the display factory sees it: the names of the
// X11 outputs and the factory that makes a display for one of them. No X types
// here: the back-end loads the X libraries at run time.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace platf {

// "0", "1", ...: one name per readable XRandR output, connected or not; empty
// when X11 capture is unavailable or no X server answers.
std::vector<std::string> x11_display_names();

// A shared-memory display when MIT-SHM can be used, else one that grabs with
// XGetImage; empty when the memory type does not fit X11 capture, the libraries
// are missing or the output cannot be captured. An empty name or "-1" is the
// whole desktop; otherwise the name is an output's number.
std::shared_ptr<display_t> x11_display(mem_type_e mem_type, const std::string &display_name,
                                       const video::config_t &config);

} // namespace platf
