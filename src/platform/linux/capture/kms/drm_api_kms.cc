// The real drm_api_t: libdrm, the DRM and DMA-BUF ioctls, mmap and libcap.
#include "src/platform/linux/capture/kms/drm_api.h"

#include "src/core/utility.h"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platf::kms {

namespace {

using version_t = util::uniq_ptr<drmVersion, drmFreeVersion>;
using plane_res_t = util::uniq_ptr<drmModePlaneRes, drmModeFreePlaneResources>;
using plane_ptr_t = util::uniq_ptr<drmModePlane, drmModeFreePlane>;
using fb_ptr_t = util::uniq_ptr<drmModeFB, drmModeFreeFB>;
using fb2_ptr_t = util::uniq_ptr<drmModeFB2, drmModeFreeFB2>;
using crtc_ptr_t = util::uniq_ptr<drmModeCrtc, drmModeFreeCrtc>;
using res_ptr_t = util::uniq_ptr<drmModeRes, drmModeFreeResources>;
using connector_ptr_t = util::uniq_ptr<drmModeConnector, drmModeFreeConnector>;
using encoder_ptr_t = util::uniq_ptr<drmModeEncoder, drmModeFreeEncoder>;
using obj_props_t = util::uniq_ptr<drmModeObjectProperties, drmModeFreeObjectProperties>;
using property_ptr_t = util::uniq_ptr<drmModePropertyRes, drmModeFreeProperty>;
using blob_ptr_t = util::uniq_ptr<drmModePropertyBlobRes, drmModeFreePropertyBlob>;

// Copies a C array that libdrm owns, since the source is freed when the caller's owning pointer
// goes. A null pointer or a count of zero or less gives an empty vector, so callers pass both
// through unchecked.
template <class T>
std::vector<T> copy_of(const T *items, int count) {
  return items && count > 0 ? std::vector<T>(items, items + count) : std::vector<T>{};
}

// Holds no state: what the kernel remembers hangs on the fd passed in, so one instance serves
// every card. The libdrm getters share a pattern: an owning pointer takes the result, null becomes
// an empty optional with errno left alone, and the fields are copied out before the owner frees
// them.
class real_drm_api_t final : public drm_api_t {
public:
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  bool exists(const std::string &path) override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  std::optional<std::vector<std::string>> list_dir(const std::string &path) override {
    std::vector<std::string> names;
    std::error_code ec;
    // A failed open or increment turns the iterator into `end`, so the loop stops as if finished.
    // Only `ec`, checked afterwards, tells a broken listing from a complete one, and names
    // gathered before a failure are dropped.
    for (std::filesystem::directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
      if (ec) {
        break;
      }
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      // The filesystem library reports through `ec`, so errno is set by hand to keep the
      // interface's promise.
      errno = ec.value();
      return std::nullopt;
    }
    return names;
  }

  int open_rdwr(const std::string &path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
  // A plain dup() would lose close-on-exec. The duplicate shares the open file, and with it the
  // GEM handles and client capabilities.
  int dup_fd(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  void close_fd(int fd) override { ::close(fd); }

  std::optional<std::string> driver_name(int fd) override {
    version_t version{drmGetVersion(fd)};
    if (!version) {
      return std::nullopt;
    }
    // The length comes from name_len, not from a terminator.
    return version->name ? std::string(version->name, static_cast<std::size_t>(version->name_len)) : std::string{};
  }

  std::optional<std::string> render_device_name(int fd) override {
    char *name = drmGetRenderDeviceNameFromFd(fd);
    if (!name) {
      return std::nullopt;
    }
    std::string out = name;
    std::free(name);
    return out;
  }

  // The setting belongs to the open file. Until universal planes are enabled on it, plane_ids()
  // lists overlay planes only, so this call comes first when primary or cursor planes are wanted.
  int set_client_cap(int fd, std::uint64_t cap, std::uint64_t value) override {
    return drmSetClientCap(fd, cap, value);
  }

  std::optional<std::vector<std::uint32_t>> plane_ids(int fd) override {
    plane_res_t res{drmModeGetPlaneResources(fd)};
    if (!res) {
      return std::nullopt;
    }
    return copy_of(res->planes, static_cast<int>(res->count_planes));
  }

  std::optional<drm_plane_t> plane(int fd, std::uint32_t plane_id) override {
    plane_ptr_t p{drmModeGetPlane(fd, plane_id)};
    if (!p) {
      return std::nullopt;
    }
    // Filled by position: the order must match drm_plane_t, and as these are all 32-bit numbers a
    // swap would still compile.
    return drm_plane_t{p->plane_id, p->crtc_id, p->fb_id, p->crtc_x, p->crtc_y, p->x, p->y, p->possible_crtcs,
                       copy_of(p->formats, static_cast<int>(p->count_formats))};
  }

  // The handles belong to this file and outlive the freed libdrm record, so the caller returns
  // them with close_handle(). Planes in the same buffer can carry the same handle, which is then
  // closed once. Without CAP_SYS_ADMIN or DRM master the query can succeed with handles of 0.
  std::optional<drm_fb2_t> fb2(int fd, std::uint32_t fb_id) override {
    fb2_ptr_t fb{drmModeGetFB2(fd, fb_id)};
    if (!fb) {
      return std::nullopt;
    }
    drm_fb2_t out{fb->fb_id, fb->width, fb->height, fb->pixel_format, fb->flags, fb->modifier, {}, {}, {}};
    for (int i = 0; i < 4; ++i) {
      out.handles[i] = fb->handles[i];
      out.pitches[i] = fb->pitches[i];
      out.offsets[i] = fb->offsets[i];
    }
    return out;
  }

  std::optional<drm_fb1_t> fb1(int fd, std::uint32_t fb_id) override {
    fb_ptr_t fb{drmModeGetFB(fd, fb_id)};
    if (!fb) {
      return std::nullopt;
    }
    return drm_fb1_t{fb->fb_id, fb->width, fb->height, fb->pitch, fb->handle};
  }

  std::optional<drm_crtc_t> crtc(int fd, std::uint32_t crtc_id) override {
    crtc_ptr_t c{drmModeGetCrtc(fd, crtc_id)};
    if (!c) {
      return std::nullopt;
    }
    return drm_crtc_t{c->crtc_id, c->x, c->y, c->width, c->height};
  }

  std::optional<drm_resources_t> resources(int fd) override {
    res_ptr_t res{drmModeGetResources(fd)};
    if (!res) {
      return std::nullopt;
    }
    return drm_resources_t{copy_of(res->crtcs, res->count_crtcs), copy_of(res->connectors, res->count_connectors)};
  }

  // This libdrm call makes the kernel probe the connector afresh, which can be slow.
  std::optional<drm_connector_t> connector(int fd, std::uint32_t connector_id) override {
    connector_ptr_t c{drmModeGetConnector(fd, connector_id)};
    if (!c) {
      return std::nullopt;
    }
    return drm_connector_t{c->connector_id, c->encoder_id, c->connector_type, static_cast<std::uint32_t>(c->connection)};
  }

  // An encoder driving nothing answers 0, which is a value and not a failure.
  std::optional<std::uint32_t> encoder_crtc(int fd, std::uint32_t encoder_id) override {
    encoder_ptr_t e{drmModeGetEncoder(fd, encoder_id)};
    if (!e) {
      return std::nullopt;
    }
    return e->crtc_id;
  }

  std::optional<std::vector<drm_property_t>> properties(int fd, std::uint32_t object_id,
                                                        std::uint32_t object_type) override {
    obj_props_t props{drmModeObjectGetProperties(fd, object_id, object_type)};
    if (!props) {
      return std::nullopt;
    }
    std::vector<drm_property_t> out;
    for (std::uint32_t i = 0; i < props->count_props; ++i) {
      property_ptr_t prop{drmModeGetProperty(fd, props->props[i])};
      if (prop) {
        // `props` and `prop_values` run in parallel: the id at index 2 has its value at index 2.
        // Skipping an unreadable property therefore shifts no other pair.
        out.push_back({prop->name, props->prop_values[i]});
      }
    }
    return out;
  }

  std::optional<std::vector<std::uint8_t>> property_blob(int fd, std::uint32_t blob_id) override {
    blob_ptr_t blob{drmModeGetPropertyBlob(fd, blob_id)};
    if (!blob) {
      return std::nullopt;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(blob->data);
    return std::vector<std::uint8_t>(bytes, bytes + blob->length);
  }

  int prime_handle_to_fd(int fd, std::uint32_t handle) override {
    int out = -1;
    if (drmPrimeHandleToFD(fd, handle, DRM_CLOEXEC, &out) != 0) {
      // close() may overwrite errno, so the ioctl's reason is kept across it.
      const int saved = errno;
      if (out >= 0) {
        ::close(out);
      }
      errno = saved;
      return -1;
    }
    return out;
  }

  // A DMA-BUF descriptor already exported from the handle keeps the memory alive by itself.
  void close_handle(int fd, std::uint32_t handle) override { drmCloseBufferHandle(fd, handle); }

  std::optional<std::uint64_t> map_dumb(int fd, std::uint32_t handle) override {
    drm_mode_map_dumb map{};
    map.handle = handle;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
      return std::nullopt;
    }
    // Not an address: a token that map_readonly() takes as `offset` on this same card fd.
    return map.offset;
  }

  void *map_readonly(int fd, std::size_t length, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
  }

  void unmap(void *address, std::size_t length) override { ::munmap(address, length); }

  // Brackets CPU reads: read|start is 1|0 = 1 before them, read|end is 1|4 = 5 after.
  void dmabuf_sync(int fd, std::uint64_t flags) override {
    dma_buf_sync sync{flags};
    drmIoctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
  }

  // Edits a copy of the thread's current sets, so other capabilities stay as they were. Nothing
  // takes effect until cap_set_proc(), which refuses to raise the flag if the permitted set lacks
  // it.
  bool set_sys_admin_effective(bool on) override {
    cap_t caps = cap_get_proc();
    if (!caps) {
      return false;
    }
    cap_value_t sys_admin = CAP_SYS_ADMIN;
    const bool ok = cap_set_flag(caps, CAP_EFFECTIVE, 1, &sys_admin, on ? CAP_SET : CAP_CLEAR) == 0 &&
                    cap_set_proc(caps) == 0;
    const int saved = errno;
    cap_free(caps);
    errno = saved;
    return ok;
  }
};

// Not owned: an installed api must outlive its use here.
drm_api_t *installed = nullptr;

} // namespace

// The choice is made at each call, so a reference kept from earlier does not follow a later
// install.
drm_api_t &drm() {
  static real_drm_api_t real;
  return installed ? *installed : real;
}

void set_drm_api_for_test(drm_api_t *api) {
  installed = api;
}

} // namespace platf::kms
