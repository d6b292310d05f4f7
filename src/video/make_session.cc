// Making the encode device and the FFmpeg encode session for a display and a
// client configuration, and the hardware devices of the NVENC and VA-API
// families.
#include "src/video/avcodec_session.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/video/colorspace.h"
#include "src/video/display_source.h"
#include "src/video/software_encode_device.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
}

#include <algorithm>
#include <climits>

namespace video {

namespace {

// Client configurations mark 4:4:4 chroma with exactly 1; 0 and other values are treated as 4:2:0
// in the format, profile and option choices below.
bool is_yuv444(const config_t &config) {
  return config.chroma_sampling_type == 1;
}

const char *color_coding(colorspace_e cs) {
  switch (cs) {
    case colorspace_e::rec601: return "SDR (Rec. 601)";
    case colorspace_e::rec709: return "SDR (Rec. 709)";
    case colorspace_e::bt2020_sdr: return "SDR (Rec. 2020)";
    case colorspace_e::bt2020_pq: return "HDR (Rec. 2020 + SMPTE 2084 PQ)";
    default: return "unknown";
  }
}

} // namespace

// Picks the pixel format from two choices, bit depth and chroma, and lets the display make the
// matching device. Returns null when 4:4:4 is asked of a family without YUV444_CAPABLE, or when
// the display cannot make a device, so callers must check the result.
std::unique_ptr<platf::encode_device_t> make_encode_device(platf::display_t &disp, const encoder_t &encoder,
                                                           const config_t &config) {
  // The display's HDR state takes part in this choice, so the same client configuration can give
  // another color space, and with it another bit depth, on another display.
  auto colorspace = colorspace_from_client_config(config, disp.is_hdr());
  const auto &formats = *encoder.platform_formats;
  bool ten_bit = colorspace.bit_depth == 10;
  platf::pix_fmt_e pix_fmt;
  if (is_yuv444(config)) {
    if (!encoder.has(encoder_t::YUV444_CAPABLE)) {
      return nullptr;
    }
    pix_fmt = ten_bit ? formats.platform_444_10bit : formats.platform_444_8bit;
  } else {
    pix_fmt = ten_bit ? formats.platform_10bit : formats.platform_8bit;
  }

  BOOST_LOG(logging::info) << "Creating encoder " << logging::bracket(map_video_format(encoder, config).ffmpeg_name);
  BOOST_LOG(logging::info) << "Color coding: " << color_coding(colorspace.colorspace);
  BOOST_LOG(logging::info) << "Color depth: " << colorspace.bit_depth << "-bit";
  BOOST_LOG(logging::info) << "Color range: " << (colorspace.full_range ? "JPEG" : "MPEG");

  auto device = disp.make_avcodec_encode_device(pix_fmt);
  if (device) {
    // make_avcodec_encode_session later reads the bit depth, the color tags and the HDR decision
    // from this field, so it has to be set before the device is handed on.
    device->colorspace = colorspace;
  }
  return device;
}

std::unique_ptr<encode_session_t> make_encode_session(platf::display_t &disp, const encoder_t &encoder,
                                                      const config_t &config, int width, int height,
                                                      std::unique_ptr<platf::encode_device_t> device) {
  // The cast comes before the release: if the device is of another kind, the unique_ptr still owns
  // it and destroys it on return. After a successful cast, ownership moves to the new pointer
  // exactly once.
  auto *avcodec_device = dynamic_cast<platf::avcodec_encode_device_t *>(device.get());
  if (!avcodec_device) {
    return nullptr;
  }
  device.release();
  return make_avcodec_encode_session(disp, encoder, config, width, height,
                                     std::unique_ptr<platf::avcodec_encode_device_t>(avcodec_device));
}

// Turns the client's bitrate into bits per second and sizes the rate-control buffer in frames'
// worth of bits. The slice count must be the final one from the codec context, since software
// encoders get a larger buffer when a frame is split.
rate_control_t rate_control(const encoder_t &encoder, const config_t &config, int slices) {
  std::int64_t kbps = std::max<std::int64_t>(config.bitrate, 0);
  // A configured maximum of 0 or less means no cap. With a cap of 10000, a request for 20000 kbps
  // becomes 10,000,000 bits per second.
  if (config::video.max_bitrate > 0) {
    kbps = std::min<std::int64_t>(kbps, config::video.max_bitrate);
  }
  rate_control_t rc;
  rc.bit_rate = kbps * 1000;
  // Leaves rc_buffer_size empty, which is different from 0: open_encoder then doesn't touch the
  // context's buffer size at all.
  if (encoder.has(encoder_t::NO_RC_BUFFER)) {
    return rc;
  }

  // An unchecked cast: the encoder must carry avcodec formats, which make_avcodec_encode_session
  // has tested with a dynamic_cast before this is reached.
  const auto &formats = static_cast<const encoder_platform_formats_avcodec &>(*encoder.platform_formats);
  std::int64_t fps = config.framerate;
  std::int64_t buffer;
  if (formats.hw_device_type != AV_HWDEVICE_TYPE_NONE) {
    // One frame's share of the bitrate: 20,000,000 bits per second at 60 fps gives 333,333 bits.
    // The lower bound of 1 keeps a frame rate of 0 from dividing by zero.
    buffer = rc.bit_rate / std::max<std::int64_t>(fps, 1);
    // The increase is a percentage on top of the single frame: 333,333 bits with an increase of 50
    // become 499,999.
    if (encoder.name == "nvenc" && config::video.nvenc_options.vbv_increase > 0) {
      buffer += buffer * config::video.nvenc_options.vbv_increase / 100;
    }
  } else if (slices > 1 || config.video_format == 1) {
    // A frame of several slices (and any HEVC frame) gets 1.5 frames of room.
    buffer = rc.bit_rate / std::max<std::int64_t>((fps * 10) / 15, 1);
  } else {
    // A software frame in a single slice gets one frame of room, 333,333 bits in the example
    // above, against 20,000,000 / 40 = 500,000 for several slices.
    buffer = rc.bit_rate / std::max<std::int64_t>(fps, 1);
  }
  // The buffer is computed in 64 bits but FFmpeg's field is an int, so a very high bitrate at a
  // very low frame rate is cut to INT_MAX instead of wrapping.
  rc.rc_buffer_size = static_cast<int>(std::clamp<std::int64_t>(buffer, 0, INT_MAX));
  return rc;
}

namespace {

// 4:4:4 is tested before bit depth because the HEVC range extensions profile covers both depths.
// AV1 needs no 10-bit case, as its Main profile includes 10-bit 4:2:0. Formats other than 1 and 2
// fall to H.264.
int profile_for(const config_t &config) {
  bool yuv444 = is_yuv444(config);
  switch (config.video_format) {
    case 1: return yuv444 ? FF_PROFILE_HEVC_REXT : config.dynamic_range ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN;
    case 2: return yuv444 ? FF_PROFILE_AV1_HIGH : FF_PROFILE_AV1_MAIN;
    default: return yuv444 ? FF_PROFILE_H264_HIGH_444_PREDICTIVE : FF_PROFILE_H264_HIGH;
  }
}

// The format of the pixels handed to the encoder, or held inside its hardware frames. Depths other
// than 8 and 10 give AV_PIX_FMT_NONE.
AVPixelFormat input_format(const encoder_platform_formats_avcodec &formats, int bit_depth, bool yuv444) {
  if (bit_depth == 8) {
    return yuv444 ? formats.sw_444_8bit : formats.sw_8bit;
  }
  if (bit_depth == 10) {
    return yuv444 ? formats.sw_444_10bit : formats.sw_10bit;
  }
  return AV_PIX_FMT_NONE;
}

// The support checks of session creation, each with its error line.
bool supported(platf::display_t &disp, const encoder_t &encoder, const encoder_codec_t &codec,
               const config_t &config) {
  // PASSED is a result of the encoder probe, yet the probe's own test sessions come through here
  // too. That is why validate_encoder switches the capability bits on before it tests anything.
  if (!codec.has(PASSED) || !disp.is_codec_supported(codec.ffmpeg_name, config)) {
    BOOST_LOG(logging::error) << encoder.name << ": " << codec.ffmpeg_name << " mode not supported";
    return false;
  }
  if (config.dynamic_range && !codec.has(DYNAMIC_RANGE)) {
    BOOST_LOG(logging::error) << codec.ffmpeg_name << ": dynamic range not supported";
    return false;
  }
  if (is_yuv444(config) && !codec.has(YUV444)) {
    BOOST_LOG(logging::error) << codec.ffmpeg_name << ": YUV 4:4:4 not supported";
    return false;
  }
  return true;
}

void apply_options(AVDictionary **options, const config_t &config, const encoder_codec_t::options_t &list) {
  for (const auto &option : list) {
    handle_option(options, config, option);
  }
}

// Device and frames context of a hardware family, attached to the codec
// context; false when the family's device or its frames cannot be made.
bool attach_hw_frames(AVCodecContext *ctx, const encoder_platform_formats_avcodec &formats, AVPixelFormat sw_fmt,
                      platf::avcodec_encode_device_t &device) {
  // The result holds either a device reference or an error number. The reference is local: the
  // frames context takes its own reference to the device, so the device outlives this function.
  auto made = formats.make_hw_device(&device);
  if (!std::holds_alternative<hw_device_ref_t>(made)) {
    return false;
  }
  auto &hw_device = std::get<hw_device_ref_t>(made);
  buffer_ref_t frames_ref{av_hwframe_ctx_alloc(hw_device.get())};
  if (!frames_ref) {
    return false;
  }
  auto *frames = reinterpret_cast<AVHWFramesContext *>(frames_ref->data);
  // ctx->pix_fmt must already hold the hardware format here, and width and height the encoding
  // size. The software format tells FFmpeg how the pixels are laid out inside the hardware
  // surfaces.
  frames->format = ctx->pix_fmt;
  frames->sw_format = sw_fmt;
  frames->width = ctx->width;
  frames->height = ctx->height;
  // No surfaces are allocated up front. The device may change this and other fields in
  // init_hwframes, which has to run before av_hwframe_ctx_init fixes the settings.
  frames->initial_pool_size = 0;
  device.init_hwframes(frames);
  if (av_hwframe_ctx_init(frames_ref.get()) < 0) {
    return false;
  }
  // The codec context gets a reference of its own, released when the context is freed; frames_ref
  // drops the local one on return.
  ctx->hw_frames_ctx = av_buffer_ref(frames_ref.get());
  return ctx->hw_frames_ctx != nullptr;
}

// One attempt at opening the encoder; `retry` adds the fallback options.
// Empty with `open_error` set when avcodec_open2 refused.
avcodec_ctx_t open_encoder(const AVCodec *codec, const encoder_t &encoder, const encoder_codec_t &codec_record,
                           const config_t &config, platf::avcodec_encode_device_t &device, AVPixelFormat sw_fmt,
                           bool retry, int &open_error) {
  // Stays 0 on every return before avcodec_open2, which lets the caller tell a setup failure,
  // where fallback options would not help, from a refusal by the codec.
  open_error = 0;
  const auto &formats = static_cast<const encoder_platform_formats_avcodec &>(*encoder.platform_formats);
  avcodec_ctx_t ctx{avcodec_alloc_context3(codec)};
  if (!ctx) {
    BOOST_LOG(logging::error) << "Could not allocate a codec context for " << logging::bracket(codec_record.ffmpeg_name);
    return nullptr;
  }
  ctx->width = config.width;
  ctx->height = config.height;
  // One tick of the time base is one frame, so timestamps can simply count frames.
  ctx->time_base = AVRational{1, config.framerate};
  ctx->framerate = AVRational{config.framerate, 1};
  ctx->profile = profile_for(config);
  // B-frames refer to later frames and would hold back output until those arrive, which a live
  // stream cannot afford.
  ctx->max_b_frames = 0;
  // Together with the huge GOP size this turns periodic key frames off in practice, leaving them
  // to explicit requests. With SHORT_GOP, 32767 frames at 60 fps still last about nine minutes.
  ctx->keyint_min = INT_MAX;
  ctx->gop_size = encoder.has(encoder_t::SHORT_GOP) ? 32767 : INT_MAX;

  if (config.num_ref_frames != 0) {
    if (codec_record.has(REF_FRAMES_RESTRICT)) {
      ctx->refs = config.num_ref_frames;
    } else {
      // The session goes on without the limit; a client's wish for fewer reference frames is not a
      // reason to refuse the stream.
      BOOST_LOG(logging::warning) << "Client requested reference frame limit, but encoder doesn't support it!";
    }
  }
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  ctx->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;

  // These tags describe the pixels to the decoder. They come from the device's color space, the
  // same one the conversion uses, so that signalled and real colors agree.
  auto av = avcodec_colorspace_from_colorspace(device.colorspace);
  ctx->color_primaries = static_cast<AVColorPrimaries>(av.color_primaries);
  ctx->color_trc = static_cast<AVColorTransferCharacteristic>(av.color_trc);
  ctx->colorspace = static_cast<AVColorSpace>(av.colorspace);
  ctx->color_range = static_cast<AVColorRange>(av.color_range);
  ctx->sw_pix_fmt = sw_fmt;

  if (formats.hw_device_type != AV_HWDEVICE_TYPE_NONE) {
    // Set before attach_hw_frames, which copies it into the frames context.
    ctx->pix_fmt = formats.hw_frame_format;
    if (!attach_hw_frames(ctx.get(), formats, sw_fmt, device)) {
      return nullptr;
    }
    ctx->slices = config.slices_per_frame;
  } else {
    ctx->pix_fmt = sw_fmt;
    // Software encoding gets its parallelism from slices, so a client asking for 1 slice with
    // min_threads at 2 gets 2 slices and 2 threads. This also moves rate_control to its larger
    // buffer.
    ctx->slices = std::max(config.slices_per_frame, config::video.min_threads);
  }
  ctx->thread_count = ctx->slices;
  ctx->thread_type = FF_THREAD_SLICE;

  // A null dictionary is FFmpeg's empty one. The lists go in from general to specific: base,
  // dynamic range, 4:4:4, and last the fallback options of a second attempt.
  AVDictionary *dict = nullptr;
  apply_options(&dict, config, codec_record.base_options);
  apply_options(&dict, config, config.dynamic_range == 0 ? codec_record.sdr_options : codec_record.hdr_options);
  if (is_yuv444(config)) {
    apply_options(&dict, config,
                  config.dynamic_range == 0 ? codec_record.yuv444_sdr_options : codec_record.yuv444_hdr_options);
  }
  if (retry) {
    apply_options(&dict, config, codec_record.fallback_options);
  }

  auto rc = rate_control(encoder, config, ctx->slices);
  BOOST_LOG(logging::info) << "Streaming bitrate is " << rc.bit_rate;
  // Equal minimum, average and maximum rates ask for a constant bitrate.
  ctx->rc_max_rate = rc.bit_rate;
  ctx->bit_rate = rc.bit_rate;
  ctx->rc_min_rate = rc.bit_rate;
  if (rc.rc_buffer_size) {
    ctx->rc_buffer_size = *rc.rc_buffer_size;
  }

  // Runs last before opening, so the device sees the finished context and options and can still
  // adjust both.
  device.init_codec_options(ctx.get(), &dict);
  open_error = avcodec_open2(ctx.get(), codec, &dict);
  // avcodec_open2 leaves the options it did not recognize in the dictionary, so it is freed after
  // success and failure alike.
  av_dict_free(&dict);
  if (open_error < 0) {
    return nullptr;
  }
  return ctx;
}

// Mastering-display and content-light side data from the display's static
// HDR metadata; false only when FFmpeg cannot allocate them.
bool attach_hdr_metadata(AVFrame *frame, platf::display_t &disp) {
  hdr_metadata_t md;
  if (!disp.get_hdr_metadata(md)) {
    BOOST_LOG(logging::error) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
    // Not treated as a failure: the stream still carries its HDR color tags, only without the
    // display's mastering data.
    return true;
  }
  auto *mastering = av_mastering_display_metadata_create_side_data(frame);
  if (!mastering) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    // Chromaticities count in steps of 1/50000: an x of 15635 means 0.3127.
    mastering->display_primaries[i][0] = av_make_q(md.display_primaries[i].x, 50000);
    mastering->display_primaries[i][1] = av_make_q(md.display_primaries[i].y, 50000);
  }
  mastering->white_point[0] = av_make_q(md.white_point.x, 50000);
  mastering->white_point[1] = av_make_q(md.white_point.y, 50000);
  // The two luminances differ in unit: the minimum counts in 1/10000 cd/m², the maximum in whole
  // cd/m². So 50 means 0.005 and 1000 means 1000.
  mastering->min_luminance = av_make_q(md.min_display_luminance, 10000);
  mastering->max_luminance = av_make_q(md.max_display_luminance, 1);
  // Zero stands for unknown in the display's record; the flags keep such values from being taken
  // for real ones.
  mastering->has_primaries = md.display_primaries[0].x != 0;
  mastering->has_luminance = md.max_display_luminance != 0;

  if (md.max_content_light_level || md.max_frame_average_light_level) {
    auto *light = av_content_light_metadata_create_side_data(frame);
    if (!light) {
      return false;
    }
    light->MaxCLL = md.max_content_light_level;
    light->MaxFALL = md.max_frame_average_light_level;
  }
  return true;
}

} // namespace

// Builds a session in a fixed order: check support, open the codec with at most one retry,
// describe the frame, then bind frame and device. Returns null at the first step that fails, with
// the owning handles cleaning up what was made.
std::unique_ptr<avcodec_encode_session_t> make_avcodec_encode_session(
  platf::display_t &disp, const encoder_t &encoder, const config_t &config, int width, int height,
  std::unique_ptr<platf::avcodec_encode_device_t> encode_device) {
  const auto *formats = dynamic_cast<const encoder_platform_formats_avcodec *>(encoder.platform_formats.get());
  if (!formats || !encode_device) {
    return nullptr;
  }
  const auto &codec_record = map_video_format(encoder, config);
  if (!supported(disp, encoder, codec_record, config)) {
    return nullptr;
  }
  const AVCodec *codec = avcodec_find_encoder_by_name(codec_record.ffmpeg_name.c_str());
  if (!codec) {
    BOOST_LOG(logging::error) << "Couldn't open " << logging::bracket(codec_record.ffmpeg_name);
    return nullptr;
  }
  AVPixelFormat sw_fmt = input_format(*formats, encode_device->colorspace.bit_depth, is_yuv444(config));

  avcodec_ctx_t ctx;
  // The second round runs only if the codec itself refused the first and the record has fallback
  // options. Each round builds a new context, because one that failed to open should not be used
  // again.
  for (bool retry : {false, true}) {
    int error = 0;
    ctx = open_encoder(codec, encoder, codec_record, config, *encode_device, sw_fmt, retry, error);
    if (ctx) {
      break;
    }
    if (error == 0) {
      return nullptr;  // the context or the hardware device could not be made
    }
    if (!retry && !codec_record.fallback_options.empty()) {
      BOOST_LOG(logging::info) << "Retrying with fallback configuration options for "
                               << logging::bracket(codec_record.ffmpeg_name) << " after error: " << av_err_str(error);
      continue;
    }
    BOOST_LOG(logging::error) << "Could not open codec " << logging::bracket(codec_record.ffmpeg_name) << ": "
                              << av_err_str(error);
    return nullptr;
  }

  frame_t frame{av_frame_alloc()};
  if (!frame) {
    BOOST_LOG(logging::error) << "Could not allocate a frame for " << logging::bracket(codec_record.ffmpeg_name);
    return nullptr;
  }
  // The properties are copied from the opened context rather than from the configuration, so the
  // frame matches what the encoder really expects. No pixel buffers are allocated here.
  frame->format = ctx->pix_fmt;
  frame->width = ctx->width;
  frame->height = ctx->height;
  frame->color_range = ctx->color_range;
  frame->color_primaries = ctx->color_primaries;
  frame->color_trc = ctx->color_trc;
  frame->colorspace = ctx->colorspace;
  frame->chroma_location = ctx->chroma_sample_location;

  if (colorspace_is_hdr(encode_device->colorspace) && !attach_hdr_metadata(frame.get(), disp)) {
    BOOST_LOG(logging::error) << "Could not allocate HDR side data";
    return nullptr;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> device;
  // A null data pointer means the platform device brings no conversion of its own. It is then
  // replaced by the software device, after its color space has been copied over.
  if (!encode_device->data) {
    // Images in system memory: the session converts them itself.
    auto sw_device = std::make_unique<avcodec_software_encode_device_t>();
    // width and height are passed separately from the frame, which already carries the encoding
    // size. The last argument tells the device whether the encoder takes hardware frames.
    if (sw_device->init(width, height, frame.get(), sw_fmt, formats->hw_device_type != AV_HWDEVICE_TYPE_NONE) != 0) {
      return nullptr;
    }
    sw_device->colorspace = encode_device->colorspace;
    device = std::move(sw_device);
    encode_device.reset();
  } else {
    device = std::move(encode_device);
  }

  if (device->set_frame(frame.get(), ctx->hw_frames_ctx) != 0) {
    return nullptr;
  }
  frame.release();  // the device owns it now
  // Comes after set_frame and needs the device's colorspace field, filled either by
  // make_encode_device or by the copy above.
  device->apply_colorspace();

  // Streams whose encoder leaves the VUI out of its parameter sets get them rewritten by the
  // session. The choice rests on the probe's VUI_PARAMETERS bit and covers H.264 and HEVC; AV1 has
  // no such parameter sets.
  int inject = inject_none;
  if (config.video_format == 0 && !codec_record.has(VUI_PARAMETERS)) {
    inject = inject_h264_sps;
  } else if (config.video_format == 1 && !codec_record.has(VUI_PARAMETERS)) {
    inject = inject_hevc_vps_sps;
  }
  return std::make_unique<avcodec_encode_session_t>(std::move(ctx), std::move(device), inject);
}

hw_device_result_t create_cuda_hwdevice(platf::avcodec_encode_device_t *) {
  AVBufferRef *ref = nullptr;
  // 1: AV_CUDA_USE_PRIMARY_CONTEXT, share the primary CUDA context.
  if (int err = av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 1); err < 0) {
    BOOST_LOG(logging::error) << "Failed to create a CUDA device: " << av_err_str(err);
    return -1;
  }
  return hw_device_ref_t{ref};
}

// Two ways to a device: a platform device with a non-null data pointer stores its own init
// function there, otherwise FFmpeg opens the render node.
hw_device_result_t create_vaapi_hwdevice(platf::avcodec_encode_device_t *device) {
  AVBufferRef *ref = nullptr;
  if (device && device->data) {
    auto init_hwdevice = reinterpret_cast<platf::init_hwdevice_fn>(device->data);
    if (init_hwdevice(device, &ref) != 0) {
      // The init function may have stored a reference before failing; av_buffer_unref accepts a
      // null one as well.
      av_buffer_unref(&ref);
      return -1;
    }
    return hw_device_ref_t{ref};
  }
  // An empty path becomes a null device name, which leaves the choice of device to FFmpeg.
  auto path = render_device_path();
  if (int err = av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VAAPI, path.empty() ? nullptr : path.c_str(), nullptr, 0);
      err < 0) {
    BOOST_LOG(logging::error) << "Failed to create a VAAPI device: " << av_err_str(err);
    return -1;
  }
  return hw_device_ref_t{ref};
}

} // namespace video
