/*
 * Checks the erasure coder variants that this machine can run: their field tables, the matrix and
 * parity they produce, their argument limits and the choice among them. Each coder is made, run
 * and released through one variant's table of function pointers. Known values pin down the field
 * and the matrix; from there the generic variant serves as the reference, and the runnable
 * variants must write the same parity for equal shards. The shards come from a seeded generator,
 * so two sets can hold the same bytes at different alignments, and guard bytes behind each shard
 * catch writes past its end.
 */
#include "src/streaming/fec.h"

#include "src/streaming/fec_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace {

using fec::variant_e;
using bytes_t = std::vector<std::uint8_t>;

// Releases a coder through the table that made it; the table is held by pointer and must outlive
// the coder.
struct coder_deleter_t {
  const fec::ops_t *ops;
  void operator()(rs_t *rs) const { ops->rs_release(rs); }
};
using coder_t = std::unique_ptr<rs_t, coder_deleter_t>;

coder_t make_coder(const fec::ops_t &ops, int d, int p) {
  // A refused count leaves a null coder_t, and unique_ptr does not call its deleter for null.
  return coder_t(ops.rs_new(d, p), coder_deleter_t{&ops});
}

// Shards with a guard region after each and a chosen misalignment, so that a
// variant writing outside its parity shards or reading past a data shard shows.
class shard_set_t {
public:
  static constexpr std::size_t guard = 64;

  shard_set_t(int d, int p, int block, std::size_t offset, std::uint32_t seed)
      : d_(d), p_(p), block_(block), stride_(offset + block + guard),
        storage_(stride_ * (d + p), 0xA5), pointers_(d + p) {
    // Parity shards are filled as well, so an encode that leaves a parity byte unwritten shows up
    // as a mismatch.
    std::mt19937 random(seed);
    for (int s = 0; s < d + p; ++s) {
      pointers_[s] = storage_.data() + s * stride_ + offset;
      for (int k = 0; k < block; ++k) {
        pointers_[s][k] = static_cast<std::uint8_t>(random());
      }
    }
  }

  std::uint8_t **pointers() { return pointers_.data(); }
  bytes_t parity(int i) const { return bytes_t(pointers_[d_ + i], pointers_[d_ + i] + block_); }
  bool guards_intact() const {
    for (int s = 0; s < d_ + p_; ++s) {
      for (std::size_t k = 0; k < guard; ++k) {
        if (pointers_[s][block_ + k] != 0xA5) {
          return false;
        }
      }
    }
    return true;
  }

private:
  int d_, p_, block_;
  // Declared before storage_ because storage_'s size is computed from it. With offset 3 and block
  // 33 a shard takes 3 + 33 + 64 = 100 bytes.
  std::size_t stride_;
  bytes_t storage_;
  // Point into storage_, which must therefore not be resized after construction.
  std::vector<std::uint8_t *> pointers_;
};

std::vector<variant_e> runnable_variants() {
  std::vector<variant_e> variants;
  for (variant_e v : fec::all_variants) {
    if (fec::ops_of(v)) {
      variants.push_back(v);
    }
  }
  return variants;
}

TEST(FecField, MultiplicationAndInverseTables) {
  const auto &t = fec::detail::tables;
  // 0x80 doubled is 0x100, and reducing by 0x11D leaves 0x1D.
  EXPECT_EQ(t.mul[2][0x80], 0x1D);
  EXPECT_EQ(t.mul[3][7], 9);
  // In the field of AES this product is 1; the value here tells the two fields apart.
  EXPECT_EQ(t.mul[0x53][0xCA], 0x8F);
  // Zero has no inverse; the table holds 0 for it.
  EXPECT_EQ(t.inv[0], 0);
  EXPECT_EQ(t.inv[1], 1);
  EXPECT_EQ(t.inv[2], 0x8E);
  EXPECT_EQ(t.inv[3], 0xF4);
  EXPECT_EQ(t.inv[4], 0x47);
  EXPECT_EQ(t.inv[5], 0xA7);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(t.mul[c][0], 0);
    EXPECT_EQ(t.mul[0][c], 0);
    EXPECT_EQ(t.mul[1][c], c);
    if (c) {
      EXPECT_EQ(t.mul[c][t.inv[c]], 1) << c;
    }
    for (int b = 0; b < 256; ++b) {
      // The shuffle variants rely on this split into nibbles. ASSERT stops at the first of 65536
      // entries that differs.
      ASSERT_EQ(t.mul[c][b], t.mul_lo[c][b & 0x0F] ^ t.mul_hi[c][b >> 4]);
    }
  }
}

TEST(FecCoder, RefusesCountsOutsideTheField) {
  // Both counts must be at least 1 and their sum at most 255: 200 + 56 = 256 is refused, 212 + 43
  // = 255 accepted.
  const std::vector<std::tuple<int, int, bool>> cases = {
    {0, 1, false}, {1, 0, false}, {200, 56, false}, {-1, 5, false},
    {1, 1, true},  {254, 1, true}, {4, 2, true},    {212, 43, true},
  };
  for (variant_e v : runnable_variants()) {
    const auto &ops = *fec::ops_of(v);
    for (auto [d, p, ok] : cases) {
      auto rs = make_coder(ops, d, p);
      EXPECT_EQ(rs != nullptr, ok) << fec::name(v) << " " << d << "+" << p;
      if (rs) {
        EXPECT_EQ(rs->data_shards, d);
        EXPECT_EQ(rs->parity_shards, p);
        EXPECT_EQ(rs->total_shards, d + p);
      }
    }
    ops.rs_release(nullptr);
  }
}

TEST(FecCoder, CauchyMatrixAndKnownParity) {
  for (variant_e v : runnable_variants()) {
    SCOPED_TRACE(fec::name(v));
    const auto &ops = *fec::ops_of(v);
    auto rs = make_coder(ops, 4, 2);
    ASSERT_TRUE(rs);
    const bytes_t matrix(rs->matrix(), rs->matrix() + 8);
    // Row i, column j holds inv[(2 + j) ^ i], 2 being the parity count: row 1 starts with inv[2 ^
    // 1] = inv[3] = 0xF4.
    EXPECT_EQ(matrix, (bytes_t{0x8E, 0xF4, 0x47, 0xA7, 0xF4, 0x8E, 0xA7, 0x47}));

    // With only the first data byte set to 1, parity reads out the matrix's first column.
    const std::vector<std::pair<bytes_t, bytes_t>> vectors = {
      {{0x01, 0x00, 0x00, 0x00}, {0x8E, 0xF4}},
      {{'a', 'b', 'c', 'd'}, {0xF7, 0xE3}},
    };
    for (const auto &[data, parity] : vectors) {
      bytes_t shards(6, 0x55);
      std::copy(data.begin(), data.end(), shards.begin());
      std::uint8_t *ptrs[6];
      for (int s = 0; s < 6; ++s) {
        ptrs[s] = &shards[s];
      }
      ASSERT_EQ(ops.rs_encode(rs.get(), ptrs, 6, 1), 0);
      EXPECT_EQ(bytes_t(shards.begin() + 4, shards.end()), parity);
    }

    // One data and one parity shard: the single entry is 1, so parity is a copy.
    auto one = make_coder(ops, 1, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->matrix()[0], 1);
    shard_set_t pair(1, 1, 33, 1, 7);
    ASSERT_EQ(ops.rs_encode(one.get(), pair.pointers(), 2, 33), 0);
    EXPECT_EQ(pair.parity(0), bytes_t(pair.pointers()[0], pair.pointers()[0] + 33));
  }
}

TEST(FecCoder, RefusesTooFewShardsAndAcceptsEmptyBlocks) {
  for (variant_e v : runnable_variants()) {
    SCOPED_TRACE(fec::name(v));
    const auto &ops = *fec::ops_of(v);
    auto rs = make_coder(ops, 4, 2);
    shard_set_t shards(4, 2, 40, 0, 1);
    const bytes_t before0 = shards.parity(0), before1 = shards.parity(1);
    // A 4+2 coder needs six shards. The three refusals and the empty block alike must leave the
    // parity as it was.
    EXPECT_EQ(ops.rs_encode(rs.get(), shards.pointers(), 5, 40), -1);
    EXPECT_EQ(ops.rs_encode(rs.get(), shards.pointers(), 6, -1), -1);
    EXPECT_EQ(ops.rs_encode(nullptr, shards.pointers(), 6, 40), -1);
    EXPECT_EQ(ops.rs_encode(rs.get(), shards.pointers(), 6, 0), 0);
    EXPECT_EQ(shards.parity(0), before0);
    EXPECT_EQ(shards.parity(1), before1);
    EXPECT_TRUE(shards.guards_intact());
  }
}

// Every variant against the generic one: the block sizes around each vector
// width, the senders' shapes, unaligned shards, a caller-written matrix, and a
// block that the kernels cut into several column tiles with a partial last one.
TEST(FecCoder, VariantsWriteIdenticalParity) {
  // 8200 bytes of 3 shards exceed the 16384-byte tile budget: at the SSSE3 step of 32 the tiles
  // are 5440 and 2752 bytes, with 8 left for the tail.
  const int blocks[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 1040, 1400, 8200};
  const std::pair<int, int> shapes[] = {{4, 2}, {40, 8}, {212, 43}, {1, 1}, {254, 1}, {3, 17}, {9, 13}, {128, 127}};
  const auto &generic = *fec::ops_of(variant_e::generic);
  const auto variants = runnable_variants();
  std::uint32_t seed = 1;
  for (auto [d, p] : shapes) {
    for (int block : blocks) {
      for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
        ++seed;
        shard_set_t expected(d, p, block, offset, seed);
        auto reference = make_coder(generic, d, p);
        ASSERT_TRUE(reference);
        const bool custom = seed % 3 == 0;  // overwrite the matrix as the audio sender does
        if (custom) {
          for (int k = 0; k < d * p; ++k) {
            // Wraps modulo 256, so in larger matrices coefficients of 0 and repeated ones occur
            // too.
            reference->matrix()[k] = static_cast<std::uint8_t>(k * 37 + seed);
          }
        }
        ASSERT_EQ(generic.rs_encode(reference.get(), expected.pointers(), d + p, block), 0);
        for (variant_e v : variants) {
          SCOPED_TRACE(testing::Message() << fec::name(v) << " " << d << "+" << p << " x " << block << " @" << offset);
          const auto &ops = *fec::ops_of(v);
          shard_set_t actual(d, p, block, offset + 1, seed);  // other alignment, same bytes
          auto rs = make_coder(ops, d, p);
          ASSERT_TRUE(rs);
          if (custom) {
            std::copy(reference->matrix(), reference->matrix() + d * p, rs->matrix());
          }
          ASSERT_EQ(ops.rs_encode(rs.get(), actual.pointers(), d + p, block), 0);
          for (int i = 0; i < p; ++i) {
            ASSERT_EQ(actual.parity(i), expected.parity(i)) << "parity row " << i;
          }
          ASSERT_TRUE(actual.guards_intact());
        }
      }
    }
  }
}

TEST(FecInit, ChoosesByProcessorFeatures) {
  using f = fec::cpu_features_t;
  // GFNI counts only on top of AVX2 or AVX-512: with SSSE3 alone it changes nothing.
  const std::vector<std::pair<f, variant_e>> cases = {
    {f{}, variant_e::generic},
    {f{.ssse3 = true}, variant_e::ssse3},
    {f{.ssse3 = true, .gfni = true}, variant_e::ssse3},
    {f{.ssse3 = true, .avx2 = true}, variant_e::avx2},
    {f{.ssse3 = true, .avx2 = true, .gfni = true}, variant_e::avx2_gfni},
    {f{.ssse3 = true, .avx2 = true, .avx512f = true}, variant_e::avx2},  // no Byte-and-Word
    {f{.ssse3 = true, .avx2 = true, .avx512f = true, .avx512bw = true}, variant_e::avx512},
    {f{.ssse3 = true, .avx2 = true, .avx512f = true, .avx512bw = true, .gfni = true}, variant_e::avx512_gfni},
    {f{.avx512f = true, .avx512bw = true}, variant_e::avx512},
  };
  for (const auto &[cpu, expected] : cases) {
    EXPECT_EQ(fec::choose_variant(cpu), expected) << fec::name(expected);
  }

  fec_init();
  // The expected choice depends on the processor running the test, so it is computed afresh and
  // compared with what fec_init installed.
  const variant_e chosen = fec::choose_variant(fec::detect_cpu_features());
  EXPECT_EQ(fec::selected_variant(), chosen);
  EXPECT_EQ(rs_encode, fec::ops_of(chosen)->rs_encode);
  ASSERT_NE(rs_new, nullptr);
  ASSERT_NE(rs_release, nullptr);
  for (variant_e v : fec::all_variants) {
    EXPECT_EQ(fec::select_for_test(v), fec::ops_of(v) != nullptr) << fec::name(v);
  }
}

} // namespace
