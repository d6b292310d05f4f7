/*
 * Turns a session's audio configuration into the layout to encode, or into an error. A table row
 * gives the rate and bit rate, and either that row or the client's custom layout gives the
 * channels and streams. The packet duration then sets the frame size and caps the bit rate.
 */
#include "src/audio/layout.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace audio {

namespace {

// The longest packet Opus encodes in one call.
constexpr int max_packet_duration_ms = 120;

} // namespace

// Relies on each high quality entry directly following its plain one in stream_config_e.
int stream_config_index(const config_t &config) {
  const int high = (config.flags & high_quality) ? 1 : 0;
  switch (config.channels) {
    case 2:
      return stereo + high;
    case 6:
      return surround51 + high;
    case 8:
      return surround71 + high;
    default:
      return stereo;
  }
}

util::expected_t<layout_t> select_layout(const config_t &config) {
  const auto &row = stream_configs[stream_config_index(config)];
  layout_t layout;
  layout.sample_rate = row.sample_rate;
  layout.bitrate = row.bitrate;
  if (config.flags & custom_surround_params) {
    const auto &custom = config.custom_stream;
    layout.channel_count = custom.channel_count;
    layout.streams = custom.streams;
    layout.coupled_streams = custom.coupled_streams;
    layout.mapping = custom.mapping;
  } else {
    layout.channel_count = row.channel_count;
    layout.streams = row.streams;
    layout.coupled_streams = row.coupled_streams;
    std::copy_n(row.mapping, row.channel_count, layout.mapping.begin());
  }

  // Has to precede the division by the duration below, which a zero would break.
  if (config.packet_duration < 1 || config.packet_duration > max_packet_duration_ms) {
    return util::expected_t<layout_t>::failure("Unsupported audio packet duration: " +
                                               std::to_string(config.packet_duration) + " ms");
  }
  layout.frame_size = int(std::int64_t(layout.sample_rate) * config.packet_duration / 1000);
  // At 5 ms 2240000 bit/s fit, more than any row asks; at 10 ms only 1120000 do, so the 1536000
  // row is lowered.
  const auto fitting_bitrate = std::int64_t(max_packet_size) * 8 * 1000 / config.packet_duration;
  layout.bitrate = int(std::min<std::int64_t>(layout.bitrate, fitting_bitrate));

  const bool count_ok = layout.channel_count >= 1 && layout.channel_count <= int(layout.mapping.size());
  // The count is tested first, so the scan never runs past the eight mapping entries.
  if (!count_ok || std::any_of(layout.mapping.begin(), layout.mapping.begin() + layout.channel_count,
                               [](std::uint8_t speaker) { return speaker > 7; })) {
    return util::expected_t<layout_t>::failure("Unsupported audio channel layout: " +
                                               std::to_string(layout.channel_count) + " channels");
  }
  return layout;
}

} // namespace audio
