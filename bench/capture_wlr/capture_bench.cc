// Time per frame of Wayland capture into DMA-BUF buffers (the GPU-memory
// display on the test compositor, which copies its picture into each buffer
// as a compositor's copy would; memory files stand in for GBM buffers) against
// X11 shared-memory capture of the same size on Xvfb, interleaved batch by
// batch in the same run, as a ratio (counter ratio_to_xshm; below 1 is faster
// than XShm). Two sizes: 1920x1080 and 3840x2160; cursor drawn, no pacing.
//
//   build/default/bench/vt_bench_capture_wlr
//
// Every frame gets a new buffer, as the grabber asks for one per frame: with
// memory files the compositor's copy into fresh pages (page faults, page-cache
// insertions, and their release when the descriptor closes) takes most of the
// time, far more than the protocol exchange. Runs for about 10 seconds.
#include "src/core/task_pool.h"
#include "src/platform/linux/capture/wlr/grabber_wlr.h"
#include "src/platform/linux/capture/wlr/testing/fake_compositor.h"
#include "src/platform/linux/capture/wlr/testing/memfd_allocator.h"
#include "src/platform/linux/capture/wlr/wlr.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/runtime/sources.h"
#include "support/x_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int frames_per_batch = 60;

video::config_t unpaced() {
  video::config_t config;
  config.framerate = 1'000'000;  // frames as fast as they come
  return config;
}

// Seconds per frame of one batch of captures.
double batch(platf::display_t &display) {
  std::vector<std::shared_ptr<platf::img_t>> pool{display.alloc_img(), display.alloc_img()};
  std::size_t next = 0;
  int frames = 0;
  bool cursor = true;
  const auto start = clock_type::now();
  display.capture(
    [&](std::shared_ptr<platf::img_t> &&, bool captured) { return !captured || ++frames < frames_per_batch; },
    [&](std::shared_ptr<platf::img_t> &out) {
      out = pool[next++ % pool.size()];
      return true;
    },
    &cursor);
  return std::chrono::duration<double>(clock_type::now() - start).count() / frames;
}

// The X11 peer of one size, made once; null (with the reason) when it cannot run.
std::shared_ptr<platf::display_t> xshm_display(int width, int height, std::string &why) {
  struct peer_t {
    std::unique_ptr<vt::test::x_server_t> server;
    std::shared_ptr<platf::display_t> display;
    std::string why;
  };
  static std::vector<std::pair<int, peer_t>> peers;
  for (auto &[w, peer] : peers) {
    if (w == width) {
      why = peer.why;
      return peer.display;
    }
  }
  static const bool pool_started = [] {
    task_pool.start(1);  // the shared-memory display refreshes its size there
    return true;
  }();
  (void)pool_started;
  peer_t peer;
  peer.server = vt::test::x_server_t::xvfb(std::to_string(width) + "x" + std::to_string(height), {}, peer.why);
  if (peer.server) {
    setenv("DISPLAY", peer.server->display().c_str(), 1);
    platf::window_system = platf::window_system_e::x11;
    peer.display = platf::x11_display(platf::mem_type_e::system, "", unpaced());
    if (!peer.display) {
      peer.why = "no X11 shared-memory display";
    }
  }
  why = peer.why;
  auto display = peer.display;
  peers.emplace_back(width, std::move(peer));
  return display;
}

void dmabuf_frames(benchmark::State &state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::string why;
  auto peer = xshm_display(width, height, why);
  if (!peer) {
    state.SkipWithError(why.c_str());
    return;
  }

  wl::set_buffer_allocator_for_test(wl::testing::memfd_allocator({}));
  wl::testing::fake_config_t config;
  config.outputs = {{"FAKE-1", "Benchmark output", 0, 0, width, height, {}, {}}};
  wl::testing::fake_compositor_t compositor(config);
  compositor.set_picture(std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0x5a));
  setenv("WAYLAND_DISPLAY", compositor.socket_path().c_str(), 1);
  auto display = platf::wl_display(platf::mem_type_e::vaapi, "", unpaced());
  if (!display) {
    state.SkipWithError("no Wayland display on the test compositor");
    return;
  }

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const double per_frame = batch(*display);
    theirs += batch(*peer);
    ours += per_frame;
    state.SetIterationTime(per_frame);
  }
  display.reset();
  wl::set_buffer_allocator_for_test({});
  const auto n = static_cast<double>(state.iterations());
  state.counters["xshm_ms"] = theirs / n * 1000;
  state.counters["ratio_to_xshm"] = ours / theirs;
}

} // namespace

BENCHMARK(dmabuf_frames)
  ->Args({1920, 1080})
  ->Args({3840, 2160})
  ->UseManualTime()
  ->Unit(benchmark::kMillisecond)
  ->Iterations(10);
