// The CUDA side of the GL-CUDA device, on the driver table alone (plain C++):
// copying the two mapped plane textures into the encoder's frame, and
// releasing their registrations.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <array>

struct AVFrame;

namespace cuda {

// Maps both textures on the stream, copies each into the frame's plane of
// that pixel format (an AVPixelFormat), and unmaps them again on every path
// on which they were mapped. A failed plane copy is logged and the other
// plane still copied; the result is then -1, as for any failure; else 0.
int copy_mapped_planes(std::array<CUgraphicsResource, 2> &resources, CUstream stream, const AVFrame &frame,
                       int pix_fmt);

// Unregisters the chroma, then the luma registration (each failure logged)
// and leaves both null.
void unregister_resources(std::array<CUgraphicsResource, 2> &resources);

} // namespace cuda
