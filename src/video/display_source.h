// Where the pipeline gets its displays and render node from. The platform
// layer's display factory and render-node lookup are handed in by main at
// start-up (tests hand in fakes), so the pipeline builds and runs without any
// capture back-end linked in.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace video {

// Makes a display for a memory type and an output name (empty: any); empty
// when the output is unavailable or the back-end fails.
using display_factory_t =
  std::function<std::shared_ptr<platf::display_t>(platf::mem_type_e, const std::string &, const config_t &)>;

struct platform_calls_t {
  display_factory_t make_display;                   // empty: no capture source, every display request fails
  std::function<std::string()> render_device_path;  // empty: "/dev/dri/renderD128"
};

// Installed before the first probe or session and not changed while either runs.
void set_platform_calls(platform_calls_t calls);
const platform_calls_t &platform_calls();

// The render node VA-API devices are opened on.
std::string render_device_path();

// Releases the display and makes a new one, in at most two attempts with a
// 200 ms pause after each failed one; on return the display works or is empty.
void reset_display(std::shared_ptr<platf::display_t> &disp, platf::mem_type_e type, const std::string &display_name,
                   const config_t &config);
// The same with the factory and the pause given (tests).
void reset_display(std::shared_ptr<platf::display_t> &disp, platf::mem_type_e type, const std::string &display_name,
                   const config_t &config, const display_factory_t &factory,
                   const std::function<void(std::chrono::milliseconds)> &sleep);

// KMS capture with the VA-API family: 10-bit and HDR stay off on it.
bool kms_vaapi_workaround_active(std::string_view encoder_name);

} // namespace video
