// NvFBC capture as discovery and the display factory reach it: the output
// names (the output indexes as decimal text) and a display for memory type
// cuda. Empty answers when NvFBC, CUDA or this build's CUDA parts are missing.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace platf {

std::vector<std::string> nvfbc_display_names();

// Only memory type cuda is served; needs NvFBC loaded by a names listing first.
std::shared_ptr<display_t> nvfbc_display(mem_type_e mem_type, const std::string &display_name,
                                         const video::config_t &config);

} // namespace platf
