// Any audio configuration a client's stream parameters can produce, through
// layout selection, the encoder's creation and one encoded frame: nothing may
// read or write out of bounds, whatever the channel count, mapping or packet
// duration. Input: packet duration, channels, mask, custom channel count,
// streams, coupled streams (int32 each, little-endian), eight mapping bytes,
// flags (uint64); missing bytes read as zero.
#include "src/audio/config.h"
#include "src/audio/layout.h"
#include "src/audio/opus_encoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::array<std::uint8_t, 40> bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  auto i32 = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  audio::config_t config;
  config.packet_duration = i32(0);
  config.channels = i32(4);
  config.mask = i32(8);
  config.custom_stream.channel_count = i32(12);
  config.custom_stream.streams = i32(16);
  config.custom_stream.coupled_streams = i32(20);
  std::memcpy(config.custom_stream.mapping.data(), bytes.data() + 24, 8);
  std::memcpy(&config.flags, bytes.data() + 32, 8);

  auto layout = audio::select_layout(config);
  if (!layout) {
    return 0;
  }
  auto encoder = audio::opus_encoder_t::make(*layout);
  if (!encoder) {
    return 0;
  }
  std::vector<float> frame(std::size_t(layout->frame_size) * std::size_t(layout->channel_count));
  std::array<std::uint8_t, audio::max_packet_size> packet{};
  encoder->encode(frame.data(), layout->frame_size, packet.data(), audio::max_packet_size);
  return 0;
}
