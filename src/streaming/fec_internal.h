// Inside the Reed-Solomon coder: the GF(2^8) constant tables and the parity
// kernels of each variant. Only fec*.cc include this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fec::detail {

struct tables_t {
  std::uint8_t mul[256][256];  // mul[c][x] = c * x
  std::uint8_t inv[256];       // inv[a] * a = 1; inv[0] = 0
  std::uint8_t mul_lo[256][16];  // mul_lo[c][x] = c * x for x < 16
  std::uint8_t mul_hi[256][16];  // mul_hi[c][x] = c * (x << 4)
  // Multiplication by c as the 8x8 bit matrix of the GFNI affine instruction:
  // byte 7 - i holds the input bits that make output bit i.
  std::uint64_t affine[256];
};
extern const tables_t tables;

// Writes the P parity shards (shards[D .. D + P)) from the D data shards for
// n > 0 bytes; the matrix is P rows of D coefficients.
using encode_fn = void (*)(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                           std::size_t n);

void encode_generic(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                    std::size_t n);
void encode_ssse3(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                  std::size_t n);
void encode_avx2(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                 std::size_t n);
void encode_avx2_gfni(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                      std::size_t n);
void encode_avx512(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                   std::size_t n);
void encode_avx512_gfni(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                        std::size_t n);

} // namespace fec::detail
