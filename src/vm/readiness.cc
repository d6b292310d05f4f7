/*
 * Probes the host with stat calls, directory reads and short shell lines, and gathers the findings
 * in one report. check_host_readiness runs the probes and adds a sentence to the report's text for
 * the problems they find; host_ready then judges the finished report without probing again. Shell
 * probes go through run_shell_output, where empty output stands for failure and silence alike. The
 * fixed /sys, /proc and /usr/share paths pass through seams::host_path, while tools are looked up
 * with which on the shell's PATH.
 */
#include "src/vm/readiness.h"

#include "src/vm/command_runner.h"
#include "src/vm/gpu.h"
#include "src/vm/seams.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace vm {

namespace {

// The limit holds for one shell line, not for the whole report: qemu_available may run three lines
// in a row, so it alone can take about 15 s if all of them hang.
constexpr std::int64_t probe_timeout_ms = 5000;

// Follows symbolic links, and a stat that fails for any reason, such as a parent directory that
// may not be searched, reads as absent.
bool exists(const std::string &absolute) {
  struct stat st {};
  return ::stat(seams::host_path(absolute).c_str(), &st) == 0;
}

bool contains(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

bool prints_anything(const std::string &command_line) { return !run_shell_output(command_line).empty(); }

// Only the URI is quoted. The arguments go in as shell text, which lets callers add redirections,
// so they must be fixed strings.
std::string virsh(const std::string &arguments) {
  return "virsh --connect " + shell_quote(seams::libvirt_uri()) + " " + arguments;
}

bool iommu_enabled() {
  const auto cmdline = run_shell_output("cat " + shell_quote(seams::host_path("/proc/cmdline")) + " 2>/dev/null");
  if (contains(cmdline, "intel_iommu=on") || contains(cmdline, "amd_iommu=on")) {
    return true;
  }
  std::error_code ec;
  const auto groups = seams::host_path("/sys/kernel/iommu_groups");
  // is_empty returns false when it fails, which would read as "groups present" here; the !ec at
  // the end, evaluated last, turns that into a no.
  return std::filesystem::exists(groups, ec) && !std::filesystem::is_empty(groups, ec) && !ec;
}

bool libvirt_running() {
  // The whole output is compared because "inactive" also contains "active".
  if (run_shell_output("systemctl is-active libvirtd 2>/dev/null") == "active") {
    return true;
  }
  // "Id" is in the heading of virsh's table, which is printed even with no VM running, so a daemon
  // that answers counts whatever systemctl said.
  return contains(run_shell_output(virsh("list 2>/dev/null")), "Id");
}

bool libvirt_permissions() {
  // Standard error is merged in because the texts searched for below are error messages.
  const auto out = run_shell_output(virsh("list --all 2>&1"));
  return !contains(out, "Permission denied") && !contains(out, "connect to the hypervisor") &&
         !contains(out, "Failed to connect");
}

bool qemu_available() {
  return prints_anything("which qemu-system-x86_64 2>/dev/null") || prints_anything("which qemu-kvm 2>/dev/null") ||
         contains(run_shell_output(virsh("capabilities 2>/dev/null")), "kvm");
}

bool ovmf_available() {
  for (const char *path : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd",
                           "/usr/share/edk2/ovmf/OVMF_CODE.fd", "/usr/share/edk2-ovmf/OVMF_CODE.fd"}) {
    if (exists(path)) {
      return true;
    }
  }
  return prints_anything("find " + shell_quote(seams::host_path("/usr/share/qemu/firmware")) +
                         " -name '*ovmf*' 2>/dev/null | head -1");
}

void check_gpu(host_readiness_t &r) {
  r.gpus = detect_gpus();
  if (r.gpus.empty()) {
    r.error_message += " No GPU detected for passthrough.";
    r.gpu_mode = "unknown";
    return;
  }
  // The driver link is read directly: the device's name never enters a shell.
  const auto link = gpu_driver_link(r.gpus.front().pci_id);
  if (link.empty()) {
    r.gpu_mode = "unknown";
    r.gpu_needs_cold_reboot = true;
    r.error_message += " GPU has no driver bound \u2014 cold reboot required.";
    return;
  }
  // The last part of the link names the driver: a link ending in "/vfio-pci" gives "passthrough",
  // one ending in "/nvidia" gives "baremetal".
  r.gpu_mode = std::filesystem::path(link).filename() == "vfio-pci" ? "passthrough" : "baremetal";
  r.gpu_needs_cold_reboot = false;
}

void check_image_dir(host_readiness_t &r, const std::string &dir) {
  r.image_dir_path = dir;
  struct stat st {};
  // The path is used as given, without the test root; an empty one skips stat and is reported as
  // missing.
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) {
    r.image_dir_exists = true;
    // The owner's write bit, as the directory's mode states it: the host's
    // own rights (root passes every test) would hide what a VM user meets.
    r.image_dir_writable = (st.st_mode & S_IWUSR) != 0;
    if (!r.image_dir_writable) {
      r.error_message += " Image directory is not writable: " + dir;
    }
    return;
  }
  r.error_message += " Image directory does not exist: " + dir;
}

} // namespace

std::string shell_quote(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string run_shell_output(const std::string &command_line) {
  // Only the output counts: the line's own status is replaced by 0, since the
  // runner gives output only for a status of 0.
  auto out = run_command("/bin/sh", {"-c", command_line + "\nexit 0"}, {}, probe_timeout_ms);
  if (!out) {
    return {};
  }
  // Without this, "active\n" would not equal "active" in libvirt_running, and a lone newline would
  // count as output in prints_anything.
  if (!out->empty() && out->back() == '\n') {
    out->pop_back();
  }
  return std::move(*out);
}

host_readiness_t check_host_readiness(const std::string &image_dir) {
  host_readiness_t r;
  r.iommu_enabled = iommu_enabled();
  if (!r.iommu_enabled) {
    r.error_message = "IOMMU is not enabled. Add 'intel_iommu=on' or 'amd_iommu=on' to kernel command line and reboot.";
  }
  r.vfio_pci_available = exists("/sys/bus/pci/drivers/vfio-pci/");
  r.libvirt_running = libvirt_running();
  r.libvirt_permissions = libvirt_permissions();
  r.qemu_available = qemu_available();
  r.ovmf_available = ovmf_available();
  if (!r.ovmf_available) {
    r.error_message += " UEFI firmware (OVMF) not found; install the ovmf package.";
  }
  r.swtpm_available = prints_anything("which swtpm 2>/dev/null");
  if (!r.swtpm_available) {
    r.error_message += " vTPM emulator (swtpm) not found; install the swtpm package.";
  }
  check_gpu(r);
  // The flags tested from here to the QEMU one were set before check_gpu ran; their sentences are
  // added now and so follow the GPU's in the text.
  if (!r.vfio_pci_available) {
    r.error_message += " vfio-pci driver not loaded (run 'modprobe vfio-pci' before passthrough).";
  }
  if (!r.libvirt_running) {
    r.error_message += " libvirtd is not running (start with 'systemctl start libvirtd').";
  }
  if (!r.libvirt_permissions) {
    r.error_message += " Insufficient permissions for libvirtd. Add user to 'libvirt' group.";
  }
  if (!r.qemu_available) {
    r.error_message += " QEMU/KVM not found. Install 'qemu-system-x86' and 'qemu-kvm'.";
  }
  const auto networks = run_shell_output(virsh("net-list --all 2>/dev/null"));
  r.virbr0_exists = contains(networks, "virbr0") || contains(networks, "default");
  // When virsh gives no answer or lists neither name, the bridge's own sysfs entry can still prove
  // that it exists.
  if (!r.virbr0_exists) {
    r.virbr0_exists = exists("/sys/devices/virtual/net/virbr0");
    if (!r.virbr0_exists) {
      r.error_message += " virbr0/virsh default network not found.";
    }
  }
  r.iptables_available = prints_anything("which iptables 2>/dev/null");
  r.nftables_available = prints_anything("which nft 2>/dev/null");
  if (!r.iptables_available && !r.nftables_available) {
    r.error_message += " Neither iptables nor nftables is available.";
  }
  check_image_dir(r, image_dir);
  return r;
}

// The empty error text also covers what has no term of its own here: the image directory and a GPU
// without a driver. A GPU in "baremetal" mode does not make the host unready.
bool host_ready(const host_readiness_t &r) {
  return r.iommu_enabled && r.vfio_pci_available && r.libvirt_running && r.libvirt_permissions && r.qemu_available &&
         !r.gpus.empty() && r.virbr0_exists && (r.iptables_available || r.nftables_available) && r.ovmf_available &&
         r.swtpm_available && r.error_message.empty();
}

} // namespace vm
