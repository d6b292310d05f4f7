// The AVX2 variant: the nibble-table shuffles on 32-byte registers, each
// 16-byte table repeated in both halves.
#include "src/streaming/fec_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "src/streaming/fec_kernel.h"

namespace fec::detail {
namespace {

struct avx2_ops {
  using vec = __m256i;
  struct coef_t {
    vec lo, hi;
  };
  struct src_t {
    vec lo, hi;
  };
  static constexpr std::size_t width = 32;
  static constexpr bool masked = false;

  static vec zero() { return _mm256_setzero_si256(); }
  static vec load(const std::uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(std::uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static vec table(const std::uint8_t *row) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
  }
  static coef_t load_coef(std::uint8_t c) { return {table(tables.mul_lo[c]), table(tables.mul_hi[c])}; }
  static src_t prepare(vec x) {
    const vec nibble = _mm256_set1_epi8(0x0f);
    return {_mm256_and_si256(x, nibble), _mm256_and_si256(_mm256_srli_epi64(x, 4), nibble)};
  }
  // One product at a time into the accumulator, so that a single temporary
  // is live and four rows of two chunks keep their eight accumulators in the
  // sixteen registers; the empty asm keeps the compiler from pairing the two
  // products first, which needs a second temporary and spills an accumulator.
  static vec mul_add(vec acc, const coef_t &c, const src_t &x) {
    acc = _mm256_xor_si256(acc, _mm256_shuffle_epi8(c.lo, x.lo));
    __asm__("" : "+x"(acc));
    return _mm256_xor_si256(acc, _mm256_shuffle_epi8(c.hi, x.hi));
  }
};

} // namespace

void encode_avx2(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                 std::size_t n) {
  encode<avx2_ops, 4, 2>(matrix, data_shards, parity_shards, shards, n);
}

} // namespace fec::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
