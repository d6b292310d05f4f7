/*
 * Asks libva about one display and turns an exported encoder surface into the plane descriptors
 * that EGL imports. The query object keeps the display handle, passes every question straight to
 * libva and returns its status; list answers are built in a local vector and moved out on success.
 * The plane helpers work only on the exported descriptor, bounding the driver's counts and indices
 * before using them as subscripts.
 */
#include "src/platform/linux/va/query.h"

#include <algorithm>
#include <cstddef>

namespace va {

namespace {

class libva_query_t final : public query_t {
public:
  explicit libva_query_t(VADisplay display) : display_(display) {}

  VAStatus profiles(std::vector<VAProfile> &out) override {
    // A negative maximum becomes 0 here; cast directly to size_t it would ask for an enormous
    // vector.
    std::vector<VAProfile> list(static_cast<std::size_t>(std::max(vaMaxNumProfiles(display_), 0)));
    int count = 0;
    const VAStatus status = vaQueryConfigProfiles(display_, list.data(), &count);
    if (status == VA_STATUS_SUCCESS) {
      // The driver's count is held between 0 and the allocated size, so resize can only shrink:
      // with room for 8, a count of 5 keeps 5 and a count of -1 keeps none.
      list.resize(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 0, list.size()));
      out = std::move(list);
    }
    return status;
  }

  VAStatus entrypoints(VAProfile profile, std::vector<VAEntrypoint> &out) override {
    std::vector<VAEntrypoint> list(static_cast<std::size_t>(std::max(vaMaxNumEntrypoints(display_), 0)));
    int count = 0;
    const VAStatus status = vaQueryConfigEntrypoints(display_, profile, list.data(), &count);
    if (status == VA_STATUS_SUCCESS) {
      list.resize(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 0, list.size()));
      out = std::move(list);
    }
    return status;
  }

  VAStatus config_attribute(VAProfile profile, VAEntrypoint entrypoint, VAConfigAttrib &attrib) override {
    return vaGetConfigAttributes(display_, profile, entrypoint, &attrib, 1);
  }

  const char *vendor() override { return vaQueryVendorString(display_); }

  VAStatus export_surface(VASurfaceID surface, VADRMPRIMESurfaceDescriptor &out) override {
    // Separate layers are what let plane_descriptors find one plane in layer 0 and the next in
    // layer 1.
    return vaExportSurfaceHandle(display_, surface, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                 VA_EXPORT_SURFACE_WRITE_ONLY | VA_EXPORT_SURFACE_SEPARATE_LAYERS, &out);
  }

private:
  VADisplay display_;
};

constexpr std::uint32_t max_entries = 4;  // objects, layers and planes per layer

// Rows of `pitch` bytes that the layer's first buffer object holds past its
// first offset; 0 when the layer does not say.
std::uint32_t rows_held(const VADRMPRIMESurfaceDescriptor &surface, std::uint32_t objects, std::uint32_t layer) {
  const auto &l = surface.layers[layer];
  if (l.num_planes < 1 || l.object_index[0] >= objects || l.pitch[0] == 0) {
    return 0;
  }
  const std::uint32_t size = surface.objects[l.object_index[0]].size;
  // The size is unsigned, so an offset at or past the end must be caught before subtracting. A
  // partial last row is not counted.
  return l.offset[0] < size ? (size - l.offset[0]) / l.pitch[0] : 0;
}

egl::dmabuf_descriptor_t plane(const VADRMPRIMESurfaceDescriptor &surface, std::uint32_t layer, std::uint32_t divisor) {
  const std::uint32_t objects = std::min(surface.num_objects, max_entries);
  const auto &l = surface.layers[layer];
  egl::dmabuf_descriptor_t d;
  d.width = static_cast<std::int32_t>(surface.width / divisor);
  // Drivers align encoder surfaces to 16 rows; the import must cover those
  // rows too when the buffer has them, or the padding stays unwritten.
  const std::uint32_t padded = ((surface.height + 15) & ~std::uint32_t{15}) / divisor;
  // For 1080 rows and divisor 2, padded is 1088 / 2 = 544. With a pitch of 1920, 1044480 bytes
  // past the offset hold 544 rows and give height 544; 1036800 bytes hold 540 and give 540.
  d.height = static_cast<std::int32_t>(rows_held(surface, objects, layer) < padded ? surface.height / divisor : padded);
  d.fourcc = l.drm_format;
  const std::uint32_t planes = std::min(l.num_planes, max_entries);
  for (std::uint32_t k = 0; k < planes; ++k) {
    if (l.object_index[k] < objects) {
      d.fds[k] = surface.objects[l.object_index[k]].fd;
    }
    d.pitches[k] = l.pitch[k];
    d.offsets[k] = l.offset[k];
  }
  if (planes > 0 && l.object_index[0] < objects) {
    d.modifier = surface.objects[l.object_index[0]].drm_format_modifier;
  }
  return d;
}

} // namespace

std::unique_ptr<query_t> make_libva_query(VADisplay display) {
  return std::make_unique<libva_query_t>(display);
}

std::array<egl::dmabuf_descriptor_t, 2> plane_descriptors(const VADRMPRIMESurfaceDescriptor &surface) {
  // Reads both layers without looking at num_layers, so the caller must have checked that there
  // are two.
  return {plane(surface, 0, 1), plane(surface, 1, 2)};
}

} // namespace va
