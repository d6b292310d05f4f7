/*
 * Loads the CUDA driver library on demand and keeps one table of its entry points for the process.
 * init fills and publishes the table under a lock, driver hands it out, and check_driver turns
 * result codes into 0 or -1 with a log line. A table set by a test takes precedence over the
 * loaded one in both init and driver. The last two functions use the table and sysfs to get from a
 * CUDA ordinal to an open DRM node.
 */
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"

#include "src/core/logging.h"
#include "src/platform/linux/runtime/loader.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace cuda::detail {
// The loader's own lines ("Cannot load libcuda.so.1") are details beside the
// host's "Couldn't load cuda: " line.
void loader_log(const char *format, ...) {
  // Longer messages are cut to 511 characters by vsnprintf, which still ends them with a null.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::string_view text{line};
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  BOOST_LOG(logging::debug) << text;
}
} // namespace cuda::detail

// Both macros must be defined before the loader header is included, since it falls back to its own
// printing when they are not. The second one drops the loader's debug messages.
#define FFNV_LOG_FUNC(logctx, msg, ...) ::cuda::detail::loader_log((msg), __VA_ARGS__)
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...)
#include <ffnvcodec/dynlink_loader.h>

namespace cuda {

namespace {

// Owns the library handle inside the function list. Freeing is harmless when nothing was loaded,
// as the loader's free function accepts a null list.
struct loaded_t {
  ~loaded_t() { cuda_free_functions(&functions); }
  CudaFunctions *functions = nullptr;
  driver_table_t table;
};

std::mutex load_mutex;
// Null until a load has succeeded, so readers see either no table or a complete one, without
// taking the lock.
std::atomic<const driver_table_t *> current{nullptr};
std::atomic<const driver_table_t *> test_table{nullptr};

// Released at exit, after every device (they die with their sessions).
loaded_t &loaded() {
  static loaded_t l;
  return l;
}

int load_table() {
  auto &l = loaded();
  if (int rc = cuda_load_functions(&l.functions, nullptr); rc != 0) {
    return rc;
  }
  const CudaFunctions &f = *l.functions;
  // Filled locally and copied to the shared place only at the end, so a missing entry never leaves
  // a half-filled table there.
  driver_table_t t;
  t.cuInit = f.cuInit;
  t.cuGetErrorName = f.cuGetErrorName;
  t.cuGetErrorString = f.cuGetErrorString;
  t.cuDeviceGet = f.cuDeviceGet;
  t.cuGraphicsGLRegisterImage = f.cuGraphicsGLRegisterImage;
  t.cuGraphicsUnregisterResource = f.cuGraphicsUnregisterResource;
  t.cuGraphicsMapResources = f.cuGraphicsMapResources;
  t.cuGraphicsUnmapResources = f.cuGraphicsUnmapResources;
  t.cuGraphicsSubResourceGetMappedArray = f.cuGraphicsSubResourceGetMappedArray;
  t.cuMemcpy2DAsync = f.cuMemcpy2DAsync;
  if (platf::load_functions(f.lib, {platf::function_slot(t.cuDeviceGetPCIBusId, "cuDeviceGetPCIBusId")}, true) != 0) {
    // Also resets the pointer to null, so the next attempt starts from nothing.
    cuda_free_functions(&l.functions);
    return -1;
  }
  l.table = t;
  return 0;
}

} // namespace

int init() {
  const driver_table_t *table = test_table.load();
  if (!table) {
    std::lock_guard lock{load_mutex};
    // Read again under the lock: another thread may have finished the load while this one waited.
    table = current.load();
    if (!table) {
      if (int rc = load_table(); rc != 0) {
        BOOST_LOG(logging::error) << "Couldn't load cuda: " << rc;
        return -1;
      }
      table = &loaded().table;
      current = table;
    }
  }
  // Runs on each call, not just the first, and outside the lock, so a driver that fails later is
  // still reported.
  return check_driver(table->cuInit(0), "Couldn't initialize cuda: ");
}

const driver_table_t &driver() {
  // An all-null table lets check_driver run before any load: it tests the two entries it uses and
  // falls back to "unknown error".
  static const driver_table_t none;
  const driver_table_t *table = test_table.load();
  if (!table) {
    table = current.load();
  }
  return table ? *table : none;
}

void set_driver_for_test(const driver_table_t *table) {
  test_table = table;
}

int check_driver(CUresult result, const char *prefix) {
  if (result == CUDA_SUCCESS) {
    return 0;
  }
  const char *name = nullptr;
  const char *description = nullptr;
  const auto &d = driver();
  if (d.cuGetErrorName) {
    d.cuGetErrorName(result, &name);
  }
  if (d.cuGetErrorString) {
    d.cuGetErrorString(result, &description);
  }
  BOOST_LOG(logging::error) << prefix << (name ? name : "unknown error") << ':' << (description ? description : "");
  return -1;
}

std::optional<std::string> drm_primary_node_name(const std::string &sysfs_root, std::string pci_bus_id) {
  // Sysfs spells the address in lower case while the driver may not: "0000:0A:00.0" becomes
  // "0000:0a:00.0". The unsigned char parameter keeps tolower within its defined range.
  std::transform(pci_bus_id.begin(), pci_bus_id.end(), pci_bus_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto dir = std::filesystem::path(sysfs_root) / "bus/pci/devices" / pci_bus_id / "drm";
  try {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 3 && name.compare(0, 4, "card") == 0) {
        BOOST_LOG(logging::debug) << "Found DRM primary node: " << name;
        return name;
      }
    }
  } catch (const std::filesystem::filesystem_error &e) {
    // Falls through on purpose, so an unreadable directory gives two lines: the cause and then the
    // missing device.
    BOOST_LOG(logging::error) << "Failed to read sysfs: " << e.what();
  }
  BOOST_LOG(logging::error) << "Unable to find DRM device with PCI bus ID: " << pci_bus_id;
  return std::nullopt;
}

int drm_node_for_cuda_device(int ordinal, const std::string &sysfs_root, const std::string &dev_dri) {
  const auto &d = driver();
  CUdevice device = 0;
  if (check_driver(d.cuDeviceGet(&device, ordinal), "Couldn't get CUDA device: ") != 0) {
    return -1;
  }
  // Room for twelve characters such as "0000:0A:00.0" and the closing null.
  char bus_id[13] = {};
  if (check_driver(d.cuDeviceGetPCIBusId(bus_id, sizeof(bus_id), device), "Couldn't get CUDA device PCI bus ID: ") !=
      0) {
    return -1;
  }
  bus_id[sizeof(bus_id) - 1] = '\0';
  BOOST_LOG(logging::debug) << "Found CUDA device with PCI bus ID: " << bus_id;
  auto name = drm_primary_node_name(sysfs_root, bus_id);
  if (!name) {
    return -1;
  }
  // The caller owns the descriptor and must close it; O_CLOEXEC keeps it out of child programs.
  return open((std::filesystem::path(dev_dri) / *name).c_str(), O_RDWR | O_CLOEXEC);
}

} // namespace cuda
