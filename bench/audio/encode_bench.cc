// CPU time of Opus multistream encoding per second of 48 kHz audio, for every
// layout the host offers, on the signal that encode_vs_ffmpeg.sh feeds the
// ffmpeg CLI's libopus encoder for the ratio. Each iteration encodes one
// second, so cpu_time is the CPU cost of one second of audio.
//
//   build/default/bench/vt_bench_audio --benchmark_filter=encode

#include "src/audio/config.h"
#include "src/audio/layout.h"
#include "src/audio/opus_encoder.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

// Channel c: a sine of 440 (c + 1) Hz at 0.25 plus noise at 0.05 from one
// linear congruential sequence over the interleaved samples. The peer script
// computes the same samples.
std::vector<float> test_signal(int channels, std::size_t frames) {
  std::vector<float> out(frames * std::size_t(channels));
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      state = (state * 1103515245u + 12345u) & 0x7fffffffu;
      const double noise = double(state) / double(0x80000000u) * 2 - 1;
      const double tone = std::sin(2 * std::numbers::pi * 440 * (c + 1) * double(i) / 48000);
      out[i * std::size_t(channels) + std::size_t(c)] = float(0.25 * tone + 0.05 * noise);
    }
  }
  return out;
}

// range(0): the row of audio::stream_configs; range(1): packet duration in ms.
void encode(benchmark::State &state) {
  const int row = int(state.range(0));
  audio::config_t config;
  config.channels = audio::stream_configs[row].channel_count;
  config.flags = (row % 2) ? std::uint64_t(audio::high_quality) : 0;
  config.packet_duration = int(state.range(1));
  auto layout = audio::select_layout(config);
  auto encoder = layout ? audio::opus_encoder_t::make(*layout) : util::expected_t<audio::opus_encoder_t>{};
  if (!encoder) {
    state.SkipWithError("no encoder for the layout");
    return;
  }
  const auto pcm = test_signal(layout->channel_count, 48000);
  const int frames = 48000 / layout->frame_size;
  std::array<std::uint8_t, audio::max_packet_size> packet{};
  std::int64_t bytes = 0;
  const auto frame_values = std::size_t(layout->frame_size * layout->channel_count);
  for (auto _ : state) {
    for (int f = 0; f < frames; ++f) {
      const int n = encoder->encode(pcm.data() + std::size_t(f) * frame_values, layout->frame_size, packet.data(),
                                    audio::max_packet_size);
      if (n < 0) {
        state.SkipWithError("encoding failed");
        return;
      }
      bytes += n;
      benchmark::ClobberMemory();
    }
  }
  static const char *names[] = {"stereo", "stereo_hq", "5.1", "5.1_hq", "7.1", "7.1_hq"};
  state.SetLabel(names[row]);
  state.counters["kbit_per_s"] = double(bytes) * 8 / 1000 / double(state.iterations());
}

void layouts(benchmark::internal::Benchmark *b) {
  for (int row = 0; row < audio::max_stream_config; ++row) {
    b->Args({row, 5});
  }
  b->Args({0, 10})->Args({4, 10})->Args({0, 20});
}

BENCHMARK(encode)->Apply(layouts)->Unit(benchmark::kMillisecond);

} // namespace
