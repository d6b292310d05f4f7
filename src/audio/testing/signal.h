// What audio tests use to check a stream: an Opus multistream decoder built
// from a layout as a client would build it, and measures of a decoded channel.
#pragma once

#include <opus/opus_multistream.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace vt::test {

struct opus_layout_t {
  int channels = 0;
  int streams = 0;
  int coupled = 0;
  std::array<std::uint8_t, 8> mapping{};
};

class opus_decoder_t {
public:
  explicit opus_decoder_t(const opus_layout_t &layout) : channels_(layout.channels) {
    int error = 0;
    decoder_.reset(opus_multistream_decoder_create(48000, layout.channels, layout.streams, layout.coupled,
                                                   layout.mapping.data(), &error));
  }
  bool ok() const { return bool(decoder_); }

  // Decodes one packet, appending its samples to `out` (interleaved): the
  // samples per channel, or a negative Opus error.
  int decode(const std::uint8_t *packet, std::size_t size, std::vector<float> &out) {
    std::vector<float> pcm(5760 * std::size_t(channels_));
    const int n = opus_multistream_decode_float(decoder_.get(), packet, opus_int32(size), pcm.data(), 5760, 0);
    if (n > 0) {
      out.insert(out.end(), pcm.begin(), pcm.begin() + std::ptrdiff_t(n) * channels_);
    }
    return n;
  }

private:
  struct deleter_t {
    void operator()(OpusMSDecoder *d) const { opus_multistream_decoder_destroy(d); }
  };
  std::unique_ptr<OpusMSDecoder, deleter_t> decoder_;
  int channels_;
};

// `seconds` of interleaved samples at 48 kHz, channel c a sine of frequency
// frequencies[c] at amplitude 0.5.
inline std::vector<float> tones(const std::vector<double> &frequencies, double seconds) {
  const auto frames = std::size_t(seconds * 48000);
  std::vector<float> out(frames * frequencies.size());
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < frequencies.size(); ++c) {
      const double phase = 2 * std::numbers::pi * frequencies[c] * double(i) / 48000;
      out[i * frequencies.size() + c] = float(0.5 * std::sin(phase));
    }
  }
  return out;
}

// Channel c of interleaved samples, frames [begin, begin + count).
inline std::vector<float> channel(const std::vector<float> &pcm, int channels, int c, std::size_t begin,
                                  std::size_t count) {
  std::vector<float> out;
  for (std::size_t i = begin; i < begin + count && (i * std::size_t(channels) + std::size_t(c)) < pcm.size(); ++i) {
    out.push_back(pcm[i * std::size_t(channels) + std::size_t(c)]);
  }
  return out;
}

inline double rms(const std::vector<float> &x) {
  double sum = 0;
  for (float v : x) {
    sum += double(v) * v;
  }
  return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

// The frequency of a tone at 48 kHz from its upward crossings of zero, with a
// band of +-0.05 against coding noise; 0 for a signal that never crosses.
inline double frequency(const std::vector<float> &x) {
  std::size_t first = 0, last = 0, crossings = 0;
  bool low = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (low && x[i] > 0.05f) {
      low = false;
      if (crossings++ == 0) {
        first = i;
      }
      last = i;
    } else if (!low && x[i] < -0.05f) {
      low = true;
    }
  }
  return crossings < 2 ? 0 : double(crossings - 1) * 48000 / double(last - first);
}

// The first frame at which channel c rises above 0.1, or npos.
inline std::size_t onset(const std::vector<float> &pcm, int channels, int c) {
  for (std::size_t i = 0; i * std::size_t(channels) + std::size_t(c) < pcm.size(); ++i) {
    if (std::abs(pcm[i * std::size_t(channels) + std::size_t(c)]) > 0.1f) {
      return i;
    }
  }
  return std::size_t(-1);
}

} // namespace vt::test
