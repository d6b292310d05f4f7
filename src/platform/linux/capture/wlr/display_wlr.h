// The Wayland capture displays: wlr_vram_t hands every grabbed DMA-BUF frame
// on untouched (as an egl::img_descriptor_t) to a GPU encode device;
// wlr_ram_t imports each frame into EGL and reads it back into system memory
// with one GL read. Both select the monitor and pace the frames in wlr_t.
// Private to the back-end (its tests and benchmarks include it).
//
// Threads: a display is made, initialised and captured from on one thread,
// the capture thread; the RAM display's GL context is current there.
#pragma once

#include "src/platform/display.h"
#include "src/platform/linux/capture/wlr/grabber_wlr.h"
#include "src/platform/linux/capture/wlr/wayland_wlr.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/video/config.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wl {

// The desktop size the last output listing (platf::wl_display_names)
// computed; every display copies it at initialisation. No lock: listing and
// initialisation run one after the other on the same thread.
extern int env_width;
extern int env_height;

// A display name read as a number without validation, as outputs are asked
// for by index: '-' then digits negates; each character counts as
// (code - '0') times its power of ten. "-" reads as 0.
std::int64_t output_number(std::string_view name);

// The system-memory picture of wlr_ram_t: B, G, R, A bytes, owned.
struct img_t : platf::img_t {
  ~img_t() override { delete[] data; }
};

class wlr_t : public platf::display_t {
public:
  explicit wlr_t(platf::mem_type_e mem_type) : mem_type_(mem_type) {}

  // Connects to the default display, binds the globals and selects the
  // output: the one whose xdg name equals the name, else the one whose index
  // the name reads as, else the first. 0, or -1 (logged) when the compositor
  // cannot be reached, lacks xdg-output or screencopy, announces no output,
  // or the frame rate is not positive.
  int init(platf::mem_type_e mem_type, const std::string &display_name, const video::config_t &config);

  // Paces frames at the configured rate; a frame that does not come within
  // one second is pushed as (empty, false). reinit when the grabber failed or
  // the frame's size is not the output's; error when the compositor went away.
  platf::capture_e capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull,
                           bool *cursor) final;

  int dummy_img(platf::img_t *) override { return 0; }

  wl_display *connection() const { return display_.get(); }

protected:
  // Hands the grabbed frame (dmabuf_.current_frame) on: nullopt to go on with
  // the next frame, else the status capture returns.
  virtual std::optional<platf::capture_e> hand_over(const platf::push_image_fn &push,
                                                    const platf::pull_image_fn &pull) = 0;

  platf::mem_type_e mem_type_;
  std::chrono::nanoseconds delay_{};
  // Declared so that the grabber goes first, then the monitors and globals,
  // then the connection.
  wl::display_t display_;
  interface_t interface_;
  dmabuf_t dmabuf_;
  wl_output *output_ = nullptr;

private:
  enum class wait_e { ready, timed_out, failed, gone };
  wait_e grab(bool cursor);
};

class wlr_vram_t : public wlr_t {
public:
  using wlr_t::wlr_t;

  // A zeroed egl::img_descriptor_t of the display's size, no frame yet.
  std::shared_ptr<platf::img_t> alloc_img() override;
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

protected:
  std::optional<platf::capture_e> hand_over(const platf::push_image_fn &push,
                                            const platf::pull_image_fn &pull) override;

private:
  std::uint64_t sequence_ = 0;
};

class wlr_ram_t : public wlr_t {
public:
  using wlr_t::wlr_t;

  // Takes the EGL display made on this display's connection and makes the GL
  // context current on the calling thread; false (logged) when either cannot
  // be had. The factory passes egl::make_display's; tests may pass one
  // without the DMA-BUF checks.
  bool attach_egl(egl::display_t egl_display);

  // A wl::img_t of the display's size, its pixels not cleared.
  std::shared_ptr<platf::img_t> alloc_img() override;
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

protected:
  std::optional<platf::capture_e> hand_over(const platf::push_image_fn &push,
                                            const platf::pull_image_fn &pull) override;

private:
  // Declared so that the context goes before its display.
  egl::display_t egl_display_;
  std::optional<egl::context_t> ctx_;
};

} // namespace wl
