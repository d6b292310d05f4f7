// The encode device the FFmpeg session uses for displays that deliver BGR0
// images in system memory: libswscale scales each image into the encoder's
// input frame, keeping the aspect ratio and centring it on black, converts
// RGB to the encoder's YUV format with the session's matrix and range, and,
// for an encoder that takes hardware frames, uploads the result.
#pragma once

#include "src/platform/encode_device.h"
#include "src/video/ffmpeg_util.h"

namespace video {

class avcodec_software_encode_device_t : public platf::avcodec_encode_device_t {
public:
  // Once, before set_frame: in_width x in_height is the captured size, `frame`
  // the encoder's input frame (format and size set), `format` what the
  // conversion produces; `hardware` when the encoder takes hardware frames.
  // 0 or -1. The device does not take `frame` over here.
  int init(int in_width, int in_height, AVFrame *frame, AVPixelFormat format, bool hardware);

  int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
  void apply_colorspace() override;
  // The image must be BGR0 of the captured size given to init.
  int convert(platf::img_t &img) override;

  // A second input frame of the same make, black like the first, so that the
  // next image can be converted while the encoder reads the current one.
  // False (nothing changed) for an encoder that takes hardware frames or when
  // the frame cannot be made. Once, after set_frame.
  bool make_spare();
  // convert() into the spare frame. It may run on another thread than the
  // encoder's, as long as take_spare() is not called meanwhile.
  int convert_into_spare(platf::img_t &img);
  // The spare frame becomes the encoder's input; the input it was becomes
  // the spare. The key-frame request stays with the frame it was made on.
  void take_spare();

  // Destroyed in reverse order: the scaler first, the hardware frame last.
  frame_t hw_frame;          // the encoder's input when it takes hardware frames
  frame_t sw_frame;          // what the conversion fills
  frame_t sws_input_frame;   // describes the captured image; owns no pixels (wrapped per convert)
  frame_t sws_output_frame;  // the scaled picture when its size differs from sw_frame's
  sws_t sws;
  int picture_offset_x = 0;
  int picture_offset_y = 0;

  frame_t spare_frame;       // the next input while the encoder reads sw_frame (make_spare)

private:
  int convert_into(AVFrame *target, platf::img_t &img);

  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  bool hardware_ = false;  // the encoder takes hardware frames
};

} // namespace video
