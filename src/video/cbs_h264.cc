/*
 * Codes H.264 sequence parameter sets in both directions from one description and tracks which SPS
 * the slices of a stream use. Each syntax template takes a reader or a writer as rw, so the order
 * of its calls is the bitstream order for both. read_unit branches on the NAL type: an SPS is
 * parsed whole and stored, a PPS only links its id to an SPS id, and a slice leads through its PPS
 * id to the SPS that becomes active. write_sps runs the same SPS template for output and stores a
 * copy. The results live in context_t, and a set must arrive before the units that name it.
 */
#include "src/video/cbs_h264.h"

#include <string>

namespace cbs::h264 {

namespace {

using bits::index_t;

// Upper limits for the coding calls. An Exp-Golomb ue value is coded as value + 1, so 0xfffffffe
// is the largest for which that sum still fits in 32 bits. The se limit is used with both signs,
// which leaves out the lowest int32.
constexpr std::uint64_t u32_max = 0xffffffffu;
constexpr std::uint64_t ue32_max = 0xfffffffeu;
constexpr std::int64_t se32_max = 0x7fffffff;
constexpr std::uint32_t max_dpb_frames = 16;
constexpr std::uint32_t max_mb_width = 1055;
constexpr std::uint32_t max_mb_pic_size = 139264;

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool has_chroma_info(unsigned profile_idc) {
  // The answer changes the SPS layout: for these profiles a block of chroma fields follows the SPS
  // id. A wrong answer would make the fields after it be read from the wrong bit position.
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// S is sps_t or header_ids_t. Both name these two fields alike, so one template serves the full
// SPS and the short PPS and slice prefixes.
template <class RW, class S>
void nal_header(RW &rw, S &s) {
  rw.fixed("forbidden_zero_bit", 1, 0);
  rw.u("nal_ref_idc", 2, s.nal_ref_idc, 0, 3);
  rw.u("nal_unit_type", 5, s.nal_unit_type, 0, 31);
}

// Keeps the deltas as coded, not the resulting scales; next_scale is worked out only to know where
// the deltas stop. A first delta of 2 gives (8 + 2 + 256) % 256 = 10, and a following -10 gives 0,
// after which no more deltas are coded for this list.
template <class RW>
void scaling_list(RW &rw, sps_t &s, int list, int size) {
  int last_scale = 8, next_scale = 8;
  for (int j = 0; j < size; ++j) {
    if (next_scale != 0) {
      rw.se("delta_scale", s.delta_scale[list][j], -128, 127, index_t(list, j));
      // Adding 256 keeps the left side of % positive for deltas down to -128; a C++ remainder
      // takes the sign of its dividend.
      next_scale = (last_scale + s.delta_scale[list][j] + 256) % 256;
    }
    last_scale = next_scale == 0 ? last_scale : next_scale;
  }
}

template <class RW>
void hrd_parameters(RW &rw, hrd_t &h) {
  rw.ue("cpb_cnt_minus1", h.cpb_cnt_minus1, 0, 31);
  rw.u("bit_rate_scale", 4, h.bit_rate_scale, 0, 15);
  rw.u("cpb_size_scale", 4, h.cpb_size_scale, 0, 15);
  // The count is stored less one, so the bound is inclusive: 0 codes one entry, and the limit of
  // 31 just fills the 32-element arrays.
  for (std::uint32_t i = 0; i <= h.cpb_cnt_minus1; ++i) {
    const index_t at(static_cast<int>(i));
    rw.ue("bit_rate_value_minus1", h.bit_rate_value_minus1[i], 0, ue32_max, at);
    rw.ue("cpb_size_value_minus1", h.cpb_size_value_minus1[i], 0, ue32_max, at);
    rw.flag("cbr_flag", h.cbr_flag[i], at);
  }
  rw.u("initial_cpb_removal_delay_length_minus1", 5, h.initial_cpb_removal_delay_length_minus1, 0, 31);
  rw.u("cpb_removal_delay_length_minus1", 5, h.cpb_removal_delay_length_minus1, 0, 31);
  rw.u("dpb_output_delay_length_minus1", 5, h.dpb_output_delay_length_minus1, 0, 31);
  rw.u("time_offset_length", 5, h.time_offset_length, 0, 31);
}

template <class RW>
void vui_parameters(RW &rw, vui_t &v) {
  rw.flag("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    rw.u("aspect_ratio_idc", 8, v.aspect_ratio_idc, 0, 255);
    // 255 means that the sample aspect ratio is spelled out instead of picked from the standard's
    // table.
    if (v.aspect_ratio_idc == 255) {
      rw.u("sar_width", 16, v.sar_width, 0, 0xffff);
      rw.u("sar_height", 16, v.sar_height, 0, 0xffff);
    }
  }
  rw.flag("overscan_info_present_flag", v.overscan_info_present_flag);
  if (v.overscan_info_present_flag) {
    rw.flag("overscan_appropriate_flag", v.overscan_appropriate_flag);
  }
  rw.flag("video_signal_type_present_flag", v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    rw.u("video_format", 3, v.video_format, 0, 7);
    rw.flag("video_full_range_flag", v.video_full_range_flag);
    rw.flag("colour_description_present_flag", v.colour_description_present_flag);
    if (v.colour_description_present_flag) {
      rw.u("colour_primaries", 8, v.colour_primaries, 0, 255);
      rw.u("transfer_characteristics", 8, v.transfer_characteristics, 0, 255);
      rw.u("matrix_coefficients", 8, v.matrix_coefficients, 0, 255);
    }
  }
  rw.flag("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    rw.ue("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field, 0, 5);
    rw.ue("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field, 0, 5);
  }
  rw.flag("timing_info_present_flag", v.timing_info_present_flag);
  if (v.timing_info_present_flag) {
    // Both ranges start at 1 because a clock tick is the first value divided by the second.
    rw.u("num_units_in_tick", 32, v.num_units_in_tick, 1, u32_max);
    rw.u("time_scale", 32, v.time_scale, 1, u32_max);
    rw.flag("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
  }
  rw.flag("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
  if (v.nal_hrd_parameters_present_flag) {
    hrd_parameters(rw, v.nal_hrd_parameters);
  }
  rw.flag("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
  if (v.vcl_hrd_parameters_present_flag) {
    hrd_parameters(rw, v.vcl_hrd_parameters);
  }
  // One flag covers both HRD sets, so it comes after them and only if at least one is present.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
    rw.flag("low_delay_hrd_flag", v.low_delay_hrd_flag);
  }
  rw.flag("pic_struct_present_flag", v.pic_struct_present_flag);
  rw.flag("bitstream_restriction_flag", v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    rw.flag("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
    rw.ue("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom, 0, 16);
    rw.ue("max_bits_per_mb_denom", v.max_bits_per_mb_denom, 0, 16);
    rw.ue("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal, 0, 16);
    rw.ue("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical, 0, 16);
    rw.ue("max_num_reorder_frames", v.max_num_reorder_frames, 0, max_dpb_frames);
    // The lower bound is the value coded just before, so the two calls can't be swapped: with
    // max_num_reorder_frames at 2, the range is 2 to 16.
    rw.ue("max_dec_frame_buffering", v.max_dec_frame_buffering, v.max_num_reorder_frames, max_dpb_frames);
  }
}

// Codes the whole NAL unit, from the header byte to the trailing bits. Later steps branch on
// fields coded earlier. Inferred values for absent fields are assigned only under RW::reading, so
// the writer leaves the caller's struct as it is.
template <class RW>
void seq_parameter_set(RW &rw, sps_t &s) {
  nal_header(rw, s);
  rw.u("profile_idc", 8, s.profile_idc, 0, 255);
  for (int i = 0; i < 6; ++i) {
    // The six flags share one array but are separate syntax elements, so each is coded under its
    // own name.
    static const char *const names[6] = {"constraint_set0_flag", "constraint_set1_flag", "constraint_set2_flag",
                                         "constraint_set3_flag", "constraint_set4_flag", "constraint_set5_flag"};
    rw.flag(names[i], s.constraint_set_flag[i]);
  }
  rw.u("reserved_zero_2bits", 2, s.reserved_zero_2bits, 0, 3);
  rw.u("level_idc", 8, s.level_idc, 0, 255);
  rw.ue("seq_parameter_set_id", s.seq_parameter_set_id, 0, 31);

  if (has_chroma_info(s.profile_idc)) {
    rw.ue("chroma_format_idc", s.chroma_format_idc, 0, 3);
    if (s.chroma_format_idc == 3) {
      rw.flag("separate_colour_plane_flag", s.separate_colour_plane_flag);
    } else if constexpr (RW::reading) {
      s.separate_colour_plane_flag = 0;
    }
    rw.ue("bit_depth_luma_minus8", s.bit_depth_luma_minus8, 0, 6);
    rw.ue("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8, 0, 6);
    rw.flag("qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag);
    rw.flag("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
    if (s.seq_scaling_matrix_present_flag) {
      // 4:4:4 chroma has 12 lists and the other formats 8. The first six have 16 entries, for 4x4
      // blocks, and the rest 64, for 8x8 blocks.
      const int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        rw.flag("seq_scaling_list_present_flag", s.seq_scaling_list_present_flag[i], index_t(i));
        if (s.seq_scaling_list_present_flag[i]) {
          scaling_list(rw, s, i, i < 6 ? 16 : 64);
        }
      }
    }
  } else if constexpr (RW::reading) {
    // Profiles without the chroma fields are 4:2:0, which is value 1.
    s.chroma_format_idc = 1;
  }

  rw.ue("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4, 0, 12);
  rw.ue("pic_order_cnt_type", s.pic_order_cnt_type, 0, 2);
  // Type 2 has no further fields, so it needs no branch.
  if (s.pic_order_cnt_type == 0) {
    rw.ue("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4, 0, 12);
  } else if (s.pic_order_cnt_type == 1) {
    rw.flag("delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    rw.se("offset_for_non_ref_pic", s.offset_for_non_ref_pic, -se32_max, se32_max);
    rw.se("offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field, -se32_max, se32_max);
    rw.ue("num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle, 0, 255);
    for (std::uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      rw.se("offset_for_ref_frame", s.offset_for_ref_frame[i], -se32_max, se32_max, index_t(static_cast<int>(i)));
    }
  }

  rw.ue("max_num_ref_frames", s.max_num_ref_frames, 0, max_dpb_frames);
  rw.flag("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_allowed_flag);
  rw.ue("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1, 0, max_mb_width);
  rw.ue("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1, 0, max_mb_width);
  rw.flag("frame_mbs_only_flag", s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) {
    rw.flag("mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
  }
  rw.flag("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  rw.flag("frame_cropping_flag", s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    rw.ue("frame_crop_left_offset", s.frame_crop_left_offset, 0, ue32_max);
    rw.ue("frame_crop_right_offset", s.frame_crop_right_offset, 0, ue32_max);
    rw.ue("frame_crop_top_offset", s.frame_crop_top_offset, 0, ue32_max);
    rw.ue("frame_crop_bottom_offset", s.frame_crop_bottom_offset, 0, ue32_max);
  }

  rw.flag("vui_parameters_present_flag", s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) {
    vui_parameters(rw, s.vui);
  }
  rw.trailing_bits();
}

// The header fields of a picture parameter set or slice that name a parameter set.
struct header_ids_t {
  std::uint8_t nal_ref_idc = 0;
  std::uint8_t nal_unit_type = 0;
  std::uint32_t first = 0, second = 0, third = 0;
};

// Puts an SPS into the slot of its id. If the one it replaces was active, active_sps is cleared,
// even when the contents are equal, and stays null until a slice sets it again.
void store_sps(context_t &ctx, std::shared_ptr<const sps_t> sps) {
  // The slot is looked up before sps is moved from. The id is coded with a limit of 31, which
  // matches the 32 slots.
  auto &slot = ctx.sps[sps->seq_parameter_set_id];
  if (slot && slot == ctx.active_sps) {
    ctx.active_sps.reset();
  }
  slot = std::move(sps);
}

// Enough of a PPS or slice header to find its parameter sets.
constexpr std::size_t header_prefix_bytes = 32;

} // namespace

// Each branch changes the context in its last step, after parsing and lookups, so a unit that
// throws leaves the context as it was.
void read_unit(context_t &ctx, bits::escaped_unit_t unit, std::size_t index, const bits::trace_fn *trace_for_test) {
  if (unit.empty() || (unit[0] & 0x80)) {
    return;  // an invalid header; the unit is passed over
  }
  const int type = unit[0] & 0x1f;
  const auto where = " (NAL unit " + std::to_string(index) + ")";
  if (type == nal_sps) {
    const auto what = "H.264 SPS" + where;
    const auto rbsp = bits::unescape(unit, what);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    auto sps = std::make_shared<sps_t>();
    seq_parameter_set(rw, *sps);
    store_sps(ctx, std::move(sps));
  } else if (type == nal_pps) {
    const auto what = "H.264 PPS" + where;
    const auto rbsp = bits::unescape(unit, what, header_prefix_bytes);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    header_ids_t h;
    nal_header(rw, h);
    rw.ue("pic_parameter_set_id", h.first, 0, 255);
    rw.ue("seq_parameter_set_id", h.second, 0, 31);
    if (!ctx.sps[h.second]) {
      rw.fail(bits::fault_e::invalid, "SPS id " + std::to_string(h.second) + " not available");
    }
    // Only the id is kept, not the SPS itself. If another SPS with this id arrives later, slices
    // using this PPS resolve to the new one.
    ctx.pps_sps_id[h.first] = static_cast<int>(h.second);
  } else if (type == 1 || type == 5) {
    const auto what = "H.264 slice" + where;
    // The prefix is ample: the header byte and three codes of at most 35, 7 and 17 bits make 67
    // bits, or 9 bytes.
    const auto rbsp = bits::unescape(unit, what, header_prefix_bytes);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    header_ids_t h;
    nal_header(rw, h);
    rw.ue("first_mb_in_slice", h.first, 0, max_mb_pic_size - 1);
    rw.ue("slice_type", h.second, 0, 9);
    rw.ue("pic_parameter_set_id", h.third, 0, 255);
    // Holds -1 until a PPS with this id has been read, so it must be tested before it is used as
    // an index.
    const int sps_id = ctx.pps_sps_id[h.third];
    if (sps_id < 0) {
      rw.fail(bits::fault_e::invalid, "PPS id " + std::to_string(h.third) + " not available");
    }
    if (!ctx.sps[sps_id]) {
      rw.fail(bits::fault_e::invalid, "SPS id " + std::to_string(sps_id) + " not available");
    }
    ctx.active_sps = ctx.sps[sps_id];
  }
}

// Stores a copy only after the writing has succeeded, so a failed write does not change the
// context and later edits by the caller don't reach it.
std::vector<std::uint8_t> write_sps(context_t &ctx, const sps_t &sps) {
  bits::syntax_writer_t rw("H.264 SPS");
  // The writer only reads the fields it is given.
  seq_parameter_set(rw, const_cast<sps_t &>(sps));
  auto bytes = rw.take();
  store_sps(ctx, std::make_shared<sps_t>(sps));
  return bytes;
}

} // namespace cbs::h264
