// Reed-Solomon erasure coder over GF(2^8) (polynomial 0x11D) with a Cauchy
// generator matrix: D data shards are extended by P parity shards so that any
// D of the D + P shards rebuild the data.
//
//   rs_t *rs = rs_new(4, 2);          // null for counts outside 1 <= D, P and D + P <= 255
//   rs_encode(rs, shards, 6, 1040);    // shards: D data pointers, then P parity pointers
//   rs_release(rs);
//
// The three operations are process-wide pointers that fec_init() sets once, on
// the main thread before any stream starts, to the variant that suits the
// processor; they are never changed afterwards. Every variant writes the same
// bytes. Nothing here logs, throws or allocates while encoding.
#pragma once

#include <cstdint>

// The coder: one zero-filled allocation holding the counts and, right behind
// them, the P x D generator matrix (row i belongs to parity shard i). A caller
// may overwrite matrix entries after rs_new; rs_encode uses them as they stand.
struct rs_t {
  std::int32_t data_shards;
  std::int32_t parity_shards;
  std::int32_t total_shards;

  std::uint8_t *matrix() { return reinterpret_cast<std::uint8_t *>(this + 1); }
  const std::uint8_t *matrix() const { return reinterpret_cast<const std::uint8_t *>(this + 1); }
};

// A new coder for D data and P parity shards, or null (allocation failure,
// D < 1, P < 1 or D + P > 255). The caller releases it.
using rs_new_t = rs_t *(*)(int data_shards, int parity_shards);
// Frees a coder; null is ignored.
using rs_release_t = void (*)(rs_t *rs);
// Overwrites the P parity shards (shards[D..D+P)) with the parity of the D data
// shards (shards[0..D)), all block_size bytes long, any alignment. Returns 0,
// or -1 without writing when nr_shards < D + P (or the coder is null or the
// block size negative).
using rs_encode_t = int (*)(rs_t *rs, std::uint8_t **shards, int nr_shards, int block_size);

extern rs_new_t rs_new;
extern rs_release_t rs_release;
extern rs_encode_t rs_encode;

// Chooses the variant for this processor and sets the three pointers.
void fec_init();

namespace fec {

// The implementations of the region arithmetic. The four the host chooses
// between are generic, SSSE3, AVX2 and AVX-512; the AVX2 and AVX-512 ones use
// the processor's GFNI instructions where it has them (the _gfni entries).
enum class variant_e {
  generic,
  ssse3,
  avx2,
  avx2_gfni,
  avx512,
  avx512_gfni,
};
inline constexpr variant_e all_variants[] = {variant_e::generic, variant_e::ssse3,     variant_e::avx2,
                                             variant_e::avx2_gfni, variant_e::avx512, variant_e::avx512_gfni};

const char *name(variant_e variant);

// What the processor offers and the operating system has enabled (CPUID and
// XGETBV).
struct cpu_features_t {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool gfni = false;
};
cpu_features_t detect_cpu_features();

// AVX-512 Foundation with Byte-and-Word first, then AVX2, then SSSE3, then the
// generic code; GFNI picks the GFNI form of the AVX-512 or AVX2 variant.
variant_e choose_variant(const cpu_features_t &cpu);

struct ops_t {
  rs_new_t rs_new;
  rs_release_t rs_release;
  rs_encode_t rs_encode;
};

// The operations of one variant; null when this processor cannot run it.
// Tests and benchmarks call each variant through this.
const ops_t *ops_of(variant_e variant);

// The variant fec_init() chose (generic before it ran).
variant_e selected_variant();

// Points the process-wide operations at one variant, for tests that run the
// senders over each; false (nothing changed) when the processor lacks it.
bool select_for_test(variant_e variant);

} // namespace fec
