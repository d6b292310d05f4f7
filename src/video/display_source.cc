/*
 * Keeps two process-wide tables of callbacks and gives a default answer wherever a callback is
 * empty. The lookups read their table on each call, so a newly installed table takes effect from
 * the next one. The tables have no lock: install them before other threads start using them. On
 * top of this, reset_display replaces a display, with one retry.
 */
#include "src/video/display_source.h"

#include "src/config/config.h"

#include <thread>

namespace video {

namespace {

platform_calls_t &calls() {
  // Built on first use, so installing a table works even during another file's static
  // initialisation.
  static platform_calls_t installed;
  return installed;
}

neighbour_calls_t &neighbours() {
  static neighbour_calls_t installed;
  return installed;
}

} // namespace

void set_platform_calls(platform_calls_t c) {
  calls() = std::move(c);
}

// Refers to the live table, so a later set_platform_calls changes what a held reference shows.
const platform_calls_t &platform_calls() {
  return calls();
}

void set_neighbour_calls(neighbour_calls_t c) {
  neighbours() = std::move(c);
}

const neighbour_calls_t &neighbour_calls() {
  return neighbours();
}

int discover_capture_sources() {
  const auto &discover = calls().discover_capture_sources;
  return discover ? discover() : 1;
}

std::vector<std::string> display_names(platf::mem_type_e type) {
  const auto &names = calls().display_names;
  return names ? names(type) : std::vector<std::string>{};
}

std::shared_ptr<platf::display_t> make_display(platf::mem_type_e type, const std::string &display_name,
                                               const config_t &config) {
  const auto &factory = calls().make_display;
  // With no factory the result is null, which reset_display counts as a failed attempt.
  return factory ? factory(type, display_name, config) : nullptr;
}

std::string map_output_name(const std::string &output_name) {
  const auto &map = neighbours().map_output_name;
  return map ? map(output_name) : output_name;
}

std::string render_device_path() {
  const auto &lookup = calls().render_device_path;
  return lookup ? lookup() : std::string("/dev/dri/renderD128");
}

void reset_display(std::shared_ptr<platf::display_t> &disp, platf::mem_type_e type, const std::string &display_name,
                   const config_t &config, const display_factory_t &factory,
                   const std::function<void(std::chrono::milliseconds)> &sleep) {
  // The pause follows the second failure too, so giving up takes at least 400 ms with a real sleep
  // and leaves `disp` null; callers must check it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The old display goes first: a back-end may allow one instance at a time.
    disp.reset();
    // An empty factory isn't called, yet still goes through both pauses.
    if (factory) {
      disp = factory(type, display_name, config);
    }
    if (disp) {
      return;
    }
    sleep(std::chrono::milliseconds(200));
  }
}

void reset_display(std::shared_ptr<platf::display_t> &disp, platf::mem_type_e type, const std::string &display_name,
                   const config_t &config) {
  reset_display(disp, type, display_name, config, calls().make_display,
                [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

bool kms_vaapi_workaround_active(std::string_view encoder_name) {
  return config::video.capture == "kms" && encoder_name == "vaapi";
}

} // namespace video
