// Where the pipeline gets its displays and render node from. The platform
// layer's capture discovery, display factory and render-node lookup are
// handed in by main at start-up (tests hand in fakes), so the pipeline builds
// and runs without any capture back-end linked in.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace video {

// Makes a display for a memory type and an output name (empty: any); empty
// when the output is unavailable or the back-end fails.
using display_factory_t =
  std::function<std::shared_ptr<platf::display_t>(platf::mem_type_e, const std::string &, const config_t &)>;

struct platform_calls_t {
  display_factory_t make_display;                   // empty: no capture source, every display request fails
  std::function<std::string()> render_device_path;  // empty: "/dev/dri/renderD128"
  // Finds the usable capture sources: 0 found, 1 none can be initialised, 2
  // paused while the GPU is reserved for VM use. Empty: 1.
  std::function<int()> discover_capture_sources;
  // The capture outputs for a memory type, in the factory's order. Empty: none.
  std::function<std::vector<std::string>(platf::mem_type_e)> display_names;
};

// What the pipeline asks of the subsystems above it (the display-device
// session, the RTSP server), handed in by main like the platform calls.
struct neighbour_calls_t {
  // The output to capture for a configured name. Empty: the name unchanged.
  std::function<std::string(const std::string &)> map_output_name;
  // True when display devices are reported and none of them is active. Empty: false.
  std::function<bool()> no_active_display;
  // A streaming session exists or a launch waits for its client. Empty: never.
  std::function<bool()> streaming_busy;
};

// Installed before the first probe or session and not changed while either runs.
void set_platform_calls(platform_calls_t calls);
const platform_calls_t &platform_calls();
void set_neighbour_calls(neighbour_calls_t calls);
const neighbour_calls_t &neighbour_calls();

// The installed calls with their empty defaults filled in.
int discover_capture_sources();
std::vector<std::string> display_names(platf::mem_type_e type);
std::shared_ptr<platf::display_t> make_display(platf::mem_type_e type, const std::string &display_name,
                                               const config_t &config);
std::string map_output_name(const std::string &output_name);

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
