/*
 * Scales captured BGR0 images on the CPU into the pixel format an encoder takes, keeping the
 * aspect ratio and leaving black bars around the picture. init works out the picture's size and
 * position and builds the scaler; set_frame supplies the frame to be encoded, and apply_colorspace
 * then sets the scaler's color conversion. Each image goes through convert_into, which scales it,
 * places it between the bars if there are any, and uploads it when the encoder's frame lives in
 * hardware. In software mode a second frame can be filled while the first stays current, then
 * swapped in.
 */
#include "src/video/software_encode_device.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/display.h"
#include "src/video/colorspace.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace video {

namespace {

// Buffers for the frame, writable, and black in its format and range: the
// black stays in the bars around the picture, which conversions never touch.
int prepare_black(AVFrame *frame) {
  // Format, width and height must already be set on the frame, since the buffer sizes come from
  // them; 0 lets FFmpeg pick the alignment.
  if (int err = av_frame_get_buffer(frame, 0); err < 0) {
    BOOST_LOG(logging::error) << "Could not allocate frame buffers: " << av_err_str(err);
    return -1;
  }
  if (int err = av_frame_make_writable(frame); err < 0) {
    BOOST_LOG(logging::error) << "Could not allocate frame buffers: " << av_err_str(err);
    return -1;
  }
  // The fill function takes ptrdiff_t strides for four planes, while the frame stores them as int,
  // so they are widened one by one.
  ptrdiff_t linesize[4];
  for (int i = 0; i < 4; ++i) {
    linesize[i] = frame->linesize[i];
  }
  av_image_fill_black(frame->data, linesize, static_cast<AVPixelFormat>(frame->format), frame->color_range,
                      frame->width, frame->height);
  return 0;
}

// Sets only the description of a frame: no pixel buffers are attached. The result is empty when
// allocation fails, so callers test it before use.
frame_t make_frame(AVPixelFormat format, int width, int height) {
  frame_t frame{av_frame_alloc()};
  if (frame) {
    frame->format = format;
    frame->width = width;
    frame->height = height;
  }
  return frame;
}

} // namespace

int avcodec_software_encode_device_t::init(int in_width, int in_height, AVFrame *encoder_frame, AVPixelFormat format,
                                           bool hardware) {
  if (!encoder_frame || in_width <= 0 || in_height <= 0 || encoder_frame->width <= 0 || encoder_frame->height <= 0) {
    BOOST_LOG(logging::error) << "Invalid conversion size " << in_width << 'x' << in_height;
    return -1;
  }
  format_ = format;
  hardware_ = hardware;
  AVFrame *target;
  if (hardware) {
    sw_frame = make_frame(format, encoder_frame->width, encoder_frame->height);
    if (!sw_frame) {
      return -1;
    }
    // Must be set before prepare_black, because the value of black depends on the range: 8-bit
    // luma black is 16 in limited range and 0 in full range.
    sw_frame->color_range = encoder_frame->color_range;
    target = sw_frame.get();
  } else {
    frame = encoder_frame;
    // A frame already handed over through set_frame is the one convert writes to, so it is
    // preferred as the one to blacken.
    target = sw_frame ? sw_frame.get() : encoder_frame;
  }
  if (prepare_black(target) != 0) {
    return -1;
  }

  // The smaller ratio makes the whole picture fit. For 2560x1440 into 1280x800 the ratios are 0.5
  // and 0.556, so 0.5 gives a 1280x720 picture, and the offsets below become 0 and 40. The clamps
  // keep float rounding from making the picture larger than the frame.
  float scale = std::min(static_cast<float>(encoder_frame->width) / in_width,
                         static_cast<float>(encoder_frame->height) / in_height);
  int out_width = std::min(static_cast<int>(in_width * scale), encoder_frame->width);
  int out_height = std::min(static_cast<int>(in_height * scale), encoder_frame->height);

  // Neither frame has pixels yet. The input borrows each captured image in convert_into, and the
  // output only records the picture size unless bars are needed.
  sws_input_frame = make_frame(AV_PIX_FMT_BGR0, in_width, in_height);
  sws_output_frame = make_frame(format, out_width, out_height);
  if (!sws_input_frame || !sws_output_frame) {
    return -1;
  }
  // Only a letterboxed picture is scaled into a frame of its own first.
  if ((out_width != target->width || out_height != target->height) && prepare_black(sws_output_frame.get()) != 0) {
    return -1;
  }
  picture_offset_x = (encoder_frame->width - out_width) / 2;
  picture_offset_y = (encoder_frame->height - out_height) / 2;

  sws.reset(sws_alloc_context());
  if (!sws) {
    return -1;
  }
  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "srcw", in_width, 0);
  av_dict_set_int(&options, "srch", in_height, 0);
  av_dict_set_int(&options, "src_format", AV_PIX_FMT_BGR0, 0);
  av_dict_set_int(&options, "dstw", out_width, 0);
  av_dict_set_int(&options, "dsth", out_height, 0);
  av_dict_set_int(&options, "dst_format", format, 0);
  av_dict_set_int(&options, "sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND, 0);
  av_dict_set_int(&options, "threads", config::video.min_threads, 0);
  // Options have to be in place before sws_init_context. Entries that were not consumed stay in
  // the dictionary, so it is freed before the error check, on success and failure alike.
  int err = av_opt_set_dict(sws.get(), &options);
  av_dict_free(&options);
  if (err < 0) {
    BOOST_LOG(logging::error) << "Failed to set SWS options: " << av_err_str(err);
    return -1;
  }
  if (err = sws_init_context(sws.get(), nullptr, nullptr); err < 0) {
    BOOST_LOG(logging::error) << "Failed to initialize SWS: " << av_err_str(err);
    return -1;
  }
  return 0;
}

// On success the device owns new_frame, through hw_frame or sw_frame, and the raw pointer frame
// merely refers to it. If no hardware buffer can be had, the function returns before taking
// ownership.
int avcodec_software_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
  if (hw_frames_ctx) {
    if (int err = av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0); err < 0) {
      BOOST_LOG(logging::error) << "Couldn't get hardware frame: " << av_err_str(err);
      return -1;
    }
    hw_frame.reset(new_frame);
  } else {
    sw_frame.reset(new_frame);
  }
  frame = new_frame;
  return 0;
}

void avcodec_software_encode_device_t::apply_colorspace() {
  if (!sws) {
    return;
  }
  auto av = avcodec_colorspace_from_colorspace(colorspace);
  // FFmpeg's range enum has limited as 1 and full as 2, while the scaler expects 0 and 1, hence
  // the subtraction. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, leave
  // brightness, contrast and saturation unchanged.
  sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 0, sws_getCoefficients(av.sws_colorspace),
                           av.color_range - 1, 0, 1 << 16, 1 << 16);
}

int avcodec_software_encode_device_t::convert(platf::img_t &img) {
  return convert_into(sw_frame.get(), img);
}

bool avcodec_software_encode_device_t::make_spare() {
  // A spare makes sense only where sw_frame itself is encoded; in hardware mode it is just the
  // staging copy for the upload.
  if (!sw_frame || hardware_ || hw_frame) {
    return false;
  }
  frame_t spare = make_frame(format_, sw_frame->width, sw_frame->height);
  if (!spare) {
    return false;
  }
  spare->color_range = sw_frame->color_range;
  spare->color_primaries = sw_frame->color_primaries;
  spare->color_trc = sw_frame->color_trc;
  spare->colorspace = sw_frame->colorspace;
  spare->chroma_location = sw_frame->chroma_location;
  if (prepare_black(spare.get()) != 0) {
    return false;
  }
  // FFmpeg makes frames marked as key frames; with two inputs the one sent
  // second would carry that mark unasked. Key frames are asked for per frame.
  for (AVFrame *f : {sw_frame.get(), spare.get()}) {
    f->key_frame = 0;
    f->pict_type = AV_PICTURE_TYPE_NONE;
  }
  // Stored only once complete, so a failure above leaves any earlier spare in place.
  spare_frame = std::move(spare);
  return true;
}

int avcodec_software_encode_device_t::convert_into_spare(platf::img_t &img) {
  return spare_frame ? convert_into(spare_frame.get(), img) : -1;
}

void avcodec_software_encode_device_t::take_spare() {
  if (!spare_frame) {
    return;
  }
  // The former current frame becomes the new spare, so the next convert_into_spare overwrites it.
  // The raw pointer frame has to follow the swap, or it would still refer to the old picture.
  std::swap(sw_frame, spare_frame);
  frame = sw_frame.get();
}

int avcodec_software_encode_device_t::convert_into(AVFrame *target, platf::img_t &img) {
  if (!sws || !target || !sws_input_frame) {
    return -1;
  }
  // The scaler reads width x height pixels of row_pitch bytes: anything
  // smaller than the captured size it was made for would be read past its end.
  if (!img.data || img.width != sws_input_frame->width || img.height != sws_input_frame->height ||
      img.row_pitch < img.width * 4) {
    BOOST_LOG(logging::error) << "Captured image of " << img.width << 'x' << img.height << " with "
                              << img.row_pitch << " bytes per row" << (img.data ? "" : " and no pixels")
                              << " does not fit the " << sws_input_frame->width << 'x' << sws_input_frame->height
                              << " BGR0 image the encoder was made for";
    return -1;
  }
  // The frame API is the one that runs the scaler's threads; it takes a
  // reference to the source, so the image is wrapped (not copied) for the call.
  const auto image_bytes = static_cast<std::size_t>(img.row_pitch) * static_cast<std::size_t>(img.height);
  // The empty callback leaves the pixels owned by img; releasing the reference frees only the
  // wrapper.
  sws_input_frame->buf[0] =
    av_buffer_create(img.data, image_bytes, [](void *, std::uint8_t *) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!sws_input_frame->buf[0]) {
    BOOST_LOG(logging::error) << "Couldn't scale frame: " << av_err_str(AVERROR(ENOMEM));
    return -1;
  }
  sws_input_frame->data[0] = img.data;
  sws_input_frame->linesize[0] = img.row_pitch;

  // When the picture fills the target there are no bars, and the scaler writes straight into it.
  // Otherwise it writes to sws_output_frame, which init gave buffers for this case.
  bool direct = target->width == sws_output_frame->width && target->height == sws_output_frame->height;
  AVFrame *out = direct ? target : sws_output_frame.get();
  int err = sws_scale_frame(sws.get(), out, sws_input_frame.get());
  // Dropped before the error check, so neither outcome keeps a pointer to the image beyond this
  // call.
  av_buffer_unref(&sws_input_frame->buf[0]);
  sws_input_frame->data[0] = nullptr;
  if (err < 0) {
    BOOST_LOG(logging::error) << "Couldn't scale frame: " << av_err_str(err);
    return -1;
  }

  if (!direct) {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format_);
    int planes = av_pix_fmt_count_planes(format_);
    for (int i = 0; i < planes; ++i) {
      // Planes after the first use the chroma shifts. With NV12, a 1280x720 picture at vertical
      // offset 40 starts at luma row 40 and chroma row 20; a chroma row is 640 pairs of step 2, so
      // 1280 bytes. Rows are copied singly because the two strides may differ.
      int shift_w = i ? desc->log2_chroma_w : 0;
      int shift_h = i ? desc->log2_chroma_h : 0;
      int step = desc->comp[i].step;
      int rows = out->height >> shift_h;
      std::size_t bytes = static_cast<std::size_t>(out->width >> shift_w) * step;
      for (int row = 0; row < rows; ++row) {
        std::memcpy(target->data[i] + ((picture_offset_y >> shift_h) + row) * target->linesize[i] +
                      (picture_offset_x >> shift_w) * step,
                    out->data[i] + row * out->linesize[i], bytes);
      }
    }
  }

  // Set only for a frame from a hardware pool; a software frame is already complete here.
  if (frame && frame->hw_frames_ctx) {
    if (err = av_hwframe_transfer_data(frame, target, 0); err < 0) {
      BOOST_LOG(logging::error) << "Failed to transfer image data to hardware frame: " << av_err_str(err);
      return -1;
    }
  }
  return 0;
}

} // namespace video
