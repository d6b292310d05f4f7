// The sysfs side: device visibility, driver links, and the attribute writes
// (unbind, reset, remove, bind, rescan).
#include "gpu_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

namespace gpu_tool {

namespace {

// Sysfs paths in this file start from this object, and only roots_from_environment() changes it,
// so that call has to come before the first device access.
roots_t roots_;

#if VT_GPU_TEST_ROOT_SEAM
constexpr const char *test_root_variable = "VANTOREL_GPU_TEST_ROOT";
constexpr const char *test_root_marker = "vantorel-gpu-test-root";
#endif

// The address goes into the path as it is, so callers check it with valid_address() first.
std::string device_path(const std::string &address) {
  return roots_.sys + "/bus/pci/devices/" + address;
}

// A sysfs write is complete once the kernel has taken the text: it refuses a
// bind or a reset by failing the write itself.
enum class write_result_e { cannot_open, refused, written };

// In a fake tree the test's hook stands in for the kernel: it sees each write
// (path below the sysfs root, text) and refuses it with a non-zero exit.
bool fake_kernel_accepts(const std::string &path, std::string_view text) {
  if (roots_.kernel_hook.empty()) {
    return true;
  }
  // The hook gets the path without the root and its slash: with sys "/t/sys",
  // "/t/sys/bus/pci/rescan" becomes "bus/pci/rescan".
  const std::string relative = path.substr(roots_.sys.size() + 1);
  return run_program(roots_.kernel_hook, {relative, std::string(text)}, false) == 0;
}

// The two failures are kept apart because callers print a message for cannot_open but stay silent
// on refused.
write_result_e sysfs_write(const std::string &path, std::string_view text) {
  // No O_CREAT: a missing attribute is a failure, never a new file.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return write_result_e::cannot_open;
  }
  bool ok = true;
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from the first byte not yet taken.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes nothing counts as a failure too; retrying it could loop forever.
      ok = false;
    }
  }
  // An error can also surface at close, so a failed close turns the result into refused.
  if (close(fd) != 0) {
    ok = false;
  }
  // The hook is asked only after the text is in the file and the descriptor is closed.
  if (ok && !fake_kernel_accepts(path, text)) {
    ok = false;
  }
  return ok ? write_result_e::written : write_result_e::refused;
}

// Writes to an attribute of a device, refusing an address that is no single path component.
write_result_e device_write(const std::string &address, const std::string &attribute, std::string_view text) {
  if (!valid_address(address)) {
    return write_result_e::cannot_open;
  }
  return sysfs_write(device_path(address) + "/" + attribute, text);
}

void sleep_for(timespec remaining) {
  // nanosleep stores the unslept time back in its argument, so a signal does not lengthen or
  // shorten the total wait. Other errors end the loop.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

#if VT_GPU_TEST_ROOT_SEAM
// lstat does not follow links, so a symbolic link to a marker file does not make a directory a
// test tree.
bool is_regular_file(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
#endif

} // namespace

const roots_t &roots() {
  return roots_;
}

// Returns an empty string when the tool may go on, or the message to refuse with. roots_ is
// changed only after the checks have passed, so a refusal leaves it as it was.
std::string roots_from_environment() {
#if !VT_GPU_TEST_ROOT_SEAM
  // A build for users: the tool run as root follows no variable to another tree.
  return {};
#else
  const char *value = std::getenv(test_root_variable);
  if (value == nullptr || *value == '\0') {
    return {};
  }
  const std::string refusal = std::string("vantorel-gpu: ") + test_root_variable + " is set to '" + value +
                              "', which is not a test tree; unset it for a real run";
  char resolved[PATH_MAX];
  // The path is resolved before it is compared, so "/tmp/.." is recognised as "/" and refused.
  if (realpath(value, resolved) == nullptr || std::string_view(resolved) == "/" ||
      !is_regular_file(std::string(resolved) + "/" + test_root_marker)) {
    return refusal;
  }
  const std::string root = resolved;
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) {
    return refusal;
  }
  roots_.sys = root + "/sys";
  roots_.prefix = root;
  // write_mode_file() requires this owner on the state directory; taking it from the tree lets
  // tests run without root.
  roots_.state_dir_owner = st.st_uid;
  // The hook is optional: without an executable fake-kernel, completed writes count as accepted.
  if (access((root + "/fake-kernel").c_str(), X_OK) == 0) {
    roots_.kernel_hook = root + "/fake-kernel";
  }
  return {};
#endif
}

void print_usage() {
  std::cerr << "Usage: vantorel-gpu <command> [args]\n"
               "Commands:\n"
               "  status <gpu-pci> [audio-pci]  - Show current GPU driver\n"
               "  check <gpu-pci>               - Check if GPU is visible and healthy\n"
               "  mode baremetal|passthrough     - Set next-boot GPU mode and initiate shutdown\n"
               "  mode-file                     - Print current mode from file\n"
               "  reset <gpu-pci>               - Attempt PCI reset on GPU\n"
               "  recover <gpu-pci> [audio-pci] - Multi-stage GPU recovery (deprecated: use mode)\n"
               "\n"
               "NOTE: bind-vfio and bind-host are DEPRECATED. AMD Navi 31 (RDNA3)\n"
               "does NOT support runtime driver switching. Use 'mode' command to\n"
               "set next-boot GPU mode, then shutdown + wait 6min + power on.\n";
}

void sleep_seconds(int n) {
  if (n > 0) {
    sleep_for({n, 0});
  }
}

void sleep_ms(int n) {
  if (n > 0) {
    // The nanosecond field must stay below one billion, hence the split: 1500 gives 1 second and
    // 500000000 nanoseconds.
    sleep_for({n / 1000, static_cast<long>(n % 1000) * 1000000L});
  }
}

// Rejects what would lead out of the devices directory or name the directory itself. It does not
// check the form of a PCI address, so "abc" passes and simply finds no device.
bool valid_address(std::string_view address) {
  return !address.empty() && address != "." && address != ".." && address.find('/') == std::string_view::npos;
}

bool pci_device_visible(const std::string &address) {
  struct stat st {};
  // stat follows the bus entry's link, so a link whose device directory is gone counts as not
  // visible.
  return valid_address(address) && stat(device_path(address).c_str(), &st) == 0;
}

std::string pci_current_driver(const std::string &address) {
  if (!valid_address(address)) {
    return {};
  }
  const std::string link = device_path(address) + "/driver";
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof(target));
  // readlink cuts a long target without an error and adds no terminating zero. A completely filled
  // buffer may be cut, so it is treated as no driver.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) {
    return {};
  }
  const std::string_view text(target, static_cast<std::size_t>(n));
  // The driver is the last component of the target: "../../../bus/pci/drivers/amdgpu" gives
  // "amdgpu".
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string native_driver_for(const std::string &address) {
  std::string line;
  if (valid_address(address)) {
    // A missing or unreadable vendor file leaves the line empty, which ends in the amdgpu default.
    std::ifstream vendor(device_path(address) + "/vendor");
    std::getline(vendor, line);
  }
  const std::string_view v = line;
  if (v.starts_with("0x10de")) {
    return "nvidia";
  }
  if (v.starts_with("0x8086")) {
    return "i915";
  }
  return "amdgpu";  // AMD ("0x1002") and anything unknown
}

void pci_unbind(const std::string &address) {
  if (device_write(address, "driver/unbind", address) == write_result_e::cannot_open) {
    std::cerr << "Cannot unbind " << address << " (permission denied?)\n";
  }
}

bool pci_reset(const std::string &address) {
  const auto result = device_write(address, "reset", "1");
  if (result == write_result_e::cannot_open) {
    std::cerr << "Cannot reset " << address << "\n";
  }
  return result == write_result_e::written;
}

void pci_remove(const std::string &address) {
  if (device_write(address, "remove", "1") == write_result_e::cannot_open) {
    std::cerr << "Cannot remove " << address << "\n";
  }
}

bool pci_bind(const std::string &address, const std::string &driver) {
  // The address is the text written here, not part of the path, yet it is held to the same rule as
  // in device_write().
  const auto result = valid_address(address)
                          ? sysfs_write(roots_.sys + "/bus/pci/drivers/" + driver + "/bind", address)
                          : write_result_e::cannot_open;
  if (result == write_result_e::cannot_open) {
    std::cerr << "Cannot bind " << address << " to " << driver << "\n";
  }
  return result == write_result_e::written;
}

bool vendor_reset_loaded() {
  struct stat st {};
  return stat((roots_.sys + "/module/vendor_reset").c_str(), &st) == 0;
}

void pci_rescan() {
  if (sysfs_write(roots_.sys + "/bus/pci/rescan", "1") == write_result_e::cannot_open) {
    std::cerr << "Cannot rescan PCI bus\n";
  }
}

} // namespace gpu_tool
