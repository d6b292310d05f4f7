// Parity throughput of every coder variant this processor runs, and of ISA-L's
// ec_encode_data on the same shapes and bytes (bench/streaming/fec_vs_isal.sh
// turns the two into ratios). Throughput counts the data bytes encoded.
#include "src/streaming/fec.h"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct shape_t {
  int data, parity, bytes;
};
constexpr shape_t shapes[] = {{4, 2, 1400}, {40, 8, 1040}, {212, 43, 1040}};

std::string shape_name(const shape_t &s) {
  return std::to_string(s.data) + "x" + std::to_string(s.parity) + "x" + std::to_string(s.bytes);
}

// One block of random data with room for its parity, as shard pointers.
struct block_t {
  explicit block_t(const shape_t &s) : storage(static_cast<std::size_t>(s.data + s.parity) * s.bytes) {
    std::mt19937 random(s.data * 1000 + s.parity);
    for (auto &b : storage) {
      b = static_cast<std::uint8_t>(random());
    }
    for (int i = 0; i < s.data + s.parity; ++i) {
      shards.push_back(storage.data() + static_cast<std::size_t>(i) * s.bytes);
    }
  }
  std::vector<std::uint8_t> storage;
  std::vector<std::uint8_t *> shards;
};

void run_variant(benchmark::State &state, fec::variant_e variant, shape_t s) {
  const fec::ops_t &ops = *fec::ops_of(variant);
  rs_t *rs = ops.rs_new(s.data, s.parity);
  block_t block(s);
  for (auto _ : state) {
    ops.rs_encode(rs, block.shards.data(), s.data + s.parity, s.bytes);
    benchmark::ClobberMemory();
  }
  ops.rs_release(rs);
  state.SetBytesProcessed(state.iterations() * s.data * s.bytes);
}

void run_isal(benchmark::State &state, shape_t s) {
  // The same Cauchy matrix as our coder, so the parity bytes can be compared.
  const fec::ops_t &generic = *fec::ops_of(fec::variant_e::generic);
  rs_t *rs = generic.rs_new(s.data, s.parity);
  std::vector<std::uint8_t> tables(32 * static_cast<std::size_t>(s.data) * s.parity);
  ec_init_tables(s.data, s.parity, rs->matrix(), tables.data());
  block_t ours(s), theirs(s);
  generic.rs_encode(rs, ours.shards.data(), s.data + s.parity, s.bytes);
  ec_encode_data(s.bytes, s.data, s.parity, tables.data(), theirs.shards.data(), theirs.shards.data() + s.data);
  generic.rs_release(rs);
  if (ours.storage != theirs.storage) {
    state.SkipWithError("ISA-L parity differs from ours");
    return;
  }
  for (auto _ : state) {
    ec_encode_data(s.bytes, s.data, s.parity, tables.data(), theirs.shards.data(), theirs.shards.data() + s.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * s.data * s.bytes);
}

int register_all() {
  benchmark::AddCustomContext("fec_selected", fec::name(fec::choose_variant(fec::detect_cpu_features())));
  for (const shape_t &s : shapes) {
    for (fec::variant_e v : fec::all_variants) {
      if (fec::ops_of(v)) {
        benchmark::RegisterBenchmark(("fec/" + std::string(fec::name(v)) + "/" + shape_name(s)).c_str(), run_variant,
                                     v, s);
      }
    }
    benchmark::RegisterBenchmark(("isal/" + shape_name(s)).c_str(), run_isal, s);
  }
  return 0;
}

const int registered = register_all();

} // namespace
