// The stream configuration that ANNOUNCE fills and the streaming session copies.
#pragma once

#include "src/audio/config.h"
#include "src/video/config.h"

#include <cstdint>

namespace stream {

// Bits of session_config_t::encryption_flags.
inline constexpr std::int32_t ENCRYPTION_CONTROL = 0x1;
inline constexpr std::int32_t ENCRYPTION_VIDEO = 0x2;
inline constexpr std::int32_t ENCRYPTION_AUDIO = 0x4;

struct session_config_t {
  audio::config_t audio;
  video::config_t video;
  std::int32_t packet_size = 0;               // video packet size in bytes
  std::int32_t min_required_fec_packets = 0;  // least parity packets per FEC block
  std::int32_t ml_feature_flags = 0;
  std::int32_t control_protocol_type = 0;     // 13: encrypted control stream
  std::int32_t audio_qos_type = 0;
  std::int32_t video_qos_type = 0;
  std::int32_t encryption_flags = 0;
};

} // namespace stream
