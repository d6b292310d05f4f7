// What the video sender does to one 1080p frame before sending it: the split
// into 1024-byte packets, the Reed-Solomon parity at the default 20 % and the
// AES-GCM seal of every packet, for the frame size of a 60 fps stream at 20
// and 100 Mbit/s. Reported as microseconds per frame.
#include "src/crypto/crypto.h"
#include "src/streaming/fec.h"
#include "src/streaming/video_packetizer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void frame(benchmark::State &state, bool encrypted) {
  fec_init();
  const auto mbps = state.range(0);
  const auto bytes = static_cast<std::size_t>(mbps * 1'000'000 / 8 / 60);
  std::vector<std::uint8_t> payload(bytes);
  std::mt19937 random(1);
  for (auto &b : payload) {
    b = static_cast<std::uint8_t>(random());
  }
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::aes_gcm_t cipher(key, false);
  stream::video_packetizer_t packetizer;
  std::uint64_t iv_counter = 0;
  std::uint32_t sequence = 0;
  std::uint32_t index = 1;
  for (auto _ : state) {
    packetizer.split({.frame_index = index++}, payload, 1024, 20);
    for (int b = 0; b < packetizer.block_count(); ++b) {
      const auto &block = packetizer.protect(b, sequence, 0, encrypted);
      packetizer.seal(index * 1500, encrypted ? &cipher : nullptr, iv_counter);
      sequence += static_cast<std::uint32_t>(block.packets());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(frame, encrypted, true)->Name("video_frame")->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);
// The same without encryption, to show what the seal costs.
BENCHMARK_CAPTURE(frame, plain, false)->Name("video_frame_plain")->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace
