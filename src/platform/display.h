// Capture back-ends: one display_t per captured monitor, the images it
// captures into, and the small enumerations the pipeline and the back-ends
// share.
#pragma once

#include "src/core/logging.h"
#include "src/core/periodic_logger.h"
#include "src/platform/capture.h"
#include "src/platform/encode_device.h"
#include "src/video/config.h"
#include "src/video/hdr.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platf {

// Where a display keeps captured frames; chosen by the encoder family.
enum class mem_type_e : int {
  system = 0,
  vaapi = 1,
  cuda = 3,
  unknown = 6,  // any other FFmpeg device type
};

// The encoder input pixel format asked of a display's encode device.
enum class pix_fmt_e : int {
  yuv420p = 0,
  yuv420p10 = 1,
  nv12 = 2,
  p010 = 3,
  ayuv = 4,
  yuv444p16 = 5,
  y410 = 6,
  unknown = 7,
};

// The name a pixel format is logged under; "unknown" for any other value.
constexpr std::string_view from_pix_fmt(pix_fmt_e fmt) {
  switch (fmt) {
    case pix_fmt_e::yuv420p: return "yuv420p";
    case pix_fmt_e::yuv420p10: return "yuv420p10";
    case pix_fmt_e::nv12: return "nv12";
    case pix_fmt_e::p010: return "p010";
    case pix_fmt_e::ayuv: return "ayuv";
    case pix_fmt_e::yuv444p16: return "yuv444p16";
    case pix_fmt_e::y410: return "y410";
    default: return "unknown";
  }
}

// One captured image, always made with std::make_shared. The base owns no
// pixels: a derived image that allocates its buffer frees it itself.
struct img_t : std::enable_shared_from_this<img_t> {
  img_t() = default;
  img_t(const img_t &) = delete;
  img_t &operator=(const img_t &) = delete;
  virtual ~img_t() = default;

  std::uint8_t *data = nullptr;  // the first pixel
  int width = 0;
  int height = 0;
  int pixel_pitch = 0;  // bytes per pixel
  int row_pitch = 0;    // bytes per row
  // The capture time the back-end stamps on a new frame; empty until then.
  std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
};

// Hands a captured image on; frame_captured is false when no new frame
// arrived. Returning false ends the capture loop (capture returns ok).
using push_image_fn = std::function<bool(std::shared_ptr<img_t> &&img, bool frame_captured)>;
// Fills the argument with a free image to capture into; false ends the loop
// (capture returns interrupted).
using pull_image_fn = std::function<bool(std::shared_ptr<img_t> &img_out)>;

// One capture back-end bound to one monitor, held by std::shared_ptr.
class display_t {
public:
  display_t() = default;
  display_t(const display_t &) = delete;
  display_t &operator=(const display_t &) = delete;
  virtual ~display_t() = default;

  // Capture thread only. Loops: pull a free image (false: interrupted),
  // capture into it, stamp frame_timestamp, push it (frame_captured false when
  // nothing new came); a push answering false ends the loop with ok. *cursor
  // says whether the mouse cursor is drawn into the picture.
  virtual capture_e capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) = 0;

  // A new image of the back-end's kind, sized for the display; empty on failure.
  virtual std::shared_ptr<img_t> alloc_img() = 0;

  // Fills an image with a blank picture, so an encoder can be opened and
  // tested before the first capture; 0 on success.
  virtual int dummy_img(img_t *img) = 0;

  // The encode device that turns this back-end's images into encoder input of
  // that pixel format; empty when the display cannot feed FFmpeg encoders.
  virtual std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) {
    (void)pix_fmt;
    return nullptr;
  }

  // Whether the captured output is in an HDR mode.
  virtual bool is_hdr() { return false; }

  // Fills the display's HDR static metadata; false (all 26 bytes zero) when it has none.
  virtual bool get_hdr_metadata(video::hdr_metadata_t &metadata) {
    std::memset(&metadata, 0, sizeof(metadata));
    return false;
  }

  // Whether the display can feed the named FFmpeg encoder with that configuration.
  virtual bool is_codec_supported(std::string_view ffmpeg_name, const video::config_t &config) {
    (void)ffmpeg_name;
    (void)config;
    return true;
  }

  // Position of the captured monitor within the whole desktop.
  int offset_x = 0;
  int offset_y = 0;
  // Size of the whole desktop (all monitors).
  int env_width = 0;
  int env_height = 0;
  // Size of the captured monitor.
  int width = 0;
  int height = 0;

  // A back-end that paces its loop marks the planned wake-up before it sleeps
  // and the actual one after it.
  logging::latency_periodic_logger sleep_overshoot_logger{logging::debug, "Frame capture sleep overshoot", "ms",
                                                          std::chrono::seconds(20)};
};

} // namespace platf
