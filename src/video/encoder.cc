// The encoder table and the rule that turns its options into FFmpeg options.
#include "src/video/encoder.h"

#include "src/config/config.h"
#include "src/core/logging.h"

#include <climits>

extern "C" {
#include <libavutil/version.h>
}

namespace video {

// A format without a case comes out as unknown instead of failing. That covers AV_PIX_FMT_NONE and
// the planar 4:4:4 formats, so the software family has real FFmpeg 4:4:4 formats beside unknown
// platform ones.
platf::pix_fmt_e map_pix_fmt(AVPixelFormat fmt) {
  switch (fmt) {
    case AV_PIX_FMT_YUV420P: return platf::pix_fmt_e::yuv420p;
    case AV_PIX_FMT_YUV420P10LE: return platf::pix_fmt_e::yuv420p10;
    case AV_PIX_FMT_NV12: return platf::pix_fmt_e::nv12;
    case AV_PIX_FMT_P010LE: return platf::pix_fmt_e::p010;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 36, 100)
    // Packed 4:4:4 formats of later FFmpeg releases; no family of ours asks for them.
    case AV_PIX_FMT_VUYX: return platf::pix_fmt_e::ayuv;
    case AV_PIX_FMT_XV30LE: return platf::pix_fmt_e::y410;
#endif
    default: return platf::pix_fmt_e::unknown;
  }
}

namespace {

// Software encoding's AV_HWDEVICE_TYPE_NONE is a real answer here, system memory. A family built
// on another device type needs its own case, or its mem_type ends up unknown.
platf::mem_type_e map_mem_type(AVHWDeviceType type) {
  switch (type) {
    case AV_HWDEVICE_TYPE_NONE: return platf::mem_type_e::system;
    case AV_HWDEVICE_TYPE_CUDA: return platf::mem_type_e::cuda;
    case AV_HWDEVICE_TYPE_VAAPI: return platf::mem_type_e::vaapi;
    default: return platf::mem_type_e::unknown;
  }
}

} // namespace

encoder_platform_formats_avcodec::encoder_platform_formats_avcodec(
  AVHWDeviceType hw_device_type, AVPixelFormat hw_frame_format, AVPixelFormat sw_8bit, AVPixelFormat sw_10bit,
  AVPixelFormat sw_444_8bit, AVPixelFormat sw_444_10bit, make_hw_device_fn make_hw_device)
    : hw_device_type(hw_device_type), hw_frame_format(hw_frame_format), sw_8bit(sw_8bit), sw_10bit(sw_10bit),
      sw_444_8bit(sw_444_8bit), sw_444_10bit(sw_444_10bit), make_hw_device(std::move(make_hw_device)) {
  // Inside this body the names mean the constructor's parameters, not the members. Those read here
  // are plain enum values; make_hw_device was already moved from in the initializer list and must
  // not be used.
  mem_type = map_mem_type(hw_device_type);
  platform_8bit = map_pix_fmt(sw_8bit);
  platform_10bit = map_pix_fmt(sw_10bit);
  platform_444_8bit = map_pix_fmt(sw_444_8bit);
  platform_444_10bit = map_pix_fmt(sw_444_10bit);
}

namespace {

using option_t = encoder_t::option_t;
using options_t = encoder_codec_t::options_t;

// The NVENC options every codec of the family starts with; H.264 adds its
// entropy coder between the rate control and the multipass setting.
options_t nvenc_base_options(bool h264) {
  // The options keep the addresses of these settings, and no setting is read while the table is
  // built. handle_option reads them later, so a changed configuration shows up in the next
  // dictionary without rebuilding the table.
  auto &nv = config::video.nvenc_options;
  options_t options{
    {"delay", 0},
    {"forced-idr", 1},
    {"zerolatency", 1},
    {"surfaces", 1},
    {"cbr_padding", 0},
    {"preset", &nv.preset},
    {"tune", 3},  // ull: ultra-low latency
    {"rc", 2},    // cbr
  };
  // Appended here, not after the list is complete, because the coder has to come after rc and
  // before multipass.
  if (h264) {
    options.emplace_back("coder", &nv.h264_coder);
  }
  options.emplace_back("multipass", &nv.multipass);
  options.emplace_back("aq", &nv.aq);
  return options;
}

// Leaves the 4:4:4 and fallback lists empty and caps at 0, which probing fills in later. An
// omitted SDR or HDR list adds nothing for that range.
encoder_codec_t codec(std::string ffmpeg_name, options_t base, options_t sdr = {}, options_t hdr = {}) {
  encoder_codec_t c;
  c.ffmpeg_name = std::move(ffmpeg_name);
  c.base_options = std::move(base);
  c.sdr_options = std::move(sdr);
  c.hdr_options = std::move(hdr);
  return c;
}

encoder_t make_nvenc() {
  encoder_t e;
  e.name = "nvenc";
  e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
    AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE,
    create_cuda_hwdevice);
  e.av1 = codec("av1_nvenc", nvenc_base_options(false));
  // The base list is shared by both ranges, and the profile comes from the range's own list: 0 for
  // SDR, 1 for HDR.
  e.hevc = codec("hevc_nvenc", nvenc_base_options(false), {{"profile", 0}}, {{"profile", 1}});
  e.h264 = codec("h264_nvenc", nvenc_base_options(true), {{"profile", 2}});
  e.flags = encoder_t::ASYNC_CAPTURE;
  return e;
}

encoder_t make_vaapi() {
  encoder_t e;
  e.name = "vaapi";
  e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
    AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE,
    create_vaapi_hwdevice);
  // INT_MAX keeps the encoder from placing periodic IDR frames of its own accord within any
  // realistic stream.
  e.av1 = codec("av1_vaapi", {{"async_depth", 1}, {"idr_interval", INT_MAX}});
  e.hevc = codec("hevc_vaapi", {{"async_depth", 1}, {"sei", 0}, {"idr_interval", INT_MAX}});
  e.h264 = codec("h264_vaapi", {{"async_depth", 1}, {"sei", 0}, {"idr_interval", INT_MAX}});
  // The three bits add up to 0x002 + 0x008 + 0x080 = 0x08a.
  e.flags = encoder_t::ASYNC_CAPTURE | encoder_t::SHORT_GOP | encoder_t::NO_RC_BUFFER;
  return e;
}

encoder_t make_software() {
  auto &v = config::video;
  encoder_t e;
  e.name = "software";
  // The nullptr leaves make_hw_device empty, so it has to be tested before it is called; calling
  // an empty std::function throws.
  e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
    AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV444P,
    AV_PIX_FMT_YUV444P10LE, nullptr);
  // No FFmpeg encoder has an empty name: a software AV1 session never opens.
  e.av1 = codec("", {{"svtav1-params", std::string("keyint=-1:pred-struct=1:force-key-frames=1:mbr=0")},
                     {"preset", &v.svtav1_preset}});
  // info=0: without it x265 opens every IDR with a kilobyte-sized SEI of its
  // settings, which pushes the IDR slice out of the frame's first packet.
  e.hevc = codec("libx265", {{"forced-idr", 1},
                             {"x265-params", std::string("info=0:keyint=-1")},
                             {"preset", &v.sw_preset},
                             {"tune", &v.sw_tune}});
  e.h264 = codec("libx264", {{"preset", &v.sw_preset}, {"tune", &v.sw_tune}});
  // The four bits add up to 0x002 + 0x004 + 0x200 + 0x400 = 0x606.
  e.flags = encoder_t::ASYNC_CAPTURE | encoder_t::HEVC_AV1_ON_REQUEST | encoder_t::REPROBE_EVERY_TIME |
            encoder_t::YUV444_CAPABLE;
  return e;
}

} // namespace

encoder_t nvenc = make_nvenc();
encoder_t vaapi = make_vaapi();
encoder_t software = make_software();
// Holds addresses, not copies, so capability bits written through this array are the ones seen
// through nvenc, vaapi and software.
const std::array<encoder_t *, 3> probe_order = {&nvenc, &vaapi, &software};

// Visits the variant and picks one branch at compile time by the exact type held. The flags
// argument of 0 makes FFmpeg copy name and value and replace an earlier entry of the same name, so
// a list applied later overrides one applied before it.
void handle_option(AVDictionary **options, const config_t &config, const encoder_t::option_t &option) {
  const char *name = option.name.c_str();
  std::visit(
    [&](auto &&value) {
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<T, int>) {
        av_dict_set_int(options, name, value, 0);
      } else if constexpr (std::is_same_v<T, int *>) {
        av_dict_set_int(options, name, *value, 0);
      } else if constexpr (std::is_same_v<T, std::optional<int> *>) {
        // The outer pointer leads to the setting and the inner star to its number. An absent
        // number adds no entry, which leaves the encoder's own default in force.
        if (*value) {
          av_dict_set_int(options, name, **value, 0);
        }
      } else if constexpr (std::is_same_v<T, std::function<int()>>) {
        av_dict_set_int(options, name, value(), 0);
      } else if constexpr (std::is_same_v<T, std::string>) {
        av_dict_set(options, name, value.c_str(), 0);
      } else if constexpr (std::is_same_v<T, std::string *>) {
        if (!value->empty()) {
          av_dict_set(options, name, value->c_str(), 0);
        }
      } else {
        // Remaining kind: a function of the session's configuration. Its temporary string lives
        // until the call ends, long enough for FFmpeg to copy it. A new kind in value_t needs its
        // own branch above, or it lands here.
        av_dict_set(options, name, value(config).c_str(), 0);
      }
    },
    option.value);
}

const encoder_codec_t &map_video_format(const encoder_t &encoder, const config_t &config) {
  switch (config.video_format) {
    case 0: return encoder.h264;
    case 1: return encoder.hevc;
    case 2: return encoder.av1;
    default:
      BOOST_LOG(logging::error) << "Unknown video format " << config.video_format << ", falling back to H.264";
      return encoder.h264;
  }
}

// The cast to const selects the other overload; without it this function would call itself
// forever. Casting the const away again is valid because the encoder came in as non-const.
encoder_codec_t &map_video_format(encoder_t &encoder, const config_t &config) {
  return const_cast<encoder_codec_t &>(map_video_format(static_cast<const encoder_t &>(encoder), config));
}

} // namespace video
