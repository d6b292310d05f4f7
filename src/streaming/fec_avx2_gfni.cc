// The AVX2 variant on a processor with GFNI: one affine instruction multiplies
// 32 bytes by a coefficient's bit matrix.
#include "src/streaming/fec_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,gfni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,gfni")
#endif

#include "src/streaming/fec_kernel.h"

namespace fec::detail {
namespace {

// The vector operations handed to the encode template. The affine instruction takes whole bytes,
// so a coefficient and a source each fit one register, with no split into nibbles.
struct avx2_gfni_ops {
  using vec = __m256i;
  using coef_t = __m256i;
  using src_t = __m256i;
  static constexpr std::size_t width = 32;
  static constexpr bool masked = false;

  static vec zero() { return _mm256_setzero_si256(); }
  static vec load(const std::uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(std::uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  // Each 64-bit lane is multiplied by the matrix in the same lane, so the matrix is repeated in
  // all four.
  static coef_t load_coef(std::uint8_t c) { return _mm256_set1_epi64x(static_cast<long long>(tables.affine[c])); }
  static src_t prepare(vec x) { return x; }
  static vec mul_add(vec acc, const coef_t &c, const src_t &x) {
    // Operand order matters: data first, matrix second. The final 0 is the constant XORed into
    // each result byte; any other value would break the product.
    return _mm256_xor_si256(acc, _mm256_gf2p8affine_epi64_epi8(x, c, 0));
  }
};

} // namespace

void encode_avx2_gfni(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                      std::size_t n) {
  // Six rows of two chunks need twelve accumulators, leaving four of the sixteen registers for
  // sources and coefficient.
  encode<avx2_gfni_ops, 6, 2>(matrix, data_shards, parity_shards, shards, n);
}

} // namespace fec::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
