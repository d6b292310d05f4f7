// The body of AES-128-GCM sealing, built once per instruction encoding: a
// file includes this after its target pragma, so everything here is compiled
// for that processor (legacy SSE forms or VEX forms). Internal linkage only.
//
// AES-128 in counter mode with the GHASH of GCM, eight blocks at a time: the
// eight counter blocks go through the rounds together, and their ciphertext is
// hashed with the powers H^8 .. H^1 of the hash key and one reduction. The hash
// works on byte-reversed blocks, in which the carry-less product of two field
// elements, shifted left by one bit and reduced by x^128 + x^7 + x^2 + x + 1,
// is their product in GCM's bit order. Every step runs in constant time: no
// table lookups and no branches on key or data.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace crypto::detail {

struct gcm_seal_key_t {
  __m128i round_keys[11];
  __m128i h_powers[8];  // H^1 .. H^8, byte-reversed
  __m128i h_folded[8];  // each power's two halves XORed, in both halves (for Karatsuba's middle product)
};

namespace {

constexpr int batch = 8;

inline __m128i byte_reversed(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

inline __m128i load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store(std::uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// ---- AES-128 ---------------------------------------------------------------

inline __m128i expand(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

inline void expand_key(const std::uint8_t key[16], __m128i rk[11]) {
  rk[0] = load(key);
  rk[1] = expand(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = expand(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = expand(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = expand(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = expand(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = expand(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = expand(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = expand(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = expand(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
  rk[10] = expand(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
}

inline __m128i encrypt_block(const __m128i rk[11], __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
    x = _mm_aesenc_si128(x, rk[r]);
  }
  return _mm_aesenclast_si128(x, rk[10]);
}

// ---- GHASH -------------------------------------------------------------------

// A 256-bit carry-less product before the shift and the reduction.
struct wide_t {
  __m128i lo, hi;
};

inline wide_t clmul(__m128i a, __m128i b) {
  const __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(low, _mm_slli_si128(middle, 8)), _mm_xor_si128(high, _mm_srli_si128(middle, 8))};
}

// The product shifted left by one bit (the byte-reversed bit order), then
// reduced modulo x^128 + x^7 + x^2 + x + 1.
inline __m128i reduce(wide_t w) {
  __m128i lo = w.lo, hi = w.hi;
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carry_lo, 12);  // the top bit of lo moves into hi
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), across);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_high = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_high);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

inline __m128i multiply(__m128i a, __m128i b) {
  return reduce(clmul(a, b));
}

// Halves of a 128-bit value XORed into its low half.
inline __m128i folded(__m128i x) {
  return _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
}

// Karatsuba's three products of a block with a power of H, summed over blocks
// and combined once.
struct products_t {
  __m128i lo, hi, middle;
};

inline void add_product(products_t &sum, __m128i a, const gcm_seal_key_t &key, int power) {
  const __m128i h = key.h_powers[power];
  sum.lo = _mm_xor_si128(sum.lo, _mm_clmulepi64_si128(a, h, 0x00));
  sum.hi = _mm_xor_si128(sum.hi, _mm_clmulepi64_si128(a, h, 0x11));
  sum.middle = _mm_xor_si128(sum.middle, _mm_clmulepi64_si128(folded(a), key.h_folded[power], 0x00));
}

inline __m128i reduce(const products_t &sum) {
  const __m128i middle = _mm_xor_si128(sum.middle, _mm_xor_si128(sum.lo, sum.hi));
  return reduce(wide_t{_mm_xor_si128(sum.lo, _mm_slli_si128(middle, 8)),
                       _mm_xor_si128(sum.hi, _mm_srli_si128(middle, 8))});
}

// The hash state after `count` (1 .. 8) more ciphertext blocks, byte-reversed:
// (X + C1) H^count + C2 H^(count-1) + ... + Ccount H.
inline __m128i hash_blocks(const gcm_seal_key_t &key, __m128i x, const __m128i *blocks, int count) {
  products_t sum{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  add_product(sum, _mm_xor_si128(x, byte_reversed(blocks[0])), key, count - 1);
#pragma GCC unroll 8
  for (int k = 1; k < count; ++k) {
    add_product(sum, byte_reversed(blocks[k]), key, count - 1 - k);
  }
  return reduce(sum);
}

inline gcm_seal_key_t *make_key(const std::uint8_t key[16]) {
  auto *made = new (std::nothrow) gcm_seal_key_t;
  if (!made) {
    return nullptr;
  }
  expand_key(key, made->round_keys);
  const __m128i h = byte_reversed(encrypt_block(made->round_keys, _mm_setzero_si128()));
  made->h_powers[0] = h;
  for (int i = 1; i < batch; ++i) {
    made->h_powers[i] = multiply(made->h_powers[i - 1], h);
  }
  for (int i = 0; i < batch; ++i) {
    made->h_folded[i] = folded(made->h_powers[i]);
  }
  return made;
}

inline void seal(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
                 std::uint8_t *out, std::uint8_t tag[16]) {
  const __m128i *rk = key.round_keys;
  // J0 = IV || 1; the data's counter blocks start at 2. The counter is kept
  // byte-reversed, so that its 32 bits are the lowest lane and wrap alone.
  std::uint8_t j0_bytes[16];
  std::memcpy(j0_bytes, iv, 12);
  j0_bytes[12] = 0;
  j0_bytes[13] = 0;
  j0_bytes[14] = 0;
  j0_bytes[15] = 1;
  const __m128i j0 = load(j0_bytes);
  __m128i counter = byte_reversed(j0);
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  __m128i x = _mm_setzero_si128();

  std::size_t pos = 0;
  for (; pos + batch * 16 <= n; pos += batch * 16) {
    // Unrolled, so that the eight blocks stay in registers.
    __m128i blocks[batch];
#pragma GCC unroll 8
    for (int k = 0; k < batch; ++k) {
      counter = _mm_add_epi32(counter, one);
      blocks[k] = _mm_xor_si128(byte_reversed(counter), rk[0]);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
      const __m128i round_key = rk[r];
#pragma GCC unroll 8
      for (int k = 0; k < batch; ++k) {
        blocks[k] = _mm_aesenc_si128(blocks[k], round_key);
      }
    }
#pragma GCC unroll 8
    for (int k = 0; k < batch; ++k) {
      blocks[k] = _mm_xor_si128(_mm_aesenclast_si128(blocks[k], rk[10]), load(in + pos + 16 * k));
      store(out + pos + 16 * k, blocks[k]);
    }
    x = hash_blocks(key, x, blocks, batch);
  }

  // Fewer than eight blocks are left, the last one possibly partial: it is
  // encrypted through a zero-padded copy and hashed with its padding zeroed.
  const std::size_t rest = n - pos;
  if (rest > 0) {
    const int count = static_cast<int>((rest + 15) / 16);
    const std::size_t partial = rest % 16;
    __m128i blocks[batch];
    for (int k = 0; k < count; ++k) {
      counter = _mm_add_epi32(counter, one);
      blocks[k] = encrypt_block(rk, byte_reversed(counter));
    }
    for (int k = 0; k < count; ++k) {
      const bool last_partial = k == count - 1 && partial != 0;
      if (!last_partial) {
        blocks[k] = _mm_xor_si128(blocks[k], load(in + pos + 16 * k));
        store(out + pos + 16 * k, blocks[k]);
        continue;
      }
      alignas(16) std::uint8_t padded[16] = {};
      std::memcpy(padded, in + pos + 16 * k, partial);
      store(padded, _mm_xor_si128(blocks[k], load(padded)));
      std::memcpy(out + pos + 16 * k, padded, partial);
      std::memset(padded + partial, 0, 16 - partial);
      blocks[k] = load(padded);
    }
    x = hash_blocks(key, x, blocks, count);
  }

  // The lengths block: no additional data, then the ciphertext's bits, both
  // as 64-bit big-endian numbers (in byte-reversed form: the low half).
  const __m128i lengths = _mm_set_epi64x(0, static_cast<long long>(n) * 8);
  x = multiply(_mm_xor_si128(x, lengths), key.h_powers[0]);
  store(tag, _mm_xor_si128(byte_reversed(x), encrypt_block(rk, j0)));
}

} // namespace
} // namespace crypto::detail
