// Whether this host is set up for VMs with GPU passthrough: a fixed series
// of read-only checks (IOMMU, vfio-pci, libvirtd and its permissions,
// QEMU/KVM, UEFI firmware, a software TPM, the GPU and its driver, the
// default network, a firewall tool, the image directory), one flag each and
// one text of every problem in the order the checks run.
//
// Outside programs run as fixed shell lines through the command runner, each
// with a 5 s time-out: a program that hangs, fails to start or prints more
// than the runner keeps reads as "not present", like one that prints nothing.
// Exit statuses never count, only output. sysfs names never enter a shell
// line; virsh is asked about the libvirt URI the VM manager uses.
//
// Stateless, no lock: any thread, several at once.
#pragma once

#include "src/vm/vm_types.h"

#include <string>
#include <vector>

namespace vm {

struct host_readiness_t {
  bool iommu_enabled = false;
  bool vfio_pci_available = false;
  bool libvirt_running = false;
  bool libvirt_permissions = false;
  bool qemu_available = false;
  std::vector<gpu_candidate_t> gpus;
  std::string gpu_mode;  // "passthrough", "baremetal" or "unknown"
  bool gpu_needs_cold_reboot = false;
  bool virbr0_exists = false;
  bool image_dir_exists = false;
  bool image_dir_writable = false;
  std::string image_dir_path;
  bool iptables_available = false;
  bool nftables_available = false;
  bool ovmf_available = false;
  bool swtpm_available = false;
  std::string error_message;  // empty when nothing failed
};

// The standard output of one shell command line (/bin/sh -c) without one
// trailing newline; empty when it cannot run or ran out of time.
std::string run_shell_output(const std::string &command_line);

// The checks above, with `image_dir` as the VM image directory.
host_readiness_t check_host_readiness(const std::string &image_dir);

// Every check passed and no problem was found.
bool host_ready(const host_readiness_t &report);

// `text` in single quotes for the shell, each quote inside written '\''.
std::string shell_quote(const std::string &text);

} // namespace vm
