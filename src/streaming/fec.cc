/*
 * Builds the GF(2^8) lookup tables, creates coders and routes the three public operations to one
 * row of a table of variants. fec_init reads the processor's features once, picks a variant from
 * them and has point_at copy that row into rs_new, rs_release and rs_encode, which are null until
 * then. Creating a coder fills its matrix from the inverse table. Encoding checks its arguments
 * and then passes matrix and shards to the kernel bound into that row at compile time.
 */
#include "src/streaming/fec.h"

#include "src/streaming/fec_internal.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace fec::detail {

namespace {

// Carry-less product of a and b reduced by x^8 + x^4 + x^3 + x^2 + 1.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) {
      product ^= x;
    }
    x <<= 1;
    if (x & 0x100) {
      // Keeps x below 0x100 before each doubling: 0x80 doubles to 0x100, which this turns into
      // 0x1D.
      x ^= 0x11D;
    }
  }
  return static_cast<std::uint8_t>(product);
}

constexpr tables_t make_tables() {
  tables_t t{};
  for (int c = 0; c < 256; ++c) {
    for (int x = 0; x < 256; ++x) {
      t.mul[c][x] = gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
    }
  }
  // Starts at 1 because zero has no inverse, so inv[0] keeps its initial 0. A nonzero element has
  // exactly one inverse, hence the break at the first hit; for a = 2 it is 0x8E.
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      if (t.mul[a][b] == 1) {
        t.inv[a] = static_cast<std::uint8_t>(b);
        break;
      }
    }
  }
  for (int c = 0; c < 256; ++c) {
    for (int x = 0; x < 16; ++x) {
      t.mul_lo[c][x] = t.mul[c][x];
      // Multiplication distributes over XOR, so two 16-entry lookups replace one of 256: c * 0xA7
      // is mul_lo[c][7] ^ mul_hi[c][0xA].
      t.mul_hi[c][x] = t.mul[c][x << 4];
    }
    // Output bit i of c * x is the XOR over j of input bit j times bit i of c * 2^j.
    std::uint64_t matrix = 0;
    for (int i = 0; i < 8; ++i) {
      std::uint64_t row = 0;
      for (int j = 0; j < 8; ++j) {
        row |= static_cast<std::uint64_t>((t.mul[c][1 << j] >> i) & 1) << j;
      }
      // Row 0 lands in the top byte. For c = 1 row i is 1 << i, giving the identity matrix
      // 0x0102040810204080.
      matrix |= row << (8 * (7 - i));
    }
    t.affine[c] = matrix;
  }
  return t;
}

} // namespace

// g++ evaluates this while compiling; clang's constant-evaluation step limit
// is lower, so there it runs once during static initialisation.
const tables_t tables = make_tables();

void encode_generic(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
                    std::size_t n) {
  for (int i = 0; i < parity_shards; ++i) {
    std::uint8_t *out = shards[data_shards + i];
    // The products are XORed into out, so stale bytes from an earlier block would corrupt the
    // parity.
    std::memset(out, 0, n);
    for (int j = 0; j < data_shards; ++j) {
      const std::uint8_t c = matrix[i * data_shards + j];
      const std::uint8_t *in = shards[j];
      if (c == 0) {
        continue;
      }
      if (c == 1) {
        for (std::size_t k = 0; k < n; ++k) {
          out[k] ^= in[k];
        }
        continue;
      }
      const std::uint8_t *row = tables.mul[c];
      for (std::size_t k = 0; k < n; ++k) {
        out[k] ^= row[in[k]];
      }
    }
  }
}

} // namespace fec::detail

namespace fec {

namespace {

rs_t *new_coder(int data_shards, int parity_shards) {
  // Keeps both operands of the XOR below under 255, so their result stays inside the 256-entry
  // inverse table.
  if (data_shards < 1 || parity_shards < 1 || data_shards + parity_shards > 255) {
    return nullptr;
  }
  const std::size_t cells = static_cast<std::size_t>(data_shards) * static_cast<std::size_t>(parity_shards);
  auto *rs = static_cast<rs_t *>(std::calloc(1, sizeof(rs_t) + cells));
  if (!rs) {
    return nullptr;
  }
  rs->data_shards = data_shards;
  rs->parity_shards = parity_shards;
  rs->total_shards = data_shards + parity_shards;
  // Cauchy matrix 1 / (x_i + y_j) with x_i = i and y_j = P + j: the index is
  // never 0 and every square submatrix is invertible.
  std::uint8_t *m = rs->matrix();
  for (int i = 0; i < parity_shards; ++i) {
    for (int j = 0; j < data_shards; ++j) {
      // With P = 2, the first data shard gets inv[0 ^ 2] = 0x8E in row 0 and inv[1 ^ 2] = 0xF4 in
      // row 1.
      m[i * data_shards + j] = detail::tables.inv[i ^ (parity_shards + j)];
    }
  }
  return rs;
}

void release_coder(rs_t *rs) {
  std::free(rs);
}

// The kernel is a template argument, so each instance has the plain rs_encode_t signature and can
// sit in ops_table. Pointers beyond total_shards are accepted and not used.
template <detail::encode_fn Encode>
int encode_with(rs_t *rs, std::uint8_t **shards, int nr_shards, int block_size) {
  if (!rs || !shards || block_size < 0 || nr_shards < rs->total_shards) {
    return -1;
  }
  // An empty block succeeds without calling the kernel, which requires n > 0.
  if (block_size > 0) {
    Encode(rs->matrix(), rs->data_shards, rs->parity_shards, shards, static_cast<std::size_t>(block_size));
  }
  return 0;
}

// Indexed by the value of variant_e, so the rows must keep the enumerators' order. Creation and
// release are the same in each row, so a coder made through one variant can be encoded by another.
constexpr ops_t ops_table[] = {
  {new_coder, release_coder, encode_with<detail::encode_generic>},
  {new_coder, release_coder, encode_with<detail::encode_ssse3>},
  {new_coder, release_coder, encode_with<detail::encode_avx2>},
  {new_coder, release_coder, encode_with<detail::encode_avx2_gfni>},
  {new_coder, release_coder, encode_with<detail::encode_avx512>},
  {new_coder, release_coder, encode_with<detail::encode_avx512_gfni>},
};

variant_e selected = variant_e::generic;

bool runs_here(variant_e variant, const cpu_features_t &cpu) {
  switch (variant) {
  case variant_e::generic:
    return true;
  case variant_e::ssse3:
    return cpu.ssse3;
  case variant_e::avx2:
    return cpu.avx2;
  case variant_e::avx2_gfni:
    return cpu.avx2 && cpu.gfni;
  case variant_e::avx512:
    return cpu.avx512f && cpu.avx512bw;
  case variant_e::avx512_gfni:
    return cpu.avx512f && cpu.avx512bw && cpu.gfni;
  }
  // Reached only by values outside the enumeration; refusing them keeps ops_of and select_for_test
  // from indexing past ops_table.
  return false;
}

// The function-local static runs detection on the first call and reuses the result afterwards.
const cpu_features_t &this_cpu() {
  static const cpu_features_t features = detect_cpu_features();
  return features;
}

// These are plain stores without a lock, so no other thread may be calling through the pointers
// meanwhile.
void point_at(variant_e variant) {
  const ops_t &ops = ops_table[static_cast<int>(variant)];
  rs_new = ops.rs_new;
  rs_release = ops.rs_release;
  rs_encode = ops.rs_encode;
  selected = variant;
}

} // namespace

const char *name(variant_e variant) {
  switch (variant) {
  case variant_e::generic:
    return "generic";
  case variant_e::ssse3:
    return "ssse3";
  case variant_e::avx2:
    return "avx2";
  case variant_e::avx2_gfni:
    return "avx2_gfni";
  case variant_e::avx512:
    return "avx512";
  case variant_e::avx512_gfni:
    return "avx512_gfni";
  }
  return "unknown";
}

cpu_features_t detect_cpu_features() {
  cpu_features_t cpu;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return cpu;
  }
  cpu.ssse3 = c & bit_SSSE3;
  const bool osxsave = c & bit_OSXSAVE;
  const bool avx = c & bit_AVX;
  std::uint64_t xcr0 = 0;
  // XGETBV raises an invalid-opcode fault unless the system has set OSXSAVE. Without it xcr0 stays
  // 0, which rules out AVX2 and AVX-512 below.
  if (osxsave) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  // XMM and YMM state for AVX2; opmask, ZMM upper halves and ZMM16-31 for AVX-512.
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  // An XCR0 of 0x07 passes the YMM test but fails this one, so AVX2 can be reported while AVX-512
  // is not.
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
  // Without leaf 7 the SSSE3 answer already stored still counts.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    return cpu;
  }
  cpu.avx2 = avx && ymm_state && (b & bit_AVX2);
  cpu.avx512f = zmm_state && (b & bit_AVX512F);
  cpu.avx512bw = zmm_state && (b & bit_AVX512BW);
  // GFNI's SSE form needs no extra state; its VEX and EVEX forms are used only
  // together with AVX2 or AVX-512, whose checks above cover that.
  cpu.gfni = c & bit_GFNI;
  return cpu;
}

variant_e choose_variant(const cpu_features_t &cpu) {
  if (cpu.avx512f && cpu.avx512bw) {
    return cpu.gfni ? variant_e::avx512_gfni : variant_e::avx512;
  }
  if (cpu.avx2) {
    return cpu.gfni ? variant_e::avx2_gfni : variant_e::avx2;
  }
  // GFNI is not consulted here: a processor with it but without AVX2 gets the SSSE3 shuffles.
  if (cpu.ssse3) {
    return variant_e::ssse3;
  }
  return variant_e::generic;
}

const ops_t *ops_of(variant_e variant) {
  if (!runs_here(variant, this_cpu())) {
    return nullptr;
  }
  return &ops_table[static_cast<int>(variant)];
}

variant_e selected_variant() {
  return selected;
}

bool select_for_test(variant_e variant) {
  if (!runs_here(variant, this_cpu())) {
    return false;
  }
  point_at(variant);
  return true;
}

} // namespace fec

rs_new_t rs_new = nullptr;
rs_release_t rs_release = nullptr;
rs_encode_t rs_encode = nullptr;

void fec_init() {
  fec::point_at(fec::choose_variant(fec::this_cpu()));
}
