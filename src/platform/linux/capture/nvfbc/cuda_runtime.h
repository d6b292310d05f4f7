// The host side of the RGBA-to-NV12 converter on the CUDA runtime (linked
// statically; it opens libcuda.so.1 itself at its first call): streams,
// device memory, the texture a captured picture is held in, and the converter
// that launches the kernel. Toolkit builds only. Every failed runtime call is
// logged as its prefix, the error's name, ":" and its description.
//
// A converter, its textures and its stream belong to one encode device and
// are used on the thread that drives it.
#pragma once

#include "src/platform/display.h"
#include "src/platform/linux/capture/nvfbc/convert_math.h"
#include "src/video/colorspace.h"

#include <cuda_runtime_api.h>

#include <memory>
#include <optional>

namespace cuda {

// 0 for cudaSuccess, else logs prefix + name ":" description and gives -1.
int check_runtime(cudaError_t result, const char *prefix);

struct stream_deleter_t {
  void operator()(cudaStream_t stream) const;
};
using stream_t = std::unique_ptr<CUstream_st, stream_deleter_t>;
// flags 0: cudaStreamCreate; others cudaStreamCreateWithFlags. None on failure.
stream_t make_stream(unsigned int flags = 0);

struct device_ptr_deleter_t {
  void operator()(void *ptr) const;
};
using device_ptr_t = std::unique_ptr<void, device_ptr_deleter_t>;

// One captured picture on the GPU: an array of 8-bit BGRA texels behind a
// point-filtering and a linear-filtering texture (clamped, normalised-float
// reads, texel coordinates).
class tex_t {
public:
  tex_t() = default;
  tex_t(tex_t &&other) noexcept;
  tex_t &operator=(tex_t &&other) noexcept;
  ~tex_t();

  // height rows of width texels; none on failure, with nothing left behind.
  static std::optional<tex_t> make(int height, int width);

  cudaArray_t array = nullptr;
  cudaTextureObject_t point = 0;   // valid when array is
  cudaTextureObject_t linear = 0;

private:
  void release();
};

// The converter of one device for one (capture size, frame size) pair.
class sws_t {
public:
  // None when the device or its properties cannot be read or the colour
  // matrix cannot be allocated.
  static std::optional<sws_t> make(int in_width, int in_height, int out_width, int out_height);

  // Uploads the colour space's constants (a failure is only logged).
  void apply_colorspace(const video::colorspace_t &colorspace);

  // Copies a picture in system memory into the array; 0 or -1.
  static int load_ram(const platf::img_t &img, cudaArray_t array);

  // Converts the texture's picture into the frame's planes, into the stored
  // viewport or the given one; 0, or -1 when the launch was refused (errors
  // inside the running kernel surface later on the stream).
  int convert(std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch, std::uint32_t chroma_pitch,
              cudaTextureObject_t texture, cudaStream_t stream) const;
  int convert(std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch, std::uint32_t chroma_pitch,
              cudaTextureObject_t texture, cudaStream_t stream, const viewport_t &viewport) const;

  const viewport_t &viewport() const { return viewport_; }

private:
  sws_t() = default;

  device_ptr_t color_matrix_;
  int threads_per_block_ = 0;
  viewport_t viewport_{};
  float scale_ = 1.0f;
};

// Copies a picture already in device memory (height rows of pitch bytes,
// tightly packed) into the array; 0 or -1.
int copy_to_array(cudaArray_t array, const void *source, int height, int pitch);

// The kernel's launcher (rgba_to_nv12.cu).
cudaError_t launch_rgba_to_nv12(int grid_x, int grid_y, int block_x, cudaStream_t stream, cudaTextureObject_t texture,
                                std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch,
                                std::uint32_t chroma_pitch, float scale, viewport_t viewport,
                                const cuda_color_t *color);

} // namespace cuda
