/*
 * Turns a client's colour request and the display's HDR state into one colorspace_t, then derives
 * from it FFmpeg's numbers and the RGB-to-YUV constants of the GPU converters. Deriving both from
 * the same colorspace_t keeps the stream's description and its pixels agreed on matrix and range.
 * The constants are worked out at compile time, so pointers to them stay valid throughout.
 */
#include "src/video/colorspace.h"

#include "src/core/logging.h"

namespace video {

colorspace_t colorspace_from_client_config(const config_t &config, bool hdr_display) {
  colorspace_t cs;
  // Read before the matrix is chosen, so the bit survives HDR and the fallbacks: mode 7 ends as
  // full-range Rec. 709.
  cs.full_range = (config.encoder_csc_mode & 0x1) != 0;
  // HDR needs both the request and the display; the matrix bits are then ignored, so mode 0 still
  // gives BT.2020 PQ.
  if (config.dynamic_range > 0 && hdr_display) {
    cs.colorspace = colorspace_e::bt2020_pq;
  } else {
    switch (config.encoder_csc_mode >> 1) {
      case 0: cs.colorspace = colorspace_e::rec601; break;
      case 1: cs.colorspace = colorspace_e::rec709; break;
      case 2:
        if (config.dynamic_range == 0) {
          BOOST_LOG(logging::error) << "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709";
          cs.colorspace = colorspace_e::rec709;
        } else {
          cs.colorspace = colorspace_e::bt2020_sdr;
        }
        break;
      default:
        BOOST_LOG(logging::error) << "Unknown video colorspace in csc, falling back to Rec. 709";
        cs.colorspace = colorspace_e::rec709;
        break;
    }
  }
  if (config.dynamic_range == 0) {
    cs.bit_depth = 8;
  } else {
    if (config.dynamic_range != 1) {
      BOOST_LOG(logging::error) << "Unknown dynamicRange value, falling back to 10-bit color depth";
    }
    cs.bit_depth = 10;
  }
  return cs;
}

bool colorspace_is_hdr(const colorspace_t &colorspace) {
  return colorspace.colorspace == colorspace_e::bt2020_pq;
}

avcodec_colorspace_t avcodec_colorspace_from_colorspace(const colorspace_t &colorspace) {
  // FFmpeg's numbers: primaries/transfer/matrix 6 SMPTE 170M, 1 BT.709,
  // 9 BT.2020 (matrix: non-constant luminance), 14 BT.2020 10-bit, 16 SMPTE
  // 2084; range 1 limited (MPEG), 2 full (JPEG). libswscale: 5 BT.601,
  // 1 BT.709, 9 BT.2020.
  avcodec_colorspace_t av{};
  switch (colorspace.colorspace) {
    case colorspace_e::rec601: av = {6, 6, 6, 0, 5}; break;
    case colorspace_e::rec709: av = {1, 1, 1, 0, 1}; break;
    case colorspace_e::bt2020_sdr: av = {9, 14, 9, 0, 9}; break;
    case colorspace_e::bt2020_pq: av = {9, 16, 9, 0, 9}; break;
  }
  // Replaces the 0 that each row above holds in fourth place.
  av.color_range = colorspace.full_range ? 2 : 1;
  return av;
}

namespace {

// Single precision throughout: the converters expect exactly these bits.
constexpr color_t make_color(float kr, float kb, bool full_range) {
  float kg = (1.0f - kr) - kb;
  // U is (B - Y) * 0.5 / (1 - kb) + 0.5, hence the plain 0.5 for blue; V does the same with red.
  // Rec. 601's red weight in U is -0.5 * 0.299 / 0.886 = -0.1687.
  color_t c{
    {kr, kg, kb, 0.0f},
    {-0.5f * kr / (1.0f - kb), -0.5f * kg / (1.0f - kb), 0.5f, 0.5f},
    {0.5f, -0.5f * kg / (1.0f - kr), -0.5f * kb / (1.0f - kr), 0.5f},
    {1.0f, 0.0f},
    {1.0f, 0.0f},
  };
  if (!full_range) {
    // In 8-bit steps Y spans 16 to 235 and U and V 16 to 240; neutral 0.5 lands on 0.5 * 224 + 16
    // = 128.
    c.range_y[0] = 219.0f / 255.0f;
    c.range_y[1] = 16.0f / 255.0f;
    c.range_uv[0] = 224.0f / 255.0f;
    c.range_uv[1] = 16.0f / 255.0f;
  }
  return c;
}

// Limited then full range of Rec. 601, Rec. 709 and BT.2020.
constexpr color_t colors[6] = {
  make_color(0.299f, 0.114f, false),   make_color(0.299f, 0.114f, true),
  make_color(0.2126f, 0.0722f, false), make_color(0.2126f, 0.0722f, true),
  make_color(0.2627f, 0.0593f, false), make_color(0.2627f, 0.0593f, true),
};

} // namespace

const color_t *color_vectors_from_colorspace(colorspace_e colorspace, bool full_range) {
  int pair = 0;
  switch (colorspace) {
    case colorspace_e::rec709: pair = 1; break;
    case colorspace_e::bt2020_sdr:
    case colorspace_e::bt2020_pq: pair = 2; break;
    default: pair = 0; break;
  }
  // Must follow the table's order: full-range BT.2020 is 2 * 2 + 1 = 5, the last entry.
  return &colors[pair * 2 + (full_range ? 1 : 0)];
}

const color_t *color_vectors_from_colorspace(const colorspace_t &colorspace) {
  return color_vectors_from_colorspace(colorspace.colorspace, colorspace.full_range);
}

} // namespace video
