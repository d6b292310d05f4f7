// The Opus multistream layout a session encodes, chosen from its audio
// configuration the same way by the capture and by the encoder.
#pragma once

#include "src/audio/config.h"
#include "src/core/utility.h"

#include <array>
#include <cstdint>

namespace audio {

// The most bytes one encoded packet may take.
inline constexpr int max_packet_size = 1400;

struct layout_t {
  int sample_rate = 0;
  int channel_count = 0;
  int streams = 0;
  int coupled_streams = 0;
  std::array<std::uint8_t, 8> mapping{};  // one speaker index per channel
  int bitrate = 0;                        // bit/s, all streams together, fitting max_packet_size
  int frame_size = 0;                     // samples per channel in one packet
};

// The row of stream_configs the configuration selects: 2 + high quality for 6
// channels, 4 + high quality for 8, high quality for 2, plain stereo otherwise.
int stream_config_index(const config_t &config);

// The selected row, with the client's own channel count, streams and mapping
// when its custom layout is flagged (rate and bit rate stay the row's), and the
// frame size of config.packet_duration. The bit rate is lowered to what fits
// max_packet_size at that packet duration: at constant bit rate a capped packet
// would starve the streams encoded last, and their channels would go silent. An error names what cannot be recorded:
// a packet duration outside 1..120 ms, or a layout whose channel count is
// outside 1..8 or whose mapping names a speaker above 7. Whether Opus accepts
// the streams is the encoder's to find out.
util::expected_t<layout_t> select_layout(const config_t &config);

} // namespace audio
