// X servers for tests: Xvfb, and Xorg with the dummy driver (real mode timings,
// several outputs; root only). Each picks a free display number itself
// (-displayfd), keeps no TCP listener and is stopped by PID with its object.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// Whether a missing service must fail the test instead of skipping it (CI sets
// REQUIRE_SERVICES).
bool services_required();

class x_server_t {
public:
  // Whether the server resets when its last client leaves (Xvfb's own default),
  // dropping the clients that connect meanwhile.
  enum class reset_e { never, when_idle };
  // Xvfb with one WIDTHxHEIGHT screen at depth 24 and the extra arguments
  // (`-extension MIT-SHM` turns shared memory off). Null with the reason when
  // the program is missing or the server did not come up.
  static std::unique_ptr<x_server_t> xvfb(const std::string &size, const std::vector<std::string> &extra,
                                          std::string &why, reset_e reset = reset_e::never);
  // Xorg with the given configuration text (written into `dir`, its log too).
  static std::unique_ptr<x_server_t> xorg(const temp_dir_t &dir, const std::string &config, std::string &why);

  ~x_server_t();
  x_server_t(const x_server_t &) = delete;
  x_server_t &operator=(const x_server_t &) = delete;

  // ":N"
  const std::string &display() const { return display_; }
  // What the server printed.
  std::string output() const { return child_->out() + child_->err(); }

private:
  x_server_t() = default;
  static std::unique_ptr<x_server_t> start(std::vector<std::string> argv, std::string &why);

  std::unique_ptr<child_process_t> child_;
  std::string display_;
};

} // namespace vt::test
