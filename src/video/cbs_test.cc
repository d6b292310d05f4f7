// The parameter-set reader and writer on streams that libx264 and libx265
// encode here: unchanged sets written back bit for bit, the rewritten VUI and
// conformance window as FFmpeg's decoder sees them, and bad input.

#include "src/video/cbs.h"

#include "src/testing/log_capture.h"
#include "src/video/testing/nal_for_test.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace vt::test;
namespace bits = cbs::bits;
namespace h264 = cbs::h264;
namespace h265 = cbs::h265;

// validate_sps takes its codec as a plain int, so these are ints as well; decode_packets takes an
// AVCodecID, which codec_of supplies.
constexpr int codec_h264 = 27;
constexpr int codec_hevc = 173;
// Severities as log_entry_t stores them. at_level and logged compare them for equality, so asking
// for errors does not also return warnings.
constexpr int error_level = 4, warning_level = 3, debug_level = 1;
// Both texts are the tail of an expected log line that is compared in full, so a change of wording
// in the log fails the tests that use them.
const std::string invalid_data = "Invalid data found when processing input";
const std::string unsupported = "Not yet implemented in FFmpeg, patches welcome";

// Packets of one configuration, encoded once per run.
const std::vector<bytes_t> &packets_of(const encoder_config_t &c) {
  // Callers keep references into this map across later calls. That works because inserting into a
  // std::map leaves its existing elements where they are; a container that moves its elements
  // would leave those references dangling.
  static std::map<std::string, std::vector<bytes_t>> cache;
  // The reference count and frame count are appended so that configurations differing only in
  // those get their own entry. The one-frame and two-frame encodes of a similar setup must not
  // share packets.
  const auto key = describe(c) + " refs=" + std::to_string(c.refs) + " frames=" + std::to_string(c.frames);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto packets = encode_frames(c);
    // A failed encode is stored as an empty list, so it is not tried again. Tests notice it
    // through the empty packet that first_packet then returns.
    it = cache.emplace(key, packets.value_or(std::vector<bytes_t> {})).first;
  }
  return it->second;
}

const bytes_t &first_packet(const encoder_config_t &c) {
  // The function returns a reference, so the empty fallback has to outlive the call.
  static const bytes_t none;
  const auto &packets = packets_of(c);
  return packets.empty() ? none : packets.front();
}

// Any encoder name other than libx265 is treated as H.264, here and in codec_of.
bool is_hevc(const encoder_config_t &c) {
  return c.encoder == "libx265";
}

// Keeps the entries of exactly this severity in the order they were logged, so a caller can
// compare the whole list and thereby its length too.
std::vector<log_entry_t> at_level(const std::vector<log_entry_t> &entries, int severity) {
  std::vector<log_entry_t> out;
  for (const auto &e : entries) {
    if (e.severity == severity) {
      out.push_back(e);
    }
  }
  return out;
}

// Severity and the complete message must both match; a message that merely contains the text does
// not count.
bool logged(const std::vector<log_entry_t> &entries, int severity, const std::string &message) {
  return std::find(entries.begin(), entries.end(), log_entry_t {severity, message}) != entries.end();
}

// The one SPS (or VPS) that a framed unit holds, read with a fresh context.
h264::sps_t read_h264_sps(const bytes_t &framed) {
  // The new context starts without parameter sets, so the first filled slot is the one just read,
  // whatever its id. Scanning the slots matters for the active-set test, whose second SPS has id 1
  // and not 0.
  h264::context_t ctx;
  const auto error = read_all(framed, ctx);
  EXPECT_EQ(error, "");
  for (const auto &sps : ctx.sps) {
    if (sps) {
      return *sps;
    }
  }
  // The function returns a value, so an ASSERT macro cannot be used in it. The failure is recorded
  // and an empty SPS returned, and the caller carries on with that.
  ADD_FAILURE() << "no SPS";
  return {};
}

// T selects which table of the context is searched. The context belongs to the caller and should
// be empty on entry, because a set left from an earlier read could be returned in place of the one
// in `framed`.
template <class T>
T read_h265(const bytes_t &framed, h265::context_t &ctx) {
  const auto error = read_all(framed, ctx);
  EXPECT_EQ(error, "");
  // The branch is chosen at compile time, since the two loops return different types and only one
  // of them converts to T.
  if constexpr (std::is_same_v<T, h265::vps_t>) {
    for (const auto &vps : ctx.vps) {
      if (vps) {
        return *vps;
      }
    }
  } else {
    for (const auto &sps : ctx.sps) {
      if (sps) {
        return *sps;
      }
    }
  }
  ADD_FAILURE() << "no parameter set";
  return {};
}

h265::vps_t read_h265_vps(const bytes_t &framed) {
  h265::context_t ctx;
  return read_h265<h265::vps_t>(framed, ctx);
}

h265::sps_t read_h265_sps(const bytes_t &framed) {
  h265::context_t ctx;
  return read_h265<h265::sps_t>(framed, ctx);
}

// Serialises one parameter set with a fresh context, then lets frame_unit add the escaping and the
// four-byte start code. The result has the same form as framed_unit and old_nal, so the tests can
// compare them byte for byte.
template <class Context, class Struct, class Write>
bytes_t framed(const Struct &s, Write write) {
  Context ctx;
  return bits::frame_unit(write(ctx, s));
}

bytes_t framed_h264(const h264::sps_t &s) {
  return framed<h264::context_t>(s, h264::write_sps);
}
// This and the next overload pick the VPS or SPS writer by argument type. Because the name is
// overloaded it cannot be passed to a template as a bare function; with_second_sps gets a lambda
// around it instead.
bytes_t framed_h265(const h265::vps_t &s) {
  return framed<h265::context_t>(s, h265::write_vps);
}
bytes_t framed_h265(const h265::sps_t &s) {
  return framed<h265::context_t>(s, h265::write_sps);
}

AVCodecID codec_of(const encoder_config_t &c) {
  return is_hevc(c) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

// ---- Emulation prevention and start codes -----------------------------------

TEST(CbsBits, EscapesAndUnescapesEveryPatternTheStandardNames) {
  // After two zero bytes, a next byte of 3 or less gets an 03 in front of it and the count of
  // zeros starts again. So 00 00 00 00 00 01 becomes 00 00 03 00 00 03 00 01, while 00 00 04 stays
  // as it is. A unit that ends in two zeros gets a closing 03.
  const struct {
    bytes_t raw, escaped;
  } cases[] = {
    {{0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x03, 0x00, 0x80}},
    {{0x00, 0x00, 0x01, 0x80}, {0x00, 0x00, 0x03, 0x01, 0x80}},
    {{0x00, 0x00, 0x02, 0x80}, {0x00, 0x00, 0x03, 0x02, 0x80}},
    {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
    {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01}},
    {{0x00, 0x00, 0x03, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x80}},
    {{0x65, 0x00, 0x00, 0x00, 0x10}, {0x65, 0x00, 0x00, 0x03, 0x00, 0x10}},
    {{0x42, 0x00, 0x00}, {0x42, 0x00, 0x00, 0x03}},  // a unit ending in zeros
    {{0x42, 0x01, 0x00, 0x00, 0x17}, {0x42, 0x01, 0x00, 0x00, 0x17}},
  };
  for (const auto &c : cases) {
    bytes_t expected {0, 0, 0, 1};
    expected.insert(expected.end(), c.escaped.begin(), c.escaped.end());
    EXPECT_EQ(bits::frame_unit(c.raw), expected);
    // Unescaping does not quite invert escaping when the unit ends in zeros: 42 00 00 is framed as
    // 42 00 00 03 but comes back as 42. The expected value is trimmed the same way.
    auto unescaped_expect = c.raw;
    while (!unescaped_expect.empty() && unescaped_expect.back() == 0) {
      unescaped_expect.pop_back();  // trailing zeros are not part of a unit
    }
    EXPECT_EQ(bits::unescape(c.escaped, "unit"), unescaped_expect);
  }
}

TEST(CbsBits, RefusesPatternsThatCannotOccurInsideAUnit) {
  // In order: three zeros in a row, 00 00 02, and an 03 followed by a byte above 3. The last unit
  // begins with a valid escape and breaks the rule only afterwards, so the check must go on past
  // the first escape.
  const bytes_t broken[] = {
    {0x42, 0x00, 0x00, 0x00, 0x17},
    {0x42, 0x00, 0x00, 0x02, 0x17},
    {0x42, 0x00, 0x00, 0x03, 0x17},
    {0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x80},
  };
  for (const auto &unit : broken) {
    EXPECT_THROW(bits::unescape(unit, "unit"), bits::syntax_error_t);
  }
}

TEST(CbsBits, SplitsAnnexBStreams) {
  // Covers three-byte and four-byte start codes and a run of more zeros before one. The zeros
  // ahead of a start code or at the end of the stream belong to no unit, and two start codes with
  // nothing between them yield no entry, which leaves three units.
  const bytes_t stream {0xaa, 0xbb,                    // before the first start code: skipped
                        0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00,  // trailing zero dropped
                        0x00, 0x00, 0x01, 0x68, 0xce,
                        0x00, 0x00, 0x01,              // an empty unit
                        0x00, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x00};
  const auto units = bits::split_annexb(stream);
  // This must be an ASSERT, because the lines below index the three units.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(bytes_t(units[0].begin(), units[0].end()), (bytes_t {0x67, 0x42}));
  EXPECT_EQ(bytes_t(units[1].begin(), units[1].end()), (bytes_t {0x68, 0xce}));
  // The 00 00 03 01 is still there: splitting only finds the borders, and removing the escapes is
  // left to unescape.
  EXPECT_EQ(bytes_t(units[2].begin(), units[2].end()), (bytes_t {0x65, 0x88, 0x00, 0x00, 0x03, 0x01}));
  // 00 00 02 resembles a start code but is none, so the whole input counts as bytes before the
  // first unit.
  EXPECT_TRUE(bits::split_annexb(bytes_t {0x12, 0x34, 0x00, 0x00, 0x02}).empty());
}

// ---- Parse, then write unchanged ---------------------------------------------

const std::vector<encoder_config_t> h264_matrix = {
  {"libx264", 176, 144, AV_PIX_FMT_YUV420P},
  {"libx264", 1280, 720, AV_PIX_FMT_YUV420P10LE},
  {"libx264", 640, 360, AV_PIX_FMT_YUV444P},
  {"libx264", 1920, 1080, AV_PIX_FMT_YUV444P10LE},
  {"libx264", 1366, 768, AV_PIX_FMT_YUV420P},  // frame cropping
  {"libx264", 720, 576, AV_PIX_FMT_YUV420P, 0, "interlaced=1"},
  {"libx264", 1920, 1080, AV_PIX_FMT_YUV420P, 4, "bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000:nal-hrd=vbr"},
};

// Tests pick entries of both matrices by position: index 0 and 1 of each, index 6 here for the HRD
// stream, and back() of the H.264 list for its HRD stream. Add new entries without shifting those,
// or adjust the tests that use them.
const std::vector<encoder_config_t> hevc_matrix = {
  {"libx265", 176, 144, AV_PIX_FMT_YUV420P},
  {"libx265", 1280, 720, AV_PIX_FMT_YUV420P10LE},
  {"libx265", 640, 360, AV_PIX_FMT_YUV444P},
  {"libx265", 1920, 1080, AV_PIX_FMT_YUV444P10LE},  // coded 1088, cropped
  {"libx265", 1920, 1080, AV_PIX_FMT_YUV420P},      // coded 1088, cropped
  {"libx265", 1920, 1088, AV_PIX_FMT_YUV422P10LE},
  {"libx265", 1280, 720, AV_PIX_FMT_YUV420P, 0, "bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000:hrd=1"},
  {"libx265", 640, 360, AV_PIX_FMT_YUV420P, 0, "scaling-list=default"},
};

// The sets pass through reader and writer, and old_nal must come out equal to the unit cut
// straight from the packet. This covers the various pixel formats, cropping, interlacing, HRD and
// scaling lists, so a field read or written wrongly shows up as a byte difference.
TEST(CbsRoundTrip, UnchangedParameterSetsAreWrittenBackBitExact) {
  for (const auto &c : h264_matrix) {
    SCOPED_TRACE(describe(c));
    const auto &packet = first_packet(c);
    ASSERT_FALSE(packet.empty()) << "the encoder gave no packet";
    // The capture starts after encoding, so the check for an empty error list concerns the calls
    // under test and not the encoder.
    log_capture_t logs;
    const auto ctx = make_codec_ctx({c.width, c.height});
    const auto nal = cbs::make_sps_h264(ctx.get(), packet_of(packet).get());
    EXPECT_EQ(to_bytes(nal.old_nal), framed_unit(packet, h264::nal_sps, false));
    // Being equal to the framed unit is not enough. old_nal serves as the search key when the new
    // set is spliced in, so the same bytes, start code included, have to occur in the packet.
    EXPECT_NE(find_bytes(packet, to_bytes(nal.old_nal)), std::string::npos);
    EXPECT_GT(nal.new_nal.size(), 0u);
    EXPECT_TRUE(cbs::validate_sps(packet_of(packet).get(), codec_h264));
    EXPECT_TRUE(at_level(logs.entries(), error_level).empty());
  }
  for (const auto &c : hevc_matrix) {
    SCOPED_TRACE(describe(c));
    const auto &packet = first_packet(c);
    ASSERT_FALSE(packet.empty()) << "the encoder gave no packet";
    log_capture_t logs;
    // The session asks for the size that was encoded, so none of these streams needs a different
    // conformance window.
    const auto ctx = make_codec_ctx({c.width, c.height});
    const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
    EXPECT_EQ(to_bytes(hevc.vps.old_nal), framed_unit(packet, h265::nal_vps, true));
    EXPECT_EQ(to_bytes(hevc.sps.old_nal), framed_unit(packet, h265::nal_sps, true));
    EXPECT_NE(find_bytes(packet, to_bytes(hevc.vps.old_nal)), std::string::npos);
    EXPECT_NE(find_bytes(packet, to_bytes(hevc.sps.old_nal)), std::string::npos);
    EXPECT_GT(hevc.vps.new_nal.size(), 0u);
    EXPECT_GT(hevc.sps.new_nal.size(), 0u);
    EXPECT_TRUE(cbs::validate_sps(packet_of(packet).get(), codec_hevc));
    EXPECT_TRUE(at_level(logs.entries(), error_level).empty());
  }
}

// ---- The rewritten VUI -------------------------------------------------------

struct colour_case_t {
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic trc;
  AVColorSpace space;
  AVColorRange range;
};
// The cases mix limited and full range and use different primaries, transfer and matrix values, so
// a field that is left at a default or swapped with another fails in at least one of them.
const colour_case_t colour_cases[] = {
  {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
  {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG},
  {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG},
};

// A template because the H.264 and H.265 VUI structs are separate types that share these field
// names. Fields found in only one of them are checked in the tests themselves.
template <class Vui>
void expect_colour(const Vui &vui, const colour_case_t &c) {
  EXPECT_EQ(vui.video_signal_type_present_flag, 1);
  EXPECT_EQ(vui.video_format, 5);
  EXPECT_EQ(vui.video_full_range_flag, c.range == AVCOL_RANGE_JPEG ? 1 : 0);
  EXPECT_EQ(vui.colour_description_present_flag, 1);
  // FFmpeg's colour enumerators use the code numbers of the video standards, so a cast is all the
  // conversion needed.
  EXPECT_EQ(vui.colour_primaries, static_cast<std::uint32_t>(c.primaries));
  EXPECT_EQ(vui.transfer_characteristics, static_cast<std::uint32_t>(c.trc));
  EXPECT_EQ(vui.matrix_coefficients, static_cast<std::uint32_t>(c.space));
  EXPECT_EQ(vui.aspect_ratio_info_present_flag, 0);
  EXPECT_EQ(vui.overscan_info_present_flag, 0);
  EXPECT_EQ(vui.chroma_loc_info_present_flag, 0);
  EXPECT_EQ(vui.bitstream_restriction_flag, 1);
  EXPECT_EQ(vui.motion_vectors_over_pic_boundaries_flag, 1);
  EXPECT_EQ(vui.max_bytes_per_pic_denom, 0u);
}

// Compares what FFmpeg's decoder reports, which does not depend on the reader under test: a
// mistake made alike in the reader and the writer would pass expect_colour but not this. The
// packet holds one picture, hence exactly one frame.
void expect_decoded_colour(const decoded_t &d, const colour_case_t &c) {
  EXPECT_EQ(d.frames, 1);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.color_primaries, c.primaries);
  EXPECT_EQ(d.color_trc, c.trc);
  EXPECT_EQ(d.colorspace, c.space);
  EXPECT_EQ(d.color_range, c.range);
}

TEST(CbsH264Rewrite, VuiCarriesColourAndBufferingLimits) {
  const struct {
    encoder_config_t enc;
    // A count of 0 leaves the encoder's number alone, so the second row expects 3 from an encode
    // with 3 references, while the first row brings the same stream down to 1.
    int session_refs;
    std::uint32_t expected_refs;
  } cases[] = {
    {{"libx264", 640, 360, AV_PIX_FMT_YUV420P, 3}, 1, 1},
    {{"libx264", 640, 360, AV_PIX_FMT_YUV420P, 3}, 0, 3},  // the encoder's own count stays
    {{"libx264", 1920, 1080, AV_PIX_FMT_YUV444P10LE}, 1, 1},
    {h264_matrix.back(), 2, 2},  // HRD and timing in the encoder's VUI are dropped
  };
  for (const auto &c : cases) {
    for (const auto &colour : colour_cases) {
      SCOPED_TRACE(describe(c.enc) + " refs " + std::to_string(c.session_refs) + " primaries " +
                   std::to_string(colour.primaries));
      const auto &packet = first_packet(c.enc);
      ASSERT_FALSE(packet.empty());
      const auto ctx = make_codec_ctx(
        {c.enc.width, c.enc.height, c.session_refs, colour.primaries, colour.trc, colour.space, colour.range});
      const auto nal = cbs::make_sps_h264(ctx.get(), packet_of(packet).get());
      const auto rewritten = read_h264_sps(to_bytes(nal.new_nal));
      // Reading old_nal rather than the packet gives the values that are put back below to undo
      // the rewrite.
      const auto original = read_h264_sps(to_bytes(nal.old_nal));

      EXPECT_EQ(rewritten.max_num_ref_frames, c.expected_refs);
      EXPECT_EQ(rewritten.vui_parameters_present_flag, 1);
      expect_colour(rewritten.vui, colour);
      EXPECT_EQ(rewritten.vui.timing_info_present_flag, 0);
      EXPECT_EQ(rewritten.vui.nal_hrd_parameters_present_flag, 0);
      EXPECT_EQ(rewritten.vui.vcl_hrd_parameters_present_flag, 0);
      EXPECT_EQ(rewritten.vui.pic_struct_present_flag, 0);
      EXPECT_EQ(rewritten.vui.max_bits_per_mb_denom, 0u);
      EXPECT_EQ(rewritten.vui.log2_max_mv_length_horizontal, 16u);
      EXPECT_EQ(rewritten.vui.log2_max_mv_length_vertical, 16u);
      // Zero reordered frames tells a decoder that output order equals decoding order, so it need
      // not hold pictures back. The buffer size on the next line follows the resulting reference
      // count.
      EXPECT_EQ(rewritten.vui.max_num_reorder_frames, 0u);
      EXPECT_EQ(rewritten.vui.max_dec_frame_buffering, c.expected_refs);

      // Nothing outside the VUI and the reference count changed.
      auto restored = rewritten;
      // Only the fields that the rewrite may touch are put back. If writing the result does not
      // reproduce old_nal, some other field was changed on the way.
      restored.max_num_ref_frames = original.max_num_ref_frames;
      restored.vui = original.vui;
      restored.vui_parameters_present_flag = original.vui_parameters_present_flag;
      EXPECT_EQ(framed_h264(restored), to_bytes(nal.old_nal));

      const auto spliced = splice(packet, to_bytes(nal.old_nal), to_bytes(nal.new_nal));
      // Stops here if the splice changed nothing, since decoding the untouched packet would say
      // nothing about the new SPS.
      ASSERT_NE(spliced, packet);
      expect_decoded_colour(decode_packets(AV_CODEC_ID_H264, {spliced}), colour);
    }
  }
}

// Runs the same undo-and-compare check on two units, the VPS and the SPS, and then replaces both
// in the packet before decoding it.
TEST(CbsHevcRewrite, VuiCarriesColourAndTheVpsTiming) {
  const encoder_config_t encs[] = {
    {"libx265", 640, 360, AV_PIX_FMT_YUV420P},
    {"libx265", 1920, 1080, AV_PIX_FMT_YUV444P10LE},
    hevc_matrix[6],  // HRD in the encoder's VUI is dropped
  };
  for (const auto &enc : encs) {
    for (const auto &colour : colour_cases) {
      SCOPED_TRACE(describe(enc) + " primaries " + std::to_string(colour.primaries));
      const auto &packet = first_packet(enc);
      ASSERT_FALSE(packet.empty());
      const auto ctx =
        make_codec_ctx({enc.width, enc.height, 1, colour.primaries, colour.trc, colour.space, colour.range});
      const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
      const auto vps = read_h265_vps(to_bytes(hevc.vps.new_nal));
      const auto old_vps = read_h265_vps(to_bytes(hevc.vps.old_nal));
      const auto sps = read_h265_sps(to_bytes(hevc.sps.new_nal));
      const auto old_sps = read_h265_sps(to_bytes(hevc.sps.old_nal));

      // The rewrite sets this compatibility flag in both units. It is restored from the old units
      // further down, as it is the one change outside the VUI.
      EXPECT_EQ(vps.profile_tier_level.general.profile_compatibility_flag[4], 1);
      EXPECT_EQ(sps.profile_tier_level.general.profile_compatibility_flag[4], 1);
      EXPECT_EQ(sps.vui_parameters_present_flag, 1);
      expect_colour(sps.vui, colour);
      // Whether the SPS carries timing depends on the VPS of the same packet, so the expected
      // value is read from there and not fixed.
      EXPECT_EQ(sps.vui.vui_timing_info_present_flag, old_vps.vps_timing_info_present_flag);
      EXPECT_EQ(sps.vui.vui_hrd_parameters_present_flag, 0);
      EXPECT_EQ(sps.vui.default_display_window_flag, 0);
      EXPECT_EQ(sps.vui.field_seq_flag, 0);
      EXPECT_EQ(sps.vui.tiles_fixed_structure_flag, 0);
      EXPECT_EQ(sps.vui.restricted_ref_pic_lists_flag, 1);
      EXPECT_EQ(sps.vui.min_spatial_segmentation_idc, 0u);
      EXPECT_EQ(sps.vui.max_bits_per_min_cu_denom, 0u);
      EXPECT_EQ(sps.vui.log2_max_mv_length_horizontal, 15u);
      EXPECT_EQ(sps.vui.log2_max_mv_length_vertical, 15u);

      // Only the compatibility flag and the VUI changed.
      auto restored_vps = vps;
      restored_vps.profile_tier_level.general.profile_compatibility_flag[4] =
        old_vps.profile_tier_level.general.profile_compatibility_flag[4];
      EXPECT_EQ(framed_h265(restored_vps), to_bytes(hevc.vps.old_nal));
      auto restored_sps = sps;
      restored_sps.profile_tier_level.general.profile_compatibility_flag[4] =
        old_sps.profile_tier_level.general.profile_compatibility_flag[4];
      restored_sps.vui = old_sps.vui;
      restored_sps.vui_parameters_present_flag = old_sps.vui_parameters_present_flag;
      EXPECT_EQ(framed_h265(restored_sps), to_bytes(hevc.sps.old_nal));

      auto spliced = splice(packet, to_bytes(hevc.vps.old_nal), to_bytes(hevc.vps.new_nal));
      // The second splice has to start from the result of the first, or the new VPS would be lost.
      spliced = splice(spliced, to_bytes(hevc.sps.old_nal), to_bytes(hevc.sps.new_nal));
      const auto decoded = decode_packets(AV_CODEC_ID_HEVC, {spliced});
      expect_decoded_colour(decoded, colour);
      // The decoder reports the size after cropping. For the 1080-line stream, coded with 1088
      // lines, this shows that the rewrite kept the conformance window.
      EXPECT_EQ(decoded.width, enc.width);
      EXPECT_EQ(decoded.height, enc.height);
    }
  }
}

// Plants known timing values in the VPS and looks for the same values in the VUI of the rewritten
// SPS, so a match cannot come from a default.
TEST(CbsHevcRewrite, TimingComesFromTheVps) {
  const encoder_config_t enc {"libx265", 640, 360, AV_PIX_FMT_YUV420P};
  const auto &packet = first_packet(enc);
  ASSERT_FALSE(packet.empty());
  const auto original_vps = framed_unit(packet, h265::nal_vps, true);
  auto vps = read_h265_vps(original_vps);
  vps.vps_timing_info_present_flag = 1;
  // A tick of 1001/60000 of a second, about 16.7 ms, or 59.94 ticks per second. The two numbers
  // differ, so swapping them would be noticed.
  vps.vps_num_units_in_tick = 1001;
  vps.vps_time_scale = 60000;
  vps.vps_poc_proportional_to_timing_flag = 1;
  vps.vps_num_ticks_poc_diff_one_minus1 = 0;
  // Only the VPS in the packet is replaced; the SPS is still the encoder's, so the timing expected
  // below can come from the VPS alone.
  const auto timed = splice(packet, original_vps, framed_h265(vps));

  const auto ctx = make_codec_ctx({enc.width, enc.height});
  const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(timed).get());
  const auto sps = read_h265_sps(to_bytes(hevc.sps.new_nal));
  EXPECT_EQ(sps.vui.vui_timing_info_present_flag, 1);
  EXPECT_EQ(sps.vui.vui_num_units_in_tick, 1001u);
  EXPECT_EQ(sps.vui.vui_time_scale, 60000u);
  EXPECT_EQ(sps.vui.vui_poc_proportional_to_timing_flag, 1);
  EXPECT_EQ(sps.vui.vui_num_ticks_poc_diff_one_minus1, 0u);
  // old_nal has to be the VPS found in the packet that was passed in, which is the edited one and
  // not the encoder's original.
  EXPECT_EQ(to_bytes(hevc.vps.old_nal), framed_h265(vps));
}

// ---- The conformance window --------------------------------------------------

TEST(CbsConformanceWindow, OffsetsInChromaUnits) {
  using window = cbs::conformance_window_t;
  // With 4:2:0 chroma an offset counts two luma samples, so 1088 - 1080 = 8 rows gives 4. In 4:2:2
  // only columns are halved: 1936 - 1920 = 16 gives 8, while 1088 - 1081 = 7 rows stays 7. With
  // separate colour planes the unit is one sample, hence 8 again. The last two rows straddle the
  // 16-bit limit: 131070 / 2 = 65535 still fits, 199999 does not.
  const struct {
    int W, H, w, h, c;
    bool s;
    std::optional<window> expected;
  } cases[] = {
    {1920, 1088, 1920, 1080, 1, false, window {0, 0, 0, 4}},
    {1920, 1088, 1920, 1080, 3, false, window {0, 0, 0, 8}},
    {1920, 1088, 1920, 1080, 2, false, window {0, 0, 0, 8}},
    {1920, 1088, 1920, 1080, 0, false, window {0, 0, 0, 8}},
    {1920, 1088, 1920, 1080, 1, true, window {0, 0, 0, 8}},
    {1936, 1088, 1920, 1080, 1, false, window {0, 8, 0, 4}},
    {1936, 1088, 1920, 1081, 2, false, window {0, 8, 0, 7}},
    {1921, 1080, 1920, 1080, 1, false, std::nullopt},  // odd width difference
    {1920, 1081, 1920, 1080, 1, false, std::nullopt},  // odd height difference
    {1921, 1080, 1920, 1080, 2, false, std::nullopt},
    {1920, 1080, 1920, 1080, 1, false, std::nullopt},  // nothing to crop
    {1920, 1080, 1920, 1088, 1, false, std::nullopt},  // larger than coded
    {1920, 1080, 1928, 1080, 3, false, std::nullopt},
    {0, 1080, 1920, 1080, 1, false, std::nullopt},
    {1920, 1080, -4, 1080, 1, false, std::nullopt},
    {1920, 1088, 1920, 1080, 4, false, std::nullopt},  // no such chroma format
    {200000, 16, 1, 16, 3, false, std::nullopt},        // offset beyond 16 bits
    {131072, 16, 2, 16, 1, false, window {0, 65535, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " -> " + std::to_string(c.w) + "x" +
                 std::to_string(c.h) + " c=" + std::to_string(c.c));
    const auto got = cbs::conformance_window_offsets(c.W, c.H, c.w, c.h, c.c, c.s);
    // Has to stop the test on a mismatch, because the block below dereferences both optionals
    // after testing only one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->left, c.expected->left);
      EXPECT_EQ(got->right, c.expected->right);
      EXPECT_EQ(got->top, c.expected->top);
      EXPECT_EQ(got->bottom, c.expected->bottom);
    }
  }
}

TEST(CbsConformanceWindow, RewritesCropCodedPicturesToTheStreamSize) {
  // Holds just the right and bottom offsets, since both rewrites crop from those two sides and
  // leave left and top at 0.
  struct window_t {
    std::uint32_t right, bottom;
  };
  // In the fourth row 1920 - 1904 = 16 columns and 1088 - 1080 = 8 rows, both halved for 4:2:0,
  // give r=8 and b=4. The 4:4:4 and 4:2:2 rows keep b=8 because their chroma has full height.
  const struct {
    encoder_config_t enc;
    int width, height;                   // the stream size the session asks for
    std::optional<window_t> window;      // the window both rewrites set
    std::string log;                     // the debug line's text after "window"
  } cases[] = {
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV420P}, 1920, 1080, window_t {0, 4}, ": coded 1920x1088 -> display 1920x1080 (r=0, b=4)"},
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV444P}, 1920, 1080, window_t {0, 8}, ": coded 1920x1088 -> display 1920x1080 (r=0, b=8)"},
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV422P10LE}, 1920, 1080, window_t {0, 8}, ": coded 1920x1088 -> display 1920x1080 (r=0, b=8)"},
    {{"libx265", 1920, 1088, AV_PIX_FMT_YUV420P}, 1904, 1080, window_t {8, 4}, ": coded 1920x1088 -> display 1904x1080 (r=8, b=4)"},
    // The encoder's own window already gives the stream size.
    {{"libx265", 1920, 1080, AV_PIX_FMT_YUV420P}, 1920, 1080, std::nullopt, ""},
    {{"libx265", 640, 360, AV_PIX_FMT_YUV444P}, 640, 360, std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.enc) + " -> " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto &packet = first_packet(c.enc);
    ASSERT_FALSE(packet.empty());
    const auto ctx = make_codec_ctx({c.width, c.height});
    // The encoder's SPS is read before logging is captured. It serves as the reference for an
    // unchanged window and for undoing the crop-only rewrite.
    const auto original = read_h265_sps(framed_unit(packet, h265::nal_sps, true));

    log_capture_t logs;
    const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
    const auto crop = cbs::make_sps_hevc_crop(ctx.get(), packet_of(packet).get());
    const auto sps = read_h265_sps(to_bytes(hevc.sps.new_nal));
    const auto debug = at_level(logs.entries(), debug_level);
    // When the picture already has the requested size, the crop-only call gives no result and
    // nothing is logged, but make_sps_hevc still returns a rewritten SPS that must keep the
    // encoder's own window.
    if (!c.window) {
      EXPECT_FALSE(crop.has_value());
      EXPECT_TRUE(debug.empty());
      EXPECT_EQ(sps.conformance_window_flag, original.conformance_window_flag);
      EXPECT_EQ(sps.conf_win_bottom_offset, original.conf_win_bottom_offset);
      continue;
    }
    EXPECT_EQ(sps.conformance_window_flag, 1);
    EXPECT_EQ(sps.conf_win_left_offset, 0u);
    EXPECT_EQ(sps.conf_win_right_offset, c.window->right);
    EXPECT_EQ(sps.conf_win_top_offset, 0u);
    EXPECT_EQ(sps.conf_win_bottom_offset, c.window->bottom);
    // Both calls ran under one capture, and only the "(crop-only)" part tells their lines apart.
    EXPECT_TRUE(logged(debug, debug_level, "HEVC SPS conformance window" + c.log));
    EXPECT_TRUE(logged(debug, debug_level, "HEVC SPS conformance window (crop-only)" + c.log));

    // Guards the dereferences of crop below.
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(to_bytes(crop->old_nal), framed_unit(packet, h265::nal_sps, true));
    // The crop-only form differs from the packet's SPS in the window alone.
    auto cropped = read_h265_sps(to_bytes(crop->new_nal));
    EXPECT_EQ(cropped.conf_win_right_offset, c.window->right);
    EXPECT_EQ(cropped.conf_win_bottom_offset, c.window->bottom);
    // Restoring the flag and the two offsets must reproduce the packet's own bytes, which shows
    // that the crop-only form leaves the VUI and the profile flags untouched.
    cropped.conformance_window_flag = original.conformance_window_flag;
    cropped.conf_win_right_offset = original.conf_win_right_offset;
    cropped.conf_win_bottom_offset = original.conf_win_bottom_offset;
    EXPECT_EQ(framed_h265(cropped), to_bytes(crop->old_nal));

    // Each rewritten SPS is put into the original packet on its own, so both forms have to decode
    // to the requested size without the other's help.
    for (const auto &new_sps : {to_bytes(hevc.sps.new_nal), to_bytes(crop->new_nal)}) {
      const auto spliced = splice(packet, to_bytes(hevc.sps.old_nal), new_sps);
      const auto decoded = decode_packets(AV_CODEC_ID_HEVC, {spliced});
      EXPECT_EQ(decoded.errors, 0);
      EXPECT_EQ(decoded.width, c.width);
      EXPECT_EQ(decoded.height, c.height);
    }
  }
}

// The encoder codes 352 columns and the session wants 351. A single column is half a unit in
// 4:2:0, so no offset can describe it; the SPS is still rewritten, just without a window.
TEST(CbsConformanceWindow, AWindowThatCannotBeExpressedIsLeftAlone) {
  const encoder_config_t enc {"libx265", 352, 288, AV_PIX_FMT_YUV420P};
  const auto &packet = first_packet(enc);
  ASSERT_FALSE(packet.empty());
  const auto ctx = make_codec_ctx({351, 288});
  log_capture_t logs;
  const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(packet).get());
  const auto sps = read_h265_sps(to_bytes(hevc.sps.new_nal));
  EXPECT_EQ(sps.conformance_window_flag, 0);
  // Compares the complete list of warnings, so a second one, or the same one logged twice, fails
  // as well.
  EXPECT_EQ(at_level(logs.entries(), warning_level),
            (std::vector<log_entry_t> {{warning_level, "Unable to compute HEVC SPS conformance window: coded 352x288 "
                                                       "requested 351x288 chroma_format_idc=1 "
                                                       "separate_colour_plane_flag=0"}}));
  const auto before = logs.entries().size();
  EXPECT_FALSE(cbs::make_sps_hevc_crop(ctx.get(), packet_of(packet).get()).has_value());
  EXPECT_EQ(logs.entries().size(), before);  // the crop-only variant says nothing
}

// ---- Checking for VUI --------------------------------------------------------

TEST(CbsValidate, TellsWhetherTheActiveSpsCarriesVui) {
  for (const auto &enc : {h264_matrix[0], hevc_matrix[0]}) {
    SCOPED_TRACE(enc.encoder);
    const auto &packet = first_packet(enc);
    ASSERT_FALSE(packet.empty());
    const bool hevc = is_hevc(enc);
    const int codec = hevc ? codec_hevc : codec_h264;
    EXPECT_TRUE(cbs::validate_sps(packet_of(packet).get(), codec));

    // The unit numbers and the header layout differ between the codecs, so the type and the hevc
    // flag have to be chosen together.
    const auto old_sps = framed_unit(packet, hevc ? h265::nal_sps : h264::nal_sps, hevc);
    bytes_t without;
    if (hevc) {
      auto sps = read_h265_sps(old_sps);
      // The VUI follows in the bitstream only when this flag is 1, so clearing it is enough to
      // leave the VUI out; the vui member may keep its values.
      sps.vui_parameters_present_flag = 0;
      without = framed_h265(sps);
    } else {
      auto sps = read_h264_sps(old_sps);
      sps.vui_parameters_present_flag = 0;
      without = framed_h264(sps);
    }
    const auto spliced = splice(packet, old_sps, without);
    EXPECT_FALSE(cbs::validate_sps(packet_of(spliced).get(), codec));
    // The edited stream still decodes, so the false result above is due to the absent VUI and not
    // to a damaged SPS.
    EXPECT_EQ(decode_packets(codec_of(enc), {spliced}).frames, 1) << "the SPS without VUI is valid";

    // The wrong codec reads nothing sensible.
    log_capture_t logs;
    EXPECT_FALSE(cbs::validate_sps(packet_of(packet).get(), hevc ? codec_h264 : codec_hevc));
  }
}

// ---- Which parameter sets are active ------------------------------------------

// The packet's PPS pointed at SPS 1, a copy of SPS 0 at another level that
// the packet carries behind SPS 0.
template <class Sps, class Write>
bytes_t with_second_sps(const bytes_t &packet, bool hevc, Sps sps, Write write) {
  const int sps_type = hevc ? h265::nal_sps : h264::nal_sps;
  const int pps_type = hevc ? h265::nal_pps : h264::nal_pps;
  const auto first = framed_unit(packet, sps_type, hevc);
  // The copy is appended directly behind the first SPS and the pair takes that unit's place, so
  // both sets precede the PPS that will refer to the second one.
  auto both = first;
  const auto second = write(sps);
  both.insert(both.end(), second.begin(), second.end());
  auto out = splice(packet, first, both);

  const auto pps = framed_unit(packet, pps_type, hevc);
  unit_view_t view;
  std::string id_name;
  if (hevc) {
    h265::context_t ctx;
    // A PPS can only be parsed when the SPS it names is known, so the first SPS is read into the
    // context before the PPS is viewed.
    read_all(first, ctx);
    view = view_unit(pps, ctx);
    id_name = "pps_seq_parameter_set_id";
  } else {
    h264::context_t ctx;
    read_all(first, ctx);
    view = view_unit(pps, ctx);
    id_name = "seq_parameter_set_id";
  }
  const auto *id = element_named(view, id_name);
  EXPECT_TRUE(id && id->value == 0);
  // The id is an Exp-Golomb code: 0 is the single bit 1, and 1 is the three bits 010. Exchanging
  // them lengthens the PPS by two bits, so everything behind the id shifts and the unit is rebuilt
  // from bits instead of patched in place. The check above makes sure that the old id was 0.
  return splice(out, pps, rebuild_unit(pps, id->position, "010", id->position + id->width));
}

TEST(CbsActiveSets, TheSpsThatThePicturesUseIsRewritten) {
  {
    const auto &packet = first_packet(h264_matrix[1]);
    ASSERT_FALSE(packet.empty());
    auto sps = read_h264_sps(framed_unit(packet, h264::nal_sps, false));
    sps.seq_parameter_set_id = 1;
    // The changed level sets the copy apart from SPS 0, so reading it back from new_nal proves
    // which of the two was rewritten.
    sps.level_idc = 51;
    const auto second = framed_h264(sps);
    const auto changed = with_second_sps(packet, false, sps, framed_h264);
    const auto ctx = make_codec_ctx({h264_matrix[1].width, h264_matrix[1].height});
    const auto nal = cbs::make_sps_h264(ctx.get(), packet_of(changed).get());
    EXPECT_EQ(to_bytes(nal.old_nal), second);
    EXPECT_EQ(read_h264_sps(to_bytes(nal.new_nal)).level_idc, 51);
    // Decoding before the rewrite shows that the hand-made packet is valid in itself; the next
    // line repeats it with the new SPS in place.
    EXPECT_EQ(decode_packets(AV_CODEC_ID_H264, {changed}).frames, 1);
    EXPECT_EQ(decode_packets(AV_CODEC_ID_H264, {splice(changed, second, to_bytes(nal.new_nal))}).frames, 1);
  }
  {
    const auto &packet = first_packet(hevc_matrix[1]);
    ASSERT_FALSE(packet.empty());
    auto sps = read_h265_sps(framed_unit(packet, h265::nal_sps, true));
    sps.sps_seq_parameter_set_id = 1;
    sps.profile_tier_level.general.level_idc = 153;
    const auto second = framed_h265(sps);
    // framed_h265 is overloaded, so the lambda names the SPS version for the template.
    const auto changed = with_second_sps(packet, true, sps, [](const h265::sps_t &s) { return framed_h265(s); });
    const auto ctx = make_codec_ctx({hevc_matrix[1].width, hevc_matrix[1].height});
    const auto hevc = cbs::make_sps_hevc(ctx.get(), packet_of(changed).get());
    EXPECT_EQ(to_bytes(hevc.sps.old_nal), second);
    EXPECT_EQ(read_h265_sps(to_bytes(hevc.sps.new_nal)).profile_tier_level.general.level_idc, 153);
  }
}

// ---- Syntax the encoders do not write ------------------------------------------

TEST(CbsHevcSyntax, AnHrdWithoutCommonPartTakesThePreviousOne) {
  const auto &packet = first_packet(hevc_matrix[0]);
  ASSERT_FALSE(packet.empty());
  auto vps = read_h265_vps(framed_unit(packet, h265::nal_vps, true));
  // The field stores one less than the number, so there are now two layer sets. Set 0 is not
  // written in the VPS, which is why the inclusion flags get one entry and not two. The second HRD
  // below refers to set 1.
  vps.vps_num_layer_sets_minus1 = 1;
  vps.layer_id_included_flag.assign(1, {});
  vps.vps_timing_info_present_flag = 1;
  vps.vps_num_units_in_tick = 1;
  vps.vps_time_scale = 50;
  vps.vps_num_hrd_parameters = 2;
  vps.hrd_parameters.assign(2, {});
  // The vector got its final size on the line above; resizing it later would invalidate this
  // reference and the one to the second entry.
  auto &first = vps.hrd_parameters[0].hrd;
  first.vcl_hrd_parameters_present_flag = 1;
  first.sub_pic_hrd_params_present_flag = 1;
  // The count is stored minus one, so 1 goes with two cpb entries here, and 2 with the three
  // entries below. The list and the count must be kept in step by hand.
  first.sub_layer[0].cpb_cnt_minus1 = 1;
  first.sub_layer[0].vcl.cpb.resize(2);
  auto &second = vps.hrd_parameters[1];
  second.hrd_layer_set_idx = 1;
  // With this flag at 0 the common part of the second HRD is not written. Its VCL and sub-picture
  // flags are not set here either, so writer and reader both have to take them from the first HRD.
  second.cprms_present_flag = 0;
  second.hrd.sub_layer[0].cpb_cnt_minus1 = 2;
  second.hrd.sub_layer[0].vcl.cpb = {{1, 2, 3, 4, 1}, {5, 6, 7, 8, 0}, {9, 10, 11, 12, 1}};

  const auto written = framed_h265(vps);
  const auto again = read_h265_vps(written);
  ASSERT_EQ(again.hrd_parameters.size(), 2u);
  const auto &read_back = again.hrd_parameters[1].hrd;
  EXPECT_EQ(read_back.vcl_hrd_parameters_present_flag, 1);
  EXPECT_EQ(read_back.sub_pic_hrd_params_present_flag, 1);
  ASSERT_EQ(read_back.sub_layer[0].vcl.cpb.size(), 3u);
  // The value 12 is coded only when the sub-picture flag is on, so finding it again shows that the
  // inherited flag steered both the writing and the reading.
  EXPECT_EQ(read_back.sub_layer[0].vcl.cpb[2].bit_rate_du_value_minus1, 12u);
  EXPECT_EQ(framed_h265(again), written);
}

// ---- Bad input ---------------------------------------------------------------

struct bad_case_t {
  std::string name;
  bytes_t packet;
  std::string error;  // the text after "Couldn't read packet: "
};

// Rebuilds the unit of that type from the bits before `element` plus `tail`.
bytes_t with_tail(const bytes_t &packet, int type, bool hevc, const std::string &element, const std::string &tail) {
  const auto unit = framed_unit(packet, type, hevc);
  unit_view_t view;
  if (hevc) {
    h265::context_t ctx;
    view = view_unit(unit, ctx);
  } else {
    h264::context_t ctx;
    view = view_unit(unit, ctx);
  }
  // Everything from this element to the end of the unit is dropped and replaced by the bits in
  // `tail`, so the tail must also supply a stop bit where the case calls for one.
  const auto at = position_of(view, element);
  EXPECT_NE(at, std::string::npos) << element;
  return splice(packet, unit, rebuild_unit(unit, at, tail));
}

bytes_t insert_into_unit(const bytes_t &packet, int type, bool hevc, const bytes_t &bytes) {
  const auto unit = framed_unit(packet, type, hevc);
  auto changed = unit;
  // The bytes go into the middle of the already escaped unit, unescaped, because the cases need
  // patterns that frame_unit would not let through.
  changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(unit.size() / 2), bytes.begin(), bytes.end());
  return splice(packet, unit, changed);
}

bytes_t truncate_unit(const bytes_t &packet, int type, bool hevc) {
  const auto unit = framed_unit(packet, type, hevc);
  // Keeps the start code and the first half of the unit, so the unit is still found and its type
  // is known, but its content ends too early.
  return splice(packet, unit, bytes_t(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(unit.size() / 2)));
}

// `first` must be a packet that carries the parameter sets and `later` one without them, since
// `later` itself serves as the case with none.
std::vector<bad_case_t> bad_cases(const bytes_t &first, const bytes_t &later, bool hevc) {
  const int sps = hevc ? h265::nal_sps : h264::nal_sps;
  std::vector<bad_case_t> cases = {
    {"empty packet", {}, invalid_data},
    {"no start code", {0x12, 0x34, 0x56, 0x78, 0x9a}, invalid_data},
    {"only a start code", {0x00, 0x00, 0x01}, invalid_data},
    {"no parameter sets", later, invalid_data},
    {"truncated SPS", truncate_unit(first, sps, hevc), invalid_data},
    {"00 00 02 inside the SPS", insert_into_unit(first, sps, hevc, {0x00, 0x00, 0x02}), invalid_data},
    {"00 00 03 before a byte above 3", insert_into_unit(first, sps, hevc, {0x00, 0x00, 0x03, 0x7f}), invalid_data},
    {"SPS without its stop bit", with_tail(first, sps, hevc, "rbsp_stop_one_bit", "00000000"), invalid_data},
    {"data after the stop bit", with_tail(first, sps, hevc, "rbsp_stop_one_bit", "1000000001000000"), invalid_data},
  };
  if (hevc) {
    // The tails are written field by field. For sps_extension_4bits: 1 says extensions are
    // present, four zeros switch off the named ones, 0001 is the field itself, then one data bit
    // and the stop bit. In the last row 000010001 is the Exp-Golomb code for 16, one above the
    // highest SPS id of 15.
    const std::vector<bad_case_t> extensions = {
      {"sps_extension_4bits", with_tail(first, sps, true, "sps_extension_present_flag", "1000000011" "1"),
       unsupported},
      {"sps_multilayer_extension_flag", with_tail(first, sps, true, "sps_extension_present_flag", "1010000001"),
       unsupported},
      {"sps_scc_extension_flag", with_tail(first, sps, true, "sps_extension_present_flag", "1000100001"),
       unsupported},
      {"vps_extension_flag", with_tail(first, h265::nal_vps, true, "vps_extension_flag", "1" "1" "1"), unsupported},
      {"SPS id out of range", with_tail(first, sps, true, "sps_seq_parameter_set_id", "000010001" "1"),
       invalid_data},
    };
    cases.insert(cases.end(), extensions.begin(), extensions.end());
  } else {
    // 000010010 is the Exp-Golomb code for 17: four leading zeros give 15, and the last four bits
    // add 2.
    cases.push_back({"max_num_ref_frames above 16",
                     with_tail(first, sps, false, "max_num_ref_frames", "000010010" "0" "1"), invalid_data});
  }
  return cases;
}

TEST(CbsBadInput, GivesEmptyResultsAndSaysWhy) {
  // Two frames are encoded because the second packet is the input for the case without parameter
  // sets.
  for (const auto &enc : {encoder_config_t {"libx264", 352, 288, AV_PIX_FMT_YUV420P, 0, "", 2},
                          encoder_config_t {"libx265", 352, 288, AV_PIX_FMT_YUV420P, 0, "", 2}}) {
    const auto &packets = packets_of(enc);
    ASSERT_EQ(packets.size(), 2u);
    const bool hevc = is_hevc(enc);
    // Asks for 8 lines fewer than coded. With the full size the crop-only call would return
    // nothing even for good input, and its empty result would prove nothing about the bad packet.
    const auto ctx = make_codec_ctx({enc.width, enc.height - 8});
    for (const auto &c : bad_cases(packets[0], packets[1], hevc)) {
      SCOPED_TRACE(enc.encoder + ": " + c.name);
      // Makes sure the case really altered the packet; a splice that found nothing to replace
      // would otherwise test valid input.
      ASSERT_NE(c.packet, packets[0]);
      log_capture_t logs;
      const auto packet = packet_of(c.packet);
      if (hevc) {
        const auto hevc_nals = cbs::make_sps_hevc(ctx.get(), packet.get());
        EXPECT_EQ(hevc_nals.vps.new_nal.size() + hevc_nals.vps.old_nal.size(), 0u);
        EXPECT_EQ(hevc_nals.sps.new_nal.size() + hevc_nals.sps.old_nal.size(), 0u);
        EXPECT_FALSE(cbs::make_sps_hevc_crop(ctx.get(), packet.get()).has_value());
      } else {
        const auto nal = cbs::make_sps_h264(ctx.get(), packet.get());
        EXPECT_EQ(nal.new_nal.size() + nal.old_nal.size(), 0u);
      }
      EXPECT_FALSE(cbs::validate_sps(packet.get(), hevc ? codec_hevc : codec_h264));
      const auto errors = at_level(logs.entries(), error_level);
      const auto reads = std::count(errors.begin(), errors.end(),
                                    log_entry_t {error_level, "Couldn't read packet: " + c.error});
      // Each call has to log the read error once. HEVC makes three calls per packet (rewrite,
      // crop-only, validate) and H.264 two, so add to the count when another call joins the block.
      EXPECT_EQ(reads, hevc ? 3 : 2) << (errors.empty() ? "" : errors.front().message);
    }
  }
}

// Reading succeeds here and only writing fails, so old_nal is filled while new_nal stays empty. A
// caller therefore has to check new_nal itself before it replaces anything.
TEST(CbsBadInput, ValuesTheWriterCannotCodeLeaveTheRewrittenSetEmpty) {
  const struct {
    encoder_config_t enc;
    stream_settings_t settings;
  } cases[] = {
    // More reference frames than a decoded picture buffer holds.
    {h264_matrix[0], {176, 144, 17}},
    {h264_matrix[0], {176, 144, 1000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings.refs);
    const auto &packet = first_packet(c.enc);
    ASSERT_FALSE(packet.empty());
    const auto ctx = make_codec_ctx(c.settings);
    log_capture_t logs;
    const auto nal = cbs::make_sps_h264(ctx.get(), packet_of(packet).get());
    EXPECT_EQ(nal.new_nal.size(), 0u);
    EXPECT_EQ(to_bytes(nal.old_nal), framed_unit(packet, h264::nal_sps, false));
    EXPECT_TRUE(logged(logs.entries(), error_level, "Could not write fragment data: " + invalid_data));
  }
}

} // namespace
