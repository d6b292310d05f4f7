// A scripted DRM device behind drm_api_t: cards with planes, CRTCs,
// connectors, framebuffers whose buffers are memfds (so export, mmap and
// the GPU-less read-back work on real descriptors), property blobs, and
// switches for the failures the back-end must survive. Installed while it
// lives; one at a time, on the test's thread.
//
//   platf::kms::testing::fake_drm_t drm;
//   auto &card = drm.add_card("card0");
//   const auto fb = card.add_fb(3840, 1080);
//   card.fill(fb, [](int x, int y) { return 0xFF000000u | x; });
#pragma once

#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/drm_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platf::kms::testing {

constexpr std::uint64_t plane_type_overlay = 0;
constexpr std::uint64_t plane_type_primary = 1;

struct fake_fb_t {
  drm_fb2_t info;
  bool legacy_only = false;  // GETFB2 refused, GETFB answers
  bool unreadable = false;   // neither query answers
};

struct fake_plane_t {
  drm_plane_t plane;
  std::vector<drm_property_t> props;
  bool unreadable = false;
  bool props_unreadable = false;
};

class fake_card_t {
public:
  explicit fake_card_t(std::string name) : name(std::move(name)) {}
  fake_card_t(const fake_card_t &) = delete;
  fake_card_t &operator=(const fake_card_t &) = delete;
  ~fake_card_t();

  // A framebuffer of one linear plane (pitch width * 4 unless given) on a new
  // buffer; its id.
  std::uint32_t add_fb(std::uint32_t width, std::uint32_t height, std::uint32_t format = fourcc_xrgb8888,
                       std::uint32_t pitch = 0);
  // Writes every pixel of the framebuffer's buffer (32 bits each).
  void fill(std::uint32_t fb_id, const std::function<std::uint32_t(int x, int y)> &pixel);
  std::uint32_t pixel(std::uint32_t fb_id, int x, int y) const;

  // A CRTC with its connector (through an encoder); the CRTC's id.
  std::uint32_t add_crtc(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                         std::uint32_t connector_type = 11);
  // A connector without an encoder.
  std::uint32_t add_connector(std::uint32_t connector_type, std::uint32_t crtc_id = 0);
  // A plane of that type ("type" property) showing the framebuffer on the CRTC.
  std::uint32_t add_plane(std::uint64_t type, std::uint32_t crtc_id, std::uint32_t fb_id, std::uint32_t possible_crtcs);
  // A cursor plane with its atomic properties, showing nothing yet.
  std::uint32_t add_cursor_plane(std::uint32_t possible_crtcs);
  // Puts an image on the cursor plane at (x, y) of its CRTC: SRC_ the whole
  // w x h, CRTC_ the same size.
  void show_cursor(std::uint32_t plane_id, std::uint32_t fb_id, int x, int y, std::uint32_t w, std::uint32_t h);

  fake_plane_t &plane(std::uint32_t plane_id);
  void set_prop(std::vector<drm_property_t> &props, const std::string &name, std::uint64_t value);
  void erase_prop(std::vector<drm_property_t> &props, const std::string &name);
  std::vector<drm_property_t> &connector_props(std::uint32_t connector_id) { return connector_props_[connector_id]; }
  std::uint32_t add_blob(std::vector<std::uint8_t> bytes);

  std::string name;
  std::optional<std::string> driver = std::string("fake");
  std::optional<std::string> render_node;  // a path the fake opens too; empty: none
  bool render_opens = true;
  bool universal_planes = true;
  bool atomic = true;
  bool resources_readable = true;
  bool hide_handles = false;  // as for a reader without the right to see them
  bool export_fails = false;
  bool mmap_enosys = false;  // DMA-BUF maps fail with ENOSYS (the dumb-buffer map then serves)

  std::vector<fake_plane_t> planes;  // in the card's plane list order
  std::vector<std::uint32_t> crtc_order;
  std::map<std::uint32_t, drm_crtc_t> crtcs;
  std::set<std::uint32_t> unreadable_crtcs;
  std::vector<drm_connector_t> connectors;
  std::map<std::uint32_t, std::uint32_t> encoder_crtcs;
  std::map<std::uint32_t, fake_fb_t> fbs;
  std::map<std::uint32_t, std::vector<std::uint8_t>> blobs;

  struct buffer_t {
    int memfd = -1;
    std::size_t size = 0;
  };
  std::map<std::uint32_t, buffer_t> buffers;  // by GEM handle

private:
  std::uint32_t next_id_ = 100;
  std::map<std::uint32_t, std::vector<drm_property_t>> connector_props_;
};

class fake_drm_t final : public drm_api_t {
public:
  fake_drm_t();
  ~fake_drm_t() override;
  fake_drm_t(const fake_drm_t &) = delete;
  fake_drm_t &operator=(const fake_drm_t &) = delete;

  fake_card_t &add_card(const std::string &name);

  bool dri_exists = true;
  bool dri_listable = true;
  std::vector<std::string> other_entries{"by-path", "renderD128"};
  bool cap_fails = false;

  // What the back-end did.
  int open_descriptors();
  int cap_raises = 0;
  int cap_drops = 0;
  bool cap_effective = false;
  int syncs = 0;
  int fb_reads = 0;
  int dumb_maps = 0;
  // Handles framebuffer queries gave out and that were not given back.
  int outstanding_handles = 0;

  // drm_api_t
  bool exists(const std::string &path) override;
  std::optional<std::vector<std::string>> list_dir(const std::string &path) override;
  int open_rdwr(const std::string &path) override;
  int dup_fd(int fd) override;
  void close_fd(int fd) override;
  std::optional<std::string> driver_name(int fd) override;
  std::optional<std::string> render_device_name(int fd) override;
  int set_client_cap(int fd, std::uint64_t cap, std::uint64_t value) override;
  std::optional<std::vector<std::uint32_t>> plane_ids(int fd) override;
  std::optional<drm_plane_t> plane(int fd, std::uint32_t plane_id) override;
  std::optional<drm_fb2_t> fb2(int fd, std::uint32_t fb_id) override;
  std::optional<drm_fb1_t> fb1(int fd, std::uint32_t fb_id) override;
  std::optional<drm_crtc_t> crtc(int fd, std::uint32_t crtc_id) override;
  std::optional<drm_resources_t> resources(int fd) override;
  std::optional<drm_connector_t> connector(int fd, std::uint32_t connector_id) override;
  std::optional<std::uint32_t> encoder_crtc(int fd, std::uint32_t encoder_id) override;
  std::optional<std::vector<drm_property_t>> properties(int fd, std::uint32_t object_id,
                                                        std::uint32_t object_type) override;
  std::optional<std::vector<std::uint8_t>> property_blob(int fd, std::uint32_t blob_id) override;
  int prime_handle_to_fd(int fd, std::uint32_t handle) override;
  void close_handle(int fd, std::uint32_t handle) override;
  std::optional<std::uint64_t> map_dumb(int fd, std::uint32_t handle) override;
  void *map_readonly(int fd, std::size_t length, off_t offset) override;
  void unmap(void *address, std::size_t length) override;
  void dmabuf_sync(int fd, std::uint64_t flags) override;
  bool set_sys_admin_effective(bool on) override;

private:
  fake_card_t *card_of(int fd);
  std::vector<std::unique_ptr<fake_card_t>> cards_;
  std::map<int, fake_card_t *> fds_;  // every descriptor handed out; null: an exported buffer
};

// Reads frames back on the CPU by mapping their first plane: the GPU-less
// stand-in for the EGL read-back of the system-memory display.
class cpu_reader_t final : public frame_reader_t {
public:
  bool import(const egl::dmabuf_descriptor_t &surface) override;
  void read(int x, int y, int width, int height, img_t &img) override;
  void release() override;
  bool fail_import = false;

private:
  void *map_ = nullptr;
  std::size_t length_ = 0;
  std::uint32_t pitch_ = 0;
  std::uint32_t offset_ = 0;
};

// The HDR_OUTPUT_METADATA blob: type, EOTF, infoframe type, then the twelve
// 16-bit values.
std::vector<std::uint8_t> hdr_blob(std::uint32_t type, std::uint8_t eotf, std::uint8_t infoframe_type,
                                   const std::array<std::uint16_t, 12> &values);

} // namespace platf::kms::testing
