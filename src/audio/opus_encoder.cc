/*
 * Wraps libopus's multistream encoder for a chosen layout. Creation hands the layout's streams and
 * mapping to the library, which may refuse them, and then fixes the bit rate; the encoder is then
 * ready to encode packets.
 */
#include "src/audio/opus_encoder.h"

#include <opus/opus_multistream.h>

namespace audio {

void opus_encoder_t::deleter_t::operator()(OpusMSEncoder *encoder) const {
  opus_multistream_encoder_destroy(encoder);
}

util::expected_t<opus_encoder_t> opus_encoder_t::make(const layout_t &layout) {
  int error = OPUS_OK;
  opus_encoder_t result;
  result.encoder_.reset(opus_multistream_encoder_create(layout.sample_rate, layout.channel_count, layout.streams,
                                                        layout.coupled_streams, layout.mapping.data(),
                                                        OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (!result.encoder_) {
    return util::expected_t<opus_encoder_t>::failure(error_text(error));
  }
  // Constant bit rate: the client's audio FEC block needs payloads of one length.
  opus_multistream_encoder_ctl(result.encoder_.get(), OPUS_SET_BITRATE(layout.bitrate));
  opus_multistream_encoder_ctl(result.encoder_.get(), OPUS_SET_VBR(0));
  return result;
}

// `frame_size` counts samples per channel, so `pcm` holds that many times the channel count,
// interleaved. The result is the packet's length in bytes, or a negative code that error_text can
// put into words.
int opus_encoder_t::encode(const float *pcm, int frame_size, std::uint8_t *out, int max_bytes) {
  return opus_multistream_encode_float(encoder_.get(), pcm, frame_size, out, max_bytes);
}

std::string opus_encoder_t::error_text(int code) {
  return opus_strerror(code);
}

} // namespace audio
