/*
 * Works out where a scaled picture lies in the output frame, then how many blocks of threads cover
 * that viewport.
 */
#include "src/platform/linux/capture/nvfbc/sws_geometry.h"

#include <algorithm>

namespace cuda {

sws_geometry_t fit_viewport(int in_width, int in_height, int out_width, int out_height) {
  const float in_w = static_cast<float>(in_width);
  const float in_h = static_cast<float>(in_height);
  const float out_w = static_cast<float>(out_width);
  const float out_h = static_cast<float>(out_height);
  // The smaller ratio fits both sides: 1920 x 1080 into 960 x 600 gives 0.5, so 960 x 540 at (0,
  // 30).
  const float s = std::min(out_h / in_h, out_w / in_w);
  sws_geometry_t g;
  g.viewport.width = static_cast<int>(in_w * s);
  g.viewport.height = static_cast<int>(in_h * s);
  g.viewport.offset_x = static_cast<int>((out_w - in_w * s) * 0.5f);
  g.viewport.offset_y = static_cast<int>((out_h - in_h * s) * 0.5f);
  g.scale = 1.0f / s;
  return g;
}

launch_dims_t launch_dims(int threads_per_block, const viewport_t &viewport) {
  launch_dims_t d;
  d.block_x = threads_per_block;
  // Rounded up so that a partly filled last block still runs: width 1278 needs 639 threads, so 40
  // blocks of 16.
  d.grid_x = threads_per_block > 0 ? (threads_per_block + viewport.width / 2 - 1) / threads_per_block : 0;
  d.grid_y = viewport.height / 2;
  return d;
}

} // namespace cuda
