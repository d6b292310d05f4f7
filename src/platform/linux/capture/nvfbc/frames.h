// What the CUDA encode devices need of FFmpeg's CUDA frames: the check of the
// frames context's pixel format, a buffer for the encoder's frame, the stream
// of the device context behind it, and the copy sizes of a frame's planes.
// Plain C++ over libavutil.
#pragma once

#include <array>
#include <cstddef>

struct AVBufferRef;
struct AVFrame;

namespace cuda {

// True when the frames context holds NV12 pictures; otherwise (also for no
// context) logs "cuda::cuda_t doesn't support any format other than
// AV_PIX_FMT_NV12" and answers false.
bool frames_are_nv12(AVBufferRef *hw_frames_ctx);

// The software pixel format (an AVPixelFormat) of the frames context; -1 for none.
int frames_sw_format(AVBufferRef *hw_frames_ctx);

// Gives the frame a buffer from the frames context unless it has one; false
// (not logged) when none can be had.
bool ensure_frame_buffer(AVFrame *frame, AVBufferRef *hw_frames_ctx);

// Makes the stream (a CUstream) the one of the CUDA device context behind the
// frames context, so that the encoder and the device work on one stream.
// False (logged) when the frames are not CUDA frames.
bool set_device_stream(AVBufferRef *hw_frames_ctx, void *stream);

// The bytes per row and the rows a plane copy moves from a texture into a
// frame of that pixel format and size: the step of the plane's first
// component times the width, and for the chroma plane both shifted by the
// format's chroma subsampling.
struct plane_copy_t {
  std::size_t width_bytes = 0;
  std::size_t height = 0;
  bool operator==(const plane_copy_t &) const = default;
};
std::array<plane_copy_t, 2> plane_copies(int pix_fmt, int frame_width, int frame_height);

} // namespace cuda
