// A build without the CUDA toolkit: no kernel, so no CUDA encode device and
// no NvFBC capture (whose frames only a CUDA device can encode).
#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/nvfbc/display_nvfbc.h"
#include "src/platform/linux/capture/nvfbc/toolkit.h"

#include <mutex>

namespace cuda {

namespace detail {
void note_without_toolkit() {
  static std::once_flag once;
  std::call_once(once, [] {
    BOOST_LOG(logging::info) << "Built without the CUDA toolkit: no NvFBC capture and no CUDA encode devices";
  });
}
} // namespace detail

namespace nvfbc {
const gpu_t *build_gpu() {
  return nullptr;
}
} // namespace nvfbc

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int, int, bool) {
  detail::note_without_toolkit();
  return nullptr;
}

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_gl_encode_device(int, int, int, int) {
  detail::note_without_toolkit();
  return nullptr;
}

} // namespace cuda
