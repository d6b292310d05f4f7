// What a client asked for of its video stream (its ANNOUNCE), read by the
// streaming session and the whole video pipeline. Copied by value.
#pragma once

#include <cstdint>

namespace video {

struct config_t {
  std::int32_t width = 0;             // stream width in pixels
  std::int32_t height = 0;            // stream height in pixels
  std::int32_t framerate = 0;         // frames per second
  std::int32_t bitrate = 0;           // kbit/s
  std::int32_t slices_per_frame = 0;
  std::int32_t num_ref_frames = 0;    // most reference frames the client accepts; 0: no limit
  std::int32_t encoder_csc_mode = 0;  // the client's colour-space request
  std::int32_t video_format = 0;      // 0 H.264, 1 HEVC, 2 AV1
  std::int32_t dynamic_range = 0;     // 0 SDR, 1 HDR (10-bit)
  std::int32_t chroma_sampling_type = 0;  // 0 4:2:0, 1 4:4:4
  std::int32_t intra_refresh = 0;     // non-zero: intra refresh instead of key frames
};

} // namespace video
