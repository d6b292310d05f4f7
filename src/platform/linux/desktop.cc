/*
 * Neither function returns a result; the outcome of opening shows only in the log. An address goes
 * to the first opener found on PATH as one element of an argument vector, and the started child is
 * then let go. Waking depends on the capture sources and window system recorded by discovery, so
 * it has to run after that, and it acts only through the host calls that are registered.
 */
#include "src/platform/linux/desktop.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/platform.h"
#include "src/platform/linux/process.h"

#include <cstdlib>

namespace platf {

void open_url(const std::string &url) {
  const char *path_var = std::getenv("PATH");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const std::string path = path_var ? path_var : "";
  std::vector<std::string> argv;
  if (auto xdg_open = search_path("xdg-open", path); !xdg_open.empty()) {
    argv = {xdg_open.string(), url};
  } else if (auto gio = search_path("gio", path); !gio.empty()) {
    argv = {gio.string(), "open", url};
  } else {
    BOOST_LOG(logging::warning) << "Couldn't open url [" << url << "]: System: no opener found (xdg-open/gio).";
    return;
  }
  // Without HOME the opener starts where the host runs.
  const char *home = std::getenv("HOME");
  std::error_code ec;
  auto child = run_program(argv, home ? home : "", environment_t::from_host(), -1, ec, nullptr);
  if (ec) {
    BOOST_LOG(logging::warning) << "Couldn't open url [" << url << "]: System: " << ec.message();
    return;
  }
  child.detach();
  BOOST_LOG(logging::info) << "Opened url [" << url << "]";
}

void wake_cursor() {
  const bool captured_below_x = has_source(source_e::nvfbc) || has_source(source_e::kms);
  if (!captured_below_x || window_system.load() != window_system_e::x11 || !config::input.keyboard) {
    return;
  }
  BOOST_LOG(logging::info) << "Attempting cursor wake via Super+Escape";
  const auto &calls = host_calls();
  constexpr std::uint16_t super_key = 0x5B, escape_key = 0x1B;
  // Each call may be unset; its step is then left out and the others still run.
  if (calls.synthesize_keypress) {
    calls.synthesize_keypress(super_key);
  }
  if (calls.synthesize_mouse_move_delayed) {
    calls.synthesize_mouse_move_delayed(1, 1, 80);
    calls.synthesize_mouse_move_delayed(-1, -1, 90);
  }
  if (calls.synthesize_keypress_delayed) {
    calls.synthesize_keypress_delayed(escape_key, 100);
  }
}

} // namespace platf
