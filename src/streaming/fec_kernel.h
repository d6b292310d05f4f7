// The parity kernel of the vector variants, written once over a small set of
// vector operations V:
//
//   V::vec, V::width                 register type and its size in bytes
//   V::coef_t, V::src_t              a coefficient and a source chunk as the multiply needs them
//   V::zero(), V::load(p), V::store(p, v)
//   V::load_coef(c)                  the tables of coefficient c
//   V::prepare(x)                    a loaded source chunk ready to multiply (once for all rows)
//   V::mul_add(acc, coef, src)       acc ^ coef * src, byte by byte
//   V::masked                        true when V::load_partial(p, n) and V::store_partial(p, n, v)
//                                    handle a last chunk of n < width bytes
//
// Several parity rows are computed per pass over the sources and several
// chunks per row, so every source chunk is loaded once per group of rows and
// the coefficient tables once per group of chunks. A last partial chunk is
// encoded with masked loads and stores where V has them, else as the whole
// chunk that ends with the block (overlapping bytes already written). A variant file includes
// this after its target pragma, so everything here is built for that
// processor; it all has internal linkage and uses nothing of the standard
// library but memcpy and memset.
#pragma once

#include "src/streaming/fec_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fec::detail {
namespace {

// R parity rows over [begin, end), U chunks of V::width bytes at a time
// (end - begin is a multiple of U * V::width).
template <class V, int R, int U>
void rows_chunk(const std::uint8_t *coefs, int data_shards, const std::uint8_t *const *data, std::uint8_t *const *out,
                std::size_t begin, std::size_t end) {
  for (std::size_t pos = begin; pos < end; pos += U * V::width) {
    typename V::vec acc[R][U];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
      for (int u = 0; u < U; ++u) {
        acc[r][u] = V::zero();
      }
    }
    for (int j = 0; j < data_shards; ++j) {
      typename V::src_t src[U];
#pragma GCC unroll 16
      for (int u = 0; u < U; ++u) {
        src[u] = V::prepare(V::load(data[j] + pos + u * V::width));
      }
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const typename V::coef_t coef = V::load_coef(coefs[r * data_shards + j]);
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) {
          acc[r][u] = V::mul_add(acc[r][u], coef, src[u]);
        }
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
      for (int u = 0; u < U; ++u) {
        V::store(out[r] + pos + u * V::width, acc[r][u]);
      }
    }
  }
}

// R parity rows over the last n < V::width bytes at pos, with masked loads and stores.
template <class V, int R>
void rows_partial(const std::uint8_t *coefs, int data_shards, const std::uint8_t *const *data, std::uint8_t *const *out,
                  std::size_t pos, std::size_t n) {
  typename V::vec acc[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    acc[r] = V::zero();
  }
  for (int j = 0; j < data_shards; ++j) {
    const typename V::src_t src = V::prepare(V::load_partial(data[j] + pos, n));
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      acc[r] = V::mul_add(acc[r], V::load_coef(coefs[r * data_shards + j]), src);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    V::store_partial(out[r] + pos, n, acc[r]);
  }
}

// rows_chunk for any row count 1..R.
template <class V, int R, int U>
void rows_chunk_upto(int rows, const std::uint8_t *coefs, int data_shards, const std::uint8_t *const *data,
                     std::uint8_t *const *out, std::size_t begin, std::size_t end) {
  if constexpr (R > 1) {
    if (rows < R) {
      rows_chunk_upto<V, R - 1, U>(rows, coefs, data_shards, data, out, begin, end);
      return;
    }
  }
  rows_chunk<V, R, U>(coefs, data_shards, data, out, begin, end);
}

template <class V, int R>
void rows_partial_upto(int rows, const std::uint8_t *coefs, int data_shards, const std::uint8_t *const *data,
                       std::uint8_t *const *out, std::size_t pos, std::size_t n) {
  if constexpr (R > 1) {
    if (rows < R) {
      rows_partial_upto<V, R - 1>(rows, coefs, data_shards, data, out, pos, n);
      return;
    }
  }
  rows_partial<V, R>(coefs, data_shards, data, out, pos, n);
}

// Every parity row over [begin, end), in groups of R rows.
template <class V, int R, int U>
void all_rows(const std::uint8_t *matrix, int data_shards, int parity_shards, const std::uint8_t *const *data,
              std::uint8_t *const *parity, std::size_t begin, std::size_t end) {
  for (int g = 0; g < parity_shards; g += R) {
    rows_chunk_upto<V, R, U>(parity_shards - g, matrix + g * data_shards, data_shards, data, parity + g, begin, end);
  }
}

// The last n < V::width bytes without masked memory access: the sources' tail
// bytes are copied into zero-padded chunks, encoded as one whole chunk, and the
// parity's first n bytes copied out.
template <class V, int R>
void padded_tail(const std::uint8_t *matrix, int data_shards, int parity_shards, const std::uint8_t *const *data,
                 std::uint8_t *const *parity, std::size_t pos, std::size_t n) {
  alignas(64) std::uint8_t in[255][V::width];
  alignas(64) std::uint8_t rows[R][V::width];
  const std::uint8_t *in_ptrs[255];
  std::uint8_t *row_ptrs[R];
  for (int j = 0; j < data_shards; ++j) {
    std::memcpy(in[j], data[j] + pos, n);
    std::memset(in[j] + n, 0, V::width - n);
    in_ptrs[j] = in[j];
  }
  for (int r = 0; r < R; ++r) {
    row_ptrs[r] = rows[r];
  }
  for (int g = 0; g < parity_shards; g += R) {
    const int count = parity_shards - g < R ? parity_shards - g : R;
    rows_chunk_upto<V, R, 1>(count, matrix + g * data_shards, data_shards, in_ptrs, row_ptrs, 0, V::width);
    for (int r = 0; r < count; ++r) {
      std::memcpy(parity[g + r] + pos, rows[r], n);
    }
  }
}

// Sources per tile of columns: the tile's bytes of every data shard stay in
// the first-level cache while each group of rows passes over them.
inline constexpr std::size_t tile_budget = 16384;

// The whole encode: tiles of U chunks, then single chunks, then the tail.
template <class V, int R, int U>
void encode(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t *const *shards,
            std::size_t n) {
  const std::uint8_t *const *data = shards;
  std::uint8_t *const *parity = shards + data_shards;
  constexpr std::size_t step = U * V::width;
  // Small blocks fit the budget whole, without a division.
  std::size_t tile = n;
  if (static_cast<std::size_t>(data_shards) * n > tile_budget) {
    tile = tile_budget / static_cast<std::size_t>(data_shards) / step * step;
    if (tile < step) {
      tile = step;
    }
  }
  const std::size_t whole = n / step * step;
  std::size_t pos = 0;
  for (; pos < whole; pos += tile) {
    const std::size_t end = whole - pos < tile ? whole : pos + tile;
    all_rows<V, R, U>(matrix, data_shards, parity_shards, data, parity, pos, end);
  }
  pos = whole;
  if constexpr (U > 1) {
    const std::size_t singles = n / V::width * V::width;
    if (singles > pos) {
      all_rows<V, R, 1>(matrix, data_shards, parity_shards, data, parity, pos, singles);
      pos = singles;
    }
  }
  if (pos == n) {
    return;
  }
  if constexpr (V::masked) {
    for (int g = 0; g < parity_shards; g += R) {
      rows_partial_upto<V, R>(parity_shards - g, matrix + g * data_shards, data_shards, data, parity + g, pos, n - pos);
    }
  } else if (n >= V::width) {
    // The whole chunk that ends at n: each parity byte depends only on the
    // data bytes at its own position, so the overlap is written again with
    // the same values.
    all_rows<V, R, 1>(matrix, data_shards, parity_shards, data, parity, n - V::width, n);
  } else {
    padded_tail<V, R>(matrix, data_shards, parity_shards, data, parity, pos, n - pos);
  }
}

} // namespace
} // namespace fec::detail
