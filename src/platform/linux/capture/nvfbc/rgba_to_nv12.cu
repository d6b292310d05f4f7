// The GPU kernel: one thread per 2 x 2 block of the viewport, reading four
// samples through the texture unit and writing four luma bytes and one chroma
// pair. The arithmetic is convert_math.h's, which the tests run on the CPU;
// this file is built without fused multiply-add so both give the same bytes.
#include "src/platform/linux/capture/nvfbc/convert_math.h"

#include <cuda_runtime.h>

namespace cuda {

namespace {

__device__ sample_t fetch(cudaTextureObject_t texture, float x, float y) {
  const float4 texel = tex2D<float4>(texture, x, y);
  return {texel.x, texel.y, texel.z};
}

} // namespace

__global__ void RGBA_to_NV12(cudaTextureObject_t texture, std::uint8_t *luma, std::uint8_t *chroma,
                             std::uint32_t luma_pitch, std::uint32_t chroma_pitch, float scale, viewport_t viewport,
                             const cuda_color_t *color) {
  const int x = 2 * static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = 2 * static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= viewport.width || y >= viewport.height) {
    return;
  }
  const float sx = static_cast<float>(x) * scale;
  const float sy = static_cast<float>(y) * scale;
  const sample_t samples[4] = {
    fetch(texture, sx, sy),
    fetch(texture, sx + scale, sy),
    fetch(texture, sx, sy + scale),
    fetch(texture, sx + scale, sy + scale),
  };
  store_block(convert_block(*color, samples), x, y, viewport, luma, chroma, luma_pitch, chroma_pitch);
}

cudaError_t launch_rgba_to_nv12(int grid_x, int grid_y, int block_x, cudaStream_t stream, cudaTextureObject_t texture,
                                std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch,
                                std::uint32_t chroma_pitch, float scale, viewport_t viewport,
                                const cuda_color_t *color) {
  RGBA_to_NV12<<<dim3(grid_x, grid_y, 1), dim3(block_x, 1, 1), 0, stream>>>(texture, luma, chroma, luma_pitch,
                                                                             chroma_pitch, scale, viewport, color);
  return cudaGetLastError();
}

} // namespace cuda
