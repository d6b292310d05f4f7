// The colour space one encode session runs in, shared by the pipeline and the
// platform's colour converters.
#pragma once

#include "src/video/config.h"

namespace video {

enum class colorspace_e : int {
  rec601 = 0,
  rec709 = 1,
  bt2020_sdr = 2,  // BT.2020 primaries with the SDR transfer
  bt2020_pq = 3,   // BT.2020 with the SMPTE 2084 PQ transfer: the only HDR value
};

struct colorspace_t {
  colorspace_e colorspace = colorspace_e::rec601;
  bool full_range = false;  // false: limited range
  int bit_depth = 8;        // 8 or 10
};

// The colour space a session runs in: from the client's colour mode
// (encoder_csc_mode: bit 0 full range, the bits above it the matrix) and
// dynamic range, and whether the display is in HDR.
colorspace_t colorspace_from_client_config(const config_t &config, bool hdr_display);

// True exactly for BT.2020 PQ.
bool colorspace_is_hdr(const colorspace_t &colorspace);

// The FFmpeg colour values of a colour space (AVColorPrimaries,
// AVColorTransferCharacteristic, AVColorSpace, AVColorRange) and the
// libswscale colour-space number of its matrix.
struct avcodec_colorspace_t {
  int color_primaries;
  int color_trc;
  int colorspace;
  int color_range;
  int sws_colorspace;
};
avcodec_colorspace_t avcodec_colorspace_from_colorspace(const colorspace_t &colorspace);

// RGB-to-YUV constants that the GPU converters load verbatim: for R, G, B in
// 0..1, Y = dot(color_vec_y.xyz, rgb) + color_vec_y.w, then Y * range_y[0] +
// range_y[1]; U and V likewise with range_uv. 10-bit streams use the same record.
struct color_t {
  float color_vec_y[4];
  float color_vec_u[4];
  float color_vec_v[4];
  float range_y[2];
  float range_uv[2];
};
static_assert(sizeof(color_t) == 64, "the converters copy the record as it lies in memory");

// The static record of the colour space's matrix and range.
const color_t *color_vectors_from_colorspace(const colorspace_t &colorspace);
const color_t *color_vectors_from_colorspace(colorspace_e colorspace, bool full_range);

} // namespace video
