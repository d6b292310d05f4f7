// Where the RGBA-to-NV12 converter puts a captured picture in the encoder's
// frame, and how many GPU threads it launches for it. Plain arithmetic, shared
// by the converter (cuda_runtime.h) and its tests.
#pragma once

#include "src/platform/linux/capture/nvfbc/convert_math.h"

namespace cuda {

// The picture scaled to fit the frame with its aspect ratio kept, centred.
struct sws_geometry_t {
  viewport_t viewport;
  float scale;  // source pixels per output pixel
};
// Computed in single precision, each product truncated toward zero as it
// becomes an int: 1366 x 768 into 1280 x 720 gives 1280 x 719 at (0, 0).
sws_geometry_t fit_viewport(int in_width, int in_height, int out_width, int out_height);

// One launch of the kernel: blocks of `block_x` x 1 threads, `grid_x` x
// `grid_y` of them. One thread per 2 x 2 block of the viewport; an odd last
// row is left to the clearing pass.
struct launch_dims_t {
  int block_x;
  int grid_x;
  int grid_y;
};
launch_dims_t launch_dims(int threads_per_block, const viewport_t &viewport);

// The device's block size: as many threads as let a multiprocessor hold its
// largest number of resident blocks.
inline int threads_per_block(int max_threads_per_multiprocessor, int max_blocks_per_multiprocessor) {
  return max_blocks_per_multiprocessor > 0 ? max_threads_per_multiprocessor / max_blocks_per_multiprocessor : 0;
}

} // namespace cuda
