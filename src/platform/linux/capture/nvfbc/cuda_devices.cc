/*
 * Turns captured RGB pictures into the encoder's NV12 frame on the GPU. A session calls set_frame,
 * then apply_colorspace, then convert for each picture. bind prepares the stream and the
 * converter, and take hands over the frame once nothing can fail any more. Both convert methods
 * end in convert_texture, which queues the work on the stream that the encoder's frames context
 * also uses. build_gpu gives the capture side the same kind of texture, so its pictures need no
 * trip through system memory.
 */
#include "src/platform/linux/capture/nvfbc/cuda_devices.h"

#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/display_nvfbc.h"
#include "src/platform/linux/capture/nvfbc/frames.h"
#include "src/platform/linux/capture/nvfbc/toolkit.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <vector>

namespace cuda {

namespace detail {
void note_without_toolkit() {}
} // namespace detail

cuda_t::cuda_t(int width, int height) : width_(width), height_(height) {
  // Not null: this device converts by itself, so no software device is made.
  data = reinterpret_cast<void *>(1);
}

cuda_t::~cuda_t() = default;

int cuda_t::bind(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
  // Without the release, the reset below would free the very frame being bound, and the caller
  // would be left with a dangling pointer.
  if (held_.get() == new_frame) {
    held_.release();  // the same frame again: the caller holds it once more
  }
  held_.reset();
  // Stays null until take, so after a failed bind both apply_colorspace and convert_texture refuse
  // to run, even if an older converter is still in place.
  frame = nullptr;
  if (!frames_are_nv12(hw_frames_ctx)) {
    return -1;
  }
  if (!ensure_frame_buffer(new_frame, hw_frames_ctx)) {
    BOOST_LOG(logging::error) << "Couldn't get hwframe for NVENC";
    return -1;
  }
  auto stream = make_stream(0);
  if (!stream) {
    return -1;
  }
  // The encoder works on this device's stream, so it reads each frame after
  // the conversion queued before it.
  if (!set_device_stream(hw_frames_ctx, stream.get())) {
    return -1;
  }
  // Stored before the converter is made: the frames context already refers to this stream, so it
  // must outlive a failure further down. The old stream goes only now, after the context has been
  // switched.
  stream_ = std::move(stream);
  auto sws = sws_t::make(width_, height_, new_frame->width, new_frame->height);
  if (!sws) {
    return -1;
  }
  sws_ = std::move(sws);
  // A 1920x1080 picture for a 1280x720 frame sets this and is read through the linear texture;
  // equal sizes read through the point texture.
  scaled_ = new_frame->width != width_ || new_frame->height != height_;
  return 0;
}

void cuda_t::take(AVFrame *new_frame) {
  held_.reset(new_frame);
  frame = new_frame;
}

int cuda_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
  if (bind(new_frame, hw_frames_ctx) != 0) {
    return -1;
  }
  take(new_frame);
  return 0;
}

void cuda_t::apply_colorspace() {
  if (!sws_ || !frame) {
    return;
  }
  // Must come before the clearing pass, which sends zero pixels through this matrix to get the
  // black of the chosen colour space.
  sws_->apply_colorspace(colorspace);
  // Black everywhere once, so the bars around a scaled picture stay black:
  // later conversions write only the picture's viewport.
  auto blank = tex_t::make(height_, width_);
  if (!blank) {
    return;
  }
  // Widened before multiplying, so the byte count is not computed in int.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(width_) * height_ * 4);
  platf::img_t picture;
  picture.data = zeros.data();
  picture.width = width_;
  picture.height = height_;
  picture.pixel_pitch = 4;
  picture.row_pitch = width_ * 4;
  if (sws_t::load_ram(picture, blank->array) == 0 &&
      sws_->convert(frame->data[0], frame->data[1], frame->linesize[0], frame->linesize[1], blank->linear,
                    stream_.get(), viewport_t{frame->width, frame->height, 0, 0}) == 0) {
    // The temporary texture may go only once the kernel has read it.
    check_runtime(cudaStreamSynchronize(stream_.get()), "Couldn't clear the frame: ");
  }
}

int cuda_t::convert_texture(const tex_t &tex) {
  if (!sws_ || !frame) {
    return -1;
  }
  return sws_->convert(frame->data[0], frame->data[1], frame->linesize[0], frame->linesize[1],
                       scaled_ ? tex.linear : tex.point, stream_.get());
}

int cuda_ram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
  if (bind(new_frame, hw_frames_ctx) != 0) {
    return -1;
  }
  auto tex = tex_t::make(height_, width_);
  if (!tex) {
    return -1;
  }
  // The texture follows the device size, not the frame size. Taking the frame comes last, so a
  // failed allocation leaves it with the caller.
  tex_ = std::move(*tex);
  take(new_frame);
  return 0;
}

int cuda_ram_t::convert(platf::img_t &img) {
  // The upload fills a texture allocated for exactly this size, so another size or pixel width is
  // refused before any copy.
  if (!img.data || img.width != width_ || img.height != height_ || img.pixel_pitch != 4) {
    BOOST_LOG(logging::error) << "Couldn't convert a " << img.width << 'x' << img.height
                              << " picture on a CUDA device for " << width_ << 'x' << height_;
    return -1;
  }
  if (sws_t::load_ram(img, tex_.array) != 0) {
    return -1;
  }
  return convert_texture(tex_);
}

int cuda_vram_t::convert(platf::img_t &img) {
  auto *cuda_img = dynamic_cast<img_t *>(&img);
  if (!cuda_img) {
    BOOST_LOG(logging::error) << "Couldn't convert a picture that is not in CUDA memory";
    return -1;
  }
  return convert_texture(cuda_img->tex);
}

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, bool vram) {
  if (init() != 0) {
    return nullptr;
  }
  if (vram) {
    return std::make_unique<cuda_vram_t>(width, height);
  }
  return std::make_unique<cuda_ram_t>(width, height);
}

namespace nvfbc {

// The table is a function-local static, so the returned pointer stays valid and repeated calls
// give the same one.
const gpu_t *build_gpu() {
  static const gpu_t gpu{
    [](int width, int height) -> std::shared_ptr<platf::img_t> {
      auto tex = tex_t::make(height, width);
      if (!tex) {
        return nullptr;
      }
      auto img = std::make_shared<cuda::img_t>();
      img->tex = std::move(*tex);
      img->width = width;
      img->height = height;
      img->pixel_pitch = 4;
      // Rows are tightly packed: a width of 1920 gives 7680 bytes, which the copy below passes on
      // with the height.
      img->row_pitch = width * 4;
      return img;
    },
    [](platf::img_t &img, void *frame_buffer) {
      auto *cuda_img = dynamic_cast<cuda::img_t *>(&img);
      if (!cuda_img) {
        return -1;
      }
      return copy_to_array(cuda_img->tex.array, frame_buffer, img.height, img.row_pitch);
    },
    [](int width, int height) { return make_avcodec_encode_device(width, height, true); },
  };
  return &gpu;
}

} // namespace nvfbc

} // namespace cuda
