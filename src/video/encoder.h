// The encoder table: the three encoder families in probing order, with, per
// codec, the FFmpeg encoder, its options, the pixel formats asked of the
// display and handed to FFmpeg, the hardware device to create, and the family
// flags that steer probing and session creation. Internal to the video folder
// (it names FFmpeg types).
#pragma once

#include "src/core/utility.h"
#include "src/platform/display.h"
#include "src/video/config.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace video {

struct encoder_platform_formats_t {
  virtual ~encoder_platform_formats_t() = default;

  platf::mem_type_e mem_type = platf::mem_type_e::system;
  platf::pix_fmt_e platform_8bit = platf::pix_fmt_e::unknown;
  platf::pix_fmt_e platform_10bit = platf::pix_fmt_e::unknown;
  platf::pix_fmt_e platform_444_8bit = platf::pix_fmt_e::unknown;
  platf::pix_fmt_e platform_444_10bit = platf::pix_fmt_e::unknown;
};

inline void free_buffer_ref(AVBufferRef *ref) {
  av_buffer_unref(&ref);
}
// An owning FFmpeg buffer reference (device, frames context).
using buffer_ref_t = util::uniq_ptr<AVBufferRef, free_buffer_ref>;
using hw_device_ref_t = buffer_ref_t;
// An owning FFmpeg hardware device reference, or -1.
using hw_device_result_t = std::variant<hw_device_ref_t, int>;

struct encoder_platform_formats_avcodec : encoder_platform_formats_t {
  using make_hw_device_fn = std::function<hw_device_result_t(platf::avcodec_encode_device_t *)>;

  // Derives the memory type and the display's pixel formats from the FFmpeg ones.
  encoder_platform_formats_avcodec(AVHWDeviceType hw_device_type, AVPixelFormat hw_frame_format,
                                   AVPixelFormat sw_8bit, AVPixelFormat sw_10bit, AVPixelFormat sw_444_8bit,
                                   AVPixelFormat sw_444_10bit, make_hw_device_fn make_hw_device);

  AVHWDeviceType hw_device_type;
  AVPixelFormat hw_frame_format;
  AVPixelFormat sw_8bit;
  AVPixelFormat sw_10bit;
  AVPixelFormat sw_444_8bit;
  AVPixelFormat sw_444_10bit;
  make_hw_device_fn make_hw_device;  // empty for software encoding
};

// The display pixel format that stands for an FFmpeg input format.
platf::pix_fmt_e map_pix_fmt(AVPixelFormat fmt);

// One FFmpeg option of an encoder; the value kind decides how it is applied
// (handle_option).
struct encoder_option_t {
  using value_t = std::variant<int,                                           // a constant
                               int *,                                         // a setting, read when applied
                               std::optional<int> *,                          // a setting that may be absent
                               std::function<int()>,                          //
                               std::string,                                   // a constant
                               std::string *,                                 // a setting; empty adds nothing
                               std::function<std::string(const config_t &)>>;  //
  encoder_option_t(std::string name, value_t value) : name(std::move(name)), value(std::move(value)) {}

  std::string name;
  value_t value;
};

// Capability bits of one codec, written only by encoder probing.
enum codec_cap_e : std::uint32_t {
  PASSED = 1,               // the codec passed probing
  REF_FRAMES_RESTRICT = 2,  // the encoder accepts a client's reference-frame limit
  DYNAMIC_RANGE = 4,        // 10-bit HDR encoding works
  YUV444 = 8,               // 4:4:4 encoding works
  VUI_PARAMETERS = 16,      // the SPS carries VUI parameters: no rewriting needed
};
inline constexpr int codec_cap_count = 5;
// The bits' names in bit order, as the probe prints them.
inline constexpr std::array<std::string_view, codec_cap_count> codec_cap_names = {
  "PASSED", "REF_FRAMES_RESTRICT", "DYNAMIC_RANGE", "YUV444", "VUI_PARAMETERS"};

struct encoder_codec_t {
  using options_t = std::vector<encoder_option_t>;
  // Session creation applies base, then SDR or HDR, then for 4:4:4 the 4:4:4
  // list of that range, then on its one retry the fallback list.
  options_t base_options;
  options_t sdr_options;
  options_t hdr_options;
  options_t yuv444_sdr_options;
  options_t yuv444_hdr_options;
  options_t fallback_options;
  std::string ffmpeg_name;  // looked up with avcodec_find_encoder_by_name
  std::uint32_t caps = 0;   // codec_cap_e bits; only PASSED gives the others meaning

  bool has(codec_cap_e cap) const { return (caps & cap) != 0; }
};

struct encoder_t {
  using option_t = encoder_option_t;

  // Family flags.
  static constexpr std::uint32_t ASYNC_CAPTURE = 0x002;        // shared capture thread, encode per session
  static constexpr std::uint32_t HEVC_AV1_ON_REQUEST = 0x004;  // probe HEVC and AV1 only when asked for
  static constexpr std::uint32_t SHORT_GOP = 0x008;            // GOP 32767 instead of the largest int
  static constexpr std::uint32_t NO_RC_BUFFER = 0x080;         // no rate-control buffer size
  static constexpr std::uint32_t REF_INVALIDATION = 0x100;     // reference-frame invalidation works
  static constexpr std::uint32_t REPROBE_EVERY_TIME = 0x200;   // probe again on every request
  static constexpr std::uint32_t YUV444_CAPABLE = 0x400;       // may encode 4:4:4

  std::string_view name;  // "nvenc", "vaapi", "software"
  std::unique_ptr<encoder_platform_formats_t> platform_formats;
  encoder_codec_t av1;
  encoder_codec_t hevc;
  encoder_codec_t h264;
  std::uint32_t flags = 0;

  bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
};

// The three families, built before main runs; only their caps change later.
extern encoder_t nvenc;
extern encoder_t vaapi;
extern encoder_t software;
// Probing order: nvenc, vaapi, software.
extern const std::array<encoder_t *, 3> probe_order;

// Adds one option to an FFmpeg options dictionary by its value kind. Calling
// an empty function throws std::bad_function_call.
void handle_option(AVDictionary **options, const config_t &config, const encoder_t::option_t &option);

// The family's codec for the configuration's video format (0 H.264, 1 HEVC,
// 2 AV1); any other value logs and gives H.264.
encoder_codec_t &map_video_format(encoder_t &encoder, const config_t &config);
const encoder_codec_t &map_video_format(const encoder_t &encoder, const config_t &config);

// The FFmpeg hardware device functions of the "nvenc" and "vaapi" families.
hw_device_result_t create_cuda_hwdevice(platf::avcodec_encode_device_t *device);
hw_device_result_t create_vaapi_hwdevice(platf::avcodec_encode_device_t *device);

} // namespace video
