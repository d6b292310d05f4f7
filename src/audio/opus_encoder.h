// One Opus multistream encoder at a strictly constant bit rate, restricted low
// delay. Used by one thread.
#pragma once

#include "src/audio/layout.h"
#include "src/core/utility.h"

#include <cstdint>
#include <memory>
#include <string>

struct OpusMSEncoder;

namespace audio {

class opus_encoder_t {
public:
  // An encoder for the layout at its bit rate; the error is the library's text
  // (a custom layout Opus rejects, zero streams for one).
  static util::expected_t<opus_encoder_t> make(const layout_t &layout);

  // Encodes one frame of layout.frame_size interleaved samples per channel into
  // out (at most max_bytes): the packet length, or a negative Opus error code.
  int encode(const float *pcm, int frame_size, std::uint8_t *out, int max_bytes);

  // The library's text for an Opus error code.
  static std::string error_text(int code);

private:
  struct deleter_t {
    void operator()(OpusMSEncoder *encoder) const;
  };
  std::unique_ptr<OpusMSEncoder, deleter_t> encoder_;
};

} // namespace audio
