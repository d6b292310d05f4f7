// What the VA-API devices ask of an initialised VA display: the profiles, a
// profile's entry points, configuration attributes, the vendor, and the export
// of an encoder surface as DMA-BUF. The host asks libva (make_libva_query);
// tests answer for drivers and GPUs this machine lacks.
#pragma once

#include "src/platform/linux/graphics/egl.h"

#include <va/va.h>
#include <va/va_drmcommon.h>

#include <array>
#include <memory>
#include <vector>

namespace va {

class query_t {
public:
  virtual ~query_t() = default;

  // Each answers libva's status; `out` is filled only on VA_STATUS_SUCCESS.
  virtual VAStatus profiles(std::vector<VAProfile> &out) = 0;
  virtual VAStatus entrypoints(VAProfile profile, std::vector<VAEntrypoint> &out) = 0;
  // Reads attrib.value for attrib.type.
  virtual VAStatus config_attribute(VAProfile profile, VAEntrypoint entrypoint, VAConfigAttrib &attrib) = 0;
  // Null when the driver names none.
  virtual const char *vendor() = 0;
  // Exports the surface for writing, one layer per plane. On success the
  // caller owns the descriptors of out.objects[0 .. num_objects).
  virtual VAStatus export_surface(VASurfaceID surface, VADRMPRIMESurfaceDescriptor &out) = 0;
};

// The questions asked of `display` (not owned: it must outlive the query).
std::unique_ptr<query_t> make_libva_query(VADisplay display);

// The Y plane (layer 0) and the half-size UV plane (layer 1) of an exported
// two-layer surface, as import descriptors. A plane is as tall as the surface
// rounded up to 16 rows when its buffer object holds that many rows, else as
// tall as the surface. The descriptors are shared, not duplicated: whoever
// holds the surface's objects owns them.
std::array<egl::dmabuf_descriptor_t, 2> plane_descriptors(const VADRMPRIMESurfaceDescriptor &surface);

} // namespace va
