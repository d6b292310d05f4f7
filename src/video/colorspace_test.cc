// Colour space of a session and its FFmpeg values and conversion constants.
#include "src/video/colorspace.h"
#include "src/video/testing/video_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace vt::test;
using video::colorspace_e;

TEST(Colorspace, FromClientConfig) {
  struct case_t {
    int csc, dynamic_range;
    bool hdr_display;
    colorspace_e cs;
    bool full_range;
    int bit_depth;
    const char *error;  // the one error line, or null
  };
  // Compared as whole lines, so these texts must change together with the log calls they match.
  const char *bt2020_sdr_8bit = "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709";
  const char *unknown_csc = "Unknown video colorspace in csc, falling back to Rec. 709";
  const char *unknown_dr = "Unknown dynamicRange value, falling back to 10-bit color depth";
  // Mode 5 is matrix 2 with the full-range bit; at dynamic range 0 it falls back to Rec. 709 but
  // keeps full range. Mode -1 has bit 0 set and stays -1 when shifted right, so it takes the
  // unknown-matrix branch.
  const case_t cases[] = {
    {0, 0, false, colorspace_e::rec601, false, 8, nullptr},
    {1, 0, false, colorspace_e::rec601, true, 8, nullptr},
    {3, 0, false, colorspace_e::rec709, true, 8, nullptr},
    {3, 0, true, colorspace_e::rec709, true, 8, nullptr},  // SDR stream on an HDR display
    {5, 0, false, colorspace_e::rec709, true, 8, bt2020_sdr_8bit},
    {4, 1, false, colorspace_e::bt2020_sdr, false, 10, nullptr},
    {4, 1, true, colorspace_e::bt2020_pq, false, 10, nullptr},
    {0, 1, true, colorspace_e::bt2020_pq, false, 10, nullptr},
    {2, 2, true, colorspace_e::bt2020_pq, false, 10, unknown_dr},
    {2, 2, false, colorspace_e::rec709, false, 10, unknown_dr},
    {6, 0, false, colorspace_e::rec709, false, 8, unknown_csc},
    {7, 0, false, colorspace_e::rec709, true, 8, unknown_csc},
    {-1, 0, false, colorspace_e::rec709, true, 8, unknown_csc},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "csc " << c.csc << " range " << c.dynamic_range << " hdr " << c.hdr_display);
    log_capture_t log;
    video::config_t config;
    config.encoder_csc_mode = c.csc;
    config.dynamic_range = c.dynamic_range;
    auto cs = video::colorspace_from_client_config(config, c.hdr_display);
    EXPECT_EQ(cs.colorspace, c.cs);
    EXPECT_EQ(cs.full_range, c.full_range);
    EXPECT_EQ(cs.bit_depth, c.bit_depth);
    auto errors = lines_starting(log, sev_error, "");
    // A null error expects an empty list, so an unexpected error line fails the case just as a
    // missing or second one does.
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    // HDR follows the colour space, not the bit depth: mode 4 with dynamic range 1 on an SDR
    // display is 10-bit and still not HDR.
    EXPECT_EQ(video::colorspace_is_hdr(cs), c.cs == colorspace_e::bt2020_pq);
  }
}

TEST(Colorspace, FfmpegValues) {
  struct case_t {
    colorspace_e cs;
    bool full;
    video::avcodec_colorspace_t av;
  };
  // Within a colour space only the fourth number, the range, differs between limited (1) and full
  // (2).
  const case_t cases[] = {
    {colorspace_e::rec601, false, {6, 6, 6, 1, 5}},   {colorspace_e::rec601, true, {6, 6, 6, 2, 5}},
    {colorspace_e::rec709, false, {1, 1, 1, 1, 1}},   {colorspace_e::rec709, true, {1, 1, 1, 2, 1}},
    {colorspace_e::bt2020_sdr, false, {9, 14, 9, 1, 9}}, {colorspace_e::bt2020_pq, true, {9, 16, 9, 2, 9}},
  };
  for (const auto &c : cases) {
    // The depth of 8 is a filler even for BT.2020, since the function doesn't read it.
    auto av = video::avcodec_colorspace_from_colorspace({c.cs, c.full, 8});
    // Five ints leave no padding, so comparing bytes compares exactly the fields.
    EXPECT_EQ(std::memcmp(&av, &c.av, sizeof(av)), 0) << static_cast<int>(c.cs) << " full " << c.full;
  }
}

// Bit-exact single-precision constants.
TEST(Colorspace, ConversionConstants) {
  const auto *rec601 = video::color_vectors_from_colorspace(colorspace_e::rec601, false);
  // One float step below 0.587f: the green weight is computed as (1 - 0.299) - 0.114, and this
  // pins that order of rounding.
  EXPECT_EQ(rec601->color_vec_y[1], 0.58699995f);
  EXPECT_EQ(rec601->color_vec_u[0], -0.16873589f);
  EXPECT_EQ(rec601->color_vec_u[1], -0.33126408f);

  // The range pairs are 219/255 and 16/255 for Y, 224/255 and 16/255 for U and V.
  const video::color_t rec709_limited{
    {0.2126f, 0.7152f, 0.0722f, 0.0f},
    {-0.1145721f, -0.38542789f, 0.5f, 0.5f},
    {0.5f, -0.45415291f, -0.045847092f, 0.5f},
    {0.85882354f, 0.062745102f},
    {0.87843138f, 0.062745102f},
  };
  // The braces select the colorspace_t overload; its depth of 10 has no influence on the record
  // returned.
  const auto *rec709 = video::color_vectors_from_colorspace({colorspace_e::rec709, false, 10});
  EXPECT_EQ(std::memcmp(rec709, &rec709_limited, sizeof(video::color_t)), 0);

  const auto *full = video::color_vectors_from_colorspace(colorspace_e::rec709, true);
  EXPECT_EQ(full->range_y[0], 1.0f);
  EXPECT_EQ(full->range_y[1], 0.0f);
  EXPECT_EQ(full->range_uv[0], 1.0f);
  // Range alters only scale and offset; the matrix rows are the same for both.
  EXPECT_EQ(std::memcmp(full->color_vec_y, rec709->color_vec_y, sizeof(full->color_vec_y)), 0);

  // Compares addresses: SDR and PQ differ in transfer, not in matrix, so they share one record.
  EXPECT_EQ(video::color_vectors_from_colorspace(colorspace_e::bt2020_sdr, true),
            video::color_vectors_from_colorspace(colorspace_e::bt2020_pq, true));
  EXPECT_EQ(video::color_vectors_from_colorspace(colorspace_e::bt2020_pq, false)->color_vec_y[0], 0.2627f);
  // 9 names no enumerator but is a valid value of an enum based on int; it takes the default
  // branch and gets the Rec. 601 record.
  EXPECT_EQ(video::color_vectors_from_colorspace(static_cast<colorspace_e>(9), false), rec601);
}

} // namespace
