/*
 * Codes HEVC video and sequence parameter sets in both directions from one description and tracks
 * which of them the slice segments of a stream use. The syntax templates take a reader or a writer
 * as rw, and their call order is the bitstream order; small differences, such as filling in
 * inferred values, hang on RW::reading. read_unit parses VPS and SPS units whole, takes just the
 * ids from a PPS, and follows a slice segment through PPS and SPS to the VPS to set the active
 * sets. write_vps and write_sps produce one NAL unit and store a copy. An SPS is also checked
 * against its VPS if that is already in the context.
 */
#include "src/video/cbs_h265.h"

#include <algorithm>
#include <string>
#include <utility>

namespace cbs::h265 {

namespace {

using bits::fault_e;
using bits::index_t;

constexpr std::uint64_t u32_max = 0xffffffffu;
// An Exp-Golomb value is coded as value + 1, so this is the largest for which the sum fits in 32
// bits. The plain 32-bit fields use u32_max instead.
constexpr std::uint64_t ue32_max = 0xfffffffeu;
// The buffering fields are stored less one, so their limit is this value minus 1, which is 15.
constexpr std::uint32_t max_dpb_size = 16;
constexpr std::uint32_t max_picture_side = 16888;

// Gives a counted list its size when reading; when writing, the list must
// hold at least as many entries as its count says.
template <class RW, class V>
void sized(RW &rw, V &list, std::size_t count, const char *name) {
  // The loops that follow a call index the list up to the count, so this must run first. The
  // writer's list belongs to the caller and is not resized; entries beyond the count are simply
  // not written.
  if constexpr (RW::reading) {
    list.resize(count);
  } else if (list.size() < count) {
    rw.fail(fault_e::invalid, std::string(name) + ": fewer entries than its count");
  }
}

// Takes 1 + 6 + 6 + 3 = 16 bits. A nuh_temporal_id_plus1 of 0 is out of range; read_unit passes
// such units over before they get here.
template <class RW>
void nal_header(RW &rw, nal_header_t &h) {
  rw.fixed("forbidden_zero_bit", 1, 0);
  rw.u("nal_unit_type", 6, h.nal_unit_type, 0, 63);
  rw.u("nuh_layer_id", 6, h.nuh_layer_id, 0, 62);
  rw.u("nuh_temporal_id_plus1", 3, h.nuh_temporal_id_plus1, 1, 7);
}

// The element names for one kind of layer. They let layer_profile serve both the general layer and
// the sub-layers while each field is coded under its proper name. The two tables below fill the
// members by position, so a new member needs its entry at the same place in both.
struct ptl_names_t {
  const char *profile_space, *tier_flag, *profile_idc, *profile_compatibility_flag, *progressive_source_flag,
    *interlaced_source_flag, *non_packed_constraint_flag, *frame_only_constraint_flag, *constraint_43bits,
    *inbld_flag, *level_idc;
};
constexpr ptl_names_t general_names {
  "general_profile_space", "general_tier_flag", "general_profile_idc", "general_profile_compatibility_flag",
  "general_progressive_source_flag", "general_interlaced_source_flag", "general_non_packed_constraint_flag",
  "general_frame_only_constraint_flag", "general_profile_constraint_43bits", "general_inbld_flag",
  "general_level_idc"};
constexpr ptl_names_t sub_layer_names {
  "sub_layer_profile_space", "sub_layer_tier_flag", "sub_layer_profile_idc", "sub_layer_profile_compatibility_flag",
  "sub_layer_progressive_source_flag", "sub_layer_interlaced_source_flag", "sub_layer_non_packed_constraint_flag",
  "sub_layer_frame_only_constraint_flag", "sub_layer_profile_constraint_43bits", "sub_layer_inbld_flag",
  "sub_layer_level_idc"};

// The profile part of one layer's profile_tier_level. `sub` is the sub-layer
// index, or -1 for the general layer.
template <class RW>
void layer_profile(RW &rw, profile_tier_level_t::layer_t &l, const ptl_names_t &n, int sub) {
  // Builds the index that goes with a name: none for a general field, (j) for a general
  // compatibility flag, (sub) for a sub-layer field and (sub, j) for a sub-layer's compatibility
  // flag. With sub = 2 and j = 5 it is index_t(2, 5).
  const auto at = [sub](int j = -1) {
    if (sub < 0) {
      return j < 0 ? index_t() : index_t(j);
    }
    return j < 0 ? index_t(sub) : index_t(sub, j);
  };
  rw.u(n.profile_space, 2, l.profile_space, 0, 3, at());
  rw.flag(n.tier_flag, l.tier_flag, at());
  rw.u(n.profile_idc, 5, l.profile_idc, 0, 31, at());
  for (int j = 0; j < 32; ++j) {
    rw.flag(n.profile_compatibility_flag, l.profile_compatibility_flag[j], at(j));
  }
  rw.flag(n.progressive_source_flag, l.progressive_source_flag, at());
  rw.flag(n.interlaced_source_flag, l.interlaced_source_flag, at());
  rw.flag(n.non_packed_constraint_flag, l.non_packed_constraint_flag, at());
  rw.flag(n.frame_only_constraint_flag, l.frame_only_constraint_flag, at());
  // Kept as one number, since the meaning of these bits depends on the profile and nothing here
  // interprets them. The whole profile part is 2 + 1 + 5 + 32 + 4 + 43 + 1 = 88 bits.
  rw.u(n.constraint_43bits, 43, l.constraint_43bits, 0, (std::uint64_t {1} << 43) - 1, at());
  rw.flag(n.inbld_flag, l.inbld_flag, at());
}

// The general fields describe the highest sub-layer, so only the max_sub_layers_minus1 lower ones
// have entries of their own. All presence flags come before the first sub-layer's data, which is
// why there are two loops over the same range.
template <class RW>
void profile_tier_level(RW &rw, profile_tier_level_t &p, int max_sub_layers_minus1) {
  layer_profile(rw, p.general, general_names, -1);
  rw.u("general_level_idc", 8, p.general.level_idc, 0, 255);
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    rw.flag("sub_layer_profile_present_flag", p.sub_layer_profile_present_flag[i], index_t(i));
    rw.flag("sub_layer_level_present_flag", p.sub_layer_level_present_flag[i], index_t(i));
  }
  // Fills the flag pairs up to eight 2-bit slots: with max_sub_layers_minus1 = 2, two pairs take 4
  // bits and six reserved slots 12. With no lower sub-layers the filling is absent as well. The
  // values are kept so that a set can be written back with the same bits.
  if (max_sub_layers_minus1 > 0) {
    for (int i = max_sub_layers_minus1; i < 8; ++i) {
      rw.u("reserved_zero_2bits", 2, p.reserved_zero_2bits[i], 0, 3, index_t(i));
    }
  }
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    // Profile and level are independent: a sub-layer may code either one, both or neither.
    if (p.sub_layer_profile_present_flag[i]) {
      layer_profile(rw, p.sub_layer[i], sub_layer_names, i);
    }
    if (p.sub_layer_level_present_flag[i]) {
      rw.u("sub_layer_level_idc", 8, p.sub_layer[i].level_idc, 0, 255, index_t(i));
    }
  }
}

// The count is a parameter and not read from the sub-layer struct, because the caller uses 0 when
// the count is not coded. sub_pic comes from the common HRD part and adds the two decoding-unit
// fields to each entry.
template <class RW>
void sub_layer_hrd_parameters(RW &rw, sub_layer_hrd_t &s, std::uint32_t cpb_cnt_minus1, bool sub_pic) {
  // The count is stored less one, so 0 still means one entry.
  sized(rw, s.cpb, cpb_cnt_minus1 + 1, "cpb_cnt_minus1");
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    auto &c = s.cpb[i];
    const index_t at(static_cast<int>(i));
    rw.ue("bit_rate_value_minus1", c.bit_rate_value_minus1, 0, ue32_max, at);
    rw.ue("cpb_size_value_minus1", c.cpb_size_value_minus1, 0, ue32_max, at);
    if (sub_pic) {
      rw.ue("cpb_size_du_value_minus1", c.cpb_size_du_value_minus1, 0, ue32_max, at);
      rw.ue("bit_rate_du_value_minus1", c.bit_rate_du_value_minus1, 0, ue32_max, at);
    }
    rw.flag("cbr_flag", c.cbr_flag, at);
  }
}

// `inherited`: the common part of the previous hrd_parameters() of the VPS,
// which stands in for an absent common part.
template <class RW>
void hrd_parameters(RW &rw, hrd_t &h, const hrd_common_t *inherited, int max_sub_layers_minus1) {
  // The reader copies the common part so that h is complete and the next entry can inherit from it
  // in turn. The cast limits the assignment to the base class and leaves the sub-layers alone.
  if (inherited) {
    if constexpr (RW::reading) {
      static_cast<hrd_common_t &>(h) = *inherited;
    }
  } else {
    rw.flag("nal_hrd_parameters_present_flag", h.nal_hrd_parameters_present_flag);
    rw.flag("vcl_hrd_parameters_present_flag", h.vcl_hrd_parameters_present_flag);
    // With neither kind of HRD present, the common part ends after the two flags.
    if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
      rw.flag("sub_pic_hrd_params_present_flag", h.sub_pic_hrd_params_present_flag);
      if (h.sub_pic_hrd_params_present_flag) {
        rw.u("tick_divisor_minus2", 8, h.tick_divisor_minus2, 0, 255);
        rw.u("du_cpb_removal_delay_increment_length_minus1", 5, h.du_cpb_removal_delay_increment_length_minus1, 0,
             31);
        rw.flag("sub_pic_cpb_params_in_pic_timing_sei_flag", h.sub_pic_cpb_params_in_pic_timing_sei_flag);
        rw.u("dpb_output_delay_du_length_minus1", 5, h.dpb_output_delay_du_length_minus1, 0, 31);
      }
      rw.u("bit_rate_scale", 4, h.bit_rate_scale, 0, 15);
      rw.u("cpb_size_scale", 4, h.cpb_size_scale, 0, 15);
      // Tested a second time because cpb_size_du_scale follows the two other scales in the
      // bitstream, apart from the earlier sub-picture fields.
      if (h.sub_pic_hrd_params_present_flag) {
        rw.u("cpb_size_du_scale", 4, h.cpb_size_du_scale, 0, 15);
      }
      rw.u("initial_cpb_removal_delay_length_minus1", 5, h.initial_cpb_removal_delay_length_minus1, 0, 31);
      rw.u("au_cpb_removal_delay_length_minus1", 5, h.au_cpb_removal_delay_length_minus1, 0, 31);
      rw.u("dpb_output_delay_length_minus1", 5, h.dpb_output_delay_length_minus1, 0, 31);
    }
  }
  // Decides below which HRD kinds each sub-layer carries. Using the inherited part directly means
  // the writer does not depend on what the common fields of h hold.
  const hrd_common_t &c = inherited ? *inherited : h;
  // The bound is inclusive because the highest sub-layer has an entry here too, unlike in
  // profile_tier_level.
  for (int i = 0; i <= max_sub_layers_minus1; ++i) {
    auto &s = h.sub_layer[i];
    const index_t at(i);
    rw.flag("fixed_pic_rate_general_flag", s.fixed_pic_rate_general_flag, at);
    // Absent flags are inferred: within-CVS from the general flag, low delay 0.
    bool within_cvs = s.fixed_pic_rate_general_flag;
    if (!s.fixed_pic_rate_general_flag) {
      rw.flag("fixed_pic_rate_within_cvs_flag", s.fixed_pic_rate_within_cvs_flag, at);
      within_cvs = s.fixed_pic_rate_within_cvs_flag;
    } else if constexpr (RW::reading) {
      s.fixed_pic_rate_within_cvs_flag = 1;
    }
    // This and within_cvs are locals so that the writer also follows the inferred values. With the
    // general flag at 1, the elemental duration is written whatever the caller left in
    // fixed_pic_rate_within_cvs_flag.
    bool low_delay = false;
    if (within_cvs) {
      rw.ue("elemental_duration_in_tc_minus1", s.elemental_duration_in_tc_minus1, 0, 2047, at);
      if constexpr (RW::reading) {
        s.low_delay_hrd_flag = 0;
      }
    } else {
      rw.flag("low_delay_hrd_flag", s.low_delay_hrd_flag, at);
      low_delay = s.low_delay_hrd_flag;
    }
    std::uint32_t cpb_cnt_minus1 = 0;
    // With low delay the count is not coded and stays 0, so one CPB entry follows for each HRD
    // kind present.
    if (!low_delay) {
      rw.ue("cpb_cnt_minus1", s.cpb_cnt_minus1, 0, 31, at);
      cpb_cnt_minus1 = s.cpb_cnt_minus1;
    } else if constexpr (RW::reading) {
      s.cpb_cnt_minus1 = 0;
    }
    if (c.nal_hrd_parameters_present_flag) {
      sub_layer_hrd_parameters(rw, s.nal, cpb_cnt_minus1, c.sub_pic_hrd_params_present_flag);
    }
    if (c.vcl_hrd_parameters_present_flag) {
      sub_layer_hrd_parameters(rw, s.vcl, cpb_cnt_minus1, c.sub_pic_hrd_params_present_flag);
    }
  }
}

// Codes three limits per sub-layer, or only those of the highest if all_present is false. In that
// case the reader copies them down: with max_sub_layers_minus1 = 2, index 2 is coded and then 0
// and 1 are filled from it, so users can index any sub-layer.
template <class RW, class T>
void sub_layer_ordering(RW &rw, bool all_present, int max_sub_layers_minus1, T &dec, T &reorder, T &latency,
                        const char *const (&names)[3]) {
  for (int i = all_present ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    rw.ue(names[0], dec[i], 0, max_dpb_size - 1, index_t(i));
    // Limited by the buffer size coded just before for the same sub-layer, so the order of these
    // calls matters.
    rw.ue(names[1], reorder[i], 0, dec[i], index_t(i));
    rw.ue(names[2], latency[i], 0, ue32_max, index_t(i));
  }
  if constexpr (RW::reading) {
    for (int i = 0; !all_present && i < max_sub_layers_minus1; ++i) {
      dec[i] = dec[max_sub_layers_minus1];
      reorder[i] = reorder[max_sub_layers_minus1];
      latency[i] = latency[max_sub_layers_minus1];
    }
  }
}

template <class RW>
void video_parameter_set(RW &rw, vps_t &v) {
  nal_header(rw, v.nal);
  rw.u("vps_video_parameter_set_id", 4, v.vps_video_parameter_set_id, 0, 15);
  rw.flag("vps_base_layer_internal_flag", v.vps_base_layer_internal_flag);
  rw.flag("vps_base_layer_available_flag", v.vps_base_layer_available_flag);
  rw.u("vps_max_layers_minus1", 6, v.vps_max_layers_minus1, 0, 62);
  // This value drives the loops over sub-layers in profile_tier_level, sub_layer_ordering and
  // hrd_parameters, so its limit has to be applied before they run.
  rw.u("vps_max_sub_layers_minus1", 3, v.vps_max_sub_layers_minus1, 0, max_sub_layers - 1);
  rw.flag("vps_temporal_id_nesting_flag", v.vps_temporal_id_nesting_flag);
  // Any value is accepted and kept, so a set with other bits here can still be read and written
  // back.
  rw.u("vps_reserved_0xffff_16bits", 16, v.vps_reserved_0xffff_16bits, 0, 0xffff);
  profile_tier_level(rw, v.profile_tier_level, v.vps_max_sub_layers_minus1);

  rw.flag("vps_sub_layer_ordering_info_present_flag", v.vps_sub_layer_ordering_info_present_flag);
  static const char *const ordering[3] = {"vps_max_dec_pic_buffering_minus1", "vps_max_num_reorder_pics",
                                          "vps_max_latency_increase_plus1"};
  sub_layer_ordering(rw, v.vps_sub_layer_ordering_info_present_flag, v.vps_max_sub_layers_minus1,
                     v.vps_max_dec_pic_buffering_minus1, v.vps_max_num_reorder_pics,
                     v.vps_max_latency_increase_plus1, ordering);

  rw.u("vps_max_layer_id", 6, v.vps_max_layer_id, 0, 62);
  rw.ue("vps_num_layer_sets_minus1", v.vps_num_layer_sets_minus1, 0, 1023);
  // Layer set 0 is not coded, so the list has one entry fewer than there are sets. Set i sits at i
  // - 1, while the index passed along with the name stays i.
  sized(rw, v.layer_id_included_flag, v.vps_num_layer_sets_minus1, "vps_num_layer_sets_minus1");
  for (std::uint32_t i = 1; i <= v.vps_num_layer_sets_minus1; ++i) {
    for (int j = 0; j <= v.vps_max_layer_id; ++j) {
      rw.flag("layer_id_included_flag", v.layer_id_included_flag[i - 1][j], index_t(static_cast<int>(i), j));
    }
  }

  rw.flag("vps_timing_info_present_flag", v.vps_timing_info_present_flag);
  if (v.vps_timing_info_present_flag) {
    rw.u("vps_num_units_in_tick", 32, v.vps_num_units_in_tick, 1, u32_max);
    rw.u("vps_time_scale", 32, v.vps_time_scale, 1, u32_max);
    rw.flag("vps_poc_proportional_to_timing_flag", v.vps_poc_proportional_to_timing_flag);
    if (v.vps_poc_proportional_to_timing_flag) {
      rw.ue("vps_num_ticks_poc_diff_one_minus1", v.vps_num_ticks_poc_diff_one_minus1, 0, ue32_max);
    }
    // There can be at most one HRD entry per layer set, hence the limit of the set count itself.
    rw.ue("vps_num_hrd_parameters", v.vps_num_hrd_parameters, 0, v.vps_num_layer_sets_minus1 + 1);
    sized(rw, v.hrd_parameters, v.vps_num_hrd_parameters, "vps_num_hrd_parameters");
    for (std::uint32_t i = 0; i < v.vps_num_hrd_parameters; ++i) {
      auto &e = v.hrd_parameters[i];
      const index_t at(static_cast<int>(i));
      // Layer set 0 can be named only if the base layer is internal; otherwise the range starts at
      // 1.
      rw.ue("hrd_layer_set_idx", e.hrd_layer_set_idx, v.vps_base_layer_internal_flag ? 0 : 1,
            v.vps_num_layer_sets_minus1, at);
      // The first entry has no predecessor and must carry its own common part, so its flag is
      // inferred as 1. Entry 1 with the flag at 0 receives a pointer to the HRD of entry 0. That
      // pointer stays valid because the list got its full size before the loop.
      bool common = true;
      if (i > 0) {
        rw.flag("cprms_present_flag", e.cprms_present_flag, at);
        common = e.cprms_present_flag;
      } else if constexpr (RW::reading) {
        e.cprms_present_flag = 1;
      }
      hrd_parameters(rw, e.hrd, common ? nullptr : &v.hrd_parameters[i - 1].hrd, v.vps_max_sub_layers_minus1);
    }
  }
  rw.flag("vps_extension_flag", v.vps_extension_flag);
  // The extension data would come next and vps_t has no fields for it. Going on would take that
  // data for the trailing bits.
  if (v.vps_extension_flag) {
    rw.fail(fault_e::unsupported, "vps_extension_flag is set: VPS extensions are not supported");
  }
  rw.trailing_bits();
}

// The pictures a short-term reference picture set lists, as POC deltas.
struct rps_pocs_t {
  // s0 holds the negative deltas and s1 the positive ones, each nearest first, and entries past
  // the counts have no meaning. A predicted set is coded relative to these derived lists, which
  // the syntax structures do not hold.
  int num_negative = 0, num_positive = 0;
  std::array<std::int32_t, 16> s0 {}, s1 {};
};

// Codes set idx and leaves its derived lists in pocs[idx]. A predicted set reads pocs[idx - 1], so
// the sets must be processed in rising order with the same array.
template <class RW>
void st_ref_pic_set(RW &rw, st_ref_pic_set_t &r, int idx, std::array<rps_pocs_t, 64> &pocs,
                    std::uint32_t max_dec_pic_buffering_minus1) {
  bool inter = false;
  // Set 0 has no set before it to be predicted from, so its flag is absent and means 0.
  if (idx != 0) {
    rw.flag("inter_ref_pic_set_prediction_flag", r.inter_ref_pic_set_prediction_flag);
    inter = r.inter_ref_pic_set_prediction_flag;
  } else if constexpr (RW::reading) {
    r.inter_ref_pic_set_prediction_flag = 0;
  }
  auto &out = pocs[idx];
  if (inter) {
    const auto &ref = pocs[idx - 1];
    rw.flag("delta_rps_sign", r.delta_rps_sign);
    rw.ue("abs_delta_rps_minus1", r.abs_delta_rps_minus1, 0, 32767);
    // The sign flag turns 0 or 1 into a factor of 1 or -1: flag 1 with abs_delta_rps_minus1 = 0
    // gives (1 - 2) * 1 = -1.
    const std::int32_t delta_rps =
      (1 - 2 * static_cast<std::int32_t>(r.delta_rps_sign)) * static_cast<std::int32_t>(r.abs_delta_rps_minus1 + 1);
    const int ref_count = ref.num_negative + ref.num_positive;
    // One entry for each picture of the previous set, negative ones first, and a last one at
    // ref_count for the reference picture itself. A finished set has at most 16 pictures, so no
    // more than 17 entries are filled.
    std::array<bool, 33> use {};
    for (int j = 0; j <= ref_count; ++j) {
      rw.flag("used_by_curr_pic_flag", r.used_by_curr_pic_flag[j], index_t(j));
      use[j] = true;
      // A picture that the current one uses is kept in any case. Only for an unused picture must
      // use_delta_flag tell whether it stays in the set or is dropped.
      if (!r.used_by_curr_pic_flag[j]) {
        rw.flag("use_delta_flag", r.use_delta_flag[j], index_t(j));
        use[j] = r.use_delta_flag[j];
      } else if constexpr (RW::reading) {
        r.use_delta_flag[j] = 1;
      }
    }
    // The derived lists: each reference picture shifted by delta_rps, and the
    // reference picture itself, negative ones nearest first, then positive.
    int n = 0;
    // Appends to either list through the shared counter n, which is set back to 0 between them.
    // The test comes before the store, so fail must not return for the index to stay below 16.
    const auto add = [&](std::array<std::int32_t, 16> &list, std::int32_t poc) {
      if (n == 16) {
        rw.fail(fault_e::invalid, "st_ref_pic_set " + std::to_string(idx) + " lists more than 16 pictures");
      }
      list[n++] = poc;
    };
    // With s0 = {-1, -3}, s1 = {2}, delta_rps = -1 and all flags set, this pass tries 2 - 1 = 1
    // and skips it, then adds -1, -2 and -4. Going backwards keeps the nearest first: s1 = {1, 2}
    // shifted by -3 gives -1 and then -2.
    for (int j = ref.num_positive - 1; j >= 0; --j) {
      const auto d = ref.s1[j] + delta_rps;
      if (d < 0 && use[ref.num_negative + j]) add(out.s0, d);
    }
    if (delta_rps < 0 && use[ref_count]) add(out.s0, delta_rps);
    for (int j = 0; j < ref.num_negative; ++j) {
      const auto d = ref.s0[j] + delta_rps;
      if (d < 0 && use[j]) add(out.s0, d);
    }
    out.num_negative = n;
    n = 0;
    // The mirror image for positive deltas: s0 = {-1, -2} shifted by 3 gives 1 and then 2. A sum
    // of 0 would be the current picture and enters neither list, since both comparisons are
    // strict.
    for (int j = ref.num_negative - 1; j >= 0; --j) {
      const auto d = ref.s0[j] + delta_rps;
      if (d > 0 && use[j]) add(out.s1, d);
    }
    if (delta_rps > 0 && use[ref_count]) add(out.s1, delta_rps);
    for (int j = 0; j < ref.num_positive; ++j) {
      const auto d = ref.s1[j] + delta_rps;
      if (d > 0 && use[ref.num_negative + j]) add(out.s1, d);
    }
    out.num_positive = n;
    // Each list may hold up to 16 by itself, so the total needs its own test. It also bounds
    // ref_count when the next set is predicted from this one.
    if (out.num_negative + out.num_positive > 16) {
      rw.fail(fault_e::invalid, "st_ref_pic_set " + std::to_string(idx) + " lists more than 16 pictures");
    }
  } else {
    rw.ue("num_negative_pics", r.num_negative_pics, 0, max_dec_pic_buffering_minus1);
    // The positive pictures may use only what the negative ones leave: with a limit of 4 and 3
    // negative pictures, at most 1. The unsigned subtraction can't wrap, because the first count
    // was held to the same limit.
    rw.ue("num_positive_pics", r.num_positive_pics, 0, max_dec_pic_buffering_minus1 - r.num_negative_pics);
    std::int32_t poc = 0;
    for (std::uint32_t i = 0; i < r.num_negative_pics; ++i) {
      rw.ue("delta_poc_s0_minus1", r.delta_poc_s0_minus1[i], 0, 32767, index_t(static_cast<int>(i)));
      rw.flag("used_by_curr_pic_s0_flag", r.used_by_curr_pic_s0_flag[i], index_t(static_cast<int>(i)));
      // Each distance counts from the previous picture in the list, not from the current one:
      // coded values 0 and 1 give -1 and then -3.
      poc -= static_cast<std::int32_t>(r.delta_poc_s0_minus1[i]) + 1;
      out.s0[i] = poc;
    }
    poc = 0;
    for (std::uint32_t i = 0; i < r.num_positive_pics; ++i) {
      rw.ue("delta_poc_s1_minus1", r.delta_poc_s1_minus1[i], 0, 32767, index_t(static_cast<int>(i)));
      rw.flag("used_by_curr_pic_s1_flag", r.used_by_curr_pic_s1_flag[i], index_t(static_cast<int>(i)));
      poc += static_cast<std::int32_t>(r.delta_poc_s1_minus1[i]) + 1;
      out.s1[i] = poc;
    }
    out.num_negative = static_cast<int>(r.num_negative_pics);
    out.num_positive = static_cast<int>(r.num_positive_pics);
  }
}

// Codes the lists by block size, from 4x4 at size_id 0 to 32x32 at 3. The largest size has only
// matrices 0 and 3, hence the step of 3.
template <class RW>
void scaling_list_data(RW &rw, scaling_list_data_t &d) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      const index_t at(size_id, matrix_id);
      rw.flag("scaling_list_pred_mode_flag", d.scaling_list_pred_mode_flag[size_id][matrix_id], at);
      // With the flag at 0 the list is predicted from another one, and just the distance to that
      // is coded.
      if (!d.scaling_list_pred_mode_flag[size_id][matrix_id]) {
        // The distance may reach back no further than matrix 0. For the largest size it counts in
        // steps of three matrices, so matrix_id 3 allows at most 1.
        rw.ue("scaling_list_pred_matrix_id_delta", d.scaling_list_pred_matrix_id_delta[size_id][matrix_id], 0,
              size_id == 3 ? matrix_id / 3 : matrix_id, at);
        continue;
      }
      // Gives 16 coefficients for size_id 0 and 64 for 1. Sizes 2 and 3 would come to 256 and 1024
      // but are capped at 64, as large blocks use an upsampled 8x8 list.
      const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
      // The upsampled lists have a separate DC value, coded ahead of the other coefficients.
      if (size_id > 1) {
        rw.se("scaling_list_dc_coef_minus8", d.scaling_list_dc_coef_minus8[size_id][matrix_id], -7, 247, at);
      }
      for (int i = 0; i < coef_num; ++i) {
        // Size and matrix are folded into one number to leave room for the coefficient index:
        // size_id 2 with matrix_id 4 becomes 16.
        rw.se("scaling_list_delta_coef", d.scaling_list_delta_coef[size_id][matrix_id][i], -128, 127,
              index_t(size_id * 6 + matrix_id, i));
      }
    }
  }
}

// Follows the order of the HEVC VUI syntax. max_sub_layers_minus1 is not a VUI field; it is passed
// through for the HRD part, which has one entry per sub-layer.
template <class RW>
void vui_parameters(RW &rw, vui_t &v, int max_sub_layers_minus1) {
  rw.flag("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    rw.u("aspect_ratio_idc", 8, v.aspect_ratio_idc, 0, 255);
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
  rw.flag("neutral_chroma_indication_flag", v.neutral_chroma_indication_flag);
  rw.flag("field_seq_flag", v.field_seq_flag);
  rw.flag("frame_field_info_present_flag", v.frame_field_info_present_flag);
  rw.flag("default_display_window_flag", v.default_display_window_flag);
  if (v.default_display_window_flag) {
    rw.ue("def_disp_win_left_offset", v.def_disp_win_left_offset, 0, ue32_max);
    rw.ue("def_disp_win_right_offset", v.def_disp_win_right_offset, 0, ue32_max);
    rw.ue("def_disp_win_top_offset", v.def_disp_win_top_offset, 0, ue32_max);
    rw.ue("def_disp_win_bottom_offset", v.def_disp_win_bottom_offset, 0, ue32_max);
  }
  rw.flag("vui_timing_info_present_flag", v.vui_timing_info_present_flag);
  if (v.vui_timing_info_present_flag) {
    // Both ranges start at 1, since a clock tick is the first value divided by the second.
    rw.u("vui_num_units_in_tick", 32, v.vui_num_units_in_tick, 1, u32_max);
    rw.u("vui_time_scale", 32, v.vui_time_scale, 1, u32_max);
    rw.flag("vui_poc_proportional_to_timing_flag", v.vui_poc_proportional_to_timing_flag);
    if (v.vui_poc_proportional_to_timing_flag) {
      rw.ue("vui_num_ticks_poc_diff_one_minus1", v.vui_num_ticks_poc_diff_one_minus1, 0, ue32_max);
    }
    rw.flag("vui_hrd_parameters_present_flag", v.vui_hrd_parameters_present_flag);
    if (v.vui_hrd_parameters_present_flag) {
      // An SPS has a single HRD structure with nothing before it to inherit from, so the common
      // part is always coded.
      hrd_parameters(rw, v.hrd_parameters, nullptr, max_sub_layers_minus1);
    }
  }
  rw.flag("bitstream_restriction_flag", v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    rw.flag("tiles_fixed_structure_flag", v.tiles_fixed_structure_flag);
    rw.flag("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
    rw.flag("restricted_ref_pic_lists_flag", v.restricted_ref_pic_lists_flag);
    rw.ue("min_spatial_segmentation_idc", v.min_spatial_segmentation_idc, 0, 4095);
    rw.ue("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom, 0, 16);
    rw.ue("max_bits_per_min_cu_denom", v.max_bits_per_min_cu_denom, 0, 16);
    rw.ue("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal, 0, 15);
    rw.ue("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical, 0, 15);
  }
}

template <class RW>
void sps_range_extension(RW &rw, sps_t::range_extension_t &r) {
  rw.flag("transform_skip_rotation_enabled_flag", r.transform_skip_rotation_enabled_flag);
  rw.flag("transform_skip_context_enabled_flag", r.transform_skip_context_enabled_flag);
  rw.flag("implicit_rdpcm_enabled_flag", r.implicit_rdpcm_enabled_flag);
  rw.flag("explicit_rdpcm_enabled_flag", r.explicit_rdpcm_enabled_flag);
  rw.flag("extended_precision_processing_flag", r.extended_precision_processing_flag);
  rw.flag("intra_smoothing_disabled_flag", r.intra_smoothing_disabled_flag);
  rw.flag("high_precision_offsets_enabled_flag", r.high_precision_offsets_enabled_flag);
  rw.flag("persistent_rice_adaptation_enabled_flag", r.persistent_rice_adaptation_enabled_flag);
  rw.flag("cabac_bypass_alignment_enabled_flag", r.cabac_bypass_alignment_enabled_flag);
}

// SubWidthC and SubHeightC.
std::pair<std::uint64_t, std::uint64_t> chroma_subsampling(const sps_t &s) {
  // Separately coded colour planes are each treated like monochrome, so no subsampling applies
  // even though chroma_format_idc is 3.
  if (s.separate_colour_plane_flag || s.chroma_format_idc == 0 || s.chroma_format_idc == 3) {
    return {1, 1};
  }
  // 4:2:0 (1) halves both directions, while 4:2:2 (2) halves only the width.
  return {2, s.chroma_format_idc == 1 ? 2 : 1};
}

// Codes the whole NAL unit from its header to the trailing bits. Sub-layer count, chroma format,
// POC length and buffer limits are needed by later steps, so they have to be coded before those
// steps run.
template <class RW>
void seq_parameter_set(RW &rw, sps_t &s) {
  nal_header(rw, s.nal);
  rw.u("sps_video_parameter_set_id", 4, s.sps_video_parameter_set_id, 0, 15);
  rw.u("sps_max_sub_layers_minus1", 3, s.sps_max_sub_layers_minus1, 0, max_sub_layers - 1);
  rw.flag("sps_temporal_id_nesting_flag", s.sps_temporal_id_nesting_flag);
  profile_tier_level(rw, s.profile_tier_level, s.sps_max_sub_layers_minus1);
  rw.ue("sps_seq_parameter_set_id", s.sps_seq_parameter_set_id, 0, 15);
  rw.ue("chroma_format_idc", s.chroma_format_idc, 0, 3);
  if (s.chroma_format_idc == 3) {
    rw.flag("separate_colour_plane_flag", s.separate_colour_plane_flag);
  } else if constexpr (RW::reading) {
    s.separate_colour_plane_flag = 0;
  }
  rw.ue("pic_width_in_luma_samples", s.pic_width_in_luma_samples, 1, max_picture_side);
  rw.ue("pic_height_in_luma_samples", s.pic_height_in_luma_samples, 1, max_picture_side);
  rw.flag("conformance_window_flag", s.conformance_window_flag);
  if (s.conformance_window_flag) {
    rw.ue("conf_win_left_offset", s.conf_win_left_offset, 0, ue32_max);
    rw.ue("conf_win_right_offset", s.conf_win_right_offset, 0, ue32_max);
    rw.ue("conf_win_top_offset", s.conf_win_top_offset, 0, ue32_max);
    rw.ue("conf_win_bottom_offset", s.conf_win_bottom_offset, 0, ue32_max);
    const auto [sub_w, sub_h] = chroma_subsampling(s);
    // Offsets count in chroma units and are scaled to luma samples before the comparison. For
    // 4:2:0 at height 1088, a bottom offset of 4 removes 2 * 4 = 8 lines and leaves 1080. The sums
    // are 64-bit because two offsets near the 32-bit limit would wrap, and >= also refuses a
    // window of size zero.
    if (sub_w * (std::uint64_t {s.conf_win_left_offset} + s.conf_win_right_offset) >= s.pic_width_in_luma_samples ||
        sub_h * (std::uint64_t {s.conf_win_top_offset} + s.conf_win_bottom_offset) >= s.pic_height_in_luma_samples) {
      rw.fail(fault_e::invalid, "the conformance window leaves no picture");
    }
  }
  rw.ue("bit_depth_luma_minus8", s.bit_depth_luma_minus8, 0, 8);
  rw.ue("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8, 0, 8);
  rw.ue("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4, 0, 12);

  rw.flag("sps_sub_layer_ordering_info_present_flag", s.sps_sub_layer_ordering_info_present_flag);
  static const char *const ordering[3] = {"sps_max_dec_pic_buffering_minus1", "sps_max_num_reorder_pics",
                                          "sps_max_latency_increase_plus1"};
  sub_layer_ordering(rw, s.sps_sub_layer_ordering_info_present_flag, s.sps_max_sub_layers_minus1,
                     s.sps_max_dec_pic_buffering_minus1, s.sps_max_num_reorder_pics,
                     s.sps_max_latency_increase_plus1, ordering);

  rw.ue("log2_min_luma_coding_block_size_minus3", s.log2_min_luma_coding_block_size_minus3, 0, 3);
  rw.ue("log2_diff_max_min_luma_coding_block_size", s.log2_diff_max_min_luma_coding_block_size, 0, 3);
  rw.ue("log2_min_luma_transform_block_size_minus2", s.log2_min_luma_transform_block_size_minus2, 0, 3);
  rw.ue("log2_diff_max_min_luma_transform_block_size", s.log2_diff_max_min_luma_transform_block_size, 0, 3);
  rw.ue("max_transform_hierarchy_depth_inter", s.max_transform_hierarchy_depth_inter, 0, 4);
  rw.ue("max_transform_hierarchy_depth_intra", s.max_transform_hierarchy_depth_intra, 0, 4);

  rw.flag("scaling_list_enabled_flag", s.scaling_list_enabled_flag);
  if (s.scaling_list_enabled_flag) {
    // Scaling lists may be enabled without data, in which case the standard's default lists apply
    // and nothing more is coded.
    rw.flag("sps_scaling_list_data_present_flag", s.sps_scaling_list_data_present_flag);
    if (s.sps_scaling_list_data_present_flag) {
      scaling_list_data(rw, s.scaling_list_data);
    }
  }
  rw.flag("amp_enabled_flag", s.amp_enabled_flag);
  rw.flag("sample_adaptive_offset_enabled_flag", s.sample_adaptive_offset_enabled_flag);
  rw.flag("pcm_enabled_flag", s.pcm_enabled_flag);
  if (s.pcm_enabled_flag) {
    rw.u("pcm_sample_bit_depth_luma_minus1", 4, s.pcm_sample_bit_depth_luma_minus1, 0, 15);
    rw.u("pcm_sample_bit_depth_chroma_minus1", 4, s.pcm_sample_bit_depth_chroma_minus1, 0, 15);
    rw.ue("log2_min_pcm_luma_coding_block_size_minus3", s.log2_min_pcm_luma_coding_block_size_minus3, 0, 2);
    rw.ue("log2_diff_max_min_pcm_luma_coding_block_size", s.log2_diff_max_min_pcm_luma_coding_block_size, 0, 2);
    rw.flag("pcm_loop_filter_disabled_flag", s.pcm_loop_filter_disabled_flag);
  }

  rw.ue("num_short_term_ref_pic_sets", s.num_short_term_ref_pic_sets, 0, 64);
  sized(rw, s.st_ref_pic_set, s.num_short_term_ref_pic_sets, "num_short_term_ref_pic_sets");
  // Holds the derived lists for this SPS only. It has 64 elements to match the limit on the number
  // of sets.
  std::array<rps_pocs_t, 64> pocs {};
  for (std::uint32_t i = 0; i < s.num_short_term_ref_pic_sets; ++i) {
    // The limit comes from the highest sub-layer, the one entry that sub_layer_ordering codes in
    // either mode. The writer can therefore rely on it even if the caller left the lower entries
    // unset.
    st_ref_pic_set(rw, s.st_ref_pic_set[i], static_cast<int>(i), pocs,
                   s.sps_max_dec_pic_buffering_minus1[s.sps_max_sub_layers_minus1]);
  }
  rw.flag("long_term_ref_pics_present_flag", s.long_term_ref_pics_present_flag);
  if (s.long_term_ref_pics_present_flag) {
    rw.ue("num_long_term_ref_pics_sps", s.num_long_term_ref_pics_sps, 0, 32);
    // The field is as wide as a POC LSB, from 4 bits with values 0 to 15 up to 16 bits with values
    // 0 to 65535.
    const int lsb_bits = static_cast<int>(s.log2_max_pic_order_cnt_lsb_minus4) + 4;
    for (std::uint32_t i = 0; i < s.num_long_term_ref_pics_sps; ++i) {
      const index_t at(static_cast<int>(i));
      rw.u("lt_ref_pic_poc_lsb_sps", lsb_bits, s.lt_ref_pic_poc_lsb_sps[i], 0, (1u << lsb_bits) - 1, at);
      rw.flag("used_by_curr_pic_lt_sps_flag", s.used_by_curr_pic_lt_sps_flag[i], at);
    }
  }
  rw.flag("sps_temporal_mvp_enabled_flag", s.sps_temporal_mvp_enabled_flag);
  rw.flag("strong_intra_smoothing_enabled_flag", s.strong_intra_smoothing_enabled_flag);
  rw.flag("vui_parameters_present_flag", s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) {
    vui_parameters(rw, s.vui, s.sps_max_sub_layers_minus1);
  }

  rw.flag("sps_extension_present_flag", s.sps_extension_present_flag);
  if (s.sps_extension_present_flag) {
    rw.flag("sps_range_extension_flag", s.sps_range_extension_flag);
    rw.flag("sps_multilayer_extension_flag", s.sps_multilayer_extension_flag);
    rw.flag("sps_3d_extension_flag", s.sps_3d_extension_flag);
    rw.flag("sps_scc_extension_flag", s.sps_scc_extension_flag);
    rw.u("sps_extension_4bits", 4, s.sps_extension_4bits, 0, 15);
    // Tested once all the extension flags are coded and before any extension data. Any of these
    // would put data after the range extension that sps_t has no fields for.
    if (s.sps_multilayer_extension_flag || s.sps_3d_extension_flag || s.sps_scc_extension_flag ||
        s.sps_extension_4bits) {
      rw.fail(fault_e::unsupported, "SPS extensions other than the range extension are not supported");
    }
    if (s.sps_range_extension_flag) {
      sps_range_extension(rw, s.range_extension);
    }
  }
  rw.trailing_bits();
}

// The rules an SPS must keep towards the VPS it names, when that VPS is known.
template <class RW>
void check_against_vps(RW &rw, const context_t &ctx, const sps_t &s) {
  const auto &vps = ctx.vps[s.sps_video_parameter_set_id];
  // Nothing can be compared without the VPS, and its absence is not treated as an error.
  if (!vps) {
    return;
  }
  if (s.sps_max_sub_layers_minus1 > vps->vps_max_sub_layers_minus1) {
    rw.fail(fault_e::invalid, "sps_max_sub_layers_minus1 (" + std::to_string(s.sps_max_sub_layers_minus1) +
                                ") exceeds vps_max_sub_layers_minus1 (" +
                                std::to_string(vps->vps_max_sub_layers_minus1) + ")");
  }
  if (vps->vps_temporal_id_nesting_flag && !s.sps_temporal_id_nesting_flag) {
    rw.fail(fault_e::invalid, "sps_temporal_id_nesting_flag must be 1 when vps_temporal_id_nesting_flag is 1");
  }
}

// Replaces the set in a slot. If the old one was active, the active pointer is cleared, even for
// equal contents, until a slice segment sets it again. Callers name T explicitly because they pass
// a pointer to a non-const set, from which T can't be deduced.
template <class T>
void store(std::shared_ptr<const T> &slot, std::shared_ptr<const T> &active, std::shared_ptr<const T> ps) {
  if (slot && slot == active) {
    active.reset();
  }
  slot = std::move(ps);
}

// Holds the start of a PPS or a slice segment. For a PPS, first is its own id and second the SPS
// id; for a slice segment, first is the id of the PPS it uses.
struct slice_ids_t {
  nal_header_t nal;
  std::uint8_t first_slice_segment_in_pic_flag = 0;
  std::uint8_t no_output_of_prior_pics_flag = 0;
  std::uint32_t first = 0, second = 0;
};

// More than the ids need: a PPS takes 16 header bits and codes of at most 13 and 9 bits, 38 in
// all, and a slice segment at most 16 + 1 + 1 + 13 = 31.
constexpr std::size_t header_prefix_bytes = 32;

bool is_slice_segment(int type) {
  // The types between the two ranges, 10 to 15, are reserved and passed over, as are 22 and above
  // unless they are parameter sets.
  return (type >= 0 && type <= 9) || (type >= 16 && type <= 21);
}

} // namespace

// Each branch changes the context only after its parsing and checks, so a unit that throws leaves
// the stored and active sets as they were.
void read_unit(context_t &ctx, bits::escaped_unit_t unit, std::size_t index, const bits::trace_fn *trace_for_test) {
  // The size test comes first because the other two read both header bytes. The low three bits of
  // the second byte are nuh_temporal_id_plus1, which may not be 0.
  if (unit.size() < 2 || (unit[0] & 0x80) || (unit[1] & 7) == 0) {
    return;  // an invalid header; the unit is passed over
  }
  // Type and layer are taken from the raw bytes to choose a branch before anything is unescaped.
  // The bytes 0x42 0x01 give type 33, an SPS, and layer 0. The layer id straddles the bytes: its
  // top bit is the lowest bit of the first one.
  const int type = (unit[0] >> 1) & 0x3f;
  const int layer = ((unit[0] & 1) << 5) | (unit[1] >> 3);
  // Only the base layer is tracked. Sets of higher layers share the same id ranges and would
  // overwrite those of the base layer.
  if (layer > 0) {
    return;
  }
  const auto where = " (NAL unit " + std::to_string(index) + ")";
  if (type == nal_vps) {
    const auto what = "HEVC VPS" + where;
    const auto rbsp = bits::unescape(unit, what);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    auto vps = std::make_shared<vps_t>();
    video_parameter_set(rw, *vps);
    // Copied out first, because the order in which the arguments of the next call are evaluated is
    // not fixed and vps is moved from there.
    const auto id = vps->vps_video_parameter_set_id;
    store<vps_t>(ctx.vps[id], ctx.active_vps, std::move(vps));
  } else if (type == nal_sps) {
    const auto what = "HEVC SPS" + where;
    const auto rbsp = bits::unescape(unit, what);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    auto sps = std::make_shared<sps_t>();
    seq_parameter_set(rw, *sps);
    // Runs after parsing, when the VPS id and the compared fields are known, and before storing,
    // so an SPS that breaks the rules never replaces a good one.
    check_against_vps(rw, ctx, *sps);
    const auto id = sps->sps_seq_parameter_set_id;
    store<sps_t>(ctx.sps[id], ctx.active_sps, std::move(sps));
  } else if (type == nal_pps) {
    const auto what = "HEVC PPS" + where;
    const auto rbsp = bits::unescape(unit, what, header_prefix_bytes);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    slice_ids_t h;
    nal_header(rw, h.nal);
    rw.ue("pps_pic_parameter_set_id", h.first, 0, 63);
    rw.ue("pps_seq_parameter_set_id", h.second, 0, 15);
    if (!ctx.sps[h.second]) {
      rw.fail(fault_e::invalid, "SPS id " + std::to_string(h.second) + " not available");
    }
    // Links ids, not objects, so an SPS that later takes over this id is the one slices with this
    // PPS will use.
    ctx.pps_sps_id[h.first] = static_cast<int>(h.second);
  } else if (is_slice_segment(type)) {
    const auto what = "HEVC slice segment" + where;
    const auto rbsp = bits::unescape(unit, what, header_prefix_bytes);
    bits::syntax_reader_t rw(rbsp, what.c_str(), trace_for_test);
    slice_ids_t h;
    nal_header(rw, h.nal);
    rw.flag("first_slice_segment_in_pic_flag", h.first_slice_segment_in_pic_flag);
    // This flag sits between the first flag and the PPS id for random access pictures. Leaving it
    // out would shift the id by one bit.
    if (type >= 16 && type <= 23) {
      rw.flag("no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag);
    }
    rw.ue("slice_pic_parameter_set_id", h.first, 0, 63);
    // A value of -1 means that no PPS with this id has been read, so it is tested before being
    // used as an index.
    const int sps_id = ctx.pps_sps_id[h.first];
    if (sps_id < 0) {
      rw.fail(fault_e::invalid, "PPS id " + std::to_string(h.first) + " not available");
    }
    const auto &sps = ctx.sps[sps_id];
    if (!sps) {
      rw.fail(fault_e::invalid, "SPS id " + std::to_string(sps_id) + " not available");
    }
    ctx.active_sps = sps;
    // Takes whatever the slot holds, so active_vps becomes null if the VPS that the SPS names has
    // not been met.
    ctx.active_vps = ctx.vps[sps->sps_video_parameter_set_id];
  }
}

std::vector<std::uint8_t> write_vps(context_t &ctx, const vps_t &vps) {
  bits::syntax_writer_t rw("HEVC VPS");
  // The writer only reads the fields it is given.
  video_parameter_set(rw, const_cast<vps_t &>(vps));
  auto bytes = rw.take();
  // Reached only if the writing succeeded. The context gets its own copy, so later changes to vps
  // by the caller don't show there.
  store<vps_t>(ctx.vps[vps.vps_video_parameter_set_id], ctx.active_vps, std::make_shared<vps_t>(vps));
  return bytes;
}

std::vector<std::uint8_t> write_sps(context_t &ctx, const sps_t &sps) {
  bits::syntax_writer_t rw("HEVC SPS");
  // The fields are already filled in here, so the check can run before any bits are written. It
  // uses the VPS in the context, so to have the rules applied, write or read that VPS first.
  check_against_vps(rw, ctx, sps);
  seq_parameter_set(rw, const_cast<sps_t &>(sps));
  auto bytes = rw.take();
  store<sps_t>(ctx.sps[sps.sps_seq_parameter_set_id], ctx.active_sps, std::make_shared<sps_t>(sps));
  return bytes;
}

} // namespace cbs::h265
