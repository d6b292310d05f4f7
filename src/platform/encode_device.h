// Encode devices: turn a display's captured images into encoder input. A
// display makes one per encode session (display_t::make_avcodec_encode_device);
// the session owns it and calls it on the session's own thread only.
#pragma once

#include "src/core/logging.h"
#include "src/video/colorspace.h"

// FFmpeg types stay opaque here: the back-ends that touch them include FFmpeg.
struct AVBufferRef;
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVHWFramesContext;

namespace platf {

struct img_t;

struct encode_device_t {
  virtual ~encode_device_t() = default;

  // Prepares the encoder input from one captured image: 0 on success,
  // negative on failure (the image is not the kind or size the device expects).
  virtual int convert(img_t &img) = 0;

  // Assigned by the pipeline right after the display made the device.
  video::colorspace_t colorspace;
};

struct avcodec_encode_device_t;

// The function a hardware device keeps in avcodec_encode_device_t::data: makes
// the FFmpeg hardware device context (*hw_device_ctx) for this device; 0 on success.
using init_hwdevice_fn = int (*)(avcodec_encode_device_t *device, AVBufferRef **hw_device_ctx);

struct avcodec_encode_device_t : encode_device_t {
  int convert(img_t &img) override {
    (void)img;
    return -1;
  }

  // Loads the conversion constants for `colorspace` into the converter.
  virtual void apply_colorspace() {}

  // Binds the device to the encoder's input frame and, for hardware encoders,
  // to the encoder's hardware frames context (null for software encoders).
  // On 0 the device owns the frame from then on; on failure the caller keeps it.
  virtual int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) {
    (void)frame;
    (void)hw_frames_ctx;
    BOOST_LOG(logging::error) << "Illegal call to hwdevice_t::set_frame(). Did you forget to override it?";
    return -1;
  }

  // May adjust the hardware frames context before FFmpeg initialises it.
  virtual void init_hwframes(AVHWFramesContext *frames) { (void)frames; }

  // Adds device-specific encoder options before the encoder is opened.
  virtual void init_codec_options(AVCodecContext *ctx, AVDictionary **options) {
    (void)ctx;
    (void)options;
  }

  // Called with an FFmpeg hardware device type (AVHWDeviceType) before a
  // context of that type is derived from the family's device; non-zero aborts
  // session creation.
  virtual int prepare_to_derive_context(int hw_device_type) {
    (void)hw_device_type;
    return 0;
  }

  // Empty for a device that delivers frames in system memory (the FFmpeg
  // session then converts them itself); a hardware device may keep its
  // init_hwdevice_fn here.
  void *data = nullptr;
  // The encoder's input frame, bound by set_frame.
  AVFrame *frame = nullptr;
};

} // namespace platf
