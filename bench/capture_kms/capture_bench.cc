// Per-frame time of the KMS back-end on the scripted card, at 1920x1080 and
// 3840x2160: the GPU-memory hand-over (plane, framebuffer and cursor reads,
// DMA-BUF export into the image) and the cursor blend of the system-memory
// path, each as a ratio (counter ratio_to_xshm) to the X11 shared-memory
// capture of a screen of the same size, measured in the same run on Xvfb.
//
//   build/default/bench/vt_bench_capture_kms
//
// Runs for about 15 seconds.
#include "src/core/task_pool.h"
#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/kms.h"
#include "src/platform/linux/capture/kms/testing/fake_card.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/sources.h"
#include "support/x_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace {

using clock_type = std::chrono::steady_clock;
// Both timed loops work in batches of 60; the X11 peer runs five batches, 300 frames, in one go.
constexpr int frames_per_iteration = 60;

// Installed as egl::gbm_create_device by make, so device creation yields null whatever descriptor
// it is given.
gbm_device *no_gbm(int) {
  return nullptr;
}

// Seconds per frame of the shared-memory display on a screen of that size,
// measured once per size.
std::optional<double> xshm_per_frame(int width, int height) {
  // The key is the width alone, so two sizes that share a width would share one result; 1920 and
  // 3840 do not clash.
  static std::map<int, std::optional<double>> measured;
  if (const auto it = measured.find(width); it != measured.end()) {
    return it->second;
  }
  // This inserts an empty value before anything can fail, so an early return below is remembered
  // too: later calls for the width get the empty result and do not start another server.
  auto &result = measured[width];
  std::string why;
  auto server = vt::test::x_server_t::xvfb(std::to_string(width) + "x" + std::to_string(height), {}, why);
  if (!server) {
    return result;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  platf::window_system = platf::window_system_e::x11;
  // The static makes the comma expression run once, so the second size does not start the pool
  // again.
  static const bool pool_started = (task_pool.start(1), true);
  (void)pool_started;
  video::config_t config{};
  config.framerate = 1'000'000;
  auto disp = platf::x11_display(platf::mem_type_e::system, "", config);
  if (!disp) {
    return result;
  }
  std::vector<std::shared_ptr<platf::img_t>> pool{disp->alloc_img(), disp->alloc_img()};
  bool cursor = true;
  int frames = 0;
  std::size_t next = 0;
  const auto start = clock_type::now();
  // The callback returns true for calls 1 to 299 and false at 300, which ends the capture.
  disp->capture([&](std::shared_ptr<platf::img_t> &&, bool) { return ++frames < 5 * frames_per_iteration; },
                [&](std::shared_ptr<platf::img_t> &out) {
                  out = pool[next++ % pool.size()];
                  return true;
                },
                &cursor);
  result = std::chrono::duration<double>(clock_type::now() - start).count() / frames;
  // The display is released while its server still runs, as the server lives until this function
  // returns. The environment and window_system are then put back, so that the X11 choice does not
  // carry over into the KMS measurement.
  disp.reset();
  unsetenv("DISPLAY");
  platf::window_system = platf::window_system_e::none;
  return result;
}

// One monitor of the given size with a 64x64 cursor on it.
struct card_setup_t {
  // Declared before disp, so it is destroyed after it: the display never outlives the card it
  // reads.
  platf::kms::testing::fake_drm_t drm;
  std::shared_ptr<platf::kms::display_t> disp;

  template <class D>
  bool make(int width, int height) {
    egl::gbm_create_device = &no_gbm;
    auto &card = drm.add_card("card0");
    const auto fb = card.add_fb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    card.fill(fb, [](int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x ^ y); });
    const auto crtc = card.add_crtc(0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    card.add_plane(platf::kms::testing::plane_type_primary, crtc, fb, 1);
    const auto cursor_plane = card.add_cursor_plane(1);
    const auto cursor_fb = card.add_fb(64, 64, platf::kms::fourcc_argb8888);
    // Where x + y is a multiple of 3 the pixel is opaque green, elsewhere it is grey at about half
    // alpha. Pixel (0, 0) is opaque, (1, 0) and (2, 0) are translucent, so a blend meets both
    // kinds.
    card.fill(cursor_fb, [](int x, int y) { return (x + y) % 3 ? 0x80404040u : 0xFF00FF00u; });
    card.show_cursor(cursor_plane, cursor_fb, width / 2, height / 2, 64, 64);
    platf::kms_display_names(platf::mem_type_e::system);
    auto d = std::make_shared<D>(platf::mem_type_e::unknown);
    video::config_t config{};
    config.framerate = 1'000'000;
    // On failure disp stays null, so callers must check the result of make before using it.
    if (d->init("0", config) != 0) {
      return false;
    }
    disp = d;
    return true;
  }
};

// Takes our time in seconds per frame. With 0.0005 against 0.002, xshm_ms is 2 and ratio_to_xshm
// is 0.25; below 1 is faster than the peer. Without a peer result both counters are left out and
// the benchmark still counts.
void report(benchmark::State &state, double ours, int width, int height) {
  if (const auto theirs = xshm_per_frame(width, height)) {
    state.counters["xshm_ms"] = *theirs * 1000;
    state.counters["ratio_to_xshm"] = ours / *theirs;
  }
}

void vram_handover(benchmark::State &state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // The result is dropped here because the call only fills the cache, which report reads at the
  // end.
  xshm_per_frame(width, height);  // the peer first, while no fake card is installed
  card_setup_t setup;
  if (!setup.make<platf::kms::display_vram_t>(width, height)) {
    state.SkipWithError("no display on the scripted card");
    return;
  }
  std::vector<std::shared_ptr<platf::img_t>> pool{setup.disp->alloc_img(), setup.disp->alloc_img()};
  bool cursor = true;
  double total = 0;
  for (auto _ : state) {
    int frames = 0;
    std::size_t next = 0;
    const auto start = clock_type::now();
    const auto status =
      setup.disp->capture([&](std::shared_ptr<platf::img_t> &&, bool) { return ++frames < frames_per_iteration; },
                          [&](std::shared_ptr<platf::img_t> &out) {
                            out = pool[next++ % pool.size()];
                            return true;
                          },
                          &cursor);
    // A short batch would give an average over fewer frames than the others, so it ends the
    // benchmark with an error.
    if (status != platf::capture_e::ok || frames != frames_per_iteration) {
      state.SkipWithError("the capture loop ended early");
      return;
    }
    const double per_frame = std::chrono::duration<double>(clock_type::now() - start).count() / frames;
    total += per_frame;
    // The batch is reported as the time of one frame, so the printed time is per frame and not per
    // 60.
    state.SetIterationTime(per_frame);
  }
  report(state, total / static_cast<double>(state.iterations()), width, height);
}

void ram_cursor_blend(benchmark::State &state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  xshm_per_frame(width, height);
  card_setup_t setup;
  if (!setup.make<platf::kms::display_ram_t>(width, height)) {
    state.SkipWithError("no display on the scripted card");
    return;
  }
  // The cursor is fetched once, before the clock starts, so the loop times the blend alone.
  setup.disp->update_cursor();
  // The downcast holds because make has just built this very type.
  auto img = static_cast<platf::kms::display_ram_t &>(*setup.disp).alloc_img();
  double total = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    for (int i = 0; i < frames_per_iteration; ++i) {
      setup.disp->blend_cursor(*img);
    }
    benchmark::DoNotOptimize(img->data[0]);
    const double per_frame = std::chrono::duration<double>(clock_type::now() - start).count() / frames_per_iteration;
    total += per_frame;
    state.SetIterationTime(per_frame);
  }
  report(state, total / static_cast<double>(state.iterations()), width, height);
}

} // namespace

// The iteration count is fixed because the reported time is a sixtieth of the time spent: a count
// chosen from it would run about 60 times too long. Twenty iterations make 1200 frames per size.
BENCHMARK(vram_handover)->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
// The sizes match those above, so when both benchmarks run in one process this one takes its peer
// times from the cache.
BENCHMARK(ram_cursor_blend)->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
