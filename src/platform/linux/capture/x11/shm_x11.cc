#include "src/platform/linux/capture/x11/display_x11.h"
#include "src/platform/linux/capture/x11/x11.h"

#include "src/core/logging.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

using namespace std::literals;

namespace platf {

namespace {

void free_reply(xcb_shm_get_image_reply_t *reply) {
  std::free(reply);
}
using image_reply_t = util::uniq_ptr<xcb_shm_get_image_reply_t, free_reply>;

struct segment_t {
  xcb_shm_seg_t seg = 0;
  int id = -1;
  void *addr = reinterpret_cast<void *>(-1);
  bool marked_for_removal = false;
};

// A segment of `bytes` that only this user may read or write, attached by the
// server and here. Once both hold it, it is marked for removal, so that it goes
// with the last detach, also when the host or the server dies. Empty (nothing
// left behind) when the server refuses it; `why` says what failed.
std::optional<segment_t> make_segment(xcb_connection_t *connection, std::size_t bytes, std::string &why) {
  segment_t s;
  s.id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s.id == -1) {
    why = "shmget failed";
    return std::nullopt;
  }
  s.seg = x11::xcb_generate_id(connection);
  if (xcb_generic_error_t *error = x11::xcb_request_check(
        connection, x11::xcb_shm_attach_checked(connection, s.seg, static_cast<std::uint32_t>(s.id), 0))) {
    why = "xcb_shm_attach failed: X11 error " + std::to_string(static_cast<int>(error->error_code));
    std::free(error);
    shmctl(s.id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  s.addr = shmat(s.id, nullptr, 0);
  if (s.addr == reinterpret_cast<void *>(-1)) {
    why = "shmat failed";
    x11::xcb_shm_detach(connection, s.seg);
    x11::xcb_flush(connection);
    shmctl(s.id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  s.marked_for_removal = shmctl(s.id, IPC_RMID, nullptr) == 0;
  return s;
}

} // namespace

shm_img_t::~shm_img_t() {
  if (seg != 0 && connection) {
    x11::xcb_shm_detach(connection.get(), seg);
    x11::xcb_flush(connection.get());
  }
  if (segment != reinterpret_cast<void *>(-1)) {
    shmdt(segment);
  }
  if (shm_id != -1 && !marked_for_removal) {
    shmctl(shm_id, IPC_RMID, nullptr);
  }
}

shm_attr_t::shm_attr_t(mem_type_e mem_type)
    : x11_attr_t(mem_type), next_refresh_(std::chrono::steady_clock::now() + refresh_interval) {}

shm_attr_t::~shm_attr_t() {
  // The connection may outlive the display (images hold their segments on
  // it), so the server lets go of the display's segment now.
  if (seg_ != 0 && xcb_) {
    x11::xcb_shm_detach(xcb_.get(), seg_);
    x11::xcb_flush(xcb_.get());
  }
  if (shm_data_ != reinterpret_cast<void *>(-1)) {
    shmdt(shm_data_);
  }
  if (shm_id_ != -1 && !shm_marked_for_removal_) {
    shmctl(shm_id_, IPC_RMID, nullptr);
  }
  xcb_.reset();  // the connection stays while images hold their segments on it
  shm_xdisplay_.reset();
}

int shm_attr_t::init(const std::string &display_name, const video::config_t &config) {
  if (x11_attr_t::init(display_name, config) != 0) {
    return 1;
  }
  shm_xdisplay_.reset(x11::open_display());
  xcb_.reset(x11::xcb_connect(nullptr, nullptr), x11::disconnect);
  if (!shm_xdisplay_ || x11::xcb_connection_has_error(xcb_.get())) {
    return -1;
  }
  const xcb_query_extension_reply_t *shm_ext = x11::xcb_get_extension_data(xcb_.get(), x11::xcb_shm_id);
  if (!shm_ext || !shm_ext->present) {
    BOOST_LOG(logging::error) << "Missing SHM extension";
    return -1;
  }
  screen_ = x11::xcb_setup_roots_iterator(x11::xcb_get_setup(xcb_.get())).data;
  std::string why;
  auto segment = make_segment(xcb_.get(), static_cast<std::size_t>(width) * height * 4, why);
  if (!segment) {
    BOOST_LOG(logging::error) << why;
    return -1;
  }
  seg_ = segment->seg;
  shm_id_ = segment->id;
  shm_data_ = segment->addr;
  shm_marked_for_removal_ = segment->marked_for_removal;
  return 0;
}

capture_e shm_attr_t::capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) {
  x11::frame_pacer_t pacer(delay_, sleep_overshoot_logger);
  const auto frame_bytes = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4;
  for (;;) {
    pacer.wait();
    const bool draw_cursor = *cursor;
    // The root window's size is asked for every 2 seconds, here on the capture
    // thread: a task-pool worker that waits for the X server would hold every
    // session's input back meanwhile.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_refresh_) {
      refresh();
      next_refresh_ = now + refresh_interval;
    }
    if (root_size_changed()) {
      BOOST_LOG(logging::warning) << "X dimensions changed in SHM mode, request reinit";
      return capture_e::reinit;
    }
    // The server writes the frame straight into an image with a segment of
    // its own; into the display's segment for one without, to be copied.
    std::shared_ptr<img_t> img;
    if (!pull(img)) {
      return capture_e::interrupted;
    }
    const auto *own = dynamic_cast<shm_img_t *>(img.get());
    const bool direct = own && own->seg != 0 && own->connection == xcb_;
    const auto cookie = x11::xcb_shm_get_image_unchecked(
      xcb_.get(), screen_->root, static_cast<std::int16_t>(offset_x), static_cast<std::int16_t>(offset_y),
      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
      direct ? own->seg : seg_, 0);
    const auto frame_time = std::chrono::steady_clock::now();
    // The cursor is asked for on the other connection while the server copies
    // the picture: one round trip for both instead of one after the other.
    x11::cursor_image_t cursor_image;
    if (draw_cursor) {
      x11::xcb_flush(xcb_.get());
      cursor_image = x11::fetch_cursor(shm_xdisplay_.get());
    }
    image_reply_t reply{x11::xcb_shm_get_image_reply(xcb_.get(), cookie, nullptr)};
    if (!reply) {
      if (x11::xcb_connection_has_error(xcb_.get()) || x11::connection_lost(xdisplay_.get())) {
        return x11::server_gone();
      }
      BOOST_LOG(logging::error) << "Could not get image reply";
      return capture_e::reinit;
    }
    if (!direct && frame_bytes) {
      std::memcpy(img->data, shm_data_, frame_bytes);
    }
    img->frame_timestamp = frame_time;
    if (draw_cursor) {
      if (x11::connection_lost(shm_xdisplay_.get())) {
        return x11::server_gone();
      }
      if (cursor_image) {
        x11::blend_cursor_image(*cursor_image, *img, offset_x, offset_y);
      }
    }
    reply.reset();
    if (!push(std::move(img), true)) {
      return capture_e::ok;
    }
  }
}

std::shared_ptr<img_t> shm_attr_t::alloc_img() {
  auto img = std::make_shared<shm_img_t>();
  img->width = width;
  img->height = height;
  img->pixel_pitch = 4;
  img->row_pitch = width * 4;
  const auto bytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(img->row_pitch);
  std::string why;
  if (auto segment = xcb_ ? make_segment(xcb_.get(), bytes, why) : std::nullopt) {
    // A fresh segment reads as black until the first frame.
    img->connection = xcb_;
    img->seg = segment->seg;
    img->shm_id = segment->id;
    img->segment = segment->addr;
    img->marked_for_removal = segment->marked_for_removal;
    img->data = static_cast<std::uint8_t *>(segment->addr);
    return img;
  }
  if (!segment_warned_.exchange(true)) {
    BOOST_LOG(logging::warning) << "Capturing through a copy: no shared-memory segment for an image (" << why << ")";
  }
  img->pixels.reset(new std::uint8_t[bytes]());
  img->data = img->pixels.get();
  return img;
}

// The picture the encoder shows until the first capture: black, whatever the
// image's memory held before.
int shm_attr_t::dummy_img(img_t *img) {
  if (!img) {
    return -1;
  }
  if (img->data) {
    std::memset(img->data, 0, static_cast<std::size_t>(img->height) * img->row_pitch);
  }
  return 0;
}

std::shared_ptr<display_t> x11_display(mem_type_e mem_type, const std::string &display_name,
                                       const video::config_t &config) {
  switch (mem_type) {
    case mem_type_e::system:
    case mem_type_e::vaapi:
    case mem_type_e::cuda:
    case mem_type_e::unknown: break;
    default:
      BOOST_LOG(logging::error) << "Could not initialize x11 display with the given hw device type";
      return nullptr;
  }
  if (x11::load_xcb_shm() || x11::load_xcb() || x11::load_x11() || x11::load_xrandr() || x11::load_xfixes()) {
    BOOST_LOG(logging::error) << "Couldn't init x11 libraries";
    return nullptr;
  }
  auto shm_disp = std::make_shared<shm_attr_t>(mem_type);
  const int status = shm_disp->init(display_name, config);
  if (status > 0) {
    return nullptr;
  }
  if (status == 0) {
    return shm_disp;
  }
  shm_disp.reset();  // its segment and connections go before the plain display opens its own
  auto x11_disp = std::make_shared<x11_attr_t>(mem_type);
  if (x11_disp->init(display_name, config) != 0) {
    return nullptr;
  }
  return x11_disp;
}

} // namespace platf
