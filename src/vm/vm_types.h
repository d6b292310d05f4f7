// The records and enumerations that the rest of the host reads of the VM
// manager: who owns the passthrough GPU, one VM's power state, one VM of the
// VM list, and a GPU that could be passed through.
#pragma once

#include <cstdint>
#include <string>

namespace vm {

// Who owns the passthrough GPU.
enum class host_mode_e : std::int32_t {
  bare_metal_ready = 0,      // the host owns the GPU and is free
  bare_metal_streaming = 1,  // the host owns the GPU and streams from it
  vm_starting = 2,           // a VM start with the GPU is being scheduled
  vm_running = 3,            // a VM owns the GPU
  vm_stopping = 4,           // a VM stop was accepted
  error_recovery_required = 5,  // the GPU needs a cold reboot
};

// One VM's power state.
enum class vm_state_e : std::int32_t {
  stopped = 0,
  starting = 1,
  running = 2,
  stopping = 3,
  error = 4,
};

// "bare_metal_ready" ... "error_recovery_required"; "unknown" for any other value.
const char *host_mode_name(host_mode_e mode);
// "stopped", "starting", "running", "stopping", "error"; "unknown" for any other value.
const char *vm_state_name(vm_state_e state);

// What the libvirt state of a domain (virDomainState) means to the VM state
// query: NOSTATE and SHUTOFF stopped, RUNNING, BLOCKED and PAUSED running,
// SHUTDOWN stopping, the rest error.
vm_state_e vm_state_from_libvirt(int state);
// The VM list's own reading, which differs for NOSTATE and PAUSED (both error).
vm_state_e listed_state_from_libvirt(int state);

// A request to create a VM. The VM list's records start with the same fields,
// so that a creation request and a listed VM share one shape.
struct vm_create_request_t {
  std::int32_t vm_id = -1;
  std::string name;
  std::string uuid;  // empty: libvirt chooses
  std::int32_t cpu_cores = 0;
  std::int32_t ram_mb = 0;
  std::int32_t disk_size_gb = 0;
  std::int32_t disk_used_gb = 0;  // filled only in the VM list
  std::string disk_path;          // the qcow2 file of the system disk
  std::string iso_path;           // empty: no installation ISO
  std::string bridge;             // the libvirt network the interface joins
  std::string gpu_pci_id;
  std::string gpu_audio_pci_id;
  bool restore_snapshot_before_start = false;
  bool secure_boot = true;
};

// One VM of the VM list (VmManager::list_vms).
struct vm_info_t : vm_create_request_t {
  vm_state_e state = vm_state_e::error;
  std::string internal_ip;  // not filled by the list
  std::int32_t vnc_port = -1;
  std::string vnc_address = "127.0.0.1";
  bool has_baseline = false;
  // Whether the domain's stored definition could be read for host devices,
  // and whether it holds the configured GPU as a PCI host device.
  bool gpu_state_known = false;
  bool gpu_attached = false;
};

// One entry of a VM's snapshot list: libvirt lists names only, so the
// other fields keep their initial values.
struct snapshot_info_t {
  std::string name;
  std::string description;
  std::string creation_time;
  bool is_baseline = false;
};

// The GPU mode: who the GPU's kernel driver binding says owns it.
enum class gpu_mode_e : int {
  baremetal = 0,
  passthrough = 1,
};

// A display controller that could be passed to a VM (detect_gpus).
struct gpu_candidate_t {
  std::string pci_id;        // e.g. 0000:03:00.0
  std::string audio_pci_id;  // the companion audio function of the same slot; empty when none
  std::string description;   // "[vendor:device]", e.g. [10de:2684]
  std::string iommu_group;   // empty without an IOMMU group
  bool isolated = true;      // every device of the IOMMU group sits in this slot
  int score = 0;             // 1, +1 for a 3D controller, +2 with an audio function
};

} // namespace vm
