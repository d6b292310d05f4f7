/*
 * Captures an X11 desktop, or one output of it, by fetching a new image of the root window for
 * each frame. Initialisation reads the root size, derives the frame delay and may narrow the area
 * to one output; it has to succeed before capture. The loop then waits, rereads the root size,
 * grabs, blends the cursor in and pushes. A root size that differs from the one noted at
 * initialisation ends the loop with a request for a new display. Listing and selection number the
 * outputs with the same walk, so a listed number finds the same output while the set is unchanged.
 */
#include "src/platform/linux/capture/x11/display_x11.h"

#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/va/va.h"

#include <algorithm>
#include <thread>

namespace platf {

namespace x11 {

namespace {

// Both dimensions in one value, so that a single atomic load never pairs the width of one size
// with the height of another: 1920x1080 becomes 0x0000078000000438. The casts through 32 bits keep
// a negative height from spilling into the width.
std::uint64_t pack_size(int width, int height) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 32) | static_cast<std::uint32_t>(height);
}

// The deleter is a template argument of uniq_ptr and must be a compile-time constant, which these
// plain functions provide.
void free_screen_resources(XRRScreenResources *res) {
  XRRFreeScreenResources(res);
}
void free_output_info(XRROutputInfo *info) {
  XRRFreeOutputInfo(info);
}
void free_crtc_info(XRRCrtcInfo *info) {
  XRRFreeCrtcInfo(info);
}
using screen_res_t = util::uniq_ptr<XRRScreenResources, free_screen_resources>;
using output_info_t = util::uniq_ptr<XRROutputInfo, free_output_info>;
using crtc_info_t = util::uniq_ptr<XRRCrtcInfo, free_crtc_info>;

// Calls fn(output record, number) for every readable output in order, numbering
// them from 0, until fn answers true; the number of outputs counted.
template <class Fn>
int walk_outputs(Display *display, XRRScreenResources *res, Fn &&fn) {
  int count = 0;
  // A null resource list counts as no outputs. An unreadable output takes no number, so the
  // numbers can differ from the positions in res->outputs: with the second of three unreadable,
  // the third is number 1.
  for (int i = 0; res && i < res->noutput; ++i) {
    output_info_t info{XRRGetOutputInfo(display, res, res->outputs[i])};
    if (!info) {
      continue;
    }
    if (fn(std::move(info), count)) {
      return count;
    }
    ++count;
  }
  return count;
}

} // namespace

std::int32_t display_number(std::string_view name) {
  const bool negative = !name.empty() && name.front() == '-';
  if (negative) {
    name.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : name) {
    // The signed step makes characters below '0' negative, and the unsigned sum then wraps: "1"
    // followed by a space is 10 - 16, which ends up as -6.
    value = value * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(c) - '0');
  }
  if (negative) {
    // Two's complement negation by hand, well defined on an unsigned value; the cut to 32 bits
    // below keeps the sign.
    value = ~value + 1;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

void blend_cursor_image(const XFixesCursorImage &cursor, img_t &img, int offset_x, int offset_y) {
  if (!img.data || img.pixel_pitch != 4 || !cursor.pixels) {
    return;  // only 32-bit pictures hold BGRA pixels
  }
  // The hot spot is the pixel that sits at the pointer position, so subtracting it gives the
  // cursor's top-left corner, and the offset moves that into the picture's coordinates.
  const int x = cursor.x - cursor.xhot - offset_x;
  const int y = cursor.y - cursor.yhot - offset_y;
  const int cursor_w = cursor.width, cursor_h = cursor.height;
  // Rows and columns are clipped before the loops, so no pixel outside the picture is touched. For
  // a 3-wide cursor at x = 6 in an 8-wide picture, columns 0 and 1 remain; a cursor wholly outside
  // leaves an empty range.
  const int first_row = std::max(0, -y), first_col = std::max(0, -x);
  const int end_row = std::min(cursor_h, img.height - y), end_col = std::min(cursor_w, img.width - x);
  for (int i = first_row; i < end_row; ++i) {
    std::uint8_t *row = img.data + static_cast<std::ptrdiff_t>(y + i) * img.row_pitch;
    for (int j = first_col; j < end_col; ++j) {
      // XFixes stores each 32-bit pixel in an unsigned long, which may be 64 bits wide; the pixel
      // is in the low half.
      const auto src = static_cast<std::uint32_t>(cursor.pixels[i * cursor_w + j]);
      std::uint8_t *dst = row + static_cast<std::ptrdiff_t>(x + j) * 4;
      const std::uint32_t alpha = src >> 24;
      if (alpha == 255) {
        for (int k = 0; k < 4; ++k) {
          dst[k] = static_cast<std::uint8_t>(src >> (8 * k));
        }
        continue;
      }
      // XFixes delivers premultiplied colours: keep (255 - alpha) of the picture.
      const std::uint32_t keep = 255 - alpha;
      for (int k = 0; k < 3; ++k) {
        // Adding 127 rounds to the nearest value: alpha 128 over 200 gives (200 * 127 + 127) / 255
        // = 100, plus the cursor's 64. A premultiplied colour is at most alpha, so the sum stays
        // within 255. The picture's fourth byte is left alone.
        dst[k] = static_cast<std::uint8_t>((dst[k] * keep + 127) / 255 + ((src >> (8 * k)) & 0xFF));
      }
    }
  }
}

cursor_image_t fetch_cursor(Display *display) {
  cursor_image_t cursor{display ? XFixesGetCursorImage(display) : nullptr};
  if (!cursor) {
    BOOST_LOG(logging::error) << "Couldn't get cursor from XFixesGetCursorImage";
  }
  return cursor;
}

void blend_cursor(Display *display, img_t &img, int offset_x, int offset_y) {
  // Without a cursor image the picture stays as grabbed and the frame still goes out.
  if (auto cursor = fetch_cursor(display)) {
    blend_cursor_image(*cursor, img, offset_x, offset_y);
  }
}

capture_e server_gone() {
  BOOST_LOG(logging::error) << "The X server went away: the capture ends";
  return capture_e::error;
}

} // namespace x11

x11_img_t::~x11_img_t() {
  if (ximage) {
    // Frees the pixels along with the structure, so the image's data pointer is valid no longer
    // than ximage.
    XDestroyImage(ximage);
  }
}

x11_attr_t::x11_attr_t(mem_type_e mem_type) : xdisplay_(x11::open_display()), mem_type_(mem_type) {
  // Set before any refresh task exists: the task reads it on its own thread.
  if (xdisplay_) {
    xwindow_ = DefaultRootWindow(xdisplay_.get());
  }
}

void x11_attr_t::refresh() {
  XWindowAttributes attr{};
  // A failed query keeps the last known size and so looks like no change; in the capture loop it
  // is the grab after it that notices a lost server.
  if (xdisplay_ && x11::XGetWindowAttributes(xdisplay_.get(), xwindow_, &attr)) {
    root_size_ = x11::pack_size(attr.width, attr.height);
  }
}

bool x11_attr_t::root_size_changed() const {
  return root_size_.load() != x11::pack_size(env_width, env_height);
}

int x11_attr_t::init(const std::string &display_name, const video::config_t &config) {
  if (!xdisplay_) {
    BOOST_LOG(logging::error) << "Could not open X11 display";
    return -1;
  }
  if (config.framerate <= 0) {
    BOOST_LOG(logging::error) << "Invalid frame rate for X11 capture: " << config.framerate;
    return -1;
  }
  // 60 frames a second give 16,666,666 ns. The check above also rules out a division by zero.
  delay_ = std::chrono::nanoseconds(1'000'000'000 / config.framerate);
  refresh();
  const auto root = root_size_.load();
  const int root_width = static_cast<int>(root >> 32), root_height = static_cast<int>(root & 0xFFFFFFFF);
  width = root_width;
  height = root_height;

  // -1 stands for the whole desktop, so the name "-1" has the same effect as an empty one.
  const std::int32_t number = display_name.empty() ? -1 : x11::display_number(display_name);
  if (number != -1 && select_output(number) != 0) {
    return -1;
  }
  env_width = root_width;
  env_height = root_height;
  return 0;
}

// Narrows the capture to the CRTC that shows output `number` (numbered as the
// names lister numbers them); an output without one leaves the whole desktop.
int x11_attr_t::select_output(std::int32_t number) {
  BOOST_LOG(logging::info) << "Configuring selected display (" << number << ") to stream";
  x11::screen_res_t res{x11::XRRGetScreenResources(xdisplay_.get(), xwindow_)};
  x11::output_info_t chosen;
  // The walk stops at the wanted number. If it never matches, as with -2, the walk runs to the end
  // and counted is the total that the error reports.
  const int counted = x11::walk_outputs(xdisplay_.get(), res.get(), [&](x11::output_info_t info, int k) {
    if (k != number) {
      return false;
    }
    chosen = std::move(info);
    return true;
  });
  if (!chosen) {
    BOOST_LOG(logging::error) << "Could not stream display number [" << number << "], there are only [" << counted
                              << "] displays.";
    return -1;
  }
  x11::crtc_info_t crtc{chosen->crtc ? x11::XRRGetCrtcInfo(xdisplay_.get(), res.get(), chosen->crtc) : nullptr};
  if (!crtc) {
    BOOST_LOG(logging::warning) << "Couldn't get requested display info, defaulting to recording entire virtual desktop";
    return 0;
  }
  BOOST_LOG(logging::info) << "Streaming display: " << std::string(chosen->name, chosen->nameLen) << " with res "
                           << crtc->width << 'x' << crtc->height << " offset by " << crtc->x << 'x' << crtc->y;
  width = static_cast<int>(crtc->width);
  height = static_cast<int>(crtc->height);
  offset_x = crtc->x;
  offset_y = crtc->y;
  return 0;
}

bool x11_attr_t::grab(x11_img_t &img) {
  XImage *ximage = x11::XGetImage(xdisplay_.get(), xwindow_, offset_x, offset_y, width, height, AllPlanes, ZPixmap);
  img.frame_timestamp = std::chrono::steady_clock::now();
  if (!ximage) {
    BOOST_LOG(logging::error) << "XGetImage failed";
    return false;
  }
  // The old picture is freed only once the new one is there, so a failed grab leaves the image as
  // it was.
  if (img.ximage) {
    XDestroyImage(img.ximage);
  }
  img.ximage = ximage;
  img.data = reinterpret_cast<std::uint8_t *>(ximage->data);
  img.width = ximage->width;
  img.height = ximage->height;
  img.pixel_pitch = ximage->bits_per_pixel / 8;
  img.row_pitch = ximage->bytes_per_line;
  return true;
}

capture_e x11_attr_t::capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) {
  x11::frame_pacer_t pacer(delay_, sleep_overshoot_logger);
  for (;;) {
    pacer.wait();
    const bool draw_cursor = *cursor;
    refresh();
    // Checked before an image is pulled, so a resize takes none from the pool.
    if (root_size_changed()) {
      BOOST_LOG(logging::warning) << "X dimensions changed in non-SHM mode, request reinit";
      return capture_e::reinit;
    }
    std::shared_ptr<img_t> img;
    if (!pull(img)) {
      return capture_e::interrupted;
    }
    if (!grab(static_cast<x11_img_t &>(*img))) {
      // A refused grab asks for a display of the new size; a lost server
      // leaves nothing to capture until one is back.
      return x11::connection_lost(xdisplay_.get()) ? x11::server_gone() : capture_e::reinit;
    }
    if (draw_cursor) {
      x11::blend_cursor(xdisplay_.get(), *img, offset_x, offset_y);
    }
    if (!push(std::move(img), true)) {
      return capture_e::ok;
    }
  }
}

std::shared_ptr<img_t> x11_attr_t::alloc_img() {
  return std::make_shared<x11_img_t>();
}

int x11_attr_t::dummy_img(img_t *img) {
  if (!img) {
    return -1;
  }
  refresh();
  // A changed size counts as success with the image left unfilled; the capture loop makes the same
  // comparison and asks for a new display.
  if (root_size_changed()) {
    BOOST_LOG(logging::warning) << "X dimensions changed in non-SHM mode, request reinit";
    return 0;
  }
  if (!grab(static_cast<x11_img_t &>(*img))) {
    return -1;
  }
  x11::blend_cursor(xdisplay_.get(), *img, offset_x, offset_y);
  return 0;
}

std::unique_ptr<avcodec_encode_device_t> x11_attr_t::make_avcodec_encode_device(pix_fmt_e) {
  // The devices take the size of the captured area, so initialisation has to come first.
  switch (mem_type_) {
    case mem_type_e::vaapi: return va::make_avcodec_encode_device_full_frame(width, height, false);
    case mem_type_e::cuda: return cuda::make_avcodec_encode_device(width, height, false);
    default: return std::make_unique<avcodec_encode_device_t>();
  }
}

std::vector<std::string> x11_display_names() {
  if (x11::init() || x11::xcb_init()) {
    BOOST_LOG(logging::error) << "Couldn't init x11 libraries";
    return {};
  }
  BOOST_LOG(logging::info) << "Detecting displays";
  x11::xdisplay_t display{x11::open_display()};
  if (!display) {
    BOOST_LOG(logging::error) << "Could not open X11 display";
    return {};
  }
  x11::screen_res_t res{x11::XRRGetScreenResources(display.get(), DefaultRootWindow(display.get()))};
  const int count = x11::walk_outputs(display.get(), res.get(), [](x11::output_info_t info, int k) {
    const std::string name(info->name, info->nameLen);
    BOOST_LOG(logging::info) << "Detected display: " << name << " (id: " << k << ")" << name
                             << " connected: " << (info->connection == RR_Connected ? 1 : 0);
    return false;
  });
  std::vector<std::string> names;
  // The names are just the numbers, disconnected outputs included, and init() turns them back into
  // positions in the same walk.
  for (int k = 0; k < count; ++k) {
    names.push_back(std::to_string(k));
  }
  return names;
}

} // namespace platf
