// The DRM render node the GPU encode devices, EGL and the video pipeline's
// own VA-API device open. Below the capture back-ends, which make those
// devices, so that they and the platform layer above them share one answer.
#pragma once

#include <string>

namespace platf {

// The adapter_name setting when set, else the render node of the first card
// with a connected connector, else /dev/dri/renderD128.
std::string get_render_device_path();
// The same, looking for cards in `dri_dir` (tests).
std::string get_render_device_path(const std::string &dri_dir);

} // namespace platf
