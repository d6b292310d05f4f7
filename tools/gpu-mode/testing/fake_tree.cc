/*
 * Builds a directory tree that looks like sysfs to the tool, runs the tool on it as a child
 * process, and reads back what the run left behind. The constructor lays out everything the
 * specification asks for before any run. Data then passes through plain files: the tool and its
 * helper scripts write logs and the mode file below the root, and the query methods read them
 * afterwards. A missing log reads as empty, so "nothing happened" needs no special case.
 */
#include "fake_tree.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace gpu_tool_test {

namespace {

void write_file(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a child can read it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void write_script(const fs::path &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body);
  // This replaces the whole mode; without the execute bits the script could not be started by its
  // path.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

} // namespace

// A file that cannot be opened gives an empty string, the same as an empty file; callers that need
// the difference must test for the file first.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fake_tree_t::fake_tree_t(const tree_spec_t &spec) {
  const fs::path sys = root() / "sys";
  // Without this marker the tool refuses the tree.
  write_file(root() / "vantorel-gpu-test-root", "");
  fs::copy_file(GPU_TOOL_FAKE_KERNEL, root() / "fake-kernel");
  fs::create_directories(root() / "kernel/removed");
  fs::create_directories(sys / "bus/pci/devices");
  std::string refuse, binds;
  for (const auto &path : spec.refuse) {
    // Duplicates are kept as separate lines, so a path listed twice is refused twice.
    refuse += path + "\n";
  }
  for (const auto &[address, driver] : spec.rescan_binds) {
    binds += address + " " + driver + "\n";
  }
  write_file(root() / "kernel/refuse", refuse);
  write_file(root() / "kernel/rescan-binds", binds);

  for (const auto &driver : spec.drivers) {
    write_file(sys / "bus/pci/drivers" / driver / "bind", "");
    write_file(sys / "bus/pci/drivers" / driver / "unbind", "");
  }
  if (spec.rescan_file) {
    write_file(sys / "bus/pci/rescan", "");
  }
  if (spec.vendor_reset) {
    fs::create_directories(sys / "module/vendor_reset");
  }
  for (const auto &device : spec.devices) {
    add_device(device, true);
  }
  for (const auto &device : spec.hidden) {
    add_device(device, false);
  }
  if (spec.mode_file) {
    write_file(state_dir() / "gpu_mode", *spec.mode_file);
  }

  // systemctl as the tool runs it, by absolute path below the test root; and a
  // second one first on PATH that must never run.
  write_script(root() / "usr/bin/systemctl",
               "echo \"$*\" >>\"$(dirname \"$0\")/../../systemctl.log\"\n"
               "echo 'this goes nowhere' >&2\n");
  // This directory goes first on PATH in run(), so a lookup by bare name would leave the trace
  // file that systemctl_on_path_ran() looks for.
  write_script(root() / "path-guard/systemctl", "touch \"$(dirname \"$0\")/../path-systemctl-ran\"\nexit 1\n");
}

// As in a real tree: the bus lists links to the device directories.
void fake_tree_t::add_device(const device_t &device, bool on_bus) const {
  const fs::path dir = root() / "sys/devices/pci0000:00" / device.address;
  fs::create_directories(dir);
  if (!device.vendor.empty()) {
    write_file(dir / "vendor", device.vendor + "\n");
  }
  if (device.attributes) {
    write_file(dir / "reset", "");
    write_file(dir / "remove", "");
  }
  if (!device.driver.empty()) {
    // The target is relative to the device directory: three steps up is sys.
    fs::create_symlink("../../../bus/pci/drivers/" + device.driver, dir / "driver");
  }
  const fs::path link = on_bus ? root() / "sys/bus/pci/devices" / device.address
                               : root() / "kernel/removed" / device.address;
  // The target text fits sys/bus/pci/devices. From kernel/removed it leads out of the tree, so a
  // hidden device's link resolves only once it stands in the bus directory.
  fs::create_symlink("../../../devices/pci0000:00/" + device.address, link);
}

run_result_t fake_tree_t::run(const std::vector<std::string> &args, const std::string &program) const {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const char *path = std::getenv("PATH");
  vt::test::child_process_t tool(argv, {
      {"VANTOREL_GPU_TEST_ROOT", root().string()},
      {"PATH", (root() / "path-guard").string() + ":" + (path ? path : "/usr/bin:/bin")},
  });
  run_result_t result;
  const auto end = tool.wait(std::chrono::seconds(30));
  // A timeout is recorded without an exception, and the result keeps its default code of -1.
  if (!end) {
    ADD_FAILURE() << "vantorel-gpu did not end within 30 seconds";
    tool.stop();
    return result;
  }
  EXPECT_EQ(end->signal, 0) << "vantorel-gpu ended by a signal";
  result.code = end->code;
  result.out = tool.out();
  result.err = tool.err();
  return result;
}

std::vector<std::string> fake_tree_t::writes() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(root() / "kernel/writes.log"));
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string fake_tree_t::poweroffs() const {
  return read_file(root() / "systemctl.log");
}

bool fake_tree_t::systemctl_on_path_ran() const {
  return fs::exists(root() / "path-systemctl-ran");
}

std::optional<std::string> fake_tree_t::mode_file() const {
  const fs::path path = state_dir() / "gpu_mode";
  // This follows links, so a linked mode file yields the text of its target.
  if (!fs::is_regular_file(path)) {
    return std::nullopt;
  }
  return read_file(path);
}

} // namespace gpu_tool_test
