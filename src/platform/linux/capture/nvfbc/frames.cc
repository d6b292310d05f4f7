/*
 * Connects FFmpeg's CUDA frames to the converter: it checks their format, gives a frame its
 * buffer, sets the stream FFmpeg works on and sizes the plane copies. frames_are_nv12 also rejects
 * a missing context, which set_device_stream reads unchecked, so the check belongs first.
 */
#include "src/platform/linux/capture/nvfbc/frames.h"

#include "src/core/logging.h"

#include <ffnvcodec/dynlink_cuda.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixdesc.h>
}

namespace cuda {

int frames_sw_format(AVBufferRef *hw_frames_ctx) {
  if (!hw_frames_ctx || !hw_frames_ctx->data) {
    // Equals AV_PIX_FMT_NONE, so a missing context can never pass as NV12.
    return -1;
  }
  return reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data)->sw_format;
}

bool frames_are_nv12(AVBufferRef *hw_frames_ctx) {
  if (frames_sw_format(hw_frames_ctx) != AV_PIX_FMT_NV12) {
    BOOST_LOG(logging::error) << "cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12";
    return false;
  }
  return true;
}

bool ensure_frame_buffer(AVFrame *frame, AVBufferRef *hw_frames_ctx) {
  // A frame that already has a buffer keeps it; asking again would be an error.
  return frame->buf[0] || av_hwframe_get_buffer(hw_frames_ctx, frame, 0) == 0;
}

bool set_device_stream(AVBufferRef *hw_frames_ctx, void *stream) {
  auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
  if (!frames->device_ctx || frames->device_ctx->type != AV_HWDEVICE_TYPE_CUDA) {
    BOOST_LOG(logging::error) << "The encoder's frames are not CUDA frames";
    return false;
  }
  auto *device = static_cast<AVCUDADeviceContext *>(frames->device_ctx->hwctx);
  // Just the pointer is stored, so the stream must outlive FFmpeg's use of it.
  device->stream = static_cast<CUstream>(stream);
  return true;
}

std::array<plane_copy_t, 2> plane_copies(int pix_fmt, int frame_width, int frame_height) {
  std::array<plane_copy_t, 2> out{};
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pix_fmt));
  if (!desc) {
    // An unknown format yields two empty copies.
    return out;
  }
  for (int plane = 0; plane < 2; ++plane) {
    int step = 0;
    for (int c = 0; c < desc->nb_components; ++c) {
      if (desc->comp[c].plane == plane) {
        // The step spans interleaved components. NV12 at 1920x1080 gives luma 1920 bytes by 1080
        // rows; chroma has step 2, so 3840 halves to 1920 bytes, by 540 rows.
        step = desc->comp[c].step;
        break;
      }
    }
    std::size_t width_bytes = static_cast<std::size_t>(frame_width) * static_cast<std::size_t>(step);
    std::size_t height = static_cast<std::size_t>(frame_height);
    if (plane == 1) {
      width_bytes >>= desc->log2_chroma_w;
      height >>= desc->log2_chroma_h;
    }
    out[plane] = {width_bytes, height};
  }
  return out;
}

} // namespace cuda
