// A session's audio parameters and the fixed Opus multistream layouts that the
// host offers. The streaming core fills config_t from the client's stream
// parameters; audio capture takes it by value.
#pragma once

#include <array>
#include <cstdint>

namespace audio {

struct custom_stream_t {
  std::int32_t channel_count = 0;
  std::int32_t streams = 0;
  std::int32_t coupled_streams = 0;
  std::array<std::uint8_t, 8> mapping{};
};

// Bits of config_t::flags.
enum flag_e : std::uint64_t {
  high_quality = 1u << 0,
  host_audio = 1u << 1,            // the client wants the host's own output too
  custom_surround_params = 1u << 2,  // custom_stream was checked and is to be used
};

struct config_t {
  std::int32_t packet_duration = 0;  // milliseconds per Opus packet
  std::int32_t channels = 0;         // 2, 6 or 8 select a layout; anything else is stereo
  std::int32_t mask = 0;             // the client's channel mask, carried along
  custom_stream_t custom_stream;
  std::uint64_t flags = 0;
};

struct opus_stream_config_t {
  std::int32_t sample_rate;
  std::int32_t channel_count;
  std::int32_t streams;
  std::int32_t coupled_streams;
  const std::uint8_t *mapping;  // one speaker index per channel
  std::int32_t bitrate;         // bit/s, all streams together
};

// Speaker indices: front left, front right, front centre, low frequency,
// back left, back right, side left, side right.
inline constexpr std::uint8_t speaker_order[8] = {0, 1, 2, 3, 4, 5, 6, 7};

enum stream_config_e : int {
  stereo,
  high_stereo,
  surround51,
  high_surround51,
  surround71,
  high_surround71,
  max_stream_config,
};

inline constexpr opus_stream_config_t stream_configs[max_stream_config] = {
  {48000, 2, 1, 1, speaker_order, 96000},
  {48000, 2, 1, 1, speaker_order, 512000},
  {48000, 6, 4, 2, speaker_order, 256000},
  {48000, 6, 6, 0, speaker_order, 1536000},
  {48000, 8, 5, 3, speaker_order, 450000},
  {48000, 8, 8, 0, speaker_order, 2048000},
};

} // namespace audio
