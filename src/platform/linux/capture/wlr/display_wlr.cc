/*
 * Captures one Wayland output for streaming and lists the outputs there are. The factory
 * wl_display picks the display class by memory type and runs init, which connects, selects a
 * monitor and fixes the frame size. capture then loops: it waits for the pacer, grabs a frame by
 * dispatching Wayland events, and lets the subclass's hand_over fill a pooled image and push it.
 * wl_display_names uses a connection of its own and leaves the desktop size in env_width and
 * env_height; init copies them, so a listing has to come first for them to be current.
 */
#include "src/platform/linux/capture/wlr/display_wlr.h"

#include "src/core/logging.h"
#include "src/platform/linux/capture/frame_pacer.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/wlr/wlr.h"
#include "src/platform/linux/va/va.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace wl {

int env_width = 0;
int env_height = 0;

namespace {

using namespace std::chrono_literals;

// A frame that has not come by then is pushed as missing.
constexpr auto frame_deadline = 1s;
// The largest output side taken, far beyond any display's.
constexpr std::int32_t max_side = 32768;

// Connects and binds the globals a capture needs; the log line names what is
// missing, at the severity the caller gives.
bool connect(wl::display_t &display, interface_t &globals, logging::logger_t &missing_log) {
  if (display.init() != 0) {
    return false;
  }
  globals.listen(display.registry());
  // The globals are announced in answer to the registry listener, so both checks below depend on
  // this round trip having finished.
  display.roundtrip();
  if (!globals[interface_t::XDG_OUTPUT]) {
    BOOST_LOG(missing_log) << "[wlgrab] Missing Wayland wire for xdg_output";
    return false;
  }
  if (!globals[interface_t::WLR_EXPORT_DMABUF]) {
    BOOST_LOG(missing_log) << "[wlgrab] Missing Wayland wire for wlr-export-dmabuf";
    return false;
  }
  // Needs the output manager, hence after the xdg_output check.
  for (auto &monitor : globals.monitors) {
    monitor->listen(globals.output_manager);
  }
  // The monitors' listeners were added after the first round trip; what they report has arrived
  // only once this second one is done.
  display.roundtrip();
  return true;
}

// The list must not be empty, since front() is the fallback; init checks that before calling. The
// reference points into globals and lives no longer than it.
const monitor_t &select_monitor(const interface_t &globals, const std::string &name) {
  const auto &monitors = globals.monitors;
  if (name.empty()) {
    return *monitors.front();
  }
  const auto by_name = std::find_if(monitors.begin(), monitors.end(), [&](const auto &m) { return m->name == name; });
  if (by_name != monitors.end()) {
    return **by_name;
  }
  // Tried only after the names, so an output really called "1" wins over the second in the list.
  // Other text usually lands out of range and falls through to the first monitor: "DP-1" reads as
  // 20000 + 3200 - 30 + 1 = 23171.
  const std::int64_t index = output_number(name);
  if (index >= 0 && index < static_cast<std::int64_t>(monitors.size())) {
    return *monitors[static_cast<std::size_t>(index)];
  }
  return *monitors.front();
}

platf::capture_e compositor_gone() {
  BOOST_LOG(logging::error) << "[wlgrab] The compositor went away: the capture ends";
  return platf::capture_e::error;
}

} // namespace

std::int64_t output_number(std::string_view name) {
  const bool negative = !name.empty() && name.front() == '-';
  if (negative) {
    name.remove_prefix(1);
  }
  // Unsigned arithmetic: any text gives a number, overflow wraps.
  std::uint64_t value = 0;
  for (const char c : name) {
    // A character below '0' counts as a negative digit, which wraps and still sums correctly
    // modulo 2^64: "1-" is 10 - 3 = 7.
    value = value * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<unsigned char>(c)) - 48);
  }
  return static_cast<std::int64_t>(negative ? std::uint64_t{0} - value : value);
}

// ---------------------------------------------------------------------------
// wlr_t

int wlr_t::init(platf::mem_type_e mem_type, const std::string &display_name, const video::config_t &config) {
  BOOST_LOG(logging::info) << "[wlgrab] Requested frame rate [" << config.framerate << "fps]";
  if (config.framerate <= 0) {
    BOOST_LOG(logging::error) << "[wlgrab] The frame rate must be above zero";
    return -1;
  }
  // Integer division, which the check above keeps from dividing by zero: 60 fps gives 16,666,666
  // ns.
  delay_ = std::chrono::nanoseconds{1'000'000'000 / config.framerate};
  mem_type_ = mem_type;

  if (!connect(display_, interface_, logging::error)) {
    return -1;
  }
  if (interface_.monitors.empty()) {
    BOOST_LOG(logging::error) << "[wlgrab] No monitors found";
    return -1;
  }
  const monitor_t &monitor = select_monitor(interface_, display_name);
  const auto &v = monitor.viewport;
  // Images are allocated at this size: a compositor that sent no mode, or an
  // impossible one, gets no display rather than a huge or negative allocation.
  if (v.width <= 0 || v.height <= 0 || v.width > max_side || v.height > max_side) {
    BOOST_LOG(logging::error) << "[wlgrab] Monitor [" << monitor.description << "] has no usable size: " << v.width
                              << 'x' << v.height;
    return -1;
  }
  output_ = monitor.output;
  offset_x = v.offset_x;
  offset_y = v.offset_y;
  width = v.width;
  height = v.height;
  // The wl:: prefix is needed because the display's own members hide the namespace variables. The
  // values are 0 if no listing has filled them yet.
  this->env_width = wl::env_width;
  this->env_height = wl::env_height;

  BOOST_LOG(logging::info) << "[wlgrab] Selected monitor [" << monitor.description << "] for streaming";
  BOOST_LOG(logging::debug) << "[wlgrab] Offset: " << offset_x << 'x' << offset_y;
  BOOST_LOG(logging::debug) << "[wlgrab] Resolution: " << width << 'x' << height;
  BOOST_LOG(logging::debug) << "[wlgrab] Desktop Resolution: " << this->env_width << 'x' << this->env_height;
  return 0;
}

// Requests one frame and runs the event loop until it is there, has failed or the deadline has
// passed. The result separates a late frame, which capture survives, from a failure that calls for
// a new display and from a lost connection.
wlr_t::wait_e wlr_t::grab(bool cursor) {
  const auto deadline = std::chrono::steady_clock::now() + frame_deadline;
  dmabuf_.listen(interface_.screencopy_manager, interface_.dmabuf_interface, output_, cursor);
  while (dmabuf_.status == dmabuf_t::WAITING) {
    // Recomputed on each pass, because a dispatch may return after events that do not complete the
    // frame; the whole wait stays bound to one deadline.
    const auto left = deadline - std::chrono::steady_clock::now();
    // Whole milliseconds, truncated toward zero: a wait less than 1 ms late
    // still polls once.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // At 0.4 ms late the timeout truncates to 0 and one more poll is made; from 1 ms late the loop
    // gives up first, so dispatch never gets a negative timeout.
    if (left < -999'999ns || !display_.dispatch(static_cast<int>(left_ms))) {
      // A false dispatch can mean a timeout or a broken connection; has_error tells them apart.
      return display_.has_error() ? wait_e::gone : wait_e::timed_out;
    }
  }
  if (dmabuf_.status == dmabuf_t::FAILED) {
    return display_.has_error() ? wait_e::gone : wait_e::failed;
  }
  const auto &sd = dmabuf_.current_frame->sd;
  // Another size: the output's mode changed, the display must be made anew.
  return sd.width == width && sd.height == height ? wait_e::ready : wait_e::failed;
}

platf::capture_e wlr_t::capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *cursor) {
  platf::frame_pacer_t pacer(delay_, sleep_overshoot_logger);
  while (true) {
    pacer.wait();
    // The cursor flag is read again for every frame, so a change takes effect at the next grab.
    switch (grab(*cursor)) {
      case wait_e::timed_out:
        // With no frame the image pool is not touched, and the push's result is the one way this
        // branch can end the capture.
        if (!push(nullptr, false)) {
          return platf::capture_e::ok;
        }
        continue;
      case wait_e::failed: return platf::capture_e::reinit;
      case wait_e::gone: return compositor_gone();
      // Leaves only the switch, on to hand_over; the timed-out case uses continue to skip it.
      case wait_e::ready: break;
    }
    if (const auto end = hand_over(push, pull)) {
      return *end;
    }
  }
}

// ---------------------------------------------------------------------------
// wlr_vram_t

std::shared_ptr<platf::img_t> wlr_vram_t::alloc_img() {
  auto img = std::make_shared<egl::img_descriptor_t>();
  img->width = width;
  img->height = height;
  img->serial = std::numeric_limits<std::uint64_t>::max();
  return img;
}

std::optional<platf::capture_e> wlr_vram_t::hand_over(const platf::push_image_fn &push,
                                                      const platf::pull_image_fn &pull) {
  std::shared_ptr<platf::img_t> img;
  // Pulled before the descriptors change hands: if this fails, they still belong to the grabber.
  if (!pull(img)) {
    return platf::capture_e::interrupted;
  }
  // The pool holds only images of this display's alloc_img.
  auto &desc = static_cast<egl::img_descriptor_t &>(*img);
  // A pooled image may still carry an earlier frame, so the reset has to come before the new
  // surface is stored.
  desc.reset();
  // Numbers start at 1, which sets the first frame apart from a new image's 0.
  desc.sequence = ++sequence_;
  // The image takes the descriptors over: the grabber no longer closes them.
  auto &frame = dmabuf_.current_frame->sd;
  desc.surface = frame;
  // Must follow the copy above; in the other order the image would receive the four -1 values.
  frame.fds = {-1, -1, -1, -1};
  if (!push(std::move(img), true)) {
    return platf::capture_e::ok;
  }
  return std::nullopt;
}

std::unique_ptr<platf::avcodec_encode_device_t> wlr_vram_t::make_avcodec_encode_device(platf::pix_fmt_e) {
  // The factory makes this class for vaapi and cuda only, so the default case serves displays
  // constructed directly.
  switch (mem_type_) {
    case platf::mem_type_e::vaapi:
      return va::make_avcodec_encode_device_on_render_node(width, height, 0, 0, true);
    case platf::mem_type_e::cuda: return cuda::make_avcodec_gl_encode_device(width, height, 0, 0);
    default: return std::make_unique<platf::avcodec_encode_device_t>();
  }
}

// ---------------------------------------------------------------------------
// wlr_ram_t

bool wlr_ram_t::attach_egl(egl::display_t egl_display) {
  if (!egl_display) {
    return false;
  }
  // Stored before the context is made, because the context is created from the handle this member
  // owns.
  egl_display_ = std::move(egl_display);
  // The context's GL table holds glGetTextureSubImage, the read bounded by
  // the destination's size.
  ctx_ = egl::make_context(egl_display_.get());
  return ctx_.has_value();
}

std::shared_ptr<platf::img_t> wlr_ram_t::alloc_img() {
  auto img = std::make_shared<img_t>();
  img->width = width;
  img->height = height;
  img->pixel_pitch = 4;
  // Rows have no padding: 1920 pixels take 7680 bytes. A multiple of 4 also meets GL's default
  // pack alignment, so the read in hand_over fills the rows without gaps.
  img->row_pitch = width * 4;
  // Widened before multiplying: the largest size init accepts, 32768 x 32768, needs 4 GiB, more
  // than an int holds. The destructor of img_t frees it with delete[].
  img->data = new std::uint8_t[static_cast<std::size_t>(height) * static_cast<std::size_t>(img->row_pitch)];
  return img;
}

std::optional<platf::capture_e> wlr_ram_t::hand_over(const platf::push_image_fn &push,
                                                     const platf::pull_image_fn &pull) {
  // Imported before an image is pulled, so a frame EGL refuses costs no pooled image and leads to
  // a reinit.
  auto rgb = egl::import_source(egl_display_.get(), dmabuf_.current_frame->sd);
  if (!rgb) {
    return platf::capture_e::reinit;
  }
  std::shared_ptr<platf::img_t> img;
  if (!pull(img)) {
    return platf::capture_e::interrupted;
  }
  const auto &gl = egl::gl;
  // The binding serves only the two size queries for the log line; the read below names its
  // texture directly.
  gl.glBindTexture(GL_TEXTURE_2D, rgb->textures[0]);
  GLint texture_width = 0;
  GLint texture_height = 0;
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &texture_width);
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &texture_height);
  BOOST_LOG(logging::debug) << "[wlgrab] width and height: w " << texture_width << " h " << texture_height;
  // Reads level 0 at the display's size, which grab has already matched against the frame. GL_BGRA
  // with unsigned bytes gives the B, G, R, A order in memory.
  egl::gl.glGetTextureSubImage(rgb->textures[0], 0, 0, 0, 0, width, height, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                         img->height * img->row_pitch, img->data);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  // The pixels are in system memory by now, so the imported texture is released before the push
  // rather than held during it.
  rgb.reset();
  if (!push(std::move(img), true)) {
    return platf::capture_e::ok;
  }
  return std::nullopt;
}

std::unique_ptr<platf::avcodec_encode_device_t> wlr_ram_t::make_avcodec_encode_device(platf::pix_fmt_e) {
  // A display from the factory has type system or unknown here and so gets the plain device.
  switch (mem_type_) {
    case platf::mem_type_e::vaapi: return va::make_avcodec_encode_device_full_frame(width, height, false);
    case platf::mem_type_e::cuda: return cuda::make_avcodec_encode_device(width, height, false);
    default: return std::make_unique<platf::avcodec_encode_device_t>();
  }
}

} // namespace wl

// ---------------------------------------------------------------------------
// The back-end's entry points

namespace platf {

std::shared_ptr<display_t> wl_display(mem_type_e mem_type, const std::string &display_name,
                                      const video::config_t &config) {
  switch (mem_type) {
    case mem_type_e::vaapi:
    case mem_type_e::cuda: {
      auto display = std::make_shared<wl::wlr_vram_t>(mem_type);
      if (display->init(mem_type, display_name, config) != 0) {
        return nullptr;
      }
      return display;
    }
    case mem_type_e::system:
    case mem_type_e::unknown: {
      auto display = std::make_shared<wl::wlr_ram_t>(mem_type);
      // The order matters: init opens the connection that the EGL display is made on, and the
      // short circuit skips EGL when init fails.
      if (display->init(mem_type, display_name, config) != 0 ||
          !display->attach_egl(egl::make_display(egl::native_display(display->connection())))) {
        return nullptr;
      }
      return display;
    }
  }
  // Reached only by a value outside the four cases above.
  BOOST_LOG(logging::error) << "[wlgrab] Could not initialize display with the given hw device type.";
  return nullptr;
}

std::vector<std::string> wl_display_names() {
  // A connection just for this listing, closed on return; the names are copied out. Declared
  // first, it outlives the globals bound on it.
  wl::display_t display;
  wl::interface_t globals;
  if (!wl::connect(display, globals, logging::warning)) {
    return {};
  }
  // Cleared only once the connection has worked, so a failed listing keeps the previous desktop
  // size.
  wl::env_width = 0;
  wl::env_height = 0;
  std::vector<std::string> names;
  BOOST_LOG(logging::info) << "[wlgrab] -------- Start of Wayland monitor list --------";
  for (std::size_t i = 0; i < globals.monitors.size(); ++i) {
    const auto &monitor = *globals.monitors[i];
    const auto &v = monitor.viewport;
    // The desktop reaches to the furthest right and bottom edges: 1920 x 1080 monitors at x = 0
    // and x = 1920 give 3840 x 1080.
    wl::env_width = std::max(wl::env_width, v.offset_x + v.width);
    wl::env_height = std::max(wl::env_height, v.offset_y + v.height);
    BOOST_LOG(logging::info) << "[wlgrab] Monitor " << i << " is " << monitor.name << ": " << monitor.description;
    // A nameless monitor is listed by its index, which select_monitor can turn back into the same
    // position: "2" finds the third monitor, provided the order is unchanged and no output has
    // that name.
    names.push_back(monitor.name.empty() ? std::to_string(i) : monitor.name);
  }
  BOOST_LOG(logging::info) << "[wlgrab] --------- End of Wayland monitor list ---------";
  return names;
}

} // namespace platf
