/*
 * Rewrites the parameter sets of an encoded packet and gives each back in old and new form, so
 * that a caller can find the old bytes and replace them. A rewrite reads the whole packet into one
 * context, copies the active sets, edits the copies and encodes them through a fresh context; the
 * untouched sets are encoded again through the reading one. Syntax errors are caught and logged
 * where units are read or written, and guarded turns an allocation failure elsewhere into the same
 * empty result.
 */
#include "src/video/cbs.h"

#include "src/core/logging.h"
#include "src/video/cbs_bits.h"
#include "src/video/cbs_h264.h"
#include "src/video/cbs_h265.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

namespace cbs {

namespace {

constexpr int codec_h264 = 27;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// The code serves only to word a log line: read_packet and write print its text and then report
// failure by false or an empty buffer.
int error_code(bits::fault_e fault) {
  return fault == bits::fault_e::unsupported ? AVERROR_PATCHWELCOME : AVERROR_INVALIDDATA;
}

// Reads every NAL unit of the packet into the context, so that its active
// parameter sets are those the packet's pictures use. False, logged, when the
// packet holds no NAL unit or a unit is malformed.
template <class Context>
bool read_packet(Context &ctx, const AVPacket *packet) {
  try {
    // The size test also keeps a negative size from becoming a huge span length in the cast below.
    if (!packet || !packet->data || packet->size <= 0) {
      throw bits::syntax_error_t {bits::fault_e::invalid, "the packet is empty"};
    }
    const auto units = bits::split_annexb({packet->data, static_cast<std::size_t>(packet->size)});
    if (units.empty()) {
      throw bits::syntax_error_t {bits::fault_e::invalid, "the packet holds no NAL unit"};
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Argument-dependent lookup finds the function, so a further codec needs its context type
      // and its read_unit in one namespace. A throw leaves ctx holding the units before i, so
      // callers test the result before they look at ctx.
      read_unit(ctx, units[i], i);  // h264:: or h265::, by the context's type
    }
    return true;
  } catch (const bits::syntax_error_t &e) {
    BOOST_LOG(logging::error) << e.text;
    BOOST_LOG(logging::error) << "Couldn't read packet: " << av_error_text(error_code(e.fault));
  } catch (const std::bad_alloc &) {
    BOOST_LOG(logging::error) << "Couldn't read packet: " << av_error_text(AVERROR(ENOMEM));
  }
  return false;
}

// One parameter set as a one-unit fragment: start code, escaped NAL unit.
// `kind` is "SPS" or "VPS"; `encode` writes the unit in some context.
template <class Struct, class Encode>
util::buffer_t<std::uint8_t> write(const char *kind, const Struct &ps, Encode encode) {
  // The fragment holds its own copy of the unit, as the encoder may replace
  // the context's parameter set that `ps` refers to.
  std::unique_ptr<Struct> unit;
  try {
    unit = std::make_unique<Struct>(ps);
  } catch (const std::bad_alloc &) {
    BOOST_LOG(logging::error) << "Could not insert NAL unit " << kind << ": " << av_error_text(AVERROR(ENOMEM));
    return {};
  }
  // The empty bad_alloc handler below falls through with this value; a syntax error overwrites it
  // before the shared log line.
  int code = AVERROR(ENOMEM);
  try {
    const auto framed = bits::frame_unit(encode(*unit));
    util::buffer_t<std::uint8_t> out(framed.size());
    std::copy(framed.begin(), framed.end(), out.begin());
    return out;
  } catch (const bits::syntax_error_t &e) {
    BOOST_LOG(logging::error) << e.text;
    code = error_code(e.fault);
  } catch (const std::bad_alloc &) {
  }
  BOOST_LOG(logging::error) << "Could not write fragment data: " << av_error_text(code);
  return {};
}

// ctx is captured by reference, so what the encoder records there is available to the next unit
// written through the same context.
util::buffer_t<std::uint8_t> fragment_of(h264::context_t &ctx, const h264::sps_t &sps) {
  return write("SPS", sps, [&ctx](const h264::sps_t &s) { return h264::write_sps(ctx, s); });
}
util::buffer_t<std::uint8_t> fragment_of(h265::context_t &ctx, const h265::sps_t &sps) {
  return write("SPS", sps, [&ctx](const h265::sps_t &s) { return h265::write_sps(ctx, s); });
}
util::buffer_t<std::uint8_t> fragment_of(h265::context_t &ctx, const h265::vps_t &vps) {
  return write("VPS", vps, [&ctx](const h265::vps_t &v) { return h265::write_vps(ctx, v); });
}

// The colour description every rewritten VUI carries.
template <class Vui>
void set_colour(Vui &vui, const AVCodecContext *ctx) {
  vui.video_signal_type_present_flag = 1;
  vui.video_format = 5;  // unspecified
  vui.video_full_range_flag = ctx->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  vui.colour_description_present_flag = 1;
  // FFmpeg's colour enums use the code points of the video standards, so no table is needed:
  // AVCOL_PRI_BT2020 is 9 and AVCOL_TRC_SMPTE2084 is 16 in the VUI as well.
  vui.colour_primaries = static_cast<std::uint32_t>(ctx->color_primaries);
  vui.transfer_characteristics = static_cast<std::uint32_t>(ctx->color_trc);
  vui.matrix_coefficients = static_cast<std::uint32_t>(ctx->colorspace);
}

// SubWidthC and SubHeightC; empty for a chroma format the standard lacks.
std::optional<std::pair<std::int64_t, std::int64_t>> chroma_subsampling(const h265::sps_t &sps) {
  // Tested before the switch because separately coded planes are each handled like monochrome, so
  // crop offsets count single samples whatever chroma_format_idc says.
  if (sps.separate_colour_plane_flag) {
    return std::pair<std::int64_t, std::int64_t> {1, 1};
  }
  switch (sps.chroma_format_idc) {
    case 1: return std::pair<std::int64_t, std::int64_t> {2, 2};
    case 2: return std::pair<std::int64_t, std::int64_t> {2, 1};
    case 0: case 3: return std::pair<std::int64_t, std::int64_t> {1, 1};
    default: return std::nullopt;
  }
}

// Signed 64-bit fields let display_size go below zero for very large offsets instead of wrapping;
// such a size then simply differs from the wanted one.
struct picture_size_t {
  std::int64_t width = 0, height = 0;
  bool operator==(const picture_size_t &) const = default;
};

// The size the SPS crops its pictures to.
picture_size_t display_size(const h265::sps_t &sps, std::pair<std::int64_t, std::int64_t> sub) {
  picture_size_t size {sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples};
  if (sps.conformance_window_flag) {
    // The offsets are scaled from chroma units to luma samples: 1088 coded lines in 4:2:0 with a
    // bottom offset of 4 give 1088 - 2 * 4 = 1080. Widening the first offset makes the sum 64-bit
    // too.
    size.width -= sub.first * (std::int64_t {sps.conf_win_left_offset} + sps.conf_win_right_offset);
    size.height -= sub.second * (std::int64_t {sps.conf_win_top_offset} + sps.conf_win_bottom_offset);
  }
  return size;
}

std::optional<conformance_window_t> window_for(const h265::sps_t &sps, const AVCodecContext *ctx) {
  return conformance_window_offsets(static_cast<int>(sps.pic_width_in_luma_samples),
                                    static_cast<int>(sps.pic_height_in_luma_samples), ctx->width, ctx->height,
                                    static_cast<int>(sps.chroma_format_idc), sps.separate_colour_plane_flag != 0);
}

// All four offsets are replaced, not added to. As conformance_window_offsets leaves left and top
// at zero, the picture keeps its top left corner at the coded one.
void set_window(h265::sps_t &sps, const conformance_window_t &window) {
  sps.conformance_window_flag = 1;
  sps.conf_win_left_offset = window.left;
  sps.conf_win_right_offset = window.right;
  sps.conf_win_top_offset = window.top;
  sps.conf_win_bottom_offset = window.bottom;
}

nal_t rewrite_h264(const AVCodecContext *ctx, const AVPacket *packet) {
  nal_t result;
  h264::context_t reading;
  if (!ctx || !read_packet(reading, packet) || !reading.active_sps) {
    return result;
  }
  const auto active = reading.active_sps;
  auto sps = *active;
  // The reference count is settled before the VUI, because max_dec_frame_buffering is taken from
  // it. With refs = 1 both become 1; with refs at zero or less both use the encoder's count.
  if (ctx->refs > 0) {
    sps.max_num_ref_frames = static_cast<std::uint32_t>(ctx->refs);
  }
  sps.vui_parameters_present_flag = 1;
  // Starting from an empty VUI drops what the encoder put there, timing and HRD included; only the
  // fields set below carry over into the new unit.
  sps.vui = {};
  auto &vui = sps.vui;
  set_colour(vui, ctx);
  vui.bitstream_restriction_flag = 1;
  vui.motion_vectors_over_pic_boundaries_flag = 1;
  vui.max_bytes_per_pic_denom = 0;
  vui.max_bits_per_mb_denom = 0;
  vui.log2_max_mv_length_horizontal = 16;
  vui.log2_max_mv_length_vertical = 16;
  // States that output follows decoding order, so a decoder need not hold frames back for
  // reordering. The buffer must still have room for the reference frames.
  vui.max_num_reorder_frames = 0;
  vui.max_dec_frame_buffering = sps.max_num_ref_frames;

  h264::context_t fresh;
  // The new set has a context of its own, so encoding it cannot replace anything in reading before
  // old_nal is written from there.
  result.new_nal = fragment_of(fresh, sps);
  result.old_nal = fragment_of(reading, *active);
  return result;
}

hevc_t rewrite_hevc(const AVCodecContext *ctx, const AVPacket *packet) {
  hevc_t result;
  h265::context_t reading;
  if (!ctx || !read_packet(reading, packet) || !reading.active_vps || !reading.active_sps) {
    return result;
  }
  const auto active_vps = reading.active_vps;
  const auto active_sps = reading.active_sps;
  auto vps = *active_vps;
  auto sps = *active_sps;
  vps.profile_tier_level.general.profile_compatibility_flag[4] = 1;
  sps.profile_tier_level.general.profile_compatibility_flag[4] = 1;

  sps.vui_parameters_present_flag = 1;
  sps.vui = {};
  auto &vui = sps.vui;
  set_colour(vui, ctx);
  // The old VUI is gone by now, so timing is taken from the VPS. Timing that stood only in the old
  // VUI is not kept.
  vui.vui_timing_info_present_flag = vps.vps_timing_info_present_flag;
  vui.vui_num_units_in_tick = vps.vps_num_units_in_tick;
  vui.vui_time_scale = vps.vps_time_scale;
  vui.vui_poc_proportional_to_timing_flag = vps.vps_poc_proportional_to_timing_flag;
  vui.vui_num_ticks_poc_diff_one_minus1 = vps.vps_num_ticks_poc_diff_one_minus1;
  vui.vui_hrd_parameters_present_flag = 0;
  vui.bitstream_restriction_flag = 1;
  vui.tiles_fixed_structure_flag = 0;
  vui.motion_vectors_over_pic_boundaries_flag = 1;
  vui.restricted_ref_pic_lists_flag = 1;
  vui.min_spatial_segmentation_idc = 0;
  vui.max_bytes_per_pic_denom = 0;
  vui.max_bits_per_min_cu_denom = 0;
  vui.log2_max_mv_length_horizontal = 15;
  vui.log2_max_mv_length_vertical = 15;

  // The reader admits only chroma formats 0 to 3.
  const auto sub = chroma_subsampling(sps).value_or(std::pair<std::int64_t, std::int64_t> {1, 1});
  // A window that already gives the session's size is left alone, with any left or top offset it
  // has.
  if (display_size(sps, sub) != picture_size_t {ctx->width, ctx->height}) {
    // Without a usable window the SPS keeps the one it had and the rewrite still goes on with the
    // new VUI; crop_hevc gives up in that case.
    if (const auto window = window_for(sps, ctx)) {
      set_window(sps, *window);
      BOOST_LOG(logging::debug) << "HEVC SPS conformance window: coded " << sps.pic_width_in_luma_samples << "x"
                                << sps.pic_height_in_luma_samples << " -> display " << ctx->width << "x"
                                << ctx->height << " (r=" << window->right << ", b=" << window->bottom << ")";
    } else {
      BOOST_LOG(logging::warning) << "Unable to compute HEVC SPS conformance window: coded "
                                  << sps.pic_width_in_luma_samples << "x" << sps.pic_height_in_luma_samples
                                  << " requested " << ctx->width << "x" << ctx->height
                                  << " chroma_format_idc=" << sps.chroma_format_idc
                                  << " separate_colour_plane_flag=" << int {sps.separate_colour_plane_flag};
    }
  }

  // The SPS is written after the VPS it names, into the same context.
  h265::context_t fresh;
  result.vps.new_nal = fragment_of(fresh, vps);
  result.vps.old_nal = fragment_of(reading, *active_vps);
  result.sps.new_nal = fragment_of(fresh, sps);
  result.sps.old_nal = fragment_of(reading, *active_sps);
  return result;
}

// Returns nullopt when the packet cannot be read or no crop applies. A present result can still
// hold an empty buffer, if writing a unit failed.
std::optional<nal_t> crop_hevc(const AVCodecContext *ctx, const AVPacket *packet) {
  h265::context_t reading;
  if (!ctx || !read_packet(reading, packet) || !reading.active_sps) {
    return std::nullopt;
  }
  const auto active_vps = reading.active_vps;
  const auto active_sps = reading.active_sps;
  const auto sub = chroma_subsampling(*active_sps);
  if (!sub || display_size(*active_sps, *sub) == picture_size_t {ctx->width, ctx->height}) {
    return std::nullopt;
  }
  const auto window = window_for(*active_sps, ctx);
  if (!window) {
    return std::nullopt;
  }
  auto sps = *active_sps;
  set_window(sps, *window);
  BOOST_LOG(logging::debug) << "HEVC SPS conformance window (crop-only): coded " << sps.pic_width_in_luma_samples
                            << "x" << sps.pic_height_in_luma_samples << " -> display " << ctx->width << "x"
                            << ctx->height << " (r=" << window->right << ", b=" << window->bottom << ")";

  h265::context_t fresh;
  if (active_vps) {
    // The returned bytes are dropped: the call is made so that the SPS below is written after its
    // VPS into the same context. A packet without an active VPS goes on without this step.
    fragment_of(fresh, *active_vps);
  }
  nal_t result;
  result.new_nal = fragment_of(fresh, sps);
  result.old_nal = fragment_of(reading, *active_sps);
  return result;
}

bool active_sps_has_vui(const AVPacket *packet, int codec_id) {
  // Every codec_id other than codec_h264 is read as HEVC. An unreadable packet and an SPS without
  // a VUI both give false; the log tells them apart.
  if (codec_id == codec_h264) {
    h264::context_t reading;
    return read_packet(reading, packet) && reading.active_sps && reading.active_sps->vui_parameters_present_flag;
  }
  h265::context_t reading;
  return read_packet(reading, packet) && reading.active_sps && reading.active_sps->vui_parameters_present_flag;
}

// An allocation that fails ends the operation like any other failure.
template <class R, class F>
R guarded(F &&operation) {
  // R must be default-constructible, and its default must mean failure: empty buffers, nullopt or
  // false. syntax_error_t is not caught here, because read_packet and write handle it themselves.
  try {
    return operation();
  } catch (const std::bad_alloc &) {
    BOOST_LOG(logging::error) << "Could not rewrite parameter sets: " << av_error_text(AVERROR(ENOMEM));
    return R {};
  }
}

} // namespace

nal_t make_sps_h264(const AVCodecContext *ctx, const AVPacket *packet) {
  return guarded<nal_t>([&] { return rewrite_h264(ctx, packet); });
}

hevc_t make_sps_hevc(const AVCodecContext *ctx, const AVPacket *packet) {
  return guarded<hevc_t>([&] { return rewrite_hevc(ctx, packet); });
}

std::optional<nal_t> make_sps_hevc_crop(const AVCodecContext *ctx, const AVPacket *packet) {
  return guarded<std::optional<nal_t>>([&] { return crop_hevc(ctx, packet); });
}

bool validate_sps(const AVPacket *packet, int codec_id) {
  return guarded<bool>([&] { return active_sps_has_vui(packet, codec_id); });
}

// Crops at the right and bottom only, and only when the crop is exact. From 1920x1088 to
// 1920x1080, dw is 0 and dh is 8: in 4:2:0 that gives bottom 4, in 4:4:4 bottom 8.
std::optional<conformance_window_t> conformance_window_offsets(int coded_width, int coded_height, int display_width,
                                                               int display_height, int chroma_format_idc,
                                                               bool separate_colour_plane_flag) {
  if (coded_width <= 0 || coded_height <= 0 || display_width <= 0 || display_height <= 0) {
    return std::nullopt;
  }
  if ((coded_width == display_width && coded_height == display_height) || display_width > coded_width ||
      display_height > coded_height) {
    return std::nullopt;
  }
  const int dw = coded_width - display_width;
  const int dh = coded_height - display_height;
  int right = 0, bottom = 0;
  if (separate_colour_plane_flag || chroma_format_idc == 0 || chroma_format_idc == 3) {
    right = dw;
    bottom = dh;
  } else if (chroma_format_idc == 1) {
    // One 4:2:0 unit is two samples in both directions, so a difference such as 1088 - 1081 = 7
    // has no offset and is not rounded. In 4:2:2, below, this holds for the width alone.
    if (dw % 2 || dh % 2) {
      return std::nullopt;
    }
    right = dw / 2;
    bottom = dh / 2;
  } else if (chroma_format_idc == 2) {
    if (dw % 2) {
      return std::nullopt;
    }
    right = dw / 2;
    bottom = dh;
  } else {
    return std::nullopt;
  }
  // The result has 16-bit fields, so a larger offset would lose its high bits in the casts below.
  if (right > 65535 || bottom > 65535) {
    return std::nullopt;
  }
  conformance_window_t window;
  window.right = static_cast<std::uint16_t>(right);
  window.bottom = static_cast<std::uint16_t>(bottom);
  return window;
}

} // namespace cbs
