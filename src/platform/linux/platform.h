// Platform start-up on Linux: capture-source discovery, the display factory
// that picks a capture back-end from what discovery found, the render node for
// the GPU encoders, and the few hooks the streaming code calls.
//
//   auto handle = platf::init();                       // empty: no capture source
//   auto disp = platf::make_display(platf::mem_type_e::system, "", config);
#pragma once

#include "src/platform/deinit.h"
#include "src/platform/display.h"
#include "src/platform/linux/runtime/render_device.h"  // get_render_device_path
#include "src/platform/linux/runtime/sources.h"
#include "src/video/config.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platf {

// What discovery and cursor wake ask of other subsystems, handed in by main.
// An empty entry answers as the subsystem does when it has nothing to offer.
struct host_calls_t {
  // Whether the GPU is free for the host's own capture (not held by a VM); it
  // may throw std::filesystem::filesystem_error. Empty: free.
  std::function<bool()> bare_metal_available;
  // Synthetic input through the input subsystem (its own settings decide
  // whether anything happens); empty: nothing.
  std::function<void(std::uint16_t key_code)> synthesize_keypress;
  std::function<void(std::uint16_t key_code, int delay_ms)> synthesize_keypress_delayed;
  std::function<void(int dx, int dy, int delay_ms)> synthesize_mouse_move_delayed;
};
// Installed before platf::init and not changed afterwards.
void set_host_calls(host_calls_t calls);
const host_calls_t &host_calls();

// Sets the GPU drivers' low-latency encoding variables, then runs discovery;
// empty when discovery found no source, else a handle whose destruction tears
// nothing down.
std::unique_ptr<deinit_t> init();

// 0 when at least one capture source was found; 1 when none was found or the
// GPU's owner cannot be told; 2 when discovery was skipped because a VM holds
// the GPU (the sources of the previous run then stay). Runs only while no
// display exists (at start-up and before each encoder probe).
int discover_capture_sources();

// The output names of the first recorded source (NvFBC only for cuda); empty
// when none qualifies.
std::vector<std::string> display_names(mem_type_e mem_type);

// A display from the first recorded source that fits the memory type; empty
// when a named output is not listed or the back-end fails.
std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name,
                                        const video::config_t &config);

// Always true here: encoders are probed again on every launch.
bool encoders_need_reprobe();

// Streaming hooks that have nothing to do on Linux.
void set_thread_priority(int level);
void on_streaming_started();
void on_streaming_stopped();

// One capture back-end as discovery and the factory reach it.
struct capture_backend_t {
  source_e source;
  const char *screencast_line;  // logged when the factory uses it
  std::function<std::vector<std::string>(mem_type_e)> display_names;
  std::function<std::shared_ptr<display_t>(mem_type_e, const std::string &, const video::config_t &)> make_display;
};
// In the factory's order of preference: nvfbc, wayland, kms, x11.
using capture_backends_t = std::array<capture_backend_t, 4>;
// The host's back-ends.
capture_backends_t default_capture_backends();
// Replaces the back-ends discovery and the factory use (tests).
void set_capture_backends_for_test(capture_backends_t backends);

} // namespace platf
