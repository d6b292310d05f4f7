// The colour space one encode session runs in, shared by the pipeline and the
// platform's colour converters.
#pragma once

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

} // namespace video
