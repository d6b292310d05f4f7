// The per-pixel arithmetic of the RGBA-to-NV12 kernel, written once for the
// GPU and the CPU: the kernel (rgba_to_nv12.cu) calls it per 2 x 2 block, and
// the tests run the same code on the host. Plain types only, so nvcc and g++
// both take this header.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define VT_HOST_DEVICE __host__ __device__
#else
#define VT_HOST_DEVICE
#endif

namespace cuda {

// Where the scaled picture lies in the output frame, in output pixels. Passed
// to the kernel by value.
struct viewport_t {
  std::int32_t width;
  std::int32_t height;
  std::int32_t offset_x;
  std::int32_t offset_y;
};
static_assert(sizeof(viewport_t) == 16 && alignof(viewport_t) == 4);

// The colour record in device memory: the 64 bytes of a video::color_t.
struct cuda_color_t {
  float color_vec_y[4];
  float color_vec_u[4];
  float color_vec_v[4];
  float range_y[2];
  float range_uv[2];
};
static_assert(sizeof(cuda_color_t) == 64);

// One texel as the texture reads it: channel 0 blue, 1 green, 2 red, each
// 0.0 to 1.0 (channel 3 is not used).
struct sample_t {
  float b;
  float g;
  float r;
};

// The bytes of one 2 x 2 block: luma of A (top left), B (top right), C
// (bottom left), D (bottom right), and the block's one chroma pair.
struct block_t {
  std::uint8_t y[4];
  std::uint8_t u;
  std::uint8_t v;
};

// Truncation toward zero into a byte: below zero gives 0, and 255 and above
// give 255 (a fully saturated chroma sum reaches 256, which would wrap to 0).
VT_HOST_DEVICE inline std::uint8_t to_byte(float value) {
  if (!(value > 0.0f)) {
    return 0;
  }
  if (value >= 255.0f) {
    return 255;
  }
  return static_cast<std::uint8_t>(static_cast<unsigned>(value));
}

VT_HOST_DEVICE inline float dot(const float *vec, const sample_t &s) {
  return ((vec[0] * s.r + vec[1] * s.g) + vec[2] * s.b) + vec[3];
}

// Luma is scaled by 245, not 255, as this converter always has: every luma
// value comes out at 245/255 of its level, so limited-range white is 225
// instead of 235 and black 15 instead of 16, and full-range white 244 or 245
// instead of 255. Pictures look a little darker and less contrasted than
// through the OpenGL converter; the bars (cleared through this function
// too) match the picture's black.
VT_HOST_DEVICE inline std::uint8_t luma_byte(const cuda_color_t &c, const sample_t &s) {
  const float y = c.range_y[0] * dot(c.color_vec_y, s) + c.range_y[1];
  return to_byte(y * 245.0f);
}

VT_HOST_DEVICE inline float chroma(const cuda_color_t &c, const float *vec, const sample_t &s) {
  return c.range_uv[0] * dot(vec, s) + c.range_uv[1];
}

// Samples in the order A, B, C, D.
VT_HOST_DEVICE inline block_t convert_block(const cuda_color_t &c, const sample_t (&s)[4]) {
  block_t out;
  for (int i = 0; i < 4; ++i) {
    out.y[i] = luma_byte(c, s[i]);
  }
  // The chroma of the block is the mean of its four samples, summed C, A, B, D.
  const float *u = c.color_vec_u;
  const float *v = c.color_vec_v;
  const float su = ((256.0f * chroma(c, u, s[2]) + 256.0f * chroma(c, u, s[0])) + 256.0f * chroma(c, u, s[1])) +
                   256.0f * chroma(c, u, s[3]);
  const float sv = ((256.0f * chroma(c, v, s[2]) + 256.0f * chroma(c, v, s[0])) + 256.0f * chroma(c, v, s[1])) +
                   256.0f * chroma(c, v, s[3]);
  out.u = to_byte(su * 0.25f);
  out.v = to_byte(sv * 0.25f);
  return out;
}

// Writes the block whose top-left corner is (x, y) in the viewport into the
// NV12 planes (pitches in bytes). The chroma pair goes to the even byte column
// at or left of the block: a centred picture may start at an odd column, and
// a pair written there would swap U and V for the whole picture.
VT_HOST_DEVICE inline void store_block(const block_t &b, int x, int y, const viewport_t &vp, std::uint8_t *luma,
                                       std::uint8_t *chroma_plane, unsigned luma_pitch, unsigned chroma_pitch) {
  const int col = vp.offset_x + x;
  const int row = vp.offset_y + y;
  std::uint8_t *top = luma + static_cast<long>(row) * luma_pitch + col;
  std::uint8_t *bottom = top + luma_pitch;
  top[0] = b.y[0];
  top[1] = b.y[1];
  bottom[0] = b.y[2];
  bottom[1] = b.y[3];
  std::uint8_t *uv = chroma_plane + static_cast<long>(row / 2) * chroma_pitch + (col & ~1);
  uv[0] = b.u;
  uv[1] = b.v;
}

} // namespace cuda
