// The KMS displays: the monitors discovery found, the display bound to one
// plane with its per-frame refresh, cursor plane and HDR metadata, and its two
// kinds: display_vram_t hands the plane's DMA-BUFs to a GPU encode device,
// display_ram_t reads the pixels back into system memory. Private to the
// back-end (tests and benchmarks include it).
#pragma once

#include "src/platform/display.h"
#include "src/platform/linux/capture/frame_pacer.h"
#include "src/platform/linux/capture/kms/card_kms.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/video/config.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platf::kms {

struct monitor_t {
  std::uint32_t type = 0;           // DRM connector type
  std::uint32_t index = 0;          // 1-based among the connectors of its type, over all cards
  std::uint32_t monitor_index = 0;  // the output number of the plane found on its CRTC
  struct {
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  } viewport;  // its place on the desktop; all 0 while no plane shows on it
};

struct card_descriptor_t {
  std::string path;  // the file name under /dev/dri
  std::map<std::uint32_t, monitor_t> crtc_to_monitor;
};

// Of the last completed scan (kms_display_names); read by display init.
extern std::vector<card_descriptor_t> card_descriptors;
extern int env_width;
extern int env_height;

// A compositor's output, in its logical space.
struct compositor_output_t {
  std::string name;  // the kernel's connector name, "HDMI-A-1"
  std::string description;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The DRM connector type of a compositor's connector type name; 0 (logged)
// for a name it does not know.
std::uint32_t connector_type_of(const std::string &type_name);
// Moves the monitors to where the compositor shows them.
void correlate_to_wayland(std::vector<card_descriptor_t> &cds, const std::vector<compositor_output_t> &outputs);

// Up to four exported DMA-BUF descriptors, closed unless released.
class exported_fds_t {
public:
  exported_fds_t() = default;
  exported_fds_t(const exported_fds_t &) = delete;
  exported_fds_t &operator=(const exported_fds_t &) = delete;
  ~exported_fds_t() { close_all(); }
  void close_all();
  // Lets go of the descriptors without closing them (their new owner closes).
  void release() { fds.fill(-1); }
  std::array<int, 4> fds{-1, -1, -1, -1};
};

// The image of the system-memory display: it owns its pixels.
struct kms_img_t : img_t {
  std::unique_ptr<std::uint8_t[]> pixels;
};

class display_t : public platf::display_t {
public:
  explicit display_t(mem_type_e mem_type) : mem_type(mem_type) {}

  // Binds the display to the plane whose number is the name; 0, or -1 (logged).
  int init(const std::string &display_name, const video::config_t &config);

  // Reads the plane's current framebuffer into `surface`, exporting its
  // buffers into `fds` (the caller owns them) and stamping `when`. ok;
  // timeout when the framebuffer cannot be read; reinit when its size or the
  // HDR metadata changed; error when its buffers cannot be had.
  capture_e refresh(exported_fds_t &fds, egl::dmabuf_descriptor_t &surface,
                    std::optional<std::chrono::steady_clock::time_point> &when);

  bool is_hdr() override;
  bool get_hdr_metadata(video::hdr_metadata_t &metadata) override;

  // The cursor: followed on the plane found at init, read after every
  // framebuffer read, and drawn into a system-memory image or handed to a GPU one.
  void update_cursor();
  void blend_cursor(img_t &img) const;
  void hand_cursor(egl::img_descriptor_t &img, bool draw) const;

  void set_clock_for_test(pacing_clock_t &clock) { clock_ = &clock; }

  mem_type_e mem_type;
  std::chrono::nanoseconds delay{0};
  int img_width = 0;
  int img_height = 0;
  int img_offset_x = 0;
  int img_offset_y = 0;
  std::uint32_t plane_id = 0;
  std::uint32_t crtc_id = 0;
  int crtc_index = -1;
  std::optional<std::uint32_t> connector_id;
  std::optional<std::uint64_t> hdr_metadata_blob_id;

  int cursor_plane_id = -1;
  bool cursor_visible = false;
  int cursor_dst_x = 0;
  int cursor_dst_y = 0;
  int cursor_dst_width = 0;
  int cursor_dst_height = 0;
  int cursor_src_width = 0;
  int cursor_src_height = 0;
  std::vector<std::uint8_t> cursor_pixels;
  std::uint64_t cursor_sequence = 0;
  std::array<std::uint64_t, 4> cursor_src{};
  std::uint32_t cursor_fb_id = 0;

  card_t card;

protected:
  pacing_clock_t &clock() const { return *clock_; }

private:
  void find_cursor_plane();
  void give_up_cursor();
  // The HDR_OUTPUT_METADATA blob's bytes, checked; empty (logged) when not usable.
  std::optional<std::vector<std::uint8_t>> hdr_blob();

  pacing_clock_t *clock_ = &pacing_clock_t::steady();
};

// Reads a captured frame back into system memory.
class frame_reader_t {
public:
  virtual ~frame_reader_t() = default;
  // False when the frame cannot be imported (the reason is logged).
  virtual bool import(const egl::dmabuf_descriptor_t &surface) = 0;
  // Copies a region of the imported frame into the image, B, G, R, A.
  virtual void read(int x, int y, int width, int height, img_t &img) = 0;
  // Lets go of the imported frame.
  virtual void release() = 0;
};

// The reader on a GBM device of the card: EGL import, then one
// glGetTextureSubImage. Its context is current on the calling thread. Empty
// (logged) when GBM, EGL or the context cannot be had.
std::unique_ptr<frame_reader_t> make_gl_reader(int card_fd);

class display_ram_t : public display_t {
public:
  using display_t::display_t;
  capture_e capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<img_t> alloc_img() override;
  int dummy_img(img_t *img) override;
  std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;

  std::unique_ptr<frame_reader_t> reader;
};

class display_vram_t : public display_t {
public:
  using display_t::display_t;
  capture_e capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<img_t> alloc_img() override;
  int dummy_img(img_t *img) override;
  std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;

  std::uint64_t sequence = 0;
};

// The plane's rotation property: 1 (landscape) when it has none (logged).
int panel_orientation(const card_t &card, std::uint32_t plane_id);

} // namespace platf::kms
