// The render node the GPU paths open: the VA-API encode devices, the video
// pipeline's encoder set-up and the Wayland back-end's buffer allocation.
#pragma once

#include <string>

namespace platf {

// The adapter_name setting when set (not checked), else the render node of the
// first card under /dev/dri with a connected connector, else /dev/dri/renderD128.
std::string get_render_device_path();
// The same, looking for cards in `dri_dir` (tests).
std::string get_render_device_path(const std::string &dri_dir);

} // namespace platf
