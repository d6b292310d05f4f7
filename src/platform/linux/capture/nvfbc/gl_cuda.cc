// The GL-CUDA device: DMA-BUF surfaces imported with EGL on the CUDA
// device's own DRM node, converted by the OpenGL converter into two textures,
// and copied into the encoder's CUDA frame through CUDA's OpenGL interop.
#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/cuda_runtime.h"
#include "src/platform/linux/capture/nvfbc/frames.h"
#include "src/platform/linux/capture/nvfbc/gl_interop.h"
#include "src/platform/linux/graphics/color_converter.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/graphics/hex.h"
#include "src/platform/linux/runtime/gpu_libraries.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/frame.h>
}

namespace cuda {

namespace {

// Owns one open file descriptor. A value of -1 means none, while 0 is a valid descriptor, so the
// destructor tests for fd >= 0 before closing.
struct fd_t {
  ~fd_t() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd = -1;
};

// The destroy function is a pointer that can be null, so it is tested before the call. unique_ptr
// runs this deleter just for a non-null device.
struct gbm_deleter_t {
  void operator()(gbm_device *device) const {
    if (egl::gbm_device_destroy) {
      egl::gbm_device_destroy(device);
    }
  }
};

std::string errno_text(int err) {
  char buffer[1024];
  // The GNU form: the text may be a static string instead of the buffer.
  return strerror_r(err, buffer, sizeof(buffer));
}

// The calls build on one another: init() opens the node, GBM device, EGL display and context;
// set_frame() makes the target, converter, stream and registrations for one encoder frame;
// convert() draws into the target and copies the result to that frame. The member frame is
// non-null only after set_frame() has fully succeeded, and convert() relies on that.
class gl_cuda_vram_t : public platf::avcodec_encode_device_t {
public:
  // A destructor's body runs before the members are destroyed, so the registrations go while the
  // textures and the context still exist.
  ~gl_cuda_vram_t() override { unregister(); }

  int init(int width, int height, int offset_x, int offset_y);
  int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
  void apply_colorspace() override;
  int convert(platf::img_t &img) override;

private:
  void unregister();
  int copy_planes();

  // Declared so that they go in the reverse order: the source, the target,
  // the converter, the frame, the stream, the context, the display, the GBM
  // device and the descriptor.
  fd_t fd_;
  std::unique_ptr<gbm_device, gbm_deleter_t> gbm_;
  egl::display_t display_;
  std::optional<egl::context_t> context_;
  stream_t stream_;
  util::uniq_ptr<AVFrame, platf::free_frame> held_;
  std::optional<egl::color_converter_t> converter_;
  std::optional<egl::nv12_target_t> target_;
  int sw_format_ = -1;
  int width_ = 0;
  int height_ = 0;
  // Highest sequence number imported so far; convert() imports again only for a higher one.
  std::uint64_t last_sequence_ = 0;
  std::optional<egl::rgb_image_t> source_;
  // A null entry means not registered, which is what unregister_resources() tests.
  std::array<CUgraphicsResource, 2> resources_{};  // luma, chroma
  int offset_x_ = 0;
  int offset_y_ = 0;
};

int gl_cuda_vram_t::init(int width, int height, int offset_x, int offset_y) {
  // A non-null marker rather than an address; nothing in this class reads through it.
  data = reinterpret_cast<void *>(1);
  fd_.fd = drm_node_for_cuda_device(0);
  if (fd_.fd < 0) {
    BOOST_LOG(logging::error) << "Couldn't open DRM FD for CUDA device: " << errno_text(errno);
    return -1;
  }
  if (!egl::gbm_create_device) {
    BOOST_LOG(logging::warning) << "libgbm not initialized";
    return -1;
  }
  gbm_.reset(egl::gbm_create_device(fd_.fd));
  if (!gbm_) {
    // The error function may itself be unset; EGL_SUCCESS is then logged as the code.
    const EGLint err = egl::egl_table.eglGetError ? egl::egl_table.eglGetError() : EGL_SUCCESS;
    BOOST_LOG(logging::error) << "Couldn't create GBM device: [" << egl::hex(static_cast<std::uint32_t>(err)) << ']';
    return -1;
  }
  display_ = egl::make_display(egl::native_display(gbm_.get()));
  if (!display_) {
    return -1;
  }
  context_ = egl::make_context(display_.get());
  if (!context_) {
    return -1;
  }
  // The capture size is kept for set_frame(), because the converter also needs the encoder frame's
  // size, first known there.
  width_ = width;
  height_ = height;
  offset_x_ = offset_x;
  offset_y_ = offset_y;
  last_sequence_ = 0;
  return 0;
}

void gl_cuda_vram_t::unregister() {
  unregister_resources(resources_);
}

int gl_cuda_vram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
  // If the same frame is passed again, ownership is given up first; otherwise the reset below
  // would free the frame about to be used.
  if (held_.get() == new_frame) {
    held_.release();
  }
  held_.reset();
  // From here until the end of this method a failed step leaves frame null, so convert() answers
  // -1 instead of drawing for a half-built setup.
  frame = nullptr;
  // The registrations belong to the target they were made on.
  unregister();
  if (!ensure_frame_buffer(new_frame, hw_frames_ctx)) {
    BOOST_LOG(logging::error) << "Couldn't get a hardware frame for the CUDA encoder";
    return -1;
  }
  sw_format_ = frames_sw_format(hw_frames_ctx);
  auto target = egl::create_target(new_frame->width, new_frame->height, sw_format_);
  if (!target) {
    return -1;
  }
  auto converter =
    egl::color_converter_t::make_for_format(width_, height_, new_frame->width, new_frame->height, sw_format_);
  if (!converter) {
    return -1;
  }
  // Both objects exist before either member is replaced, so target_ and converter_ stay a matching
  // pair.
  target_ = std::move(target);
  converter_ = std::move(converter);
  auto stream = make_stream(0);
  if (!stream) {
    return -1;
  }
  // The device context gets the new stream before stream_ lets go of the old one.
  if (!set_device_stream(hw_frames_ctx, stream.get())) {
    return -1;
  }
  stream_ = std::move(stream);
  // The || stops at the first failure. A luma registration that succeeded before the chroma one
  // failed stays in resources_ and is released by the next set_frame() or the destructor.
  if (check_driver(driver().cuGraphicsGLRegisterImage(&resources_[0], target_->textures[0], GL_TEXTURE_2D,
                                                      CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY),
                   "Couldn't register Y plane texture: ") != 0 ||
      check_driver(driver().cuGraphicsGLRegisterImage(&resources_[1], target_->textures[1], GL_TEXTURE_2D,
                                                      CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY),
                   "Couldn't register UV plane texture: ") != 0) {
    return -1;
  }
  // Ownership of the frame is taken only here, after the last step that can fail.
  held_.reset(new_frame);
  frame = new_frame;
  return 0;
}

// Does nothing until a converter exists. set_frame() makes a new converter without setting its
// colours, so this has to be called after it.
void gl_cuda_vram_t::apply_colorspace() {
  if (converter_) {
    converter_->apply_colorspace(colorspace);
  }
}

int gl_cuda_vram_t::copy_planes() {
  return copy_mapped_planes(resources_, reinterpret_cast<CUstream>(stream_.get()), *frame, sw_format_);
}

int gl_cuda_vram_t::convert(platf::img_t &img) {
  auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(&img);
  if (!descriptor || !frame || !converter_ || !target_) {
    return -1;
  }
  // Sequence 0 gets a blank texture and leaves last_sequence_ alone. With last_sequence_ at 7, a
  // picture numbered 8 is imported, and 8 again reuses source_.
  if (descriptor->sequence == 0) {
    source_ = egl::create_blank_texture(*descriptor);
  } else if (descriptor->sequence > last_sequence_) {
    last_sequence_ = descriptor->sequence;
    // The old image is released before the new one is imported. A failed import leaves source_
    // empty, which the check below turns into -1.
    source_.reset();
    source_ = egl::import_source(display_.get(), descriptor->surface);
  }
  if (!source_) {
    return -1;
  }
  converter_->load_vram(*descriptor, offset_x_, offset_y_, source_->textures[0]);
  converter_->convert(target_->framebuffers);
  return copy_planes();
}

} // namespace

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_gl_encode_device(int width, int height, int offset_x,
                                                                             int offset_y) {
  // This is the namespace's own init(), not the device's; it has to succeed before a device is
  // made.
  if (init() != 0) {
    return nullptr;
  }
  auto device = std::make_unique<gl_cuda_vram_t>();
  if (device->init(width, height, offset_x, offset_y) != 0) {
    return nullptr;
  }
  return device;
}

} // namespace cuda
