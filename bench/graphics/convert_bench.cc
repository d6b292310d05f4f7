// One frame through the OpenGL colour converter (upload of a BGRA picture,
// conversion to NV12, read-back of both planes) against libswscale doing the
// same conversion on the CPU, interleaved frame by frame in the same run, as
// a ratio (counter ratio_to_swscale; below 1 is faster than swscale). Two
// geometries: 1920x1080 as it is, and 2560x1080 scaled into 1920x810 between
// black bars of a 1920x1080 frame.
//
//   build/default/bench/vt_bench_graphics
//
// The converter runs on Mesa's llvmpipe through the surfaceless EGL platform,
// held to one thread (LP_NUM_THREADS=1 unless set otherwise), as swscale runs
// on one: the ratio compares the two on one core each.
#include "src/platform/linux/graphics/color_converter.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/runtime/gpu_libraries.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct gl_t {
  egl::display_t display;
  std::optional<egl::context_t> context;
};

// The one context every measurement uses; null with the reason when there is none.
gl_t *gl_context(std::string &why) {
  static std::string reason;
  static const auto env = [] {
    setenv("LP_NUM_THREADS", "1", 0);
    auto gl = std::make_unique<gl_t>();
    if (!egl::load_egl()) {
      reason = "no EGL library";
      return std::unique_ptr<gl_t>{};
    }
    gl->display = egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
    if (gl->display) {
      gl->context = egl::make_context(gl->display.get());
    }
    if (!gl->context) {
      reason = "no OpenGL context on Mesa's surfaceless platform";
      return std::unique_ptr<gl_t>{};
    }
    egl::gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return gl;
  }();
  why = reason;
  return env.get();
}

// A BGRA picture with some structure: ramps in every channel.
struct picture_t : platf::img_t {
  picture_t(int w, int h) : pixels(static_cast<std::size_t>(w) * h * 4) {
    width = w;
    height = h;
    pixel_pitch = 4;
    row_pitch = w * 4;
    data = pixels.data();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto *p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
        p[3] = 255;
      }
    }
  }
  std::vector<std::uint8_t> pixels;
};

// swscale into the picture's place in an NV12 frame, bars written as the
// converter writes them (Y 0, U and V 128) on every frame.
class swscale_peer_t {
public:
  swscale_peer_t(int in_w, int in_h, int out_w, int out_h, int pic_w, int pic_h, int pic_x, int pic_y)
      : out_w_(out_w), out_h_(out_h), pic_x_(pic_x), pic_y_(pic_y), pic_h_(pic_h),
        y_(static_cast<std::size_t>(out_w) * out_h), uv_(static_cast<std::size_t>(out_w) * out_h / 2) {
    ctx_ = sws_getContext(in_w, in_h, AV_PIX_FMT_BGRA, pic_w, pic_h, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                          nullptr);
    if (ctx_) {
      const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(ctx_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
  }
  ~swscale_peer_t() { sws_freeContext(ctx_); }
  bool ok() const { return ctx_ != nullptr; }

  void convert(const picture_t &picture) {
    const std::size_t top = static_cast<std::size_t>(pic_y_) * out_w_;
    const std::size_t bottom = static_cast<std::size_t>(pic_y_ + pic_h_) * out_w_;
    std::memset(y_.data(), 0, top);
    std::memset(y_.data() + bottom, 0, y_.size() - bottom);
    std::memset(uv_.data(), 128, top / 2);
    std::memset(uv_.data() + bottom / 2, 128, uv_.size() - bottom / 2);
    const std::uint8_t *src[] = {picture.data};
    const int src_stride[] = {picture.row_pitch};
    std::uint8_t *dst[] = {y_.data() + top + pic_x_, uv_.data() + top / 2 + pic_x_};
    const int dst_stride[] = {out_w_, out_w_};
    sws_scale(ctx_, src, src_stride, 0, picture.height, dst, dst_stride);
    benchmark::DoNotOptimize(y_.data());
    benchmark::DoNotOptimize(uv_.data());
  }

private:
  SwsContext *ctx_ = nullptr;
  int out_w_, out_h_, pic_x_, pic_y_, pic_h_;
  std::vector<std::uint8_t> y_, uv_;
};

void convert_frames(benchmark::State &state, int in_w, int in_h, int out_w, int out_h) {
  std::string why;
  if (!gl_context(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto target = egl::create_target(out_w, out_h, AV_PIX_FMT_NV12);
  auto cc = egl::color_converter_t::make_for_format(in_w, in_h, out_w, out_h, AV_PIX_FMT_NV12);
  if (!target || !cc) {
    state.SkipWithError("the converter could not be made (are the shaders staged?)");
    return;
  }
  cc->apply_colorspace({video::colorspace_e::rec709, false, 8});
  const picture_t picture{in_w, in_h};
  std::vector<std::uint8_t> y(static_cast<std::size_t>(out_w) * out_h);
  std::vector<std::uint8_t> uv(y.size() / 2);

  // The converter's own geometry: scale to fit, centre.
  const float scale = std::min(static_cast<float>(out_w) / in_w, static_cast<float>(out_h) / in_h);
  const int pic_w = static_cast<int>(in_w * scale);
  const int pic_h = static_cast<int>(in_h * scale);
  swscale_peer_t peer{in_w, in_h, out_w, out_h, pic_w, pic_h, static_cast<int>((out_w - in_w * scale) * 0.5f),
                      static_cast<int>((out_h - in_h * scale) * 0.5f)};
  if (!peer.ok()) {
    state.SkipWithError("no swscale context");
    return;
  }

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    cc->load_ram(picture);
    cc->convert(target->framebuffers);
    egl::gl.glBindTexture(GL_TEXTURE_2D, target->textures[0]);
    egl::gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, y.data());
    egl::gl.glBindTexture(GL_TEXTURE_2D, target->textures[1]);
    egl::gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_UNSIGNED_BYTE, uv.data());
    egl::gl.glBindTexture(GL_TEXTURE_2D, 0);
    benchmark::DoNotOptimize(y.data());
    const double gl_seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    start = clock_type::now();
    peer.convert(picture);
    theirs += std::chrono::duration<double>(clock_type::now() - start).count();

    ours += gl_seconds;
    state.SetIterationTime(gl_seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["swscale_ms"] = theirs / n * 1000;
  state.counters["ratio_to_swscale"] = ours / theirs;
}

void nv12_1920x1080(benchmark::State &state) {
  convert_frames(state, 1920, 1080, 1920, 1080);
}
void nv12_2560x1080_into_1920x1080(benchmark::State &state) {
  convert_frames(state, 2560, 1080, 1920, 1080);
}

} // namespace

BENCHMARK(nv12_1920x1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(nv12_2560x1080_into_1920x1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
