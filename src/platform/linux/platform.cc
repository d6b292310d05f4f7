/*
 * Asks capture back-ends in turn whether they can list an output, keeps the answers in the shared
 * bit mask sources, and later builds displays from what was recorded. discover_capture_sources
 * resets and fills the mask together with window_system; display_names and make_display then
 * choose through chosen_backend. Probing decides what may be used, while the order of the back-end
 * table decides what is used first. Discovery has to run before the factory is of any use, and the
 * host calls have to be installed before init.
 */
#include "src/platform/linux/platform.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/utility.h"
#include "src/platform/linux/capture/kms/kms.h"
#include "src/platform/linux/capture/nvfbc/nvfbc.h"
#include "src/platform/linux/capture/wlr/wlr.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/runtime/gpu_libraries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace platf {

namespace {

host_calls_t &installed_calls() {
  static host_calls_t calls;
  return calls;
}

capture_backends_t &backends() {
  static capture_backends_t table = default_capture_backends();
  return table;
}

// A variable set to an empty string still counts, since getenv returns null only for an absent
// one.
bool env_set(const char *name) {
  return std::getenv(name) != nullptr;
}

std::uint64_t bit(source_e source) {
  return static_cast<std::uint64_t>(source);
}

// The search result is dereferenced unchecked, so a replacement table must keep an entry for each
// of the four sources.
const capture_backend_t &backend(source_e source) {
  const auto &table = backends();
  return *std::find_if(table.begin(), table.end(), [&](const auto &b) { return b.source == source; });
}

// Records the source when its lister names at least one output; true then.
bool probe(source_e source) {
  // KMS is asked with a memory type other than cuda, so that every card counts.
  if (backend(source).display_names(mem_type_e::system).empty()) {
    return false;
  }
  sources |= bit(source);
  return true;
}

// X11 is recorded beside NvFBC because chosen_backend passes over NvFBC for memory types other
// than cuda and then needs a second source.
void probe_automatic(window_system_e ws) {
  if (probe(source_e::nvfbc)) {
    if (ws == window_system_e::x11) {
      probe(source_e::x11);
    }
    return;
  }
  // Under Wayland, KMS is only the fallback for a compositor that lists no output.
  if (ws == window_system_e::wayland) {
    if (!probe(source_e::wayland)) {
      probe(source_e::kms);
    }
    return;
  }
  probe(source_e::kms);
  if (ws == window_system_e::x11) {
    probe(source_e::x11);
  }
}

// A configured name has no fallback: an unknown name, or wlr outside a Wayland session, probes
// nothing and discovery returns 1.
void probe_configured(const std::string &capture, window_system_e ws) {
  if (capture.empty()) {
    probe_automatic(ws);
  } else if (capture == "nvfbc") {
    probe(source_e::nvfbc);
  } else if (capture == "wlr") {
    if (ws == window_system_e::wayland) {
      probe(source_e::wayland);
    }
  } else if (capture == "kms") {
    probe(source_e::kms);
  } else if (capture == "x11") {
    if (ws == window_system_e::x11) {
      probe(source_e::x11);
    }
  }
}

// The first recorded back-end that may serve the memory type.
const capture_backend_t *chosen_backend(mem_type_e mem_type) {
  for (const auto &b : backends()) {
    // With nvfbc and x11 recorded, cuda gets nvfbc, while system memory skips it and gets x11.
    if (b.source == source_e::nvfbc && mem_type != mem_type_e::cuda) {
      continue;
    }
    if (has_source(b.source)) {
      return &b;
    }
  }
  return nullptr;
}

} // namespace

void set_host_calls(host_calls_t calls) {
  installed_calls() = std::move(calls);
}

const host_calls_t &host_calls() {
  return installed_calls();
}

capture_backends_t default_capture_backends() {
  return {{
    {source_e::nvfbc, "Screencasting with NvFBC", [](mem_type_e) { return nvfbc_display_names(); }, nvfbc_display},
    {source_e::wayland, "Screencasting with Wayland's protocol", [](mem_type_e) { return wl_display_names(); },
     wl_display},
    {source_e::kms, "Screencasting with KMS", kms_display_names, kms_display},
    {source_e::x11, "Screencasting with X11", [](mem_type_e) { return x11_display_names(); }, x11_display},
  }};
}

void set_capture_backends_for_test(capture_backends_t table) {
  backends() = std::move(table);
}

std::unique_ptr<deinit_t> init() {
  // Read by the GPU drivers that the encoders load later in this process.
  setenv("AMD_DEBUG", "lowlatencyenc", 1);
  setenv("RADV_PERFTEST", "video_encode", 1);
  // Only 1 counts as failure. With 2, a VM holding the GPU, the caller still gets a handle and
  // discovery can run again later.
  if (discover_capture_sources() == 1) {
    return nullptr;
  }
  return std::make_unique<deinit_t>();
}

int discover_capture_sources() {
  const auto &gpu_free = host_calls().bare_metal_available;
  if (config::vm.vm_enabled && !env_set("VANTOREL_VM_GUEST") && gpu_free) {
    try {
      if (!gpu_free()) {
        BOOST_LOG(logging::info) << "Local capture discovery paused while the GPU is reserved for VM use or recovery";
        return 2;
      }
    } catch (const std::filesystem::filesystem_error &e) {
      BOOST_LOG(logging::warning) << "Cannot establish GPU ownership for capture discovery: " << e.what();
      // Leaves before the reset below, so the sources of an earlier run stay recorded here too.
      return 1;
    }
  }

  egl::load_gbm();
  // Cleared because probe only adds bits; a source that has vanished since the last run would
  // otherwise remain.
  sources = 0;
  window_system = window_system_e::none;
  // Checked first because a Wayland session with XWayland sets DISPLAY as well.
  if (env_set("WAYLAND_DISPLAY")) {
    window_system = window_system_e::wayland;
  } else if (env_set("DISPLAY")) {
    window_system = window_system_e::x11;
  }
  probe_configured(config::video.capture, window_system.load());

  if (sources.load() == 0) {
    BOOST_LOG(logging::error) << "Unable to initialize capture method";
    return 1;
  }
  // Without EGL the result stays 0, as the sources have already been found.
  if (!egl::load_egl()) {
    BOOST_LOG(logging::warning) << "Couldn't load EGL library";
  }
  return 0;
}

std::vector<std::string> display_names(mem_type_e mem_type) {
  const auto *b = chosen_backend(mem_type);
  return b ? b->display_names(mem_type) : std::vector<std::string>{};
}

std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name,
                                        const video::config_t &config) {
  // A named output is checked against a fresh listing for the same memory type; an empty name
  // skips the check and is passed on as it is.
  if (!display_name.empty()) {
    const auto names = display_names(mem_type);
    if (std::find(names.begin(), names.end(), display_name) == names.end()) {
      BOOST_LOG(logging::error) << "Selected capture output is unavailable: [" << display_name << "]";
      return nullptr;
    }
  }
  const auto *b = chosen_backend(mem_type);
  if (!b) {
    return nullptr;
  }
  BOOST_LOG(logging::info) << b->screencast_line;
  return b->make_display(b->source == source_e::nvfbc ? mem_type_e::cuda : mem_type, display_name, config);
}

bool encoders_need_reprobe() {
  return true;
}

void set_thread_priority(int) {}

void on_streaming_started() {}

void on_streaming_stopped() {}

} // namespace platf
