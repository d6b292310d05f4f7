// A fake sysfs tree under a test root for vantorel-gpu, with the fake kernel
// hook, a recording systemctl and the mode file's directory.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpu_tool_test {

struct device_t {
  std::string address;
  std::string vendor;       // first line of its "vendor" file; empty: no such file
  std::string driver;       // the bound driver; empty: none
  bool attributes = true;   // its "reset" and "remove" files
};

struct tree_spec_t {
  std::vector<device_t> devices;  // on the bus
  std::vector<device_t> hidden;   // off the bus until a rescan finds them
  // Driver directories with "bind" and "unbind" files.
  std::vector<std::string> drivers = {"amdgpu", "nvidia", "i915", "vfio-pci", "snd_hda_intel"};
  bool rescan_file = true;
  bool vendor_reset = false;                                     // /sys/module/vendor_reset
  std::vector<std::string> refuse;                               // writes refused, one use each
  std::vector<std::pair<std::string, std::string>> rescan_binds;  // address, driver
  std::optional<std::string> mode_file;                          // var/lib/vantorel/gpu_mode
};

struct run_result_t {
  std::string out, err;
  int code = -1;
};

class fake_tree_t {
public:
  explicit fake_tree_t(const tree_spec_t &spec);

  const std::filesystem::path &root() const { return dir_.path(); }
  std::filesystem::path state_dir() const { return root() / "var/lib/vantorel"; }

  // Runs vantorel-gpu (or the given build of it) on this tree; fails the test
  // when it does not end in time.
  run_result_t run(const std::vector<std::string> &args, const std::string &program = GPU_TOOL_PROGRAM) const;

  std::vector<std::string> writes() const;       // "PATH TEXT" per write the kernel saw
  std::string poweroffs() const;                 // arguments of each run of systemctl
  bool systemctl_on_path_ran() const;            // must never be true
  std::optional<std::string> mode_file() const;  // nullopt: no such file

private:
  void add_device(const device_t &device, bool on_bus) const;

  vt::test::temp_dir_t dir_;
};

std::string read_file(const std::filesystem::path &path);

} // namespace gpu_tool_test
