/*
 * Resolves GBM's two entry points and the EGL table on demand, keeping a handle and a loaded flag
 * for each library between calls. The GBM loader writes straight into the public pointers and
 * clears them on failure, while the EGL loader collects its symbols aside and publishes them
 * together.
 */
#include "src/platform/linux/runtime/gpu_libraries.h"

#include "src/platform/linux/runtime/egl_table.h"

#include "src/platform/linux/runtime/loader.h"

namespace egl {

gbm_create_device_fn gbm_create_device = nullptr;
gbm_device_destroy_fn gbm_device_destroy = nullptr;
egl_table_t egl_table;

namespace {

void *gbm_handle = nullptr;
bool gbm_loaded = false;

void *egl_handle = nullptr;
bool egl_loaded = false;

} // namespace

int load_gbm() {
  if (gbm_loaded) {
    return 0;
  }
  if (!gbm_handle) {
    gbm_handle = platf::load_library({"libgbm.so.1", "libgbm.so"});
    if (!gbm_handle) {
      return -1;
    }
  }
  const std::vector<platf::function_slot_t> funcs{
    platf::function_slot(gbm_device_destroy, "gbm_device_destroy"),
    platf::function_slot(gbm_create_device, "gbm_create_device"),
  };
  if (platf::load_functions(gbm_handle, funcs, true) != 0) {
    // Half a pair is no use to anyone: both stay null until both resolve.
    gbm_create_device = nullptr;
    gbm_device_destroy = nullptr;
    return -1;
  }
  gbm_loaded = true;
  return 0;
}

bool load_egl() {
  if (egl_loaded) {
    return true;
  }
  if (!egl_handle) {
    egl_handle = platf::load_library({"libEGL.so.1", "libEGL.so"});
    if (!egl_handle) {
      return false;
    }
  }
  // Takes the symbols first, so that a missing one leaves the shared table untouched.
  egl_table_t table;
  const std::vector<platf::function_slot_t> funcs{
#define VT_EGL_SLOT(type, name) platf::function_slot(table.name, #name),
    VT_EGL_FUNCTIONS(VT_EGL_SLOT)
#undef VT_EGL_SLOT
  };
  if (platf::load_functions(egl_handle, funcs, true) != 0) {
    return false;
  }
  egl_table = table;
  // From here on this function no longer writes the table, so entries swapped in later survive
  // further calls.
  egl_loaded = true;
  return true;
}

} // namespace egl
