// vantorel-gpu: GPU visibility and driver status, the next-boot GPU mode file,
// PCI reset and staged driver recovery, all through sysfs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_tool {

// Where the tool looks: the real tree. Only the test build of the tool
// (VT_GPU_TEST_ROOT_SEAM) has the variable VANTOREL_GPU_TEST_ROOT, which moves
// everything below a fake tree (see roots_from_environment).
struct roots_t {
  std::string sys = "/sys";
  std::string prefix;       // prepended to /var/lib/vantorel and /usr/bin/systemctl
  std::string kernel_hook;  // test only: plays the kernel's side of each sysfs write
  uid_t state_dir_owner = 0;  // required owner of the mode file's directory
};

const roots_t &roots();

// The test build reads VANTOREL_GPU_TEST_ROOT. Unset or empty: the real tree.
// Set: it must name a directory that holds a "vantorel-gpu-test-root" file, so
// that a stray variable stops the tool loudly instead of sending it to another
// tree. Gives an error text to print (and exit 1) when the variable is
// unusable. A build without test seams reads nothing and keeps the real tree.
std::string roots_from_environment();

// Usage text on standard error.
void print_usage();

// Sleeps n seconds or milliseconds; n <= 0 returns at once; a signal does not cut it short.
void sleep_seconds(int n);
void sleep_ms(int n);

// A PCI address is one path component below /sys/bus/pci/devices.
bool valid_address(std::string_view address);

bool pci_device_visible(const std::string &address);
std::string pci_current_driver(const std::string &address);
std::string native_driver_for(const std::string &address);
void pci_unbind(const std::string &address);
bool pci_reset(const std::string &address);
void pci_remove(const std::string &address);
bool pci_bind(const std::string &address, const std::string &driver);
void pci_rescan();
// The vendor-reset kernel module is loaded.
bool vendor_reset_loaded();

// The mode file, "/var/lib/vantorel/gpu_mode" below the root prefix.
// Written atomically through a directory descriptor; false on any failure.
bool write_mode_file(std::string_view word);
// Its first line; nullopt when it cannot be opened as a regular file.
std::optional<std::string> read_mode_file_first_line();

// Runs a program by absolute path and waits for it. Gives its exit status, or
// -1 when it could not be started or a signal ended it.
int run_program(const std::string &path, const std::vector<std::string> &args, bool discard_stderr);

} // namespace gpu_tool
