// The host's video road at 1080p60 on an Xvfb desktop this program starts:
// X11 capture, libx264 (ultrafast, zerolatency) on the capture thread and a
// session's encode loop, then what the video sender does to each packet (the
// split into 1024-byte packets, 20 % Reed-Solomon parity, AES-GCM). Measured
// against ffmpeg grabbing the same desktop into libx264 with the same preset,
// tune, size, rate, bit rate and 4:2:0 pixels (left to itself ffmpeg would
// encode the grab's RGB as 4:4:4), in the same run:
//
//   cpu_ratio_to_ffmpeg       host CPU time per streamed frame (the whole
//                             process: capture, colour conversion, encoder
//                             threads, packetizer), ffmpeg's from its rusage
//   p50/p90/p99_ratio         capture-to-last-packet latency percentiles; the
//                             host's from the capture stamp to the last sealed
//                             packet of the frame, ffmpeg's from its grab's
//                             wall-clock stamp (its packets' time stamps) to
//                             the frame's line on a pipe
//   frames_dropped            frames of a 60 fps clock, from the first picture
//                             captured to the last, that never went out with a
//                             picture of their own (a repeated picture counts)
//
// Below 1 the host does better. A second process paints moving rectangles at
// 60 Hz, so that every frame changes. Not run by ctest:
//
//   build/default/bench/vt_bench_video [--seconds=N]
//
// N (default 60) is the length of each of three runs: the host's, ffmpeg into
// the null muxer (its CPU time) and ffmpeg into a pipe (its latency).
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/core/task_pool.h"
#include "src/crypto/crypto.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/runtime/sources.h"
#include "src/streaming/fec.h"
#include "src/streaming/video_packetizer.h"
#include "src/video/capture.h"
#include "src/video/display_source.h"
#include "src/video/packet.h"
#include "src/video/probe.h"
#include "support/child_process.h"
#include "support/x_server.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int fps = 60;
constexpr int bitrate_kbps = 20000;
int run_seconds = 60;

// ---- the moving picture ------------------------------------------------------------

// Paints 96 rectangles of random colours at random places on the root window
// 60 times a second until killed or the server ends. Runs as a process of its
// own (this program with --paint), so its CPU time counts for neither side.
int paint() {
  int screen_number = 0;
  xcb_connection_t *c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    return 1;
  }
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  std::uint32_t value = 0;
  xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &value);
  std::mt19937 random(7);
  auto next = steady::now();
  for (;;) {
    for (int i = 0; i < 96; ++i) {
      value = random() & 0xffffff;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
      xcb_rectangle_t r{static_cast<std::int16_t>(random() % 1920), static_cast<std::int16_t>(random() % 1080),
                        static_cast<std::uint16_t>(40 + random() % 200), static_cast<std::uint16_t>(20 + random() % 120)};
      xcb_poly_fill_rectangle(c, root, gc, 1, &r);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: drawn before the wait
    if (xcb_connection_has_error(c)) {
      return 0;  // the server went away
    }
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
  }
}

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The desktop both sides capture, with the painter on it; empty with a reason.
struct desktop_t {
  std::unique_ptr<vt::test::x_server_t> server;
  std::unique_ptr<vt::test::child_process_t> painter;
};
desktop_t *desktop(std::string &why) {
  static std::string reason;
  static desktop_t d = [] {
    desktop_t made;
    made.server = vt::test::x_server_t::xvfb("1920x1080", {}, reason);
    if (made.server) {
      setenv("DISPLAY", made.server->display().c_str(), 1);
      made.painter = std::make_unique<vt::test::child_process_t>(std::vector<std::string>{self_path(), "--paint"});
    }
    return made;
  }();
  why = reason;
  return d.server ? &d : nullptr;
}

// ---- measurements --------------------------------------------------------------------

struct result_t {
  double cpu_per_frame_s = 0;
  std::vector<double> latencies_ms;  // one per frame with a picture of its own
  long frames = 0;                   // frames that went out
  std::optional<double> first_capture_s, last_capture_s;  // on any clock

  void captured(double at_s, double latency_ms) {
    latencies_ms.push_back(latency_ms);
    first_capture_s = first_capture_s.value_or(at_s);
    last_capture_s = at_s;
  }
  long dropped() const {
    if (!first_capture_s) {
      return 0;
    }
    const long due = std::lround((*last_capture_s - *first_capture_s) * fps) + 1;
    return std::max(0L, due - static_cast<long>(latencies_ms.size()));
  }
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Installs X11 capture as the pipeline's platform and probes with libx264.
bool prepare_host(std::string &why) {
  platf::window_system = platf::window_system_e::x11;
  platf::sources = static_cast<std::uint64_t>(platf::source_e::x11);
  video::set_platform_calls({
    .make_display = platf::x11_display,
    .render_device_path = {},
    .discover_capture_sources = [] { return 0; },
    .display_names = [](platf::mem_type_e) { return platf::x11_display_names(); },
  });
  config::video.encoder = "software";
  config::video.sw_preset = "ultrafast";
  config::video.sw_tune = "zerolatency";
  fec_init();
  task_pool.start(1);  // the shared-memory display refreshes its size there
  if (video::run_encoder_probe() != 0) {
    why = "the encoder probe found no libx264 on the X11 desktop";
    return false;
  }
  return true;
}

// The host's road for run_seconds: a session's video thread, and here the
// video sender's work on every packet it posts.
result_t run_host() {
  video::config_t config;
  config.width = 1920;
  config.height = 1080;
  config.framerate = fps;
  config.bitrate = bitrate_kbps;
  config.slices_per_frame = 1;
  config.num_ref_frames = 1;
  config.encoder_csc_mode = 0;

  auto packets = mail::hub->queue(mail::video_packets);
  auto session_mail = mail::make_hub();
  auto shutdown = session_mail->event(mail::shutdown);
  auto token = std::make_shared<int>(0);

  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::aes_gcm_t cipher(key, false);
  stream::video_packetizer_t packetizer;
  std::uint64_t iv_counter = 0;
  std::uint32_t sequence = 0;

  result_t result;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = steady::now();
  std::thread video_thread([&] { video::capture(session_mail, config, token); });
  const auto end = start + std::chrono::seconds(run_seconds);
  while (steady::now() < end) {
    auto packet = packets->pop(50ms);
    if (!packet) {
      continue;
    }
    const std::span<const std::uint8_t> payload(packet->data(), static_cast<std::size_t>(packet->data_size()));
    const auto index = static_cast<std::uint32_t>(packet->frame_index());
    if (!packetizer.split({.frame_index = index, .frame_type = std::uint8_t(packet->is_idr() ? 2 : 1)}, payload,
                          1024, 20)) {
      continue;
    }
    for (int b = 0; b < packetizer.block_count(); ++b) {
      const auto &block = packetizer.protect(b, sequence, 0, true);
      packetizer.seal(index * (90000 / fps), &cipher, iv_counter);
      sequence += static_cast<std::uint32_t>(block.packets());
    }
    ++result.frames;
    if (const auto &captured = packet->frame_timestamp) {
      result.captured(std::chrono::duration<double>(captured->time_since_epoch()).count(),
                      std::chrono::duration<double, std::milli>(steady::now() - *captured).count());
    }
  }
  shutdown->raise(true);
  video_thread.join();
  while (packets->pop(0ms)) {
  }
  result.cpu_per_frame_s = (cpu_seconds(RUSAGE_SELF) - cpu_before) / std::max(1L, result.frames);
  return result;
}

std::vector<std::string> ffmpeg_argv(const std::string &ffmpeg, const std::string &display, long frames) {
  return {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size", "1920x1080", "-framerate",
          std::to_string(fps), "-i", display, "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
          "ultrafast", "-tune", "zerolatency", "-b:v", std::to_string(bitrate_kbps) + "k", "-pix_fmt", "yuv420p"};
}

// ffmpeg's CPU per frame, from its rusage, writing to the null muxer.
std::optional<double> ffmpeg_cpu(const std::string &ffmpeg, const std::string &display) {
  const long frames = static_cast<long>(run_seconds) * fps;
  auto argv = ffmpeg_argv(ffmpeg, display, frames);
  argv.insert(argv.end(), {"-f", "null", "-"});
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  vt::test::child_process_t child(argv);
  const auto end = child.wait(std::chrono::seconds(run_seconds * 3 + 30));
  if (!end || end->code != 0) {
    return std::nullopt;
  }
  return (cpu_seconds(RUSAGE_CHILDREN) - before) / static_cast<double>(frames);
}

// ffmpeg's latency: its packets keep the grab's wall-clock stamp (in
// microseconds), and each frame's line leaves on a pipe as it is muxed.
std::optional<result_t> ffmpeg_latency(const std::string &ffmpeg, const std::string &display) {
  const long frames = static_cast<long>(run_seconds) * fps;
  auto argv = ffmpeg_argv(ffmpeg, display, frames);
  argv.insert(argv.end(), {"-copyts", "-enc_time_base", "-1", "-flush_packets", "1", "-f", "framecrc", "pipe:1"});
  std::vector<char *> args;
  for (auto &a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) {
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until the exec
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  result_t result;
  std::string pending;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      // "stream, dts, pts, duration, size, crc"
      const std::string line = pending.substr(0, eol);
      if (line.empty() || line[0] == '#') {
        continue;
      }
      std::istringstream fields(line);
      std::string stream, dts, pts;
      if (std::getline(fields, stream, ',') && std::getline(fields, dts, ',') && std::getline(fields, pts, ',')) {
        ++result.frames;
        const auto grabbed_us = std::stoll(pts);
        result.captured(static_cast<double>(grabbed_us) / 1e6, static_cast<double>(now_us - grabbed_us) / 1000.0);
      }
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.frames == 0) {
    return std::nullopt;
  }
  return result;
}

void stream_1080p60(benchmark::State &state) {
  std::string why;
  auto *d = desktop(why);
  if (!d) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string ffmpeg = vt::test::find_program("ffmpeg");
  if (ffmpeg.empty()) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  if (!prepare_host(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto ours = run_host();
    const auto their_cpu = ffmpeg_cpu(ffmpeg, d->server->display());
    const auto theirs = ffmpeg_latency(ffmpeg, d->server->display());
    state.SetIterationTime(ours.cpu_per_frame_s);
    state.counters["frames"] = static_cast<double>(ours.frames);
    state.counters["frames_dropped"] = static_cast<double>(ours.dropped());
    state.counters["cpu_ms_per_frame"] = ours.cpu_per_frame_s * 1000;
    for (const double p : {50.0, 90.0, 99.0}) {
      const auto name = "p" + std::to_string(static_cast<int>(p));
      state.counters[name + "_ms"] = percentile(ours.latencies_ms, p);
      if (theirs) {
        state.counters[name + "_ratio"] = percentile(ours.latencies_ms, p) / percentile(theirs->latencies_ms, p);
        state.counters["ffmpeg_" + name + "_ms"] = percentile(theirs->latencies_ms, p);
      }
    }
    if (their_cpu) {
      state.counters["ffmpeg_cpu_ms_per_frame"] = *their_cpu * 1000;
      state.counters["cpu_ratio_to_ffmpeg"] = ours.cpu_per_frame_s / *their_cpu;
    }
    if (theirs) {
      state.counters["ffmpeg_frames_dropped"] = static_cast<double>(theirs->dropped());
    }
    if (!their_cpu || !theirs) {
      state.SetLabel("ffmpeg failed: no ratios");
    }
  }
}
BENCHMARK(stream_1080p60)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// --paint runs the painter; --seconds=N shortens (or lengthens) each side's run.
int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--paint") == 0) {
    return paint();
  }
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      run_seconds = std::max(1, std::atoi(argv[i] + 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  mail::hub = mail::make_hub();
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
