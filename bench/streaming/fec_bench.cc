// Parity throughput of every coder variant this processor runs against ISA-L's
// erasure coder on the same shapes and bytes, measured in pairs: a short timed
// run of ours, then one of ISA-L's (the order alternating from pair to pair),
// so that load on a shared machine falls on both sides alike. Each benchmark
// reports the median of its paired ratios (ISA-L's time over ours: above 1 we
// are faster); bench/streaming/fec_vs_isal.sh prints them.
//
// Each variant is paired with ISA-L's code for the same instruction set (the
// function its ec_encode_data would pick on a processor with just that set):
// generic with ec_encode_data_base, SSSE3 with _sse, both AVX2 forms with
// _avx2, both AVX-512 forms with _avx512. The variant the host selects here is
// also paired with ec_encode_data itself ("isal_dispatch").
#include "src/streaming/fec.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Exported by the library, though its header does not declare it.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char *gftbls, unsigned char **data,
                                      unsigned char **coding);

namespace {

using steady = std::chrono::steady_clock;

struct shape_t {
  int data, parity, bytes;
};
constexpr shape_t shapes[] = {{4, 2, 1400}, {40, 8, 1040}, {212, 43, 1040}};
constexpr int pairs = 15;                            // at least nine, odd for a plain median
constexpr std::chrono::microseconds sample{1500};    // each side's timed run in a pair

std::string shape_name(const shape_t &s) {
  return std::to_string(s.data) + "x" + std::to_string(s.parity) + "x" + std::to_string(s.bytes);
}

using isal_fn = void (*)(int len, int k, int rows, unsigned char *gftbls, unsigned char **data,
                         unsigned char **coding);

struct peer_t {
  const char *name;
  isal_fn encode;
};

// ISA-L's function for the instruction set a variant uses.
peer_t isa_peer(fec::variant_e v) {
  switch (v) {
  case fec::variant_e::generic: return {"isal_base", ec_encode_data_base};
  case fec::variant_e::ssse3: return {"isal_sse", ec_encode_data_sse};
  case fec::variant_e::avx2:
  case fec::variant_e::avx2_gfni: return {"isal_avx2", ec_encode_data_avx2};
  case fec::variant_e::avx512:
  case fec::variant_e::avx512_gfni: return {"isal_avx512", ec_encode_data_avx512};
  }
  return {"isal_dispatch", ec_encode_data};
}

// One block of random data with room for its parity, as shard pointers, the
// first at a cache-line boundary (the packets of a frame lie back to back).
struct block_t {
  explicit block_t(const shape_t &s) : storage(static_cast<std::size_t>(s.data + s.parity) * s.bytes + 64) {
    auto *base = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
    std::mt19937 random(s.data * 1000 + s.parity);
    for (int i = 0; i < s.data + s.parity; ++i) {
      shards.push_back(base + static_cast<std::size_t>(i) * s.bytes);
      for (int k = 0; k < s.bytes; ++k) {
        shards.back()[k] = static_cast<std::uint8_t>(random());
      }
    }
  }
  bool same_shards(const block_t &other, const shape_t &s) const {
    for (std::size_t i = 0; i < shards.size(); ++i) {
      if (!std::equal(shards[i], shards[i] + s.bytes, other.shards[i])) {
        return false;
      }
    }
    return true;
  }
  std::vector<std::uint8_t> storage;
  std::vector<std::uint8_t *> shards;
};

// ISA-L's AVX code returns with the upper register halves in use (it has no
// vzeroupper), and SSE code that runs after it then pays for that on some
// processors, which a processor with only SSSE3 never does: each timed run
// starts from clean upper halves.
__attribute__((target("avx"))) void clear_upper_halves() {
  _mm256_zeroupper();
}
const bool has_avx = fec::detect_cpu_features().avx2;

// Seconds for `reps` calls of f.
template <class F>
double timed(F &&f, long reps) {
  if (has_avx) {
    clear_upper_halves();
  }
  const auto start = steady::now();
  for (long i = 0; i < reps; ++i) {
    f();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(steady::now() - start).count();
}

// Calls of f that take about one sample.
template <class F>
long calibrate(F &&f) {
  long reps = 1;
  while (timed(f, reps) < std::chrono::duration<double>(sample).count() / 4) {
    reps *= 2;
  }
  return reps * 4;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_pair(benchmark::State &state, fec::variant_e variant, peer_t peer, shape_t s) {
  const fec::ops_t &ops = *fec::ops_of(variant);
  rs_t *rs = ops.rs_new(s.data, s.parity);
  std::vector<std::uint8_t> tables(32 * static_cast<std::size_t>(s.data) * s.parity);
  ec_init_tables(s.data, s.parity, rs->matrix(), tables.data());
  block_t ours(s), theirs(s);
  ops.rs_encode(rs, ours.shards.data(), s.data + s.parity, s.bytes);
  peer.encode(s.bytes, s.data, s.parity, tables.data(), theirs.shards.data(), theirs.shards.data() + s.data);
  if (!ours.same_shards(theirs, s)) {
    ops.rs_release(rs);
    state.SkipWithError("ISA-L's parity differs from ours");
    return;
  }
  // Both sides then work on the same bytes at the same addresses.
  auto our_call = [&] { ops.rs_encode(rs, ours.shards.data(), s.data + s.parity, s.bytes); };
  auto their_call = [&] {
    peer.encode(s.bytes, s.data, s.parity, tables.data(), ours.shards.data(), ours.shards.data() + s.data);
  };
  const long reps = calibrate(our_call);
  std::vector<double> ratios, our_times, their_times;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      double mine, other;
      if (i % 2 == 0) {
        mine = timed(our_call, reps);
        other = timed(their_call, reps);
      } else {
        other = timed(their_call, reps);
        mine = timed(our_call, reps);
      }
      ratios.push_back(other / mine);
      our_times.push_back(mine / static_cast<double>(reps));
      their_times.push_back(other / static_cast<double>(reps));
    }
    state.SetIterationTime(median(our_times));
  }
  ops.rs_release(rs);
  const double data_bytes = static_cast<double>(s.data) * s.bytes;
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_low"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["pairs"] = pairs;
  state.counters["ours_GBps"] = data_bytes / median(our_times) / 1e9;
  state.counters["isal_GBps"] = data_bytes / median(their_times) / 1e9;
}

int register_all() {
  const auto selected = fec::choose_variant(fec::detect_cpu_features());
  benchmark::AddCustomContext("fec_selected", fec::name(selected));
  for (const shape_t &s : shapes) {
    for (fec::variant_e v : fec::all_variants) {
      if (!fec::ops_of(v)) {
        continue;
      }
      const peer_t peer = isa_peer(v);
      benchmark::RegisterBenchmark(("fec/" + std::string(fec::name(v)) + "/" + peer.name + "/" + shape_name(s)).c_str(),
                                   run_pair, v, peer, s)
        ->UseManualTime()
        ->Iterations(1);
      if (v == selected) {
        benchmark::RegisterBenchmark(("fec/" + std::string(fec::name(v)) + "/isal_dispatch/" + shape_name(s)).c_str(),
                                     run_pair, v, peer_t{"isal_dispatch", ec_encode_data}, s)
          ->UseManualTime()
          ->Iterations(1);
      }
    }
  }
  return 0;
}

const int registered = register_all();

} // namespace
