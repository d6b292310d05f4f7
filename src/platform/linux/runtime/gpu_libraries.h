// The GPU libraries that capture discovery opens: GBM, whose two entry points
// the KMS back-end and the GPU encode devices make their GBM devices with, and
// the system EGL library. Both are optional: a machine without them streams
// through the system-memory paths.
#pragma once

struct gbm_device;

namespace egl {

using gbm_create_device_fn = gbm_device *(*)(int drm_fd);
using gbm_device_destroy_fn = void (*)(gbm_device *device);

// Null until load_gbm() succeeded. A device made with gbm_create_device
// belongs to its maker, who releases it with gbm_device_destroy.
extern gbm_create_device_fn gbm_create_device;
extern gbm_device_destroy_fn gbm_device_destroy;

// 0 when both GBM entry points are resolved (at once after a first success);
// -1 when libgbm or one of them is missing, retried on the next call. Written
// only by capture discovery, which runs while no display exists.
int load_gbm();

// Opens libEGL.so.1 (or libEGL.so) once and keeps it, and fills the EGL
// table (egl_table.h); true once every entry of the table resolved (at once on
// every call after that). A table with a missing entry stays all null, and the
// next call resolves it again.
bool load_egl();

} // namespace egl
