// The KMS back-end's way to the kernel: every libdrm call, ioctl, mmap, file
// and capability call it makes goes through one drm_api_t, answered in plain
// records of our own. The host uses the real one; tests install a scripted
// card (testing/fake_card.h) in its place.
//
// Failures answer empty (or -1) with errno set, as the system call left it,
// so callers can say why.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platf::kms {

// Kernel values the back-end compares with (the uapi's numbers).
constexpr std::uint32_t fourcc_xrgb8888 = 0x34325258;  // "XR24"
constexpr std::uint32_t fourcc_argb8888 = 0x34325241;  // "AR24"
constexpr std::uint64_t format_mod_linear = 0;
constexpr std::uint64_t format_mod_invalid = (std::uint64_t{1} << 56) - 1;
constexpr std::uint32_t fb_flag_modifiers = 2;  // DRM_MODE_FB_MODIFIERS
constexpr std::uint64_t client_cap_universal_planes = 2;
constexpr std::uint64_t client_cap_atomic = 3;
constexpr std::uint32_t object_plane = 0xEEEEEEEE;
constexpr std::uint32_t object_connector = 0xC0C0C0C0;
constexpr std::uint64_t plane_type_cursor = 2;
constexpr std::uint32_t connection_connected = 1;
constexpr std::uint64_t dmabuf_sync_read = 1;
constexpr std::uint64_t dmabuf_sync_start = 0;
constexpr std::uint64_t dmabuf_sync_end = 4;

struct drm_plane_t {
  std::uint32_t plane_id = 0;
  std::uint32_t crtc_id = 0;
  std::uint32_t fb_id = 0;
  std::uint32_t crtc_x = 0;
  std::uint32_t crtc_y = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t possible_crtcs = 0;
  std::vector<std::uint32_t> formats;
};

// What DRM_IOCTL_MODE_GETFB2 answers.
struct drm_fb2_t {
  std::uint32_t fb_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  std::uint32_t flags = 0;
  std::uint64_t modifier = 0;
  std::array<std::uint32_t, 4> handles{};
  std::array<std::uint32_t, 4> pitches{};
  std::array<std::uint32_t, 4> offsets{};
};

// What the legacy DRM_IOCTL_MODE_GETFB answers.
struct drm_fb1_t {
  std::uint32_t fb_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::uint32_t handle = 0;
};

struct drm_crtc_t {
  std::uint32_t crtc_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct drm_resources_t {
  std::vector<std::uint32_t> crtcs;
  std::vector<std::uint32_t> connectors;
};

struct drm_connector_t {
  std::uint32_t connector_id = 0;
  std::uint32_t encoder_id = 0;
  std::uint32_t connector_type = 0;
  std::uint32_t connection = 0;
};

struct drm_property_t {
  std::string name;
  std::uint64_t value = 0;
};

class drm_api_t {
public:
  virtual ~drm_api_t() = default;

  // Files. list_dir: the entries' names in the directory's own order, empty
  // (errno set) when it cannot be listed.
  virtual bool exists(const std::string &path) = 0;
  virtual std::optional<std::vector<std::string>> list_dir(const std::string &path) = 0;
  virtual int open_rdwr(const std::string &path) = 0;
  virtual int dup_fd(int fd) = 0;
  virtual void close_fd(int fd) = 0;

  // The driver's name (drmGetVersion); empty when no version can be read,
  // "" when it has no name.
  virtual std::optional<std::string> driver_name(int fd) = 0;
  virtual std::optional<std::string> render_device_name(int fd) = 0;
  virtual int set_client_cap(int fd, std::uint64_t cap, std::uint64_t value) = 0;
  virtual std::optional<std::vector<std::uint32_t>> plane_ids(int fd) = 0;
  virtual std::optional<drm_plane_t> plane(int fd, std::uint32_t plane_id) = 0;
  virtual std::optional<drm_fb2_t> fb2(int fd, std::uint32_t fb_id) = 0;
  virtual std::optional<drm_fb1_t> fb1(int fd, std::uint32_t fb_id) = 0;
  virtual std::optional<drm_crtc_t> crtc(int fd, std::uint32_t crtc_id) = 0;
  virtual std::optional<drm_resources_t> resources(int fd) = 0;
  virtual std::optional<drm_connector_t> connector(int fd, std::uint32_t connector_id) = 0;
  // The CRTC an encoder drives.
  virtual std::optional<std::uint32_t> encoder_crtc(int fd, std::uint32_t encoder_id) = 0;
  // Empty when the object's property list cannot be read; a property whose
  // description cannot be read is left out.
  virtual std::optional<std::vector<drm_property_t>> properties(int fd, std::uint32_t object_id,
                                                                std::uint32_t object_type) = 0;
  virtual std::optional<std::vector<std::uint8_t>> property_blob(int fd, std::uint32_t blob_id) = 0;
  // A DMA-BUF descriptor of the GEM handle; -1 on failure.
  virtual int prime_handle_to_fd(int fd, std::uint32_t handle) = 0;
  // Gives back a GEM handle that a framebuffer query made for this file.
  virtual void close_handle(int fd, std::uint32_t handle) = 0;
  // DRM_IOCTL_MODE_MAP_DUMB: the offset to map the handle at on the card.
  virtual std::optional<std::uint64_t> map_dumb(int fd, std::uint32_t handle) = 0;
  // Read-only shared maps; MAP_FAILED on failure.
  virtual void *map_readonly(int fd, std::size_t length, off_t offset) = 0;
  virtual void unmap(void *address, std::size_t length) = 0;
  // DMA_BUF_IOCTL_SYNC; its result does not matter to the back-end.
  virtual void dmabuf_sync(int fd, std::uint64_t flags) = 0;

  // CAP_SYS_ADMIN in the effective set of the calling thread, on or off;
  // false when it could not be changed.
  virtual bool set_sys_admin_effective(bool on) = 0;
};

// The api the back-end uses: the real one unless a test installed another.
drm_api_t &drm();
// Installs `api` (null: the real one again). Tests only, while no display lives.
void set_drm_api_for_test(drm_api_t *api);

} // namespace platf::kms
