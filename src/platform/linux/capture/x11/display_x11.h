// The X11 displays: x11_attr_t grabs the root window (or one output's part of
// it) with XGetImage and draws the cursor itself; shm_attr_t has the X server
// write each frame into a shared-memory segment through MIT-SHM over xcb and
// copies it from there. Private to the back-end (tests and benchmarks include it).
#pragma once

#include "src/core/utility.h"
#include "src/platform/display.h"
#include "src/platform/linux/capture/frame_pacer.h"
#include "src/platform/linux/capture/x11/libraries_x11.h"
#include "src/video/config.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platf {

namespace x11 {

inline void close_display(Display *display) {
  close_connection(display);
}
inline void disconnect(xcb_connection_t *connection) {
  xcb_disconnect(connection);
}
using xdisplay_t = util::uniq_ptr<Display, close_display>;

// A display name read as a signed number without validation: '-' then digits
// negates; each character counts as (code - '0'), accumulated in 64 bits and
// cut to 32. "-" reads as 0.
std::int32_t display_number(std::string_view name);

inline void free_cursor_image(XFixesCursorImage *cursor) {
  XFree(cursor);
}
using cursor_image_t = util::uniq_ptr<XFixesCursorImage, free_cursor_image>;

// The current X cursor, asked for and awaited; empty (logged) when the server
// gives none.
cursor_image_t fetch_cursor(Display *display);
// Draws the current X cursor into a BGRA picture whose top-left corner lies at
// (offset_x, offset_y) of the desktop. Without a cursor image the picture stays as it was.
void blend_cursor(Display *display, img_t &img, int offset_x, int offset_y);
// The same with the cursor image given. The part of the cursor outside the
// picture is cut off.
void blend_cursor_image(const XFixesCursorImage &cursor, img_t &img, int offset_x, int offset_y);

// Logs that the server is gone and answers the status that ends the capture.
capture_e server_gone();

using frame_pacer_t = platf::frame_pacer_t;

} // namespace x11

// An image that points into the XImage of its last grab.
struct x11_img_t : img_t {
  ~x11_img_t() override;
  XImage *ximage = nullptr;
};

// An image of the shared-memory display: a segment of its own that the X
// server writes each frame into, or, when no segment could be made, a pixel
// array of its own that frames are copied into from the display's segment.
// The segment is detached when the image goes, also after its display.
struct shm_img_t : img_t {
  ~shm_img_t() override;
  std::unique_ptr<std::uint8_t[]> pixels;
  std::shared_ptr<xcb_connection_t> connection;  // the server's end of the segment
  xcb_shm_seg_t seg = 0;                         // 0: no segment of its own
  int shm_id = -1;
  void *segment = reinterpret_cast<void *>(-1);
  bool marked_for_removal = false;
};

class x11_attr_t : public display_t {
public:
  // Opens the default X display (which may fail: init then reports it).
  explicit x11_attr_t(mem_type_e mem_type);

  // 0 when ready, -1 on failure. Selects the output of the name and reads the
  // frame rate of the configuration.
  int init(const std::string &display_name, const video::config_t &config);

  // Re-reads the root window's size.
  void refresh();

  // Capture thread only. Images come from alloc_img. Returns reinit when the
  // root window's size changed or the grab failed.
  capture_e capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<img_t> alloc_img() override;
  // Grabs the screen with the cursor into an image from alloc_img; -1 without
  // an image or when the grab fails.
  int dummy_img(img_t *img) override;
  std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;

protected:
  // Whether the root window's size, as last refreshed, differs from the desktop's.
  bool root_size_changed() const;

  std::chrono::nanoseconds delay_{0};  // the frame interval
  x11::xdisplay_t xdisplay_;
  Window xwindow_ = 0;
  mem_type_e mem_type_;

private:
  int select_output(std::int32_t number);
  bool grab(x11_img_t &img);

  std::atomic<std::uint64_t> root_size_{0};  // width << 32 | height
};

class shm_attr_t : public x11_attr_t {
public:
  // The root window's size is read again every 2 seconds while it captures.
  explicit shm_attr_t(mem_type_e mem_type);
  // Releases the segment and the connections.
  ~shm_attr_t() override;

  // 0 ready; positive: the X11 part failed (no display can be made);
  // negative: the shared-memory part failed (the XGetImage display may be tried).
  int init(const std::string &display_name, const video::config_t &config);

  capture_e capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<img_t> alloc_img() override;
  // Clears the image to black: the blank picture; -1 without an image.
  int dummy_img(img_t *img) override;

  // The System V id of the display's own segment (frames of images without
  // one go through it), -1 before init made it.
  int shm_id() const { return shm_id_; }

private:
  static constexpr std::chrono::seconds refresh_interval{2};

  x11::xdisplay_t shm_xdisplay_;  // reads the cursor on the capture thread
  std::shared_ptr<xcb_connection_t> xcb_;  // shared with the images' segments
  xcb_screen_t *screen_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  int shm_id_ = -1;
  void *shm_data_ = reinterpret_cast<void *>(-1);
  bool shm_marked_for_removal_ = false;
  std::atomic<bool> segment_warned_{false};
  std::chrono::steady_clock::time_point next_refresh_;  // capture thread only
};

} // namespace platf
