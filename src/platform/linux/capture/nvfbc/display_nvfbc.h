// The NvFBC capture display: NvFBC hands each frame as a BGRA picture in CUDA
// memory, copied into the CUDA array of an image of this display and encoded
// by the CUDA-memory encode device. What the display needs of CUDA comes
// through gpu_t, so its logic runs (and is tested) without a GPU.
#pragma once

#include "src/platform/display.h"
#include "src/platform/linux/capture/nvfbc/api_nvfbc.h"
#include "src/video/config.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace cuda::nvfbc {

// The CUDA side of the display.
struct gpu_t {
  // An image of width x height holding a CUDA array of as many BGRA texels;
  // empty on failure (logged).
  std::function<std::shared_ptr<platf::img_t>(int width, int height)> alloc_img;
  // Copies a frame buffer (a CUDA device pointer, rows of the image's
  // row_pitch) into the image made by alloc_img; 0, or -1 (logged).
  std::function<int(platf::img_t &img, void *frame_buffer)> copy_frame;
  // The encode device for such images, or none (logged).
  std::function<std::unique_ptr<platf::avcodec_encode_device_t>(int width, int height)> make_encode_device;
};

// This build's (null without the CUDA toolkit), or the one a test set.
const gpu_t *gpu();
// Tests: null puts the build's back.
void set_gpu_for_test(const gpu_t *gpu);

class display_t : public platf::display_t {
public:
  // 0 when ready, -1 (logged) when no handle or status can be had. An empty
  // name, or no XRandR, captures the whole screen; a name outside the listed
  // outputs warns and captures the whole screen too.
  int init(const std::string &display_name, const video::config_t &config);

  // Capture thread only. One run per display: every return destroys the
  // capture session and the handle. reinit when NvFBC asks for a new
  // session (a mode change).
  platf::capture_e capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<platf::img_t> alloc_img() override;
  // The image is left as it is (its array is already allocated).
  int dummy_img(platf::img_t *img) override;
  // The CUDA-memory device, whatever the pixel format.
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

  std::chrono::nanoseconds delay() const { return delay_; }

private:
  platf::capture_e capture_loop(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *cursor);
  // Starts the session anew for the cursor setting; error on failure.
  bool restart_session(bool cursor);
  // Grabs one frame; ok, reinit or error.
  platf::capture_e grab(std::uint32_t timeout_ms, void **frame_buffer, frame_grab_info_t *info);
  // Three test grabs; without direct capture the session is made again
  // without push model and direct capture.
  platf::capture_e test_direct_capture();

  std::chrono::nanoseconds delay_{};
  bool cursor_visible_ = false;
  handle_t handle_;
  create_capture_session_params_t params_{};
};

// The whole-screen or the output tracking of a display name against a status
// (at most five outputs are read). Exposed for the tests.
struct tracking_t {
  std::uint32_t tracking_type = tracking_screen;
  std::uint32_t output_id = 0;
  box_t box{};  // the captured area in the screen
};
tracking_t choose_tracking(const std::string &display_name, const status_t &status);

// The number of outputs a status lists that are read: at most five.
std::uint32_t readable_outputs(const status_t &status);

} // namespace cuda::nvfbc
