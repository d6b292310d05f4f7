// The AVX-512 variant: the nibble-table shuffles on 64-byte registers (byte
// shuffles there need AVX-512 Byte-and-Word), each table repeated four times;
// the last partial chunk uses masked loads and stores.
#include "src/streaming/fec_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
// g++ 12's AVX-512 intrinsics pass a deliberately undefined register to their
// masked builtins, which its maybe-uninitialized check reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw")
#endif

#include "src/streaming/fec_kernel.h"

namespace fec::detail {
namespace {

struct avx512_ops {
  using vec = __m512i;
  struct coef_t {
    vec lo, hi;
  };
  struct src_t {
    vec lo, hi;
  };
  static constexpr std::size_t width = 64;
  static constexpr bool masked = true;

  static vec zero() { return _mm512_setzero_si512(); }
  static vec load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
  static __mmask64 mask(std::size_t n) { return (std::uint64_t{1} << n) - 1; }
  static vec load_partial(const std::uint8_t *p, std::size_t n) { return _mm512_maskz_loadu_epi8(mask(n), p); }
  static void store_partial(std::uint8_t *p, std::size_t n, vec v) { _mm512_mask_storeu_epi8(p, mask(n), v); }
  static vec table(const std::uint8_t *row) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
  }
  static coef_t load_coef(std::uint8_t c) { return {table(tables.mul_lo[c]), table(tables.mul_hi[c])}; }
  static src_t prepare(vec x) {
    const vec nibble = _mm512_set1_epi8(0x0f);
    return {_mm512_and_si512(x, nibble), _mm512_and_si512(_mm512_srli_epi64(x, 4), nibble)};
  }
  static vec mul_add(vec acc, const coef_t &c, const src_t &x) {
    // acc ^ lo ^ hi in one three-way XOR.
    return _mm512_ternarylogic_epi64(acc, _mm512_shuffle_epi8(c.lo, x.lo), _mm512_shuffle_epi8(c.hi, x.hi), 0x96);
  }
};

} // namespace

void encode_avx512(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                   std::size_t n) {
  encode<avx512_ops, 4, 4>(matrix, data_shards, parity_shards, shards, n);
}

} // namespace fec::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
