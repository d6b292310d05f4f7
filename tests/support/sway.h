// sway headless for tests: the pixman renderer, no input devices, no
// Xwayland, in a runtime directory of its own. sway refuses to run as root,
// so under root it runs as `nobody`; root clients reach it through the
// socket's absolute path. Stopped by PID with its object.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace vt::test {

// Whether a missing service fails the test instead of skipping it (x_server.cc).
bool services_required();

class sway_t {
public:
  // sway with `outputs` headless outputs (HEADLESS-1, HEADLESS-2, ...) and the
  // configuration lines (output modes and positions, for one). Null with the
  // reason when sway is missing or did not come up.
  static std::unique_ptr<sway_t> start(int outputs, const std::string &config, std::string &why);

  ~sway_t();
  sway_t(const sway_t &) = delete;
  sway_t &operator=(const sway_t &) = delete;

  // The absolute path of the Wayland socket, for WAYLAND_DISPLAY.
  const std::string &socket() const { return socket_; }
  // What sway printed.
  std::string output() const { return child_->out() + child_->err(); }

private:
  sway_t() = default;

  temp_dir_t dir_;
  std::unique_ptr<child_process_t> child_;
  std::string socket_;
};

} // namespace vt::test
