// The host's video road at 60 frames per second (1080p unless asked for
// another size) on an Xvfb desktop this program starts: X11 capture, libx264
// (ultrafast unless asked for another preset, zerolatency) on the capture
// thread and a session's encode loop, then what the video sender does to each packet (the
// split into 1024-byte packets, 20 % Reed-Solomon parity, AES-GCM). Measured
// against ffmpeg grabbing the same desktop into libx264 with the same preset,
// tune, size, rate, bit rate and 4:2:0 pixels, in the same run, twice:
//
//   equal settings   both sides with the same thread count T for the encoder
//                    and the scaler, T slices per frame, and the host's
//                    scaler flags (lanczos, accurate rounding) and rate
//                    control (the bit rate as its least and most, a buffer
//                    of one frame's bits)
//   own defaults     the host with its default min_threads, ffmpeg left to
//                    its own choices (threads for every processor, bicubic);
//                    preset, tune, rate and the rest as in the equal settings
//
// The runs are interleaved (host, ffmpeg, then ffmpeg, host in the next round
// ...), so that load from elsewhere on the machine falls on both sides alike;
// each ratio is the median over the rounds of host / ffmpeg:
//
//   cpu_ratio         CPU time per streamed frame (the whole process: capture,
//                     colour conversion, encoder threads, packetizer; ffmpeg's
//                     from its rusage)
//   p50/p99_ratio     capture-to-last-packet latency percentiles; the host's
//                     from the capture stamp to the last sealed packet of the
//                     frame, ffmpeg's from its grab's wall-clock stamp (its
//                     packets' time stamps) to the frame's line on a pipe
//   frames_dropped    frames of a 60 fps clock, from the first picture
//                     captured to the last, that never went out with a
//                     picture of their own (the host's worst round)
//
// Below 1 the host does better. A second process paints moving rectangles at
// 60 Hz, so that every frame changes. Not run by ctest:
//
//   taskset -c 0-7 build/default/bench/vt_bench_video [--seconds=N] [--rounds=R] [--threads=T]
//                                                    [--size=WxH] [--preset=P]
//
// N (default 60) is the length of each run, R (default 1) the rounds, T
// (default 4) the thread count of the equal settings, WxH (default 1920x1080)
// the desktop and stream size, P (default ultrafast) both sides' libx264
// preset. The last line reads
// "equal settings: cpu_ratio R p50_ratio R p99_ratio R frames_dropped N".
// With --host-only --threads=T1,T2,... the host runs alone at each
// min_threads in turn, which shows the one a size and preset needs.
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

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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

struct options_t {
  int seconds = 60;
  int rounds = 1;
  int threads = 4;
  int width = 1920, height = 1080;
  std::string preset = "ultrafast";
  bool host_only = false;  // the host alone at each of --threads=T,T2,...
  std::vector<int> host_threads;
};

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
      xcb_rectangle_t r{static_cast<std::int16_t>(random() % screen->width_in_pixels),
                        static_cast<std::int16_t>(random() % screen->height_in_pixels),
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

// The desktop both sides capture, with the painter on it.
struct desktop_t {
  std::unique_ptr<vt::test::x_server_t> server;
  std::unique_ptr<vt::test::child_process_t> painter;
};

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

double seconds_of(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Of an even count, the mean of the middle two.
double median(std::vector<double> values) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Installs X11 capture as the pipeline's platform and probes with libx264.
bool prepare_host(const options_t &options, std::string &why) {
  platf::window_system = platf::window_system_e::x11;
  platf::sources = static_cast<std::uint64_t>(platf::source_e::x11);
  video::set_platform_calls({
    .make_display = platf::x11_display,
    .render_device_path = {},
    .discover_capture_sources = [] { return 0; },
    .display_names = [](platf::mem_type_e) { return platf::x11_display_names(); },
  });
  config::video.encoder = "software";
  config::video.sw_preset = options.preset;
  config::video.sw_tune = "zerolatency";
  fec_init();
  task_pool.start(1);  // the shared-memory display refreshes its size there
  if (video::run_encoder_probe() != 0) {
    why = "the encoder probe found no libx264 on the X11 desktop";
    return false;
  }
  return true;
}

// The host's road for `seconds` with `min_threads`: a session's video thread,
// and here the video sender's work on every packet it posts.
result_t run_host(const options_t &options, int min_threads) {
  const int seconds = options.seconds;
  config::video.min_threads = min_threads;
  video::config_t config;
  config.width = options.width;
  config.height = options.height;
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
  const double cpu_before = cpu_seconds_self();
  const auto start = steady::now();
  std::thread video_thread([&] { video::capture(session_mail, config, token); });
  const auto end = start + std::chrono::seconds(seconds);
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
  result.cpu_per_frame_s = (cpu_seconds_self() - cpu_before) / static_cast<double>(std::max(1L, result.frames));
  return result;
}

// ffmpeg's command line; `threads` > 0 gives the equal settings.
std::vector<std::string> ffmpeg_argv(const options_t &options, const std::string &ffmpeg, const std::string &display,
                                     long frames, int threads) {
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error"};
  if (threads > 0) {
    argv.insert(argv.end(), {"-filter_threads", std::to_string(threads)});
  }
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  argv.insert(argv.end(), {"-f", "x11grab", "-video_size", size, "-framerate", std::to_string(fps), "-i",
                           display, "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", options.preset,
                           "-tune", "zerolatency", "-b:v", std::to_string(bitrate_kbps) + "k", "-pix_fmt",
                           "yuv420p"});
  if (threads > 0) {
    // An explicit scale filter: ffmpeg 5.1 passes -sws_flags to no scaler that
    // it inserts for a format conversion alone (they stay bicubic). The rate
    // control is the host's: its buffer holds one frame, which makes libx264
    // steer each row's quantiser.
    const std::string rate = std::to_string(bitrate_kbps) + "k";
    argv.insert(argv.end(), {"-vf", "scale=flags=lanczos+accurate_rnd", "-threads", std::to_string(threads),
                             "-slices", std::to_string(threads), "-maxrate", rate, "-minrate", rate, "-bufsize",
                             std::to_string(bitrate_kbps * 1000 / fps)});
  }
  // Its packets keep the grab's wall-clock stamp (in microseconds), and each
  // frame's line leaves on a pipe as it is muxed.
  argv.insert(argv.end(), {"-copyts", "-enc_time_base", "-1", "-flush_packets", "1", "-f", "framecrc", "pipe:1"});
  return argv;
}

// ffmpeg for `seconds`: its CPU per frame from its rusage, its latency from
// the frames' lines as they arrive.
std::optional<result_t> run_ffmpeg(const options_t &options, const std::string &ffmpeg, const std::string &display,
                                   int threads) {
  const long frames = static_cast<long>(options.seconds) * fps;
  auto argv = ffmpeg_argv(options, ffmpeg, display, frames, threads);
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
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.frames == 0) {
    return std::nullopt;
  }
  result.cpu_per_frame_s = (seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)) / static_cast<double>(result.frames);
  return result;
}

struct pair_t {
  result_t host, ffmpeg;
  double cpu_ratio() const { return host.cpu_per_frame_s / ffmpeg.cpu_per_frame_s; }
  double ratio(double p) const { return percentile(host.latencies_ms, p) / percentile(ffmpeg.latencies_ms, p); }
};

void print_run(int round, const char *side, const std::string &settings, const result_t &r) {
  std::printf("%-5d %-7s %-26s %7ld %8ld %13.2f %8.1f %8.1f\n", round, side, settings.c_str(), r.frames, r.dropped(),
              r.cpu_per_frame_s * 1000, percentile(r.latencies_ms, 50), percentile(r.latencies_ms, 99));
  std::fflush(stdout);
}

struct summary_t {
  double cpu = NAN, p50 = NAN, p99 = NAN;
  long host_dropped = 0, ffmpeg_dropped = 0;
};

summary_t summarise(const std::vector<pair_t> &pairs) {
  summary_t s;
  std::vector<double> cpu, p50, p99;
  for (const auto &p : pairs) {
    cpu.push_back(p.cpu_ratio());
    p50.push_back(p.ratio(50));
    p99.push_back(p.ratio(99));
    s.host_dropped = std::max(s.host_dropped, p.host.dropped());
    s.ffmpeg_dropped = std::max(s.ffmpeg_dropped, p.ffmpeg.dropped());
  }
  s.cpu = median(cpu);
  s.p50 = median(p50);
  s.p99 = median(p99);
  return s;
}

void print_summary(const char *what, const summary_t &s) {
  std::printf("%s: cpu_ratio %.2f p50_ratio %.2f p99_ratio %.2f frames_dropped %ld (ffmpeg %ld)\n", what, s.cpu,
              s.p50, s.p99, s.host_dropped, s.ffmpeg_dropped);
}

int run(const options_t &options) {
  std::string why;
  desktop_t d;
  d.server = vt::test::x_server_t::xvfb(std::to_string(options.width) + "x" + std::to_string(options.height), {}, why);
  if (!d.server) {
    std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
    return 2;
  }
  setenv("DISPLAY", d.server->display().c_str(), 1);
  d.painter = std::make_unique<vt::test::child_process_t>(std::vector<std::string>{self_path(), "--paint"});
  const std::string ffmpeg = vt::test::find_program("ffmpeg");
  if (ffmpeg.empty()) {
    std::fprintf(stderr, "ffmpeg is not installed\n");
    return 2;
  }
  if (!prepare_host(options, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  const int host_default_threads = config::video_t{}.min_threads;
  {
    // The desktop, the painter and the first segments and encoders settle
    // before anything is measured.
    options_t warm_up = options;
    warm_up.seconds = 3;
    run_host(warm_up, options.threads);
    run_ffmpeg(warm_up, ffmpeg, d.server->display(), options.threads);
  }
  if (options.host_only) {
    // Which min_threads keeps the frame rate at this size and preset.
    std::printf("%-5s %-7s %-26s %7s %8s %13s %8s %8s\n", "round", "side", "settings", "frames", "dropped",
                "cpu_ms/frame", "p50_ms", "p99_ms");
    for (int round = 1; round <= options.rounds; ++round) {
      for (const int threads : options.host_threads) {
        print_run(round, "host", "min_threads " + std::to_string(threads), run_host(options, threads));
      }
    }
    return 0;
  }
  const std::string equal = "equal (" + std::to_string(options.threads) + " threads)";
  const std::string host_default = "default (min_threads " + std::to_string(host_default_threads) + ")";

  std::printf("%-5s %-7s %-26s %7s %8s %13s %8s %8s\n", "round", "side", "settings", "frames", "dropped",
              "cpu_ms/frame", "p50_ms", "p99_ms");
  std::vector<pair_t> equal_pairs, default_pairs;
  for (int round = 1; round <= options.rounds; ++round) {
    const bool host_first = round % 2 == 1;
    for (const bool equal_settings : {true, false}) {
      pair_t pair;
      bool ok = true;
      const auto &label = equal_settings ? equal : host_default;
      const int host_threads = equal_settings ? options.threads : host_default_threads;
      const int ffmpeg_threads = equal_settings ? options.threads : 0;
      for (const bool host_turn : {host_first, !host_first}) {
        if (host_turn) {
          pair.host = run_host(options, host_threads);
          print_run(round, "host", label, pair.host);
        } else if (auto theirs = run_ffmpeg(options, ffmpeg, d.server->display(), ffmpeg_threads)) {
          pair.ffmpeg = *theirs;
          print_run(round, "ffmpeg", equal_settings ? equal : "default", pair.ffmpeg);
        } else {
          std::printf("%-5d ffmpeg failed\n", round);
          ok = false;
        }
      }
      if (ok) {
        (equal_settings ? equal_pairs : default_pairs).push_back(pair);
      }
    }
  }
  if (equal_pairs.empty() || default_pairs.empty()) {
    std::fprintf(stderr, "ffmpeg failed: no ratios\n");
    return 1;
  }
  std::printf("\n");
  print_summary(("own defaults (host min_threads " + std::to_string(host_default_threads) + ", ffmpeg its own)").c_str(),
                summarise(default_pairs));
  const auto s = summarise(equal_pairs);
  print_summary(("equal settings (" + std::to_string(options.threads) +
                 " threads, lanczos+accurate_rnd scaling, " + std::to_string(options.threads) + " slices)").c_str(),
                s);
  std::printf("equal settings: cpu_ratio %.2f p50_ratio %.2f p99_ratio %.2f frames_dropped %ld\n", s.cpu, s.p50,
              s.p99, s.host_dropped);
  return 0;
}

} // namespace

// --paint runs the painter; see the top of the file for the other options.
int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--paint") == 0) {
    return paint();
  }
  options_t options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char *name) -> std::optional<int> {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) {
        return std::nullopt;
      }
      return std::max(1, std::atoi(arg.c_str() + prefix.size()));
    };
    auto text = [&](const char *name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      return arg.rfind(prefix, 0) == 0 ? std::optional(arg.substr(prefix.size())) : std::nullopt;
    };
    if (auto v = value("seconds")) {
      options.seconds = *v;
    } else if (auto v = value("rounds")) {
      options.rounds = *v;
    } else if (auto t = text("threads")) {
      // A list for --host-only; the first is the equal settings' count.
      std::istringstream list(*t);
      for (std::string n; std::getline(list, n, ',');) {
        options.host_threads.push_back(std::max(1, std::atoi(n.c_str())));
      }
      options.threads = options.host_threads.empty() ? options.threads : options.host_threads.front();
    } else if (auto t = text("size"); t && std::sscanf(t->c_str(), "%dx%d", &options.width, &options.height) == 2) {
    } else if (auto t = text("preset")) {
      options.preset = *t;
    } else if (arg == "--host-only") {
      options.host_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--rounds=R] [--threads=T] [--size=WxH] [--preset=P]\n"
                           "       %s --host-only --threads=T1,T2,... [--seconds=N] [--size=WxH] [--preset=P]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (options.host_threads.empty()) {
    options.host_threads.push_back(options.threads);
  }
  mail::hub = mail::make_hub();
  return run(options);
}
