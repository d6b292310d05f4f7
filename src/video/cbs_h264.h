// H.264 sequence parameter sets as syntax structures, and the part of the
// picture parameter sets and slice headers that tells which SPS a packet's
// pictures use. Field names are the standard's syntax element names.
#pragma once

#include "src/video/cbs_bits.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cbs::h264 {

inline constexpr int nal_sps = 7;
inline constexpr int nal_pps = 8;

struct hrd_t {
  std::uint32_t cpb_cnt_minus1 = 0;
  std::uint8_t bit_rate_scale = 0;
  std::uint8_t cpb_size_scale = 0;
  std::array<std::uint32_t, 32> bit_rate_value_minus1 {};
  std::array<std::uint32_t, 32> cpb_size_value_minus1 {};
  std::array<std::uint8_t, 32> cbr_flag {};
  std::uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  std::uint8_t cpb_removal_delay_length_minus1 = 0;
  std::uint8_t dpb_output_delay_length_minus1 = 0;
  std::uint8_t time_offset_length = 0;
};

struct vui_t {
  std::uint8_t aspect_ratio_info_present_flag = 0;
  std::uint8_t aspect_ratio_idc = 0;
  std::uint16_t sar_width = 0;
  std::uint16_t sar_height = 0;
  std::uint8_t overscan_info_present_flag = 0;
  std::uint8_t overscan_appropriate_flag = 0;
  std::uint8_t video_signal_type_present_flag = 0;
  std::uint8_t video_format = 0;
  std::uint8_t video_full_range_flag = 0;
  std::uint8_t colour_description_present_flag = 0;
  std::uint32_t colour_primaries = 0;
  std::uint32_t transfer_characteristics = 0;
  std::uint32_t matrix_coefficients = 0;
  std::uint8_t chroma_loc_info_present_flag = 0;
  std::uint32_t chroma_sample_loc_type_top_field = 0;
  std::uint32_t chroma_sample_loc_type_bottom_field = 0;
  std::uint8_t timing_info_present_flag = 0;
  std::uint32_t num_units_in_tick = 0;
  std::uint32_t time_scale = 0;
  std::uint8_t fixed_frame_rate_flag = 0;
  std::uint8_t nal_hrd_parameters_present_flag = 0;
  hrd_t nal_hrd_parameters;
  std::uint8_t vcl_hrd_parameters_present_flag = 0;
  hrd_t vcl_hrd_parameters;
  std::uint8_t low_delay_hrd_flag = 0;
  std::uint8_t pic_struct_present_flag = 0;
  std::uint8_t bitstream_restriction_flag = 0;
  std::uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  std::uint32_t max_bytes_per_pic_denom = 0;
  std::uint32_t max_bits_per_mb_denom = 0;
  std::uint32_t log2_max_mv_length_horizontal = 0;
  std::uint32_t log2_max_mv_length_vertical = 0;
  std::uint32_t max_num_reorder_frames = 0;
  std::uint32_t max_dec_frame_buffering = 0;
};

struct sps_t {
  std::uint8_t nal_ref_idc = 0;
  std::uint8_t nal_unit_type = nal_sps;

  std::uint8_t profile_idc = 0;
  std::array<std::uint8_t, 6> constraint_set_flag {};
  std::uint8_t reserved_zero_2bits = 0;
  std::uint8_t level_idc = 0;
  std::uint32_t seq_parameter_set_id = 0;

  std::uint32_t chroma_format_idc = 1;
  std::uint8_t separate_colour_plane_flag = 0;
  std::uint32_t bit_depth_luma_minus8 = 0;
  std::uint32_t bit_depth_chroma_minus8 = 0;
  std::uint8_t qpprime_y_zero_transform_bypass_flag = 0;
  std::uint8_t seq_scaling_matrix_present_flag = 0;
  std::array<std::uint8_t, 12> seq_scaling_list_present_flag {};
  // delta_scale of each list, as many as the list codes.
  std::array<std::array<std::int8_t, 64>, 12> delta_scale {};

  std::uint32_t log2_max_frame_num_minus4 = 0;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  std::uint8_t delta_pic_order_always_zero_flag = 0;
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  std::array<std::int32_t, 256> offset_for_ref_frame {};

  std::uint32_t max_num_ref_frames = 0;
  std::uint8_t gaps_in_frame_num_allowed_flag = 0;
  std::uint32_t pic_width_in_mbs_minus1 = 0;
  std::uint32_t pic_height_in_map_units_minus1 = 0;
  std::uint8_t frame_mbs_only_flag = 0;
  std::uint8_t mb_adaptive_frame_field_flag = 0;
  std::uint8_t direct_8x8_inference_flag = 0;
  std::uint8_t frame_cropping_flag = 0;
  std::uint32_t frame_crop_left_offset = 0;
  std::uint32_t frame_crop_right_offset = 0;
  std::uint32_t frame_crop_top_offset = 0;
  std::uint32_t frame_crop_bottom_offset = 0;

  std::uint8_t vui_parameters_present_flag = 0;
  vui_t vui;
};

// The parameter sets a reading or writing context has met, and those that the
// last slice read refers to.
struct context_t {
  std::array<std::shared_ptr<const sps_t>, 32> sps;
  // seq_parameter_set_id of each picture parameter set met; -1 when none.
  std::array<int, 256> pps_sps_id;
  std::shared_ptr<const sps_t> active_sps;

  context_t() { pps_sps_id.fill(-1); }
};

// Reads one NAL unit of a packet into the context. Units other than SPS, PPS
// and slices are passed over. Throws bits::syntax_error_t.
void read_unit(context_t &ctx, bits::escaped_unit_t unit, std::size_t index,
               const bits::trace_fn *trace_for_test = nullptr);

// The SPS as one NAL unit (header and RBSP, not yet escaped); the context
// records it. Throws bits::syntax_error_t.
std::vector<std::uint8_t> write_sps(context_t &ctx, const sps_t &sps);

} // namespace cbs::h264
