// The GPU as the kernel shows it in sysfs: which driver a PCI function is
// bound to, the GPU mode that binding means, and the display controllers that
// could be passed to a VM. Everything here reads sysfs afresh on each call,
// writes nothing and takes no lock of the VM manager, so any thread may call
// it, also one that holds the manager's state lock.
#pragma once

#include "src/vm/vm_types.h"

#include <string>
#include <vector>

namespace vm {

// The GPU ids in effect: the configured vm_gpu_pci_id and vm_gpu_audio_pci_id,
// or what the VM manager's start-up detected when none was configured.
struct gpu_ids_t {
  std::string gpu_pci_id;
  std::string audio_pci_id;
};
gpu_ids_t configured_gpu();
// Called by the VM manager's start-up; later readers on any thread see it.
void publish_configured_gpu(gpu_ids_t ids);

// "baremetal" for 0, "passthrough" for 1, "unknown" for anything else.
const char *gpu_mode_name(int mode);
inline const char *gpu_mode_name(gpu_mode_e mode) {
  return gpu_mode_name(static_cast<int>(mode));
}

// Stateless; one process-wide instance, passed to current_gpu_mode.
struct gpu_mode_probe_t {};
gpu_mode_probe_t &gpu_mode_probe();

// passthrough when the configured GPU's driver is exactly "vfio-pci", else
// baremetal (also with no GPU configured).
gpu_mode_e current_gpu_mode(const gpu_mode_probe_t &probe);

// The driver bound to a PCI function ("amdgpu", "vfio-pci", ...), or empty
// when none is bound, the "driver" link leads nowhere, or the address is not
// of the kernel's form (it never leaves /sys/bus/pci/devices).
std::string gpu_driver_name(const std::string &pci_address);
// The whole target text of that "driver" link, on the same terms; empty when
// no driver is bound.
std::string gpu_driver_link(const std::string &pci_address);

// The display controllers (VGA or 3D) of /sys/bus/pci/devices, each with its
// companion audio function, IOMMU group and isolation, best score first.
// The integrated GPU 1002:164e is skipped with an information line.
std::vector<gpu_candidate_t> detect_gpus();

} // namespace vm
