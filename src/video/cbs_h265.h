// HEVC video and sequence parameter sets as syntax structures, and the part of
// the picture parameter sets and slice segment headers that tells which
// parameter sets a packet's pictures use. Field names are the standard's
// syntax element names.
#pragma once

#include "src/video/cbs_bits.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace cbs::h265 {

// These three are nal_unit_type values; a slice segment reaches its sequence parameter set through
// the picture parameter set it names, so the sets have to be met before the slices that use them.
inline constexpr int nal_vps = 32;
inline constexpr int nal_sps = 33;
inline constexpr int nal_pps = 34;
// The sub-layer counts are coded as minus1 values from 0 to 6, so arrays of this size take every
// legal sub-layer index.
inline constexpr int max_sub_layers = 7;

// Two bytes in the bitstream: a zero bit, 6 bits of type, 6 of layer id and 3 of temporal id. A
// VPS (type 32) with the other defaults is 0x40 0x01.
struct nal_header_t {
  std::uint8_t nal_unit_type = 0;
  std::uint8_t nuh_layer_id = 0;
  // Zero is forbidden here, hence the default of 1, which means temporal id 0.
  std::uint8_t nuh_temporal_id_plus1 = 1;
};

struct profile_tier_level_t {
  struct layer_t {
    std::uint8_t profile_space = 0;
    std::uint8_t tier_flag = 0;
    std::uint8_t profile_idc = 0;
    std::array<std::uint8_t, 32> profile_compatibility_flag {};
    std::uint8_t progressive_source_flag = 0;
    std::uint8_t interlaced_source_flag = 0;
    std::uint8_t non_packed_constraint_flag = 0;
    std::uint8_t frame_only_constraint_flag = 0;
    // The 43 bits whose meaning depends on the profile, and the bit after
    // them (general_inbld_flag or reserved), kept as coded.
    std::uint64_t constraint_43bits = 0;
    std::uint8_t inbld_flag = 0;
    // Thirty times the level number, so level 4.1 is 123.
    std::uint8_t level_idc = 0;
  };
  layer_t general;
  // Only the sub-layers below the highest one have entries; the highest is described by general.
  // With max_sub_layers_minus1 equal to 2, indices 0 and 1 are used.
  std::array<std::uint8_t, max_sub_layers> sub_layer_profile_present_flag {};
  std::array<std::uint8_t, max_sub_layers> sub_layer_level_present_flag {};
  // Padding that is coded only when there is more than one sub-layer, from index
  // max_sub_layers_minus1 up to 7. It keeps the presence flags at 16 bits: with
  // max_sub_layers_minus1 equal to 2, two pairs of flags and six pairs of padding.
  std::array<std::uint8_t, 8> reserved_zero_2bits {};
  std::array<layer_t, max_sub_layers> sub_layer {};
};

struct sub_layer_hrd_t {
  struct cpb_t {
    // Scaled by the common bit_rate_scale: (value + 1) * 2^(6 + scale) bits per second. A value of
    // 15624 with scale 0 gives 15625 * 64 = 1000000.
    std::uint32_t bit_rate_value_minus1 = 0;
    std::uint32_t cpb_size_value_minus1 = 0;
    std::uint32_t cpb_size_du_value_minus1 = 0;
    std::uint32_t bit_rate_du_value_minus1 = 0;
    std::uint8_t cbr_flag = 0;
  };
  std::vector<cpb_t> cpb;  // cpb_cnt_minus1 + 1 entries
};

// The part of hrd_parameters() common to all sub-layers.
struct hrd_common_t {
  std::uint8_t nal_hrd_parameters_present_flag = 0;
  std::uint8_t vcl_hrd_parameters_present_flag = 0;
  // The tick divisor, the du lengths, cpb_size_du_scale and the du values of each cpb_t are coded
  // only when this is 1.
  std::uint8_t sub_pic_hrd_params_present_flag = 0;
  std::uint8_t tick_divisor_minus2 = 0;
  std::uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
  std::uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
  std::uint8_t dpb_output_delay_du_length_minus1 = 0;
  std::uint8_t bit_rate_scale = 0;
  std::uint8_t cpb_size_scale = 0;
  std::uint8_t cpb_size_du_scale = 0;
  // The length fields give the bit widths of delays carried in timing SEI messages, so changing
  // one changes how those messages parse.
  std::uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  std::uint8_t au_cpb_removal_delay_length_minus1 = 0;
  std::uint8_t dpb_output_delay_length_minus1 = 0;
};

struct hrd_t : hrd_common_t {
  struct sub_layer_t {
    std::uint8_t fixed_pic_rate_general_flag = 0;
    // Not coded when fixed_pic_rate_general_flag is 1; it is then inferred to be 1.
    std::uint8_t fixed_pic_rate_within_cvs_flag = 0;
    // Coded only when the picture rate is fixed within the sequence; low_delay_hrd_flag is coded
    // only when it is not.
    std::uint32_t elemental_duration_in_tc_minus1 = 0;
    std::uint8_t low_delay_hrd_flag = 0;
    // Sizes the cpb vectors of both nal and vcl, each of which is coded only if its present flag
    // in the common part is set. Zero means one entry.
    std::uint32_t cpb_cnt_minus1 = 0;
    sub_layer_hrd_t nal;
    sub_layer_hrd_t vcl;
  };
  std::array<sub_layer_t, max_sub_layers> sub_layer {};
};

struct vps_t {
  nal_header_t nal;
  std::uint8_t vps_video_parameter_set_id = 0;
  std::uint8_t vps_base_layer_internal_flag = 0;
  std::uint8_t vps_base_layer_available_flag = 0;
  std::uint8_t vps_max_layers_minus1 = 0;
  std::uint8_t vps_max_sub_layers_minus1 = 0;
  std::uint8_t vps_temporal_id_nesting_flag = 0;
  // The standard requires all ones here, so the default is not zero.
  std::uint16_t vps_reserved_0xffff_16bits = 0xffff;
  profile_tier_level_t profile_tier_level;
  // When 0, only the values of the highest sub-layer are coded and they hold for the lower ones
  // too.
  std::uint8_t vps_sub_layer_ordering_info_present_flag = 0;
  std::array<std::uint32_t, max_sub_layers> vps_max_dec_pic_buffering_minus1 {};
  std::array<std::uint32_t, max_sub_layers> vps_max_num_reorder_pics {};
  // Zero means no latency limit. Otherwise the limit is the reorder count plus this value minus 1:
  // 2 reorder pictures and a value of 5 give 6.
  std::array<std::uint32_t, max_sub_layers> vps_max_latency_increase_plus1 {};
  std::uint8_t vps_max_layer_id = 0;
  // Layer set 0 is implied and has no flags. A value of 2 means three sets and two entries in
  // layer_id_included_flag, with set 2 at index 1.
  std::uint32_t vps_num_layer_sets_minus1 = 0;
  // layer_id_included_flag[i][j] for layer sets 1 and up (index i - 1).
  std::vector<std::array<std::uint8_t, 63>> layer_id_included_flag;
  std::uint8_t vps_timing_info_present_flag = 0;
  std::uint32_t vps_num_units_in_tick = 0;
  std::uint32_t vps_time_scale = 0;
  std::uint8_t vps_poc_proportional_to_timing_flag = 0;
  std::uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
  std::uint32_t vps_num_hrd_parameters = 0;
  struct hrd_entry_t {
    std::uint32_t hrd_layer_set_idx = 0;
    // When 0, the entry takes its hrd_common_t part from the entry before it. The first entry has
    // none before it, so its flag is not coded and counts as 1.
    std::uint8_t cprms_present_flag = 1;
    hrd_t hrd;
  };
  std::vector<hrd_entry_t> hrd_parameters;  // vps_num_hrd_parameters entries
  std::uint8_t vps_extension_flag = 0;
};

// Coded in one of two forms. With inter_ref_pic_set_prediction_flag set, the set is derived from
// an earlier one through delta_rps and the two flag arrays; otherwise the negative and positive
// pictures are listed outright.
struct st_ref_pic_set_t {
  std::uint8_t inter_ref_pic_set_prediction_flag = 0;
  // The delta is (1 - 2 * sign) * (abs_delta_rps_minus1 + 1), so sign 1 with an absolute value
  // field of 0 gives -1.
  std::uint8_t delta_rps_sign = 0;
  std::uint32_t abs_delta_rps_minus1 = 0;
  // One flag for each delta of the reference set and one more for the reference set itself; 33
  // leaves room for 16 negative and 16 positive pictures plus that one.
  std::array<std::uint8_t, 33> used_by_curr_pic_flag {};
  // Coded only where used_by_curr_pic_flag is 0.
  std::array<std::uint8_t, 33> use_delta_flag {};
  std::uint32_t num_negative_pics = 0;
  std::uint32_t num_positive_pics = 0;
  // Each step counts from the previous picture, not from the current one: values 0 and 1 mean
  // order count deltas of -1 and -3. The s1 array works the same way upwards.
  std::array<std::uint32_t, 16> delta_poc_s0_minus1 {};
  std::array<std::uint8_t, 16> used_by_curr_pic_s0_flag {};
  std::array<std::uint32_t, 16> delta_poc_s1_minus1 {};
  std::array<std::uint8_t, 16> used_by_curr_pic_s1_flag {};
};

// The first index is the transform size, from 4x4 to 32x32, and the second is the matrix.
struct scaling_list_data_t {
  std::array<std::array<std::uint8_t, 6>, 4> scaling_list_pred_mode_flag {};
  std::array<std::array<std::uint32_t, 6>, 4> scaling_list_pred_matrix_id_delta {};
  // Exists for 16x16 and 32x32 only. It ranges from -7 to 247, which an 8-bit signed type could
  // not hold.
  std::array<std::array<std::int16_t, 6>, 4> scaling_list_dc_coef_minus8 {};
  // A 4x4 list uses the first 16 entries, larger sizes all 64. Entries are differences between
  // successive coefficients, taken modulo 256.
  std::array<std::array<std::array<std::int8_t, 64>, 6>, 4> scaling_list_delta_coef {};
};

struct vui_t {
  std::uint8_t aspect_ratio_info_present_flag = 0;
  std::uint8_t aspect_ratio_idc = 0;
  // Width and height are coded only when aspect_ratio_idc is 255.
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
  std::uint8_t neutral_chroma_indication_flag = 0;
  std::uint8_t field_seq_flag = 0;
  std::uint8_t frame_field_info_present_flag = 0;
  std::uint8_t default_display_window_flag = 0;
  std::uint32_t def_disp_win_left_offset = 0;
  std::uint32_t def_disp_win_right_offset = 0;
  std::uint32_t def_disp_win_top_offset = 0;
  std::uint32_t def_disp_win_bottom_offset = 0;
  std::uint8_t vui_timing_info_present_flag = 0;
  std::uint32_t vui_num_units_in_tick = 0;
  std::uint32_t vui_time_scale = 0;
  std::uint8_t vui_poc_proportional_to_timing_flag = 0;
  std::uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
  std::uint8_t vui_hrd_parameters_present_flag = 0;
  hrd_t hrd_parameters;
  std::uint8_t bitstream_restriction_flag = 0;
  std::uint8_t tiles_fixed_structure_flag = 0;
  std::uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  std::uint8_t restricted_ref_pic_lists_flag = 0;
  std::uint32_t min_spatial_segmentation_idc = 0;
  std::uint32_t max_bytes_per_pic_denom = 0;
  std::uint32_t max_bits_per_min_cu_denom = 0;
  std::uint32_t log2_max_mv_length_horizontal = 0;
  std::uint32_t log2_max_mv_length_vertical = 0;
};

struct sps_t {
  nal_header_t nal;
  std::uint8_t sps_video_parameter_set_id = 0;
  std::uint8_t sps_max_sub_layers_minus1 = 0;
  std::uint8_t sps_temporal_id_nesting_flag = 0;
  profile_tier_level_t profile_tier_level;
  // Ranges from 0 to 15, matching the slots of context_t::sps.
  std::uint32_t sps_seq_parameter_set_id = 0;
  std::uint32_t chroma_format_idc = 0;
  // Coded only when chroma_format_idc is 3 (4:4:4).
  std::uint8_t separate_colour_plane_flag = 0;
  std::uint32_t pic_width_in_luma_samples = 0;
  std::uint32_t pic_height_in_luma_samples = 0;
  std::uint8_t conformance_window_flag = 0;
  // The window offsets count chroma units, not luma samples. In 4:2:0, a coded height of 1088 with
  // a bottom offset of 4 shows 1088 - 2 * 4 = 1080 lines.
  std::uint32_t conf_win_left_offset = 0;
  std::uint32_t conf_win_right_offset = 0;
  std::uint32_t conf_win_top_offset = 0;
  std::uint32_t conf_win_bottom_offset = 0;
  std::uint32_t bit_depth_luma_minus8 = 0;
  std::uint32_t bit_depth_chroma_minus8 = 0;
  // Sets the width of the order count field in slice headers: a value of 4 means 8 bits, wrapping
  // at 256.
  std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  std::uint8_t sps_sub_layer_ordering_info_present_flag = 0;
  std::array<std::uint32_t, max_sub_layers> sps_max_dec_pic_buffering_minus1 {};
  std::array<std::uint32_t, max_sub_layers> sps_max_num_reorder_pics {};
  std::array<std::uint32_t, max_sub_layers> sps_max_latency_increase_plus1 {};
  // The sizes build on each other: 0 here is a smallest block of 8, and a difference of 3 in the
  // next field makes the largest 64.
  std::uint32_t log2_min_luma_coding_block_size_minus3 = 0;
  std::uint32_t log2_diff_max_min_luma_coding_block_size = 0;
  std::uint32_t log2_min_luma_transform_block_size_minus2 = 0;
  std::uint32_t log2_diff_max_min_luma_transform_block_size = 0;
  std::uint32_t max_transform_hierarchy_depth_inter = 0;
  std::uint32_t max_transform_hierarchy_depth_intra = 0;
  std::uint8_t scaling_list_enabled_flag = 0;
  // With scaling lists enabled but this flag 0, the standard's default lists apply.
  std::uint8_t sps_scaling_list_data_present_flag = 0;
  scaling_list_data_t scaling_list_data;
  std::uint8_t amp_enabled_flag = 0;
  std::uint8_t sample_adaptive_offset_enabled_flag = 0;
  std::uint8_t pcm_enabled_flag = 0;
  std::uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
  std::uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
  std::uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  std::uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  std::uint8_t pcm_loop_filter_disabled_flag = 0;
  std::uint32_t num_short_term_ref_pic_sets = 0;
  std::vector<st_ref_pic_set_t> st_ref_pic_set;  // num_short_term_ref_pic_sets entries
  std::uint8_t long_term_ref_pics_present_flag = 0;
  std::uint32_t num_long_term_ref_pics_sps = 0;
  // Each value is as wide as the order count field, at most 16 bits.
  std::array<std::uint16_t, 32> lt_ref_pic_poc_lsb_sps {};
  std::array<std::uint8_t, 32> used_by_curr_pic_lt_sps_flag {};
  std::uint8_t sps_temporal_mvp_enabled_flag = 0;
  std::uint8_t strong_intra_smoothing_enabled_flag = 0;
  std::uint8_t vui_parameters_present_flag = 0;
  vui_t vui;
  std::uint8_t sps_extension_present_flag = 0;
  std::uint8_t sps_range_extension_flag = 0;
  std::uint8_t sps_multilayer_extension_flag = 0;
  std::uint8_t sps_3d_extension_flag = 0;
  std::uint8_t sps_scc_extension_flag = 0;
  std::uint8_t sps_extension_4bits = 0;
  // Coded only when sps_range_extension_flag is 1. The other extensions have their flags above but
  // no fields for their contents.
  struct range_extension_t {
    std::uint8_t transform_skip_rotation_enabled_flag = 0;
    std::uint8_t transform_skip_context_enabled_flag = 0;
    std::uint8_t implicit_rdpcm_enabled_flag = 0;
    std::uint8_t explicit_rdpcm_enabled_flag = 0;
    std::uint8_t extended_precision_processing_flag = 0;
    std::uint8_t intra_smoothing_disabled_flag = 0;
    std::uint8_t high_precision_offsets_enabled_flag = 0;
    std::uint8_t persistent_rice_adaptation_enabled_flag = 0;
    std::uint8_t cabac_bypass_alignment_enabled_flag = 0;
  } range_extension;
};

// The parameter sets a reading or writing context has met, and those that the
// last slice segment read refers to (the VPS may be absent).
struct context_t {
  // Indexed by parameter set id. The sets are shared and const, so replacing a slot leaves a set
  // that is still active alive and unchanged.
  std::array<std::shared_ptr<const vps_t>, 16> vps;
  std::array<std::shared_ptr<const sps_t>, 16> sps;
  // pps_seq_parameter_set_id of each picture parameter set met; -1 when none.
  std::array<int, 64> pps_sps_id;
  std::shared_ptr<const vps_t> active_vps;
  std::shared_ptr<const sps_t> active_sps;

  // Zero is a valid sequence parameter set id, so empty slots need -1; without the fill the plain
  // ints would be indeterminate.
  context_t() { pps_sps_id.fill(-1); }
};

// Reads one NAL unit of a packet into the context. Units other than VPS, SPS,
// PPS and slice segments, and units of layers above 0, are passed over.
// Throws bits::syntax_error_t.
void read_unit(context_t &ctx, bits::escaped_unit_t unit, std::size_t index,
               const bits::trace_fn *trace_for_test = nullptr);

// The parameter set as one NAL unit (header and RBSP, not yet escaped); the
// context records it. Throws bits::syntax_error_t.
std::vector<std::uint8_t> write_vps(context_t &ctx, const vps_t &vps);
// Counts and vectors are separate fields: st_ref_pic_set has to hold num_short_term_ref_pic_sets
// entries, and each cpb vector in use cpb_cnt_minus1 + 1, so change them together.
std::vector<std::uint8_t> write_sps(context_t &ctx, const sps_t &sps);

} // namespace cbs::h265
