// The CUDA encode devices of a toolkit build, where no NVIDIA driver is:
// everything before the first call into the GPU, and that the devices refuse
// cleanly when the driver is missing.
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/nvfbc/cuda_devices.h"
#include "src/platform/linux/capture/nvfbc/display_nvfbc.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include <dlfcn.h>

namespace {

constexpr int error_level = 4;

// Keeps log order and matches the severity exactly. Tests compare the whole list, so an unexpected
// extra error fails them as well as a missing one.
std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

// Tries the library by the name the loader opens, then drops the handle again. Tests that expect a
// failed load skip when this is true.
bool driver_present() {
  if (void *lib = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(lib);
    return true;
  }
  return false;
}

// Allocates the contexts without initialising them, which needs no driver but leaves no pool to
// take buffers from. The fields are filled in by hand because the format check reads them.
struct frames_ctx_t {
  explicit frames_ctx_t(AVPixelFormat sw_format) {
    device = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
    frames = device ? av_hwframe_ctx_alloc(device) : nullptr;
    if (frames) {
      auto *ctx = reinterpret_cast<AVHWFramesContext *>(frames->data);
      ctx->format = AV_PIX_FMT_CUDA;
      ctx->sw_format = sw_format;
      ctx->width = 1280;
      ctx->height = 720;
    }
  }
  ~frames_ctx_t() {
    // The frames context goes first, then the device reference; av_buffer_unref accepts a null
    // reference, so a failed allocation needs no special case.
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
  }
  AVBufferRef *device = nullptr;
  AVBufferRef *frames = nullptr;
};

// Plays the caller that owns the frame. It suits only tests where set_frame fails, since a
// successful call would pass ownership to the device.
struct frame_t {
  frame_t() {
    frame = av_frame_alloc();
    frame->width = 1280;
    frame->height = 720;
  }
  ~frame_t() { av_frame_free(&frame); }
  AVFrame *frame;
};

// The device size differs from the frame's on purpose: the format is refused before any size
// matters.
TEST(cuda_devices, set_frame_refuses_frames_other_than_nv12_and_leaves_the_frame_to_the_caller) {
  frames_ctx_t p010{AV_PIX_FMT_P010};
  ASSERT_TRUE(p010.frames);
  frame_t f;
  cuda::cuda_ram_t device{1920, 1080};
  EXPECT_NE(device.data, nullptr) << "the device converts by itself";
  vt::test::log_capture_t log;
  EXPECT_EQ(device.set_frame(f.frame, p010.frames), -1);
  EXPECT_EQ(device.frame, nullptr);
  EXPECT_EQ(lines_at(log, error_level),
            std::vector<std::string>{"cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12"});
  // f frees the frame: a device that had taken it would free it twice.
}

TEST(cuda_devices, a_frame_without_a_buffer_asks_the_frames_context_for_one) {
  frames_ctx_t nv12{AV_PIX_FMT_NV12};
  frame_t f;
  cuda::cuda_vram_t device{1280, 720};
  vt::test::log_capture_t log;
  // The context was never initialised, so it has no pool to give from.
  EXPECT_EQ(device.set_frame(f.frame, nv12.frames), -1);
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't get hwframe for NVENC"});
}

TEST(cuda_devices, a_frame_with_a_buffer_keeps_it_and_goes_on_to_the_stream) {
  if (driver_present()) {
    GTEST_SKIP() << "an NVIDIA driver is installed here";
  }
  frames_ctx_t nv12{AV_PIX_FMT_NV12};
  frame_t f;
  // Sixteen bytes are far too few for a picture, but nothing reads them here: the buffer only has
  // to be present and be the same one afterwards.
  f.frame->buf[0] = av_buffer_alloc(16);
  AVBufferRef *own = f.frame->buf[0];
  cuda::cuda_ram_t device{1280, 720};
  vt::test::log_capture_t log;
  EXPECT_EQ(device.set_frame(f.frame, nv12.frames), -1);
  EXPECT_EQ(f.frame->buf[0], own);
  const auto errors = lines_at(log, error_level);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start is compared, because the text after the prefix comes from the CUDA runtime.
  // Reaching this message shows that the format and buffer steps passed.
  EXPECT_EQ(errors[0].rfind("Couldn't create cuda stream: ", 0), 0u) << errors[0];
}

TEST(cuda_devices, without_a_driver_no_device_is_made) {
  if (driver_present()) {
    GTEST_SKIP() << "an NVIDIA driver is installed here";
  }
  // Both kinds stop in the shared init(). A failed load is not remembered, so each call tries
  // again and logs its own line into the fresh capture.
  for (bool vram : {false, true}) {
    vt::test::log_capture_t log;
    EXPECT_FALSE(cuda::make_avcodec_encode_device(1920, 1080, vram));
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't load cuda: -1"});
  }
  vt::test::log_capture_t log;
  EXPECT_FALSE(cuda::make_avcodec_gl_encode_device(1920, 1080, 0, 0));
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't load cuda: -1"});
}

TEST(cuda_devices, without_a_driver_no_nvfbc_image_is_made) {
  if (driver_present()) {
    GTEST_SKIP() << "an NVIDIA driver is installed here";
  }
  const auto *gpu = cuda::nvfbc::gpu();
  ASSERT_NE(gpu, nullptr) << "a toolkit build has the CUDA side";
  vt::test::log_capture_t log;
  // This path does not go through init(): it asks the toolkit runtime for an array directly, so
  // the message differs from the one for encode devices.
  EXPECT_FALSE(gpu->alloc_img(64, 32));
  const auto errors = lines_at(log, error_level);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Couldn't allocate cuda array: ", 0), 0u) << errors[0];
}

} // namespace
