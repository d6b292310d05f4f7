// The AVX-512 variant on a processor with GFNI: one affine instruction
// multiplies 64 bytes by a coefficient's bit matrix; masked tail as in the
// AVX-512 shuffle form.
#include "src/streaming/fec_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,gfni"))), apply_to = function)
#else
#pragma GCC push_options
// g++ 12's AVX-512 intrinsics pass a deliberately undefined register to their
// masked builtins, which its maybe-uninitialized check reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,gfni")
#endif

#include "src/streaming/fec_kernel.h"

namespace fec::detail {
namespace {

struct avx512_gfni_ops {
  using vec = __m512i;
  using coef_t = __m512i;
  using src_t = __m512i;
  static constexpr std::size_t width = 64;
  static constexpr bool masked = true;

  static vec zero() { return _mm512_setzero_si512(); }
  static vec load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
  static __mmask64 mask(std::size_t n) { return (std::uint64_t{1} << n) - 1; }
  static vec load_partial(const std::uint8_t *p, std::size_t n) { return _mm512_maskz_loadu_epi8(mask(n), p); }
  static void store_partial(std::uint8_t *p, std::size_t n, vec v) { _mm512_mask_storeu_epi8(p, mask(n), v); }
  static coef_t load_coef(std::uint8_t c) { return _mm512_set1_epi64(static_cast<long long>(tables.affine[c])); }
  static src_t prepare(vec x) { return x; }
  static vec mul_add(vec acc, const coef_t &c, const src_t &x) {
    return _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(x, c, 0));
  }
};

} // namespace

void encode_avx512_gfni(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                        std::size_t n) {
  encode<avx512_gfni_ops, 6, 4>(matrix, data_shards, parity_shards, shards, n);
}

} // namespace fec::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
