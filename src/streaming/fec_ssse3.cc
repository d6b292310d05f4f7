// The SSSE3 variant: 16-byte byte shuffles of each coefficient's two nibble tables.
#include "src/streaming/fec_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

#include "src/streaming/fec_kernel.h"

namespace fec::detail {
namespace {

// Multiplying by a constant distributes over xor, so c * x is the xor of the products of x's low
// and high nibble, each a 16-entry table that one byte shuffle looks up.
struct ssse3_ops {
  using vec = __m128i;
  struct coef_t {
    vec lo, hi;
  };
  struct src_t {
    vec lo, hi;
  };
  static constexpr std::size_t width = 16;
  static constexpr bool masked = false;

  static vec zero() { return _mm_setzero_si128(); }
  static vec load(const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void store(std::uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static coef_t load_coef(std::uint8_t c) { return {load(tables.mul_lo[c]), load(tables.mul_hi[c])}; }
  static src_t prepare(vec x) {
    const vec nibble = _mm_set1_epi8(0x0f);
    // The shift works on 64-bit lanes and drags in bits of the neighbouring byte, so the mask must
    // follow it: 0x5A gives 0x0A and 0x05.
    return {_mm_and_si128(x, nibble), _mm_and_si128(_mm_srli_epi64(x, 4), nibble)};
  }
  // One product at a time into the accumulator, as in the AVX2 variant.
  static vec mul_add(vec acc, const coef_t &c, const src_t &x) {
    acc = _mm_xor_si128(acc, _mm_shuffle_epi8(c.lo, x.lo));
    // Emits nothing, but keeps the compiler from regrouping the two xors.
    __asm__("" : "+x"(acc));
    return _mm_xor_si128(acc, _mm_shuffle_epi8(c.hi, x.hi));
  }
};

} // namespace

void encode_ssse3(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                  std::size_t n) {
  // n = 40 runs one 32-byte step, then the chunk at 24..39.
  encode<ssse3_ops, 4, 2>(matrix, data_shards, parity_shards, shards, n);
}

} // namespace fec::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
