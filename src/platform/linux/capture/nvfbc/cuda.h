// The CUDA encode devices: they fill the NVENC encoder's CUDA frames (NV12)
// from captured pictures, converting with the RGBA-to-NV12 kernel (pictures
// in system memory, or already in CUDA memory) or through OpenGL textures
// mapped into CUDA (DMA-BUF surfaces of the KMS and Wayland back-ends).
//
// They need the CUDA toolkit at build time and an NVIDIA driver at run time
// (libcuda.so.1, opened then). In a build without the toolkit every maker
// answers none, and the first one asked logs why, once.
#pragma once

#include "src/platform/encode_device.h"

#include <memory>

namespace cuda {

// A device for pictures of width x height: in CUDA memory (the NvFBC
// back-end's images) when `vram`, else in system memory (B, G, R, A bytes).
// None when CUDA cannot be initialised (logged).
std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, bool vram);

// A device for DMA-BUF pictures (egl::img_descriptor_t) of width x height,
// cropped at (offset_x, offset_y) of the captured surface: imported with EGL
// on the CUDA device's own DRM node, converted with the OpenGL converter and
// copied into the CUDA frame. Its EGL context is current on the calling
// thread, which must be the one that drives the device. None on failure
// (logged).
std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_gl_encode_device(int width, int height, int offset_x,
                                                                             int offset_y);

} // namespace cuda
