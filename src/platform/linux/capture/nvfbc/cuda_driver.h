// The CUDA driver API, opened at run time from libcuda.so.1 through the
// nv-codec-headers loader, so that the host starts without an NVIDIA driver;
// and the DRM node of a CUDA device, found through sysfs. Plain C++: nothing
// here needs the CUDA toolkit.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <optional>
#include <string>

namespace cuda {

// The nv-codec-headers table has no entry for it.
typedef CUresult CUDAAPI tcuDeviceGetPCIBusId(char *pci_bus_id, int len, CUdevice device);

// The driver entry points the host calls.
struct driver_table_t {
  tcuInit *cuInit = nullptr;
  tcuGetErrorName *cuGetErrorName = nullptr;
  tcuGetErrorString *cuGetErrorString = nullptr;
  tcuDeviceGet *cuDeviceGet = nullptr;
  tcuDeviceGetPCIBusId *cuDeviceGetPCIBusId = nullptr;
  tcuGraphicsGLRegisterImage *cuGraphicsGLRegisterImage = nullptr;
  tcuGraphicsUnregisterResource *cuGraphicsUnregisterResource = nullptr;
  tcuGraphicsMapResources *cuGraphicsMapResources = nullptr;
  tcuGraphicsUnmapResources *cuGraphicsUnmapResources = nullptr;
  tcuGraphicsSubResourceGetMappedArray *cuGraphicsSubResourceGetMappedArray = nullptr;
  tcuMemcpy2DAsync_v2 *cuMemcpy2DAsync = nullptr;
};

// 0 when the driver table is loaded and cuInit(0) succeeded, else -1 after
// "Couldn't load cuda: -1" or "Couldn't initialize cuda: NAME:description".
// The table, once loaded, stays for the life of the process; a failed load
// is tried again on the next call. Callers make displays and devices one at
// a time, but the load is locked all the same.
int init();

// The loaded table; call only after init() returned 0.
const driver_table_t &driver();

// Tests: the table init() and driver() use, in place of libcuda.so.1 (null:
// back to the library's, which is then loaded again).
void set_driver_for_test(const driver_table_t *table);

// 0 for CUDA_SUCCESS; otherwise logs prefix, the result's name, ":" and its
// description (no space after the colon) at error level, and returns -1.
int check_driver(CUresult result, const char *prefix);

// The DRM primary node ("card" followed by more) listed in
// <sysfs_root>/bus/pci/devices/<bus id in lower case>/drm; render nodes are
// skipped. None after "Unable to find DRM device with PCI bus ID: " (preceded
// by "Failed to read sysfs: " when the directory cannot be read).
std::optional<std::string> drm_primary_node_name(const std::string &sysfs_root, std::string pci_bus_id);

// An open (read-write) descriptor of the DRM primary node of the CUDA device
// with this ordinal, or -1 (logged, except for a failed open, which the
// caller reports with errno). The roots are parameters for the tests.
int drm_node_for_cuda_device(int ordinal, const std::string &sysfs_root = "/sys",
                             const std::string &dev_dri = "/dev/dri");

} // namespace cuda
