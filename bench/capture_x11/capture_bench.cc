// Capture time per 1920x1080 frame, cursor drawn, of the shared-memory display
// and of the XGetImage display, against `ffmpeg -f x11grab` (which uses shared
// memory) on the same Xvfb in the same run, as ratios (counter ratio_to_ffmpeg;
// below 1 is faster than ffmpeg). ffmpeg 5.1 delivers no frames from a server
// without MIT-SHM, so it has no peer measurement of its own for XGetImage.
//
//   build/default/bench/vt_bench_capture_x11
//
// ffmpeg's per-frame time is the difference of two runs (30 and 330 frames),
// so its start-up does not count. Runs for about 10 seconds.
#include "src/core/task_pool.h"
#include "src/platform/linux/capture/x11/display_x11.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/runtime/sources.h"
#include "support/child_process.h"
#include "support/x_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int frames_per_iteration = 60;

// The one screen every measurement uses, made the default display; empty with
// the reason when it cannot start.
const vt::test::x_server_t *screen(std::string &why) {
  static std::string reason;
  static const auto server = [] {
    auto s = vt::test::x_server_t::xvfb("1920x1080", {}, reason);
    if (s) {
      setenv("DISPLAY", s->display().c_str(), 1);
      platf::window_system = platf::window_system_e::x11;
      task_pool.start(1);  // the shared-memory display refreshes its size there
    }
    return s;
  }();
  why = reason;
  return server.get();
}

// Seconds per frame of ffmpeg grabbing `frames` frames from the screen.
std::optional<double> ffmpeg_run(const std::string &ffmpeg, const std::string &display, int frames) {
  const auto start = clock_type::now();
  vt::test::child_process_t child({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse",
                                   "1", "-framerate", "1000", "-video_size", "1920x1080", "-i", display, "-frames:v",
                                   std::to_string(frames), "-f", "null", "-"});
  const auto end = child.wait(std::chrono::seconds(30));
  if (!end || end->code != 0) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ffmpeg's seconds per frame, measured once.
std::optional<double> ffmpeg_per_frame() {
  static bool done = false;
  static std::optional<double> per_frame;
  if (done) {
    return per_frame;
  }
  done = true;
  std::string why;
  const auto *server = screen(why);
  const std::string ffmpeg = vt::test::find_program("ffmpeg");
  if (server && !ffmpeg.empty()) {
    const auto short_run = ffmpeg_run(ffmpeg, server->display(), 30);
    const auto long_run = ffmpeg_run(ffmpeg, server->display(), 330);
    if (short_run && long_run) {
      per_frame = (*long_run - *short_run) / 300;
    }
  }
  return per_frame;
}

std::shared_ptr<platf::display_t> make_display(bool shm, std::string &why) {
  video::config_t config;
  config.framerate = 1'000'000;  // no pacing: frames as fast as they come
  if (shm) {
    auto disp = platf::x11_display(platf::mem_type_e::system, "", config);
    if (!dynamic_cast<platf::shm_attr_t *>(disp.get())) {
      why = "no shared-memory display";
      return nullptr;
    }
    return disp;
  }
  if (platf::x11::load_x11() || platf::x11::load_xrandr() || platf::x11::load_xfixes()) {
    why = "X libraries missing";
    return nullptr;
  }
  auto disp = std::make_shared<platf::x11_attr_t>(platf::mem_type_e::system);
  if (disp->init("", config) != 0) {
    why = "XGetImage display failed";
    return nullptr;
  }
  return disp;
}

void capture_frames(benchmark::State &state, bool shm) {
  std::string why;
  if (!screen(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto disp = make_display(shm, why);
  if (!disp) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::shared_ptr<platf::img_t>> pool{disp->alloc_img(), disp->alloc_img()};
  bool cursor = true;
  double total = 0;
  for (auto _ : state) {
    int frames = 0;
    std::size_t next = 0;
    const auto start = clock_type::now();
    disp->capture([&](std::shared_ptr<platf::img_t> &&, bool) { return ++frames < frames_per_iteration; },
                  [&](std::shared_ptr<platf::img_t> &out) {
                    out = pool[next++ % pool.size()];
                    return true;
                  },
                  &cursor);
    const double per_frame = std::chrono::duration<double>(clock_type::now() - start).count() / frames;
    total += per_frame;
    state.SetIterationTime(per_frame);
  }
  const double ours = total / static_cast<double>(state.iterations());
  if (const auto theirs = ffmpeg_per_frame()) {
    state.counters["ffmpeg_ms"] = *theirs * 1000;
    state.counters["ratio_to_ffmpeg"] = ours / *theirs;
  }
}

void xshm(benchmark::State &state) {
  capture_frames(state, true);
}
void xgetimage(benchmark::State &state) {
  capture_frames(state, false);
}

} // namespace

BENCHMARK(xshm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(xgetimage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
