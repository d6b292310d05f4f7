/*
 * Moves a converted picture from two registered GL textures into a CUDA frame, and ends those
 * registrations. Mapping works on registered resources, so unregister_resources() comes after the
 * last copy; the array of handles is what both functions share.
 */
#include "src/platform/linux/capture/nvfbc/gl_interop.h"

#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/frames.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace cuda {

int copy_mapped_planes(std::array<CUgraphicsResource, 2> &resources, CUstream stream, const AVFrame &frame,
                       int pix_fmt) {
  const auto &d = driver();
  if (check_driver(d.cuGraphicsMapResources(2, resources.data(), stream), "Couldn't map GL textures in CUDA: ") != 0) {
    return -1;
  }
  // Remembers a plane's failure while the code goes on to the unmapping.
  int rc = 0;
  const auto copies = plane_copies(pix_fmt, frame.width, frame.height);
  for (int plane = 0; plane < 2; ++plane) {
    CUarray array = nullptr;
    if (check_driver(d.cuGraphicsSubResourceGetMappedArray(&array, resources[plane], 0, 0),
                     "Couldn't get mapped plane array: ") != 0) {
      rc = -1;
      // Without an array there is nothing to copy from, so the loop ends, but the unmapping below
      // still runs.
      break;
    }
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    copy.srcArray = array;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = reinterpret_cast<CUdeviceptr>(frame.data[plane]);
    copy.dstPitch = static_cast<std::size_t>(frame.linesize[plane]);
    copy.WidthInBytes = copies[plane].width_bytes;
    copy.Height = copies[plane].height;
    if (check_driver(d.cuMemcpy2DAsync(&copy, stream), "Couldn't copy texture to CUDA frame: ") != 0) {
      rc = -1;
    }
  }
  // An unmapping failure gives -1 even when both planes were copied.
  if (check_driver(d.cuGraphicsUnmapResources(2, resources.data(), stream), "Couldn't unmap GL textures from CUDA: ") !=
      0) {
    return -1;
  }
  return rc;
}

void unregister_resources(std::array<CUgraphicsResource, 2> &resources) {
  for (int i = 1; i >= 0; --i) {
    if (resources[i]) {
      check_driver(driver().cuGraphicsUnregisterResource(resources[i]), "Couldn't unregister resource: ");
      // Cleared even if the driver refused, so a second call skips this entry.
      resources[i] = nullptr;
    }
  }
}

} // namespace cuda
