/*
 * Captures the X screen or one of its outputs through NvFBC and pushes the frames to the pipeline
 * at a fixed pace. nvfbc_display_names runs the CUDA and NvFBC initialisation and lists outputs by
 * index; nvfbc_display refuses to build a display until initialised() holds. display_t::init turns
 * such an index into a capture box and session parameters, and capture then loops over grab, pull,
 * copy and push. The loop's helpers share handle_ and params_, and restart_session and
 * test_direct_capture rewrite the parameters before they start a session.
 */
#include "src/platform/linux/capture/nvfbc/display_nvfbc.h"

#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/nvfbc.h"
#include "src/platform/linux/capture/nvfbc/toolkit.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>

namespace cuda::nvfbc {

const gpu_t *build_gpu();

namespace {

using clock_t_ = std::chrono::steady_clock;

// Not owned: a test keeps the object alive for as long as it is set.
const gpu_t *test_gpu = nullptr;

constexpr std::uint32_t grab_timeout_ms = 150;

// A time already past returns at once. The rest is split because tv_nsec must stay below one
// second: 1.5 s becomes 1 and 500000000.
void sleep_until(clock_t_::time_point when) {
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(when - clock_t_::now()).count();
  if (remaining <= 0) {
    return;
  }
  timespec ts{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
  // nanosleep writes the time still left into ts when a signal interrupts it, so the next turn
  // sleeps just the remainder.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// Bounded by the array size, so a name that fills the field without a terminator is not read past
// its end. The view points into output and must not outlive it.
std::string_view output_name(const output_t &output) {
  return {output.name, strnlen(output.name, sizeof(output.name))};
}

// The whole name as a decimal number, or none.
std::optional<long long> parse_index(const std::string &name) {
  long long n = 0;
  const char *end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, n);
  // Text after the digits, as in "1a", leaves ptr short of the end; an empty or overflowing name
  // sets ec. "-1" does parse, and choose_tracking turns it down by range.
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return n;
}

} // namespace

const gpu_t *gpu() {
  return test_gpu ? test_gpu : build_gpu();
}

void set_gpu_for_test(const gpu_t *g) {
  test_gpu = g;
}

// Keeps loops and indices inside the status's outputs array even when the driver reports more: 7
// reported outputs give 5.
std::uint32_t readable_outputs(const status_t &status) {
  return std::min<std::uint32_t>(status.output_count, max_outputs);
}

tracking_t choose_tracking(const std::string &display_name, const status_t &status) {
  tracking_t t;
  // The whole screen is the starting answer, so each fallback below can simply return t.
  t.box = {0, 0, status.screen_width, status.screen_height};
  if (display_name.empty()) {
    return t;
  }
  if (!status.xrandr_available) {
    BOOST_LOG(logging::warning) << "XrandR not available, streaming entire virtual desktop";
    return t;
  }
  const std::uint32_t count = readable_outputs(status);
  const auto n = parse_index(display_name);
  // The comparison is made in long long, so a huge number is not cut down to a valid index. With
  // two outputs "1" picks the second, while "2" and "DP-1" fall through to the warning.
  if (n && *n >= 0 && *n < count) {
    const output_t &output = status.outputs[*n];
    t.tracking_type = tracking_output;
    // The session is told the output's own id, which need not equal its index in the list.
    t.output_id = output.id;
    t.box = output.tracked_box;
    return t;
  }
  // count - 1 wraps to 4294967295 when there is no output at all.
  BOOST_LOG(logging::warning) << "Can't stream monitor [" << (n ? std::to_string(*n) : display_name)
                              << "], it needs to be between [0] and [" << static_cast<std::uint32_t>(count - 1)
                              << "], defaulting to virtual desktop";
  return t;
}

int display_t::init(const std::string &display_name, const video::config_t &config) {
  auto handle = handle_t::make();
  if (!handle) {
    return -1;
  }
  ctx_t ctx{*handle};
  const auto status = handle->status();
  if (!status) {
    return -1;
  }
  // A frame rate of 0 would divide by zero; the pipeline never asks for one.
  const int framerate = config.framerate > 0 ? config.framerate : 1;
  params_ = {};
  params_.version = create_capture_session_version;
  params_.capture_type = capture_shared_cuda;
  params_.disable_auto_modeset_recovery = 1;
  // Whole milliseconds round down: at 60 frames a second NvFBC samples every 16 ms, while the loop
  // paces itself by the finer 16666666 ns in delay_.
  params_.sampling_rate_ms = static_cast<std::uint32_t>(1000 / framerate);
  delay_ = std::chrono::nanoseconds{1000000000 / framerate};

  const tracking_t tracking = choose_tracking(display_name, *status);
  params_.tracking_type = tracking.tracking_type;
  params_.output_id = tracking.output_id;
  // The box is the captured area and env_width and env_height are the whole screen. For the right
  // one of two 1920x1080 monitors side by side, offset_x is 1920, width 1920 and env_width 3840.
  offset_x = static_cast<int>(tracking.box.x);
  offset_y = static_cast<int>(tracking.box.y);
  width = static_cast<int>(tracking.box.width);
  height = static_cast<int>(tracking.box.height);
  env_width = static_cast<int>(status->screen_width);
  env_height = static_cast<int>(status->screen_height);
  // Taken over last, so a failed init leaves the display without a handle.
  handle_ = std::move(*handle);
  return 0;
}

std::shared_ptr<platf::img_t> display_t::alloc_img() {
  const gpu_t *g = gpu();
  // Images and the encode device are both made in the size of the tracked box, so init has to come
  // first.
  return g ? g->alloc_img(width, height) : nullptr;
}

int display_t::dummy_img(platf::img_t *) {
  return 0;
}

std::unique_ptr<platf::avcodec_encode_device_t> display_t::make_avcodec_encode_device(platf::pix_fmt_e) {
  const gpu_t *g = gpu();
  return g ? g->make_encode_device(width, height) : nullptr;
}

platf::capture_e display_t::capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *cursor) {
  platf::capture_e result;
  {
    ctx_t ctx{handle_};
    // The loop's result is what the caller gets, whatever stopping the session returns.
    result = capture_loop(push, pull, cursor);
    // The session goes while the context is still bound here; the handle
    // binds it again for its own end.
    handle_.stop();
  }
  handle_.reset();
  return result;
}

// Parameters are read when a session is created, so a cursor change needs a new one. Push model
// and direct capture are requested only without a cursor. The loop's first pass also comes here,
// before any session exists, so stop has to accept that case.
bool display_t::restart_session(bool cursor) {
  if (handle_.stop() != 0) {
    return false;
  }
  cursor_visible_ = cursor;
  params_.with_cursor = cursor;
  params_.push_model = !cursor;
  params_.allow_direct_capture = !cursor;
  return handle_.capture(params_) == 0;
}

platf::capture_e display_t::grab(std::uint32_t timeout_ms, void **frame_buffer, frame_grab_info_t *info) {
  to_cuda_grab_frame_params_t params{};
  params.version = to_cuda_grab_frame_version;
  params.flags = grab_flags_nowait;
  params.cuda_frame_buffer = frame_buffer;
  params.frame_grab_info = info;
  params.timeout_ms = timeout_ms;
  const result_t rc = api().to_cuda_grab_frame(handle_.get(), &params);
  // Kept apart from the other failures and not logged as an error: reinit tells the caller to
  // build a new display.
  if (rc == must_recreate) {
    return platf::capture_e::reinit;
  }
  if (rc != success) {
    BOOST_LOG(logging::error) << "Couldn't capture nvFramebuffer: " << last_error(handle_.get());
    return platf::capture_e::error;
  }
  return platf::capture_e::ok;
}

// Asking for direct capture does not guarantee it, so up to three frames are grabbed and thrown
// away just to read info.direct_capture. A failed grab ends the probe with its own result.
platf::capture_e display_t::test_direct_capture() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    void *frame_buffer = nullptr;
    frame_grab_info_t info{};
    if (auto rc = grab(0, &frame_buffer, &info); rc != platf::capture_e::ok) {
      return rc;
    }
    if (info.direct_capture) {
      return platf::capture_e::ok;
    }
    BOOST_LOG(logging::debug) << "Direct capture failed attempt [" << attempt << ']';
  }
  BOOST_LOG(logging::debug) << "Direct capture failed, trying the extra copy method";
  // cursor_visible_ is left alone, so the loop does not see a change and keeps this session.
  // Direct capture is requested again the next time the cursor goes from shown to hidden.
  params_.with_cursor = 0;
  params_.push_model = 0;
  params_.allow_direct_capture = 0;
  if (handle_.stop() != 0 || handle_.capture(params_) != 0) {
    return platf::capture_e::error;
  }
  return platf::capture_e::ok;
}

platf::capture_e display_t::capture_loop(const platf::push_image_fn &push, const platf::pull_image_fn &pull,
                                         bool *cursor) {
  const gpu_t *g = gpu();
  if (!g) {
    return platf::capture_e::error;
  }
  auto next_frame = clock_t_::now();
  cursor_visible_ = !*cursor;  // the first pass starts a session
  for (;;) {
    const auto now = clock_t_::now();
    if (next_frame > now) {
      sleep_overshoot_logger.mark_start(next_frame);
      sleep_until(next_frame);
      sleep_overshoot_logger.mark_end_and_log(clock_t_::now());
    }
    // The time in now was taken before the sleep. With a 16 ms delay, a frame due at 100 and
    // reached at 95 sets the next to 116, which keeps the rhythm. Reached late at 130, it sets
    // 146, so missed frames are dropped instead of being caught up in a burst.
    next_frame = std::max(next_frame + delay_, now + delay_);

    // The flag is read anew on each pass, so a change by the caller takes effect with the next
    // frame.
    if (*cursor != cursor_visible_) {
      if (!restart_session(*cursor)) {
        return platf::capture_e::error;
      }
      if (params_.allow_direct_capture) {
        if (auto rc = test_direct_capture(); rc != platf::capture_e::ok) {
          return rc;
        }
      }
    }

    void *frame_buffer = nullptr;
    frame_grab_info_t info{};
    if (auto rc = grab(grab_timeout_ms, &frame_buffer, &info); rc != platf::capture_e::ok) {
      return rc;
    }
    std::shared_ptr<platf::img_t> img;
    if (!pull(img)) {
      return platf::capture_e::interrupted;
    }
    // The picture is copied out within the same pass, before another grab can replace what the
    // frame buffer holds.
    if (g->copy_frame(*img, frame_buffer) != 0) {
      return platf::capture_e::error;
    }
    // Marks the end of the copy, not the moment of the grab.
    img->frame_timestamp = clock_t_::now();
    // A refused push is the normal way to end, hence ok, while a refused pull above reports
    // interrupted.
    if (!push(std::move(img), true)) {
      return platf::capture_e::ok;
    }
  }
}

} // namespace cuda::nvfbc

namespace platf {

std::vector<std::string> nvfbc_display_names() {
  using namespace cuda::nvfbc;
  if (!gpu()) {
    cuda::detail::note_without_toolkit();
    return {};
  }
  // Evaluated left to right, so NvFBC is not initialised when CUDA failed. Failures in this
  // function yield an empty list.
  if (cuda::init() != 0 || init() != 0) {
    return {};
  }
  auto handle = handle_t::make();
  if (!handle) {
    return {};
  }
  const auto status = handle->status();
  if (!status) {
    return {};
  }
  if (!status->capture_possible) {
    BOOST_LOG(logging::error) << "NVidia driver doesn't support NvFBC screencasting";
  }
  const std::uint32_t count = readable_outputs(*status);
  if (status->output_count > count) {
    BOOST_LOG(logging::warning) << "NvFBC reports [" << status->output_count << "] outputs; only the first [" << count
                                << "] are read";
  }
  BOOST_LOG(logging::info) << "Found [" << count << "] outputs";
  BOOST_LOG(logging::info) << "Virtual Desktop: " << status->screen_width << 'x' << status->screen_height;
  BOOST_LOG(logging::info) << "XrandR: " << (status->xrandr_available ? "available" : "unavailable");
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    const output_t &output = status->outputs[i];
    BOOST_LOG(logging::info) << "-- Output --";
    BOOST_LOG(logging::debug) << "  ID: " << output.id;
    BOOST_LOG(logging::debug) << "  Name: " << output_name(output);
    BOOST_LOG(logging::info) << "  Resolution: " << output.tracked_box.width << 'x' << output.tracked_box.height;
    BOOST_LOG(logging::info) << "  Offset: " << output.tracked_box.x << 'x' << output.tracked_box.y;
    // The index is the name handed out, and choose_tracking parses it back; the output's own name
    // is just logged.
    names.push_back(std::to_string(i));
  }
  handle->reset();
  return names;
}

std::shared_ptr<display_t> nvfbc_display(mem_type_e mem_type, const std::string &display_name,
                                         const video::config_t &config) {
  if (mem_type != mem_type_e::cuda) {
    BOOST_LOG(logging::error) << "Could not initialize nvfbc display with the given hw device type";
    return nullptr;
  }
  // Nothing is initialised here, so nvfbc_display_names, or the same two init calls, must have
  // succeeded earlier.
  if (!cuda::nvfbc::gpu() || !cuda::nvfbc::initialised()) {
    return nullptr;
  }
  auto display = std::make_shared<cuda::nvfbc::display_t>();
  if (display->init(display_name, config) != 0) {
    return nullptr;
  }
  return display;
}

} // namespace platf
