// The parameter-set reader and writer against FFmpeg's command-line tools as
// independent oracles: `-bsf:v trace_headers` names every syntax element with
// its bit position, ffprobe reports the colour fields of a stream, and the
// h264_metadata / hevc_metadata filters make reference rewrites.

#include "src/video/cbs.h"

#include "src/video/testing/nal_for_test.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

// libx265 3.5 keeps some frame-thread buffers past its encoder's close.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer calls this function by name for its suppression list; the pattern covers leaks
  // whose stack passes through that library.
  return "leak:libx265.so\n";
}

namespace {

using namespace std::chrono_literals;
using namespace vt::test;
namespace bits = cbs::bits;
namespace h264 = cbs::h264;
namespace h265 = cbs::h265;

// Searches PATH in order and returns the first executable match, or an empty string when there is
// none. An unset PATH falls back to the two usual directories, and empty entries are passed over.
std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself. It also declares `path` for the test to use. The name must be a
// string literal, as it is joined to the message. With REQUIRE_SERVICES set, a missing program
// fails the test instead of skipping it.
#define REQUIRE_PROGRAM(path, name)                                  \
  const auto path = find_program(name);                              \
  if (path.empty()) {                                                \
    if (std::getenv("REQUIRE_SERVICES")) {                           \
      FAIL() << "the " name " program is missing";                   \
    }                                                                \
    GTEST_SKIP() << "the " name " program is missing";               \
  }

// The code stays -1 until a result is stored, so an unfilled value does not look like success.
struct run_result_t {
  int code = -1;
  std::string out, err;
};

run_result_t run(std::vector<std::string> argv) {
  child_process_t child(std::move(argv));
  const auto exit = child.wait(120s);
  EXPECT_TRUE(exit.has_value()) << "the program did not finish";
  run_result_t r;
  // A program still running after the time limit has already failed the check above; it is then
  // stopped, so that its output can be read and the caller gets a complete result.
  r.code = exit ? exit->code : child.stop().code;
  r.out = child.out();
  r.err = child.err();
  return r;
}

// Built from iterators, so zero bytes in a packet are kept and do not end the string.
std::string as_text(const bytes_t &b) {
  return std::string(b.begin(), b.end());
}

bytes_t as_bytes(const std::string &s) {
  return bytes_t(s.begin(), s.end());
}

// ---- trace_headers -----------------------------------------------------------

struct traced_t {
  // One line of FFmpeg's trace: the bit position, the element's name with its indices, and its
  // value.
  std::size_t position = 0;
  std::string name;
  std::int64_t value = 0;
};
using section_t = std::vector<traced_t>;

// The sections of the stream's first packet, by title ("Sequence Parameter
// Set"). When FFmpeg made no packet (its decoder refused the parameter sets),
// the sections of the extradata it took from the stream instead.
std::map<std::string, section_t> trace_first_packet(const std::string &ffmpeg, const std::string &format,
                                                    const std::filesystem::path &file) {
  // The stream is only copied and thrown away, so nothing is encoded; the trace itself arrives on
  // the error output. The exit code is not tested here: the check at the end asks whether any
  // section was found.
  const auto r = run({ffmpeg, "-hide_banner", "-nostdin", "-f", format, "-i", file.string(), "-c", "copy", "-bsf:v",
                      "trace_headers", "-frames:v", "1", "-f", "null", "-"});
  std::map<std::string, section_t> packet, extradata;
  // `target` is the map that sections now go to and `current` the section that elements now go to;
  // null in either means that lines are passed over. Pointers into a std::map stay valid while
  // further sections are inserted.
  std::map<std::string, section_t> *target = nullptr;
  int packets = 0;
  section_t *current = nullptr;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const auto tag = line.find("[trace_headers @ ");
    const auto close = line.find("] ", tag);
    // When the tag is missing, the search starts at npos and fails as well, so one test covers
    // both lines of the log that are not trace output and lines cut short.
    if (tag == std::string::npos || close == std::string::npos) {
      continue;
    }
    const auto body = line.substr(close + 2);
    if (body.empty()) {
      continue;
    }
    if (body == "Extradata" || body.rfind("Packet:", 0) == 0) {
      // Only packet 1 is collected. For packet 2 and later the target is null, so a unit repeated
      // further on in the stream cannot mix with the first one.
      target = body == "Extradata" ? &extradata : (++packets == 1 ? &packet : nullptr);
      current = nullptr;
      continue;
    }
    if (!target) {
      continue;
    }
    // A line that starts with a digit is an element, and any other line is the title of a new
    // unit. A title seen before sets `current` to null, which skips that unit's elements.
    if (!std::isdigit(static_cast<unsigned char>(body[0]))) {
      current = target->count(body) ? nullptr : &(*target)[body];  // the first unit of each kind
      continue;
    }
    if (!current) {
      continue;
    }
    std::istringstream fields(body);
    traced_t e;
    std::string bit_string, equals;
    // A line such as "8 profile_idc 01100100 = 100" gives position 8, the name and the value 100;
    // the bit string and the equals sign are read only to step over them.
    fields >> e.position >> e.name >> bit_string >> equals >> e.value;
    current->push_back(e);
  }
  EXPECT_FALSE(packet.empty() && extradata.empty()) << r.err.substr(0, 2000);
  // Packet sections win when there are any; the two maps are never merged, so a section cannot be
  // a mixture of both sources.
  return packet.empty() ? extradata : packet;
}

// The name without indices; FFmpeg spells one name unlike the standard.
std::string base_name(const std::string &name) {
  // Without a bracket find gives npos, and substr then keeps the whole name.
  const auto base = name.substr(0, name.find('['));
  return base == "scaling_list_delta_coeff" ? "scaling_list_delta_coef" : base;
}

// Elements that this reader keeps as coded while FFmpeg's names them by profile.
bool kept_as_coded(const std::string &indexed_name) {
  const auto name = base_name(indexed_name);
  // Matching the end of the name accepts these fields whatever structure name stands in front of
  // them.
  const auto ends_with = [&name](const std::string &s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends_with("_profile_constraint_43bits") || ends_with("_inbld_flag");
}

// Both readers see the same elements at the same bit positions with the same
// values; FFmpeg's elements inside a field kept as coded count as seen.
void expect_same_reading(const unit_view_t &ours, const section_t &theirs) {
  // These assertions leave only this function, so a caller goes on to its next unit after one that
  // could not be read or was not traced.
  ASSERT_EQ(ours.error, "");
  ASSERT_FALSE(theirs.empty()) << "FFmpeg traced nothing";
  std::map<std::size_t, const bits::element_t *> by_position;
  for (const auto &e : ours.elements) {
    by_position[e.position] = &e;
  }
  std::map<std::size_t, const traced_t *> theirs_by_position;
  for (const auto &t : theirs) {
    theirs_by_position[t.position] = &t;
    // upper_bound finds our first element after this position, so the one before it starts at or
    // before the position. With ours at bits 40 and 83, a traced bit 45 leads to the element at
    // 40.
    const auto it = by_position.upper_bound(t.position);
    const auto *mine = it == by_position.begin() ? nullptr : std::prev(it)->second;
    ASSERT_NE(mine, nullptr) << t.name;
    if (mine->position == t.position && !kept_as_coded(mine->name)) {
      EXPECT_EQ(base_name(mine->name), base_name(t.name)) << "at bit " << t.position;
      EXPECT_EQ(mine->value, t.value) << t.name << " at bit " << t.position;
    } else {
      // FFmpeg may split a field that we keep whole. If that field starts at bit 40 and is 43 bits
      // wide, positions 40 to 82 belong to it and 83 does not. For other fields, a position
      // between ours means that the readers have drifted apart.
      EXPECT_TRUE(kept_as_coded(mine->name) && t.position < mine->position + mine->width)
        << t.name << " at bit " << t.position << " is not one of ours";
    }
  }
  // The other direction: an element that only our reader reports would go unnoticed in the loop
  // above.
  for (const auto &e : ours.elements) {
    EXPECT_TRUE(theirs_by_position.count(e.position)) << e.name << " at bit " << e.position << " unseen by FFmpeg";
  }
}

template <class Context>
unit_view_t view_of(const bytes_t &framed) {
  // A new context for each unit, so nothing read earlier can influence the result.
  Context ctx;
  return view_unit(framed, ctx);
}

// The VPS of a packet read first, so the SPS sees its VPS as in the packet.
unit_view_t view_hevc_sps(const bytes_t &packet) {
  h265::context_t ctx;
  view_unit(framed_unit(packet, h265::nal_vps, true), ctx);
  return view_unit(framed_unit(packet, h265::nal_sps, true), ctx);
}

// 1366 is not a multiple of the 16-sample macroblock, so 1376 columns are coded and the SPS has to
// crop 10 of them. The interlaced and HRD entries reach syntax that the plain ones leave out. A
// later test picks entries 1 and 5 by index, so new ones belong at the end.
const encoder_config_t h264_configs[] = {
  {"libx264", 176, 144, AV_PIX_FMT_YUV420P},
  {"libx264", 1280, 720, AV_PIX_FMT_YUV420P10LE},
  {"libx264", 1920, 1080, AV_PIX_FMT_YUV444P10LE},
  {"libx264", 1366, 768, AV_PIX_FMT_YUV420P},
  {"libx264", 720, 576, AV_PIX_FMT_YUV420P, 0, "interlaced=1"},
  {"libx264", 640, 360, AV_PIX_FMT_YUV420P, 4, "bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000:nal-hrd=vbr"},
};
// The entries vary bit depth and chroma format, and the last two add HRD and scaling-list syntax.
// Entries 1 and 4 are picked by index in a later test, so their places matter.
const encoder_config_t hevc_configs[] = {
  {"libx265", 176, 144, AV_PIX_FMT_YUV420P},
  {"libx265", 1280, 720, AV_PIX_FMT_YUV420P10LE},
  {"libx265", 1920, 1080, AV_PIX_FMT_YUV444P10LE},
  {"libx265", 1920, 1088, AV_PIX_FMT_YUV422P10LE},
  {"libx265", 640, 360, AV_PIX_FMT_YUV420P, 0, "bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000:hrd=1"},
  {"libx265", 640, 360, AV_PIX_FMT_YUV420P, 0, "scaling-list=default"},
};

bytes_t first_packet(const encoder_config_t &c) {
  auto packets = encode_frames(c);
  // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
  // here and the empty packet lets the caller run on to its own checks.
  EXPECT_TRUE(packets && !packets->empty()) << describe(c);
  return packets && !packets->empty() ? packets->front() : bytes_t {};
}

TEST(CbsTraceOracle, EncoderParameterSetsReadAsFfmpegReadsThem) {
  REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
  temp_dir_t dir;
  for (const auto &c : h264_configs) {
    SCOPED_TRACE(describe(c));
    const auto packet = first_packet(c);
    const auto file = dir.write("in.h264", as_text(packet));
    const auto trace = trace_first_packet(ffmpeg, "h264", file);
    // A section that FFmpeg did not print is passed on as an empty one, which expect_same_reading
    // reports as a failure; calling at() alone would throw instead.
    expect_same_reading(view_of<h264::context_t>(framed_unit(packet, h264::nal_sps, false)),
                        trace.count("Sequence Parameter Set") ? trace.at("Sequence Parameter Set") : section_t {});
  }
  for (const auto &c : hevc_configs) {
    SCOPED_TRACE(describe(c));
    const auto packet = first_packet(c);
    const auto file = dir.write("in.hevc", as_text(packet));
    const auto trace = trace_first_packet(ffmpeg, "hevc", file);
    // The VPS depends on no other unit and gets a context of its own, while the SPS below is read
    // after its VPS.
    expect_same_reading(view_of<h265::context_t>(framed_unit(packet, h265::nal_vps, true)),
                        trace.count("Video Parameter Set") ? trace.at("Video Parameter Set") : section_t {});
    expect_same_reading(view_hevc_sps(packet),
                        trace.count("Sequence Parameter Set") ? trace.at("Sequence Parameter Set") : section_t {});
  }
}

// ---- Syntax the encoders do not write, written by us --------------------------

void rich_h264_vui(h264::vui_t &v) {
  v.aspect_ratio_info_present_flag = 1;
  // 255 is the extended value, the one for which the sample aspect ratio is coded as an explicit
  // width and height; with another value the next two fields would not be written.
  v.aspect_ratio_idc = 255;
  v.sar_width = 4;
  v.sar_height = 3;
  v.overscan_info_present_flag = 1;
  v.overscan_appropriate_flag = 1;
  v.chroma_loc_info_present_flag = 1;
  v.chroma_sample_loc_type_top_field = 2;
  v.chroma_sample_loc_type_bottom_field = 5;
  v.timing_info_present_flag = 1;
  v.num_units_in_tick = 1001;
  v.time_scale = 120000;
  v.fixed_frame_rate_flag = 1;
  // Both HRDs get the same content. A cpb_cnt_minus1 of 2 means three entries, which each list
  // below has to supply. The rate 4000000000 is above 2147483647, so it shows whether a value
  // passes through a signed 32-bit type.
  for (auto *hrd : {&v.nal_hrd_parameters, &v.vcl_hrd_parameters}) {
    hrd->cpb_cnt_minus1 = 2;
    hrd->bit_rate_scale = 3;
    hrd->cpb_size_scale = 5;
    hrd->bit_rate_value_minus1 = {999, 123456, 4000000000u};
    hrd->cpb_size_value_minus1 = {7, 0, 65535};
    hrd->cbr_flag = {1, 0, 1};
    hrd->initial_cpb_removal_delay_length_minus1 = 23;
    hrd->cpb_removal_delay_length_minus1 = 17;
    hrd->dpb_output_delay_length_minus1 = 9;
    hrd->time_offset_length = 24;
  }
  v.nal_hrd_parameters_present_flag = 1;
  v.vcl_hrd_parameters_present_flag = 1;
  // This flag is coded only if at least one of the two HRDs is present, as both are here.
  v.low_delay_hrd_flag = 1;
  v.bitstream_restriction_flag = 1;
  v.max_bytes_per_pic_denom = 2;
  v.max_bits_per_mb_denom = 1;
  v.log2_max_mv_length_horizontal = 13;
  v.log2_max_mv_length_vertical = 9;
  v.max_num_reorder_frames = 1;
  v.max_dec_frame_buffering = 4;
}

const std::vector<std::pair<std::string, std::function<void(h264::sps_t &)>>> h264_variants = {
  {"scaling lists",
   [](h264::sps_t &s) {
     s.seq_scaling_matrix_present_flag = 1;
     // The flags select lists 0, 3, 6 and 7, the same ones that get deltas below. Lists 0 to 5
     // have 16 coded entries and the later ones 64, so for list 0 the loop fills more than is
     // written.
     s.seq_scaling_list_present_flag = {1, 0, 0, 1, 0, 0, 1, 1};
     for (int j = 0; j < 64; ++j) {
       s.delta_scale[0][j] = static_cast<std::int8_t>((j * 5) % 11 - 5);
       s.delta_scale[6][j] = static_cast<std::int8_t>(j % 2 ? -3 : 4);
       // The first delta is the largest an 8-bit signed value holds, and the following ones start
       // at -127, close to the other end.
       s.delta_scale[7][j] = static_cast<std::int8_t>(j == 0 ? 127 : -128 + j);
     }
     // Scales start from 8, so a first delta of -8 gives 0, the sign for the default list, and no
     // further delta of this list is coded.
     s.delta_scale[3][0] = -8;  // the default list: one delta only
   }},
  {"pic_order_cnt_type 1",
   [](h264::sps_t &s) {
     s.pic_order_cnt_type = 1;
     s.delta_pic_order_always_zero_flag = 0;
     s.offset_for_non_ref_pic = -5;
     // This offset and the one for reference frame 1 are the two ends of the range of a signed
     // 32-bit Exp-Golomb element, 2147483647 and -2147483647.
     s.offset_for_top_to_bottom_field = 2147483647;
     // The count has to match the three offsets set below, as it says how many of them are coded.
     s.num_ref_frames_in_pic_order_cnt_cycle = 3;
     s.offset_for_ref_frame[0] = 1;
     s.offset_for_ref_frame[1] = -2147483647;
     s.offset_for_ref_frame[2] = 100000;
   }},
  {"cropping and a full VUI",
   [](h264::sps_t &s) {
     s.frame_cropping_flag = 1;
     s.frame_crop_left_offset = 1;
     s.frame_crop_right_offset = 3;
     s.frame_crop_top_offset = 2;
     s.frame_crop_bottom_offset = 4;
     s.vui_parameters_present_flag = 1;
     rich_h264_vui(s.vui);
   }},
  {"separate colour planes",
   [](h264::sps_t &s) {
     // The colour plane flag is coded only for chroma_format_idc 3, which in turn needs a profile
     // that carries the chroma fields. So all three are set together.
     s.profile_idc = 244;
     s.chroma_format_idc = 3;
     s.separate_colour_plane_flag = 1;
     s.qpprime_y_zero_transform_bypass_flag = 1;
     s.seq_scaling_matrix_present_flag = 1;
     // With chroma format 3 there are twelve lists instead of eight, and only the last is present.
     // Its scale goes from 8 to 8 + 3 = 11 and then to 11 - 11 = 0, which ends the list after two
     // deltas.
     s.seq_scaling_list_present_flag = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
     s.delta_scale[11][0] = 3;
     s.delta_scale[11][1] = -11;
   }},
};

// Fills an HRD so that each of the first three sub-layers takes a different path through the
// conditional syntax. Sub-layer 0 has a fixed general rate, 1 a rate fixed only within the coded
// video sequence, and 2 neither, with low delay instead.
void rich_hevc_hrd(h265::hrd_t &h, int sub_layers) {
  h.nal_hrd_parameters_present_flag = 1;
  h.vcl_hrd_parameters_present_flag = 1;
  h.sub_pic_hrd_params_present_flag = 1;
  h.tick_divisor_minus2 = 90;
  h.du_cpb_removal_delay_increment_length_minus1 = 7;
  h.sub_pic_cpb_params_in_pic_timing_sei_flag = 1;
  h.dpb_output_delay_du_length_minus1 = 11;
  h.bit_rate_scale = 2;
  h.cpb_size_scale = 6;
  h.cpb_size_du_scale = 4;
  h.initial_cpb_removal_delay_length_minus1 = 22;
  h.au_cpb_removal_delay_length_minus1 = 15;
  h.dpb_output_delay_length_minus1 = 4;
  for (int i = 0; i < sub_layers; ++i) {
    auto &s = h.sub_layer[i];
    s.fixed_pic_rate_general_flag = i == 0;
    s.fixed_pic_rate_within_cvs_flag = i <= 1;
    s.elemental_duration_in_tc_minus1 = 3 + i;
    s.low_delay_hrd_flag = i == 2;
    // With the low-delay flag set, the CPB count is not coded and counts as 0, so sub-layer 2 must
    // hold 0 to be read back as it was written.
    s.cpb_cnt_minus1 = i == 2 ? 0 : 1;
    for (auto *sub : {&s.nal, &s.vcl}) {
      // The lists always hold one entry more than cpb_cnt_minus1, so the count and the entries
      // written after it agree.
      sub->cpb.resize(s.cpb_cnt_minus1 + 1);
      for (std::size_t k = 0; k < sub->cpb.size(); ++k) {
        sub->cpb[k] = {static_cast<std::uint32_t>(1000 * (k + 1)), 77, 5, static_cast<std::uint32_t>(k), 1};
      }
    }
  }
}

void rich_hevc_vui(h265::sps_t &s) {
  auto &v = s.vui;
  s.vui_parameters_present_flag = 1;
  v.aspect_ratio_info_present_flag = 1;
  v.aspect_ratio_idc = 255;
  v.sar_width = 64;
  v.sar_height = 45;
  v.overscan_info_present_flag = 1;
  v.video_signal_type_present_flag = 1;
  v.video_format = 2;
  v.colour_description_present_flag = 1;
  v.colour_primaries = 9;
  v.transfer_characteristics = 16;
  v.matrix_coefficients = 9;
  v.chroma_loc_info_present_flag = 1;
  v.chroma_sample_loc_type_top_field = 1;
  v.chroma_sample_loc_type_bottom_field = 3;
  v.neutral_chroma_indication_flag = 1;
  v.frame_field_info_present_flag = 1;
  v.default_display_window_flag = 1;
  v.def_disp_win_left_offset = 2;
  v.def_disp_win_right_offset = 4;
  v.def_disp_win_top_offset = 6;
  v.def_disp_win_bottom_offset = 8;
  v.vui_timing_info_present_flag = 1;
  v.vui_num_units_in_tick = 1001;
  v.vui_time_scale = 60000;
  v.vui_poc_proportional_to_timing_flag = 1;
  v.vui_num_ticks_poc_diff_one_minus1 = 1;
  v.vui_hrd_parameters_present_flag = 1;
  // The HRD gets one entry for each sub-layer of the SPS, so a caller that changes
  // sps_max_sub_layers_minus1 has to do so before calling this function.
  rich_hevc_hrd(v.hrd_parameters, s.sps_max_sub_layers_minus1 + 1);
  v.bitstream_restriction_flag = 1;
  v.tiles_fixed_structure_flag = 1;
  v.restricted_ref_pic_lists_flag = 1;
  v.min_spatial_segmentation_idc = 100;
  v.max_bytes_per_pic_denom = 2;
  v.max_bits_per_min_cu_denom = 1;
  v.log2_max_mv_length_horizontal = 15;
  v.log2_max_mv_length_vertical = 14;
}

// A change gets both structures, because sub-layers and profile levels have to be altered in the
// VPS and the SPS together. Variants that touch only the SPS leave the VPS parameter unnamed.
struct hevc_variant_t {
  std::string name;
  std::function<void(h265::vps_t &, h265::sps_t &)> change;
};

const std::vector<hevc_variant_t> hevc_variants = {
  {"scaling list data",
   [](h265::vps_t &, h265::sps_t &s) {
     s.scaling_list_enabled_flag = 1;
     s.sps_scaling_list_data_present_flag = 1;
     auto &d = s.scaling_list_data;
     for (int size = 0; size < 4; ++size) {
       for (int m = 0; m < 6; ++m) {
         // One list in three is predicted and the others carry their own coefficients. For size 0
         // the predicted ones are 1 and 4; for size 1 they are 0 and 3.
         d.scaling_list_pred_mode_flag[size][m] = (size + m) % 3 != 1;
         // A reference may not reach below list 0, and m % 2 is never greater than m. In size 0,
         // list 1 refers one back to list 0, and list 4 has a delta of 0, which selects the
         // default list.
         d.scaling_list_pred_matrix_id_delta[size][m] = size == 3 ? m / 3 : m % 2;
         // Runs from -7 for list 0, the lowest value allowed, to 5 * 40 - 7 = 193 for list 5. Only
         // the two larger sizes code this field.
         d.scaling_list_dc_coef_minus8[size][m] = static_cast<std::int16_t>(m * 40 - 7);
         for (int i = 0; i < 64; ++i) {
           d.scaling_list_delta_coef[size][m][i] = static_cast<std::int8_t>((i * 7 + m) % 19 - 9);
         }
       }
     }
   }},
  {"PCM and long-term pictures",
   [](h265::vps_t &, h265::sps_t &s) {
     s.pcm_enabled_flag = 1;
     // The fields store the depth less one, so these are 8 bits for luma and 6 for chroma. The
     // block sizes below are base-2 logarithms less three: 1 + 3 = 4 gives 16 samples, and a
     // difference of 1 allows 32.
     s.pcm_sample_bit_depth_luma_minus1 = 7;
     s.pcm_sample_bit_depth_chroma_minus1 = 5;
     s.log2_min_pcm_luma_coding_block_size_minus3 = 1;
     s.log2_diff_max_min_pcm_luma_coding_block_size = 1;
     s.pcm_loop_filter_disabled_flag = 1;
     s.long_term_ref_pics_present_flag = 1;
     // Three entries are announced, so both lists below have three. The value 255 needs eight bits
     // for the picture order count.
     s.num_long_term_ref_pics_sps = 3;
     s.lt_ref_pic_poc_lsb_sps = {0, 17, 255};
     s.used_by_curr_pic_lt_sps_flag = {1, 0, 1};
   }},
  {"short-term reference picture sets",
   [](h265::vps_t &, h265::sps_t &s) {
     s.num_short_term_ref_pic_sets = 3;
     // The vector needs as many sets as the count says. Each later set here is predicted from the
     // one before it, so their order matters.
     s.st_ref_pic_set.assign(3, {});
     // Distances are stored less one, so set 0 refers to the pictures at -1 and +1, of which only
     // the first is used by the current picture.
     auto &a = s.st_ref_pic_set[0];
     a.num_negative_pics = 1;
     a.num_positive_pics = 1;
     a.delta_poc_s0_minus1[0] = 0;
     a.used_by_curr_pic_s0_flag[0] = 1;
     a.delta_poc_s1_minus1[0] = 0;
     a.used_by_curr_pic_s1_flag[0] = 0;
     auto &b = s.st_ref_pic_set[1];  // from set 0, one picture earlier
     b.inter_ref_pic_set_prediction_flag = 1;
     b.delta_rps_sign = 1;
     b.abs_delta_rps_minus1 = 0;
     // One flag for each of the two pictures of set 0 and one for the set itself. Shifted by -1,
     // the distances -1 and +1 become -2 and 0, and the last flag adds -1. Entry 1 would be the
     // current picture, so both its flags are 0. Set 1 is therefore -1 and -2.
     b.used_by_curr_pic_flag = {1, 0, 1};
     b.use_delta_flag = {1, 0, 1};
     auto &c = s.st_ref_pic_set[2];  // from set 1, one picture later
     c.inter_ref_pic_set_prediction_flag = 1;
     c.delta_rps_sign = 0;
     c.abs_delta_rps_minus1 = 0;
     // Set 1 holds -1 and -2, which shifted by +1 become 0 and -1, and the last flag adds +1. The
     // entry at 0 names no picture, so set 2 ends up as -1 and +1.
     c.used_by_curr_pic_flag = {0, 1, 1};
     c.use_delta_flag = {1, 1, 1};
   }},
  {"a full VUI and the range extension",
   [](h265::vps_t &, h265::sps_t &s) {
     rich_hevc_vui(s);
     s.sps_extension_present_flag = 1;
     s.sps_range_extension_flag = 1;
     s.range_extension = {1, 0, 1, 1, 0, 1, 0, 1, 1};
   }},
  {"sub-layers, layer sets and HRD in the VPS",
   [](h265::vps_t &v, h265::sps_t &s) {
     for (auto *ptl : {&v.profile_tier_level, &s.profile_tier_level}) {
       // Three sub-layers have two entries here, since the highest one is described by the general
       // part. Sub-layer 0 codes profile and level, and sub-layer 1 only a level.
       ptl->sub_layer_profile_present_flag = {1, 0};
       ptl->sub_layer_level_present_flag = {1, 1};
       ptl->sub_layer[0] = ptl->general;
       ptl->sub_layer[0].level_idc = 60;
       ptl->sub_layer[1].level_idc = 90;
     }
     v.vps_max_sub_layers_minus1 = 2;
     v.vps_sub_layer_ordering_info_present_flag = 1;
     // With vps_max_sub_layers_minus1 at 2 and the ordering flag set, these lists are coded for
     // all three sub-layers.
     v.vps_max_dec_pic_buffering_minus1 = {1, 2, 2};
     v.vps_max_num_reorder_pics = {0, 1, 2};
     v.vps_max_latency_increase_plus1 = {0, 5, 9};
     v.vps_max_layer_id = 3;
     v.vps_num_layer_sets_minus1 = 2;
     // Three layer sets need only two entries, as set 0 is implied and never coded: entry 0
     // describes set 1 and entry 1 describes set 2. A highest layer id of 3 gives each of them
     // four flags.
     v.layer_id_included_flag.assign(2, {});
     v.layer_id_included_flag[0][0] = 1;
     v.layer_id_included_flag[1][2] = 1;
     v.vps_timing_info_present_flag = 1;
     v.vps_num_units_in_tick = 1;
     v.vps_time_scale = 60;
     v.vps_poc_proportional_to_timing_flag = 1;
     v.vps_num_ticks_poc_diff_one_minus1 = 3;
     // The third HRD takes its common part from the second. (FFmpeg reads an
     // absent common part as zeros, so the second one has zeros.)
     v.vps_num_hrd_parameters = 3;
     v.hrd_parameters.assign(3, {});
     for (int i = 0; i < 3; ++i) {
       v.hrd_parameters[i].hrd_layer_set_idx = static_cast<std::uint32_t>(i);
       rich_hevc_hrd(v.hrd_parameters[i].hrd, 3);
     }
     // The cast assigns the shared base part alone and leaves the sub-layer entries as
     // rich_hevc_hrd filled them.
     static_cast<h265::hrd_common_t &>(v.hrd_parameters[1].hrd) = {};
     v.hrd_parameters[2].cprms_present_flag = 0;
     // Comes before rich_hevc_vui below, which sizes the HRD by this field. The value equals the
     // one given to the VPS.
     s.sps_max_sub_layers_minus1 = 2;
     s.sps_sub_layer_ordering_info_present_flag = 1;
     s.sps_max_dec_pic_buffering_minus1 = {1, 2, 2};
     s.sps_max_num_reorder_pics = {0, 1, 2};
     s.sps_max_latency_increase_plus1 = {0, 5, 9};
     rich_hevc_vui(s);
   }},
};

TEST(CbsTraceOracle, SyntaxWeWriteReadsAsFfmpegReadsIt) {
  REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
  temp_dir_t dir;
  {
    const auto packet = first_packet({"libx264", 1280, 720, AV_PIX_FMT_YUV420P10LE});
    const auto old_sps = framed_unit(packet, h264::nal_sps, false);
    h264::context_t read;
    ASSERT_EQ(read_all(old_sps, read), "");
    for (const auto &[name, change] : h264_variants) {
      SCOPED_TRACE("H.264 " + name);
      // Each variant starts from a copy of the encoder's SPS, so no change carries over into the
      // next one.
      auto sps = *read.sps[0];
      change(sps);
      h264::context_t ctx;
      const auto written = bits::frame_unit(h264::write_sps(ctx, sps));
      const auto view = view_of<h264::context_t>(written);
      // Read back, the unit is written again bit for bit.
      h264::context_t again;
      ASSERT_EQ(read_all(written, again), "");
      // A second pass through reader and writer must give the same bytes. A field that is read
      // into the wrong place, or read and then lost, shows up here even if FFmpeg accepts the
      // first form.
      EXPECT_EQ(bits::frame_unit(h264::write_sps(again, *again.sps[0])), written);

      // Only the parameter set is exchanged; the slices still follow the old one. That is enough,
      // as the trace looks at headers and does not need the pictures to decode.
      const auto file = dir.write("variant.h264", as_text(splice(packet, old_sps, written)));
      const auto trace = trace_first_packet(ffmpeg, "h264", file);
      expect_same_reading(view, trace.count("Sequence Parameter Set") ? trace.at("Sequence Parameter Set")
                                                                      : section_t {});
    }
  }
  const auto packet = first_packet({"libx265", 640, 360, AV_PIX_FMT_YUV420P});
  const auto old_vps = framed_unit(packet, h265::nal_vps, true);
  const auto old_sps = framed_unit(packet, h265::nal_sps, true);
  h265::context_t read;
  ASSERT_EQ(read_all(old_vps, read), "");
  ASSERT_EQ(read_all(old_sps, read), "");
  for (const auto &variant : hevc_variants) {
    SCOPED_TRACE("HEVC " + variant.name);
    auto vps = *read.vps[0];
    auto sps = *read.sps[0];
    variant.change(vps, sps);
    // The VPS is written before the SPS that refers to it, into the same context, and both are
    // read back in this order below.
    h265::context_t ctx;
    const auto vps_written = bits::frame_unit(h265::write_vps(ctx, vps));
    const auto sps_written = bits::frame_unit(h265::write_sps(ctx, sps));
    h265::context_t again;
    const auto vps_view = view_unit(vps_written, again);
    const auto sps_view = view_unit(sps_written, again);
    ASSERT_EQ(vps_view.error, "");
    ASSERT_EQ(sps_view.error, "");
    EXPECT_EQ(bits::frame_unit(h265::write_vps(again, *again.vps[0])), vps_written);
    EXPECT_EQ(bits::frame_unit(h265::write_sps(again, *again.sps[0])), sps_written);

    // The inner call replaces the VPS and the outer one then finds the old SPS in its result, so
    // the two changes do not depend on each other's length.
    const auto spliced = splice(splice(packet, old_vps, vps_written), old_sps, sps_written);
    const auto file = dir.write("variant.hevc", as_text(spliced));
    const auto trace = trace_first_packet(ffmpeg, "hevc", file);
    expect_same_reading(vps_view, trace.count("Video Parameter Set") ? trace.at("Video Parameter Set") : section_t {});
    expect_same_reading(sps_view,
                        trace.count("Sequence Parameter Set") ? trace.at("Sequence Parameter Set") : section_t {});
  }
}

// ---- The rewritten colour fields as ffprobe reports them ---------------------

TEST(CbsColourOracle, FfprobeReportsTheRewrittenColourFields) {
  REQUIRE_PROGRAM(ffprobe, "ffprobe");
  temp_dir_t dir;
  // Each row pairs session settings with ffprobe's complete answer. The settings' size is left at
  // 0 and filled in for each encoder. The expected lines stand in the order ffprobe prints them,
  // which differs from the order asked for on the command line.
  const struct {
    stream_settings_t settings;
    std::string expected;
  } colours[] = {
    {{0, 0, 1, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG},
     "color_range=pc\ncolor_space=bt2020nc\ncolor_transfer=smpte2084\ncolor_primaries=bt2020\n"},
    {{0, 0, 1, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
     "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n"},
    {{0, 0, 1, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG},
     "color_range=pc\ncolor_space=smpte170m\ncolor_transfer=smpte170m\ncolor_primaries=smpte170m\n"},
  };
  for (const auto &enc : {encoder_config_t {"libx264", 640, 360, AV_PIX_FMT_YUV420P},
                          encoder_config_t {"libx265", 640, 360, AV_PIX_FMT_YUV420P10LE}}) {
    const auto packet = first_packet(enc);
    const bool hevc = enc.encoder == "libx265";
    for (const auto &c : colours) {
      SCOPED_TRACE(describe(enc) + " " + c.expected);
      // Copied because the table is const and both encoders go through the same rows.
      auto settings = c.settings;
      settings.width = enc.width;
      settings.height = enc.height;
      const auto ctx = make_codec_ctx(settings);
      bytes_t spliced;
      if (hevc) {
        // The packet made in this argument lives until the end of the statement. That is long
        // enough, as the result owns its buffers and does not point into the packet.
        const auto r = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
        spliced = splice(splice(packet, to_bytes(r.vps.old_nal), to_bytes(r.vps.new_nal)), to_bytes(r.sps.old_nal),
                         to_bytes(r.sps.new_nal));
      } else {
        const auto r = cbs::make_sps_h264(ctx.get(), packet_of(packet).get());
        spliced = splice(packet, to_bytes(r.old_nal), to_bytes(r.new_nal));
      }
      // Equal bytes would mean that the rewrite never reached the stream, and ffprobe would then
      // describe the encoder's own SPS.
      ASSERT_NE(spliced, packet);
      const auto file = dir.write(hevc ? "out.hevc" : "out.h264", as_text(spliced));
      // The input format is forced, since a raw stream of one packet gives little to detect it by.
      // The output option drops the section lines, so that the text holds only the four fields.
      const auto r = run({ffprobe, "-v", "error", "-f", hevc ? "hevc" : "h264", "-show_entries",
                          "stream=color_range,color_space,color_transfer,color_primaries", "-of",
                          "default=noprint_wrappers=1", file.string()});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, c.expected);
    }
  }
}

// ---- Against the reference rewrite of FFmpeg's metadata filters --------------

std::map<std::string, std::int64_t> by_name(const section_t &section) {
  std::map<std::string, std::int64_t> values;
  for (const auto &e : section) {
    // emplace keeps the first of two equal names. Array elements carry their index in the name, so
    // they stay apart.
    values.emplace(e.name, e.value);
  }
  return values;
}

// The elements before the named one, by position, name and value. FFmpeg
// names the profile's constraint bits after the compatibility flags, which the
// HEVC rewrite changes; those are left out.
std::vector<std::tuple<std::size_t, std::string, std::int64_t>> before(const section_t &section,
                                                                        const std::string &name) {
  std::vector<std::tuple<std::size_t, std::string, std::int64_t>> out;
  bool constraints = false;
  for (const auto &e : section) {
    if (e.name == name) {
      break;
    }
    // The mark is cleared before the element is stored and set after it, so both boundary elements
    // are kept and only those between them are left out. When the named element never comes, the
    // whole section is returned.
    if (e.name == "general_level_idc") {
      constraints = false;
    }
    if (!constraints) {
      out.emplace_back(e.position, e.name, e.value);
    }
    if (e.name == "general_frame_only_constraint_flag") {
      constraints = true;
    }
  }
  return out;
}

TEST(CbsMetadataOracle, OverlappingFieldsEqualTheMetadataFiltersRewrite) {
  REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
  temp_dir_t dir;
  const std::vector<std::string> colour_fields = {
    "vui_parameters_present_flag", "video_signal_type_present_flag", "video_format",
    "video_full_range_flag", "colour_description_present_flag", "colour_primaries",
    "transfer_characteristics", "matrix_coefficients"};
  // Each row describes the same change twice, as session settings for our code and as filter
  // options for FFmpeg. Crop options count luma samples: crop_bottom=8 becomes an offset of 4 in
  // the 4:2:0 row and stays 8 in the 4:4:4 row, where 1920 - 1904 = 16 is the right offset.
  const struct {
    encoder_config_t enc;
    stream_settings_t settings;
    std::string filter;
    std::vector<std::string> also;  // further fields that both set
  } cases[] = {
    {{"libx264", 640, 360, AV_PIX_FMT_YUV420P},
     {640, 360, 0, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG},
     "h264_metadata=video_format=5:video_full_range_flag=1:colour_primaries=9:transfer_characteristics=16:"
     "matrix_coefficients=9",
     {}},
    {{"libx264", 1280, 720, AV_PIX_FMT_YUV444P10LE},
     {1280, 720, 0, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
     "h264_metadata=video_format=5:video_full_range_flag=0:colour_primaries=1:transfer_characteristics=1:"
     "matrix_coefficients=1",
     {}},
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV420P},
     {1920, 1080, 1, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
     "hevc_metadata=video_format=5:video_full_range_flag=0:colour_primaries=9:transfer_characteristics=18:"
     "matrix_coefficients=9:crop_bottom=8",
     {"conformance_window_flag", "conf_win_left_offset", "conf_win_right_offset", "conf_win_top_offset",
      "conf_win_bottom_offset"}},
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV444P},
     {1904, 1080, 1, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
     "hevc_metadata=video_format=5:video_full_range_flag=1:colour_primaries=1:transfer_characteristics=1:"
     "matrix_coefficients=1:crop_right=16:crop_bottom=8",
     {"conformance_window_flag", "conf_win_right_offset", "conf_win_bottom_offset"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.enc) + " " + c.filter);
    const bool hevc = c.enc.encoder == "libx265";
    const std::string format = hevc ? "hevc" : "h264";
    const auto packet = first_packet(c.enc);
    const auto in = dir.write("in." + format, as_text(packet));
    const auto filtered = dir / ("filtered." + format);
    const auto r = run({ffmpeg, "-hide_banner", "-nostdin", "-v", "error", "-f", format, "-i", in.string(), "-c",
                        "copy", "-bsf:v", c.filter, "-f", format, "-y", filtered.string()});
    ASSERT_EQ(r.code, 0) << r.err;

    const auto ctx = make_codec_ctx(c.settings);
    bytes_t ours;
    if (hevc) {
      const auto n = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
      // The VPS stays as the encoder wrote it, because the comparison looks at the SPS alone.
      ours = splice(packet, to_bytes(n.sps.old_nal), to_bytes(n.sps.new_nal));
    } else {
      const auto n = cbs::make_sps_h264(ctx.get(), packet_of(packet).get());
      ours = splice(packet, to_bytes(n.old_nal), to_bytes(n.new_nal));
    }
    const auto mine = dir.write("ours." + format, as_text(ours));

    const auto theirs_trace = trace_first_packet(ffmpeg, format, filtered);
    const auto ours_trace = trace_first_packet(ffmpeg, format, mine);
    // Both sections must exist before at() is called, which would otherwise throw and hide the
    // reason.
    ASSERT_TRUE(theirs_trace.count("Sequence Parameter Set"));
    ASSERT_TRUE(ours_trace.count("Sequence Parameter Set"));
    const auto &theirs_sps = theirs_trace.at("Sequence Parameter Set");
    const auto &ours_sps = ours_trace.at("Sequence Parameter Set");
    const auto theirs_values = by_name(theirs_sps);
    const auto ours_values = by_name(ours_sps);
    // The fields named in the row are added to a copy of the common list, so they do not leak into
    // later rows.
    auto fields = colour_fields;
    fields.insert(fields.end(), c.also.begin(), c.also.end());
    for (const auto &field : fields) {
      ASSERT_TRUE(theirs_values.count(field) && ours_values.count(field)) << field;
      EXPECT_EQ(ours_values.at(field), theirs_values.at(field)) << field;
    }
    // Up to the window (HEVC) or the VUI (H.264) both SPS forms agree bit for
    // bit, but for the compatibility flag that the rewrite sets.
    auto ours_head = before(ours_sps, hevc ? "conformance_window_flag" : "vui_parameters_present_flag");
    auto theirs_head = before(theirs_sps, hevc ? "conformance_window_flag" : "vui_parameters_present_flag");
    // The loop takes its bound from one list and indexes both, so they must be equally long. In
    // H.264 this part includes max_num_ref_frames, which the rewrite sets for a positive
    // ctx->refs; the rows pass only where that equals the encoder's count.
    ASSERT_EQ(ours_head.size(), theirs_head.size());
    for (std::size_t i = 0; i < ours_head.size(); ++i) {
      // The filter leaves this flag as the encoder had it, so the two sides may differ here and
      // only our value is checked.
      if (std::get<1>(ours_head[i]) == "general_profile_compatibility_flag[4]") {
        EXPECT_EQ(std::get<2>(ours_head[i]), 1);
        continue;
      }
      EXPECT_EQ(ours_head[i], theirs_head[i]);
    }
  }
}

TEST(CbsMetadataOracle, UnchangedUnitsAreFramedAsTheFiltersWriteThem) {
  REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
  temp_dir_t dir;
  // One plain 10-bit entry and one with HRD syntax for each codec, so that both short and long
  // parameter sets are covered.
  const encoder_config_t encs[] = {h264_configs[1], h264_configs[5], hevc_configs[1], hevc_configs[4]};
  for (const auto &enc : encs) {
    SCOPED_TRACE(describe(enc));
    const bool hevc = enc.encoder == "libx265";
    const std::string format = hevc ? "hevc" : "h264";
    const auto packet = first_packet(enc);
    const auto in = dir.write("in." + format, as_text(packet));
    const auto filtered = dir / ("filtered." + format);
    // Without options the filter reads each unit and writes it back.
    const auto r = run({ffmpeg, "-hide_banner", "-nostdin", "-v", "error", "-f", format, "-i", in.string(), "-c",
                        "copy", "-bsf:v", hevc ? "hevc_metadata" : "h264_metadata", "-f", format, "-y",
                        filtered.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = as_bytes(dir.read("filtered." + format));
    // Only the old units are compared, so the colour settings do not matter here.
    const auto ctx = make_codec_ctx({enc.width, enc.height});
    std::vector<bytes_t> units;
    if (hevc) {
      // The old units are not cut out of the packet but encoded again from what was read. Finding
      // them in the filter's output therefore tests our reader, writer and framing together.
      const auto n = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
      units = {to_bytes(n.vps.old_nal), to_bytes(n.sps.old_nal)};
    } else {
      units = {to_bytes(cbs::make_sps_h264(ctx.get(), packet_of(packet).get()).old_nal)};
    }
    for (const auto &unit : units) {
      // An empty unit would be found anywhere, and a bare start code nearly so; more than four
      // bytes means that there is a unit behind the start code.
      ASSERT_GT(unit.size(), 4u);
      // The search includes the four-byte start code, so the framing has to match as well as the
      // content.
      EXPECT_NE(find_bytes(out, unit), std::string::npos);
    }
  }
}

} // namespace
