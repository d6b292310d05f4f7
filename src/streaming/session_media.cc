/*
 * Sets up both channels' starting state from the configuration and launch keys, leaving the peers
 * and host address unset.
 */
#include "src/streaming/session_media.h"

namespace stream {

session_media_t::session_media_t(const session_config_t &config, std::span<const std::uint8_t> aes_key,
                                 std::span<const std::uint8_t> launch_iv) {
  video.packet_size = config.packet_size;
  video.min_required_fec_packets = config.min_required_fec_packets;
  if (config.encryption_flags & ENCRYPTION_VIDEO) {
    video.cipher.emplace(aes_key, false);
  }

  audio.packet_duration = config.audio.packet_duration;
  audio.encrypted = (config.encryption_flags & ENCRYPTION_AUDIO) != 0;
  // Built even when audio encryption is off, so `encrypted` tells the two cases apart, not the
  // optional.
  audio.cipher.emplace(aes_key, true);
  // IV bytes 01 02 03 04 give 0x01020304; an empty IV leaves 0.
  for (std::size_t i = 0; i < 4 && i < launch_iv.size(); ++i) {
    audio.key_id = audio.key_id << 8 | launch_iv[i];
  }
  audio.fec_header[0] = 0x80;
  audio.fec_header[1] = 0x7F;  // FEC payload type
  audio.fec_header[13] = 0x61;  // payload type of the packets it protects
}

} // namespace stream
