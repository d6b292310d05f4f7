// The recording runs on PulseAudio's asynchronous API rather than the simple
// one: a blocking simple read cannot be interrupted, so a source that stops
// delivering (a server that hangs) would hold the web server's thread in the
// join of a stop for ever. Here a stop wakes the reader at once.
#include "src/audio/bridge/test_mic.h"

#include "src/audio/bridge/bridge.h"
#include "src/audio/bridge/mic_route.h"
#include "src/audio/bridge/tools.h"
#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace sonobus {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t frame_samples = 480;  // 10 ms
constexpr std::size_t frame_bytes = frame_samples * sizeof(float);
constexpr pa_usec_t open_timeout_usec = 5 * PA_USEC_PER_SEC;

// The level of one frame: its RMS, at most 1.
float level_of(const float *samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += double(samples[i]) * double(samples[i]);
  }
  return std::min(1.0F, float(std::sqrt(sum / double(count))));
}

// One record stream with a connection and a main loop of its own.
class recording_t {
public:
  recording_t() = default;
  ~recording_t() { close(); }
  recording_t(const recording_t &) = delete;
  recording_t &operator=(const recording_t &) = delete;

  // Connects and opens the stream on `source` within 5 s; the reason in
  // `error` when that fails.
  bool open(const std::string &source, std::string &error);
  // Publishes a level per frame until `active` is cleared (then wake() makes
  // it notice at once) or the stream fails (logged).
  void run(const std::atomic<bool> &active, std::atomic<float> &level);
  void wake();

private:
  struct locked_t {
    explicit locked_t(pa_threaded_mainloop *loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~locked_t() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop *loop;
  };

  static void signal(void *self) { pa_threaded_mainloop_signal(static_cast<recording_t *>(self)->loop_, 0); }
  std::string context_error() const { return pa_strerror(pa_context_errno(ctx_)); }
  // Waits under the loop's lock until `done` or the open deadline passed.
  template <class Done>
  bool wait_until(Done &&done);
  void close();
  void free_deadline() {
    if (deadline_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
      deadline_ = nullptr;
    }
  }

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *ctx_ = nullptr;
  pa_stream *stream_ = nullptr;
  pa_time_event *deadline_ = nullptr;
  bool timed_out_ = false;  // under the loop's lock
};

template <class Done>
bool recording_t::wait_until(Done &&done) {
  while (!done()) {
    if (timed_out_) {
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

bool recording_t::open(const std::string &source, std::string &error) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    error = "no main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(loop_, "vt-testmic-pa");
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vantorel");
  if (!ctx_) {
    error = "no context";
    return false;
  }
  pa_context_set_state_callback(ctx_, [](pa_context *, void *self) { signal(self); }, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = context_error();
    return false;
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    error = "the main loop did not start";
    return false;
  }
  locked_t lock(loop_);
  deadline_ = pa_context_rttime_new(
    ctx_, pa_rtclock_now() + open_timeout_usec,
    [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
      static_cast<recording_t *>(self)->timed_out_ = true;
      signal(self);
    },
    this);
  const auto context_settled = [this] { return pa_context_get_state(ctx_) != PA_CONTEXT_CONNECTING &&
                                               pa_context_get_state(ctx_) != PA_CONTEXT_AUTHORIZING &&
                                               pa_context_get_state(ctx_) != PA_CONTEXT_SETTING_NAME &&
                                               pa_context_get_state(ctx_) != PA_CONTEXT_UNCONNECTED; };
  if (!wait_until(context_settled) || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    error = timed_out_ ? "the sound server did not answer" : context_error();
    return false;
  }
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 1};
  stream_ = pa_stream_new(ctx_, "vantorel-test-mic", &format, nullptr);
  if (!stream_) {
    error = context_error();
    return false;
  }
  pa_stream_set_state_callback(stream_, [](pa_stream *, void *self) { signal(self); }, this);
  pa_stream_set_read_callback(stream_, [](pa_stream *, std::size_t, void *self) { signal(self); }, this);
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  attr.fragsize = std::uint32_t(frame_bytes);
  // Kept on its source: if that goes, the test ends instead of listening to
  // whatever the server moves it to.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    error = context_error();
    return false;
  }
  const auto stream_settled = [this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; };
  if (!wait_until(stream_settled) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    error = timed_out_ ? "the sound server did not answer" : context_error();
    return false;
  }
  free_deadline();
  return true;
}

void recording_t::run(const std::atomic<bool> &active, std::atomic<float> &level) {
  std::vector<float> frame;
  frame.reserve(frame_samples);
  locked_t lock(loop_);
  while (active.load()) {
    const void *data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY || pa_stream_peek(stream_, &data, &bytes) < 0) {
      BOOST_LOG(logging::warning) << "Sonobus test mic: recording failed: " << context_error();
      return;
    }
    if (bytes == 0) {
      pa_threaded_mainloop_wait(loop_);
      continue;
    }
    // A hole (no data for these bytes) only passes time.
    const auto *samples = static_cast<const float *>(data);
    for (std::size_t i = 0; data && i < bytes / sizeof(float); ++i) {
      frame.push_back(samples[i]);
      if (frame.size() == frame_samples) {
        level.store(level_of(frame.data(), frame.size()));
        frame.clear();
      }
    }
    pa_stream_drop(stream_);
  }
}

void recording_t::wake() {
  if (loop_) {
    locked_t lock(loop_);
    pa_threaded_mainloop_signal(loop_, 0);
  }
}

void recording_t::close() {
  if (!loop_) {
    return;
  }
  {
    locked_t lock(loop_);
    free_deadline();
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

struct test_mic_state_t {
  vt_sync::mutex_t mutex;  // the test lock
  std::atomic<bool> active{false};
  std::atomic<float> level{0.0F};
  std::thread worker VT_GUARDED_BY(mutex);
  std::shared_ptr<recording_t> recording VT_GUARDED_BY(mutex);

  ~test_mic_state_t() {
    vt_sync::lock_t lock(mutex);
    stop_locked();
  }

  void stop_locked() VT_REQUIRES(mutex) {
    active = false;
    if (recording) {
      recording->wake();
    }
    if (worker.joinable()) {
      worker.join();
    }
    recording.reset();
    level = 0.0F;
  }
};

test_mic_state_t &test_mic_state() {
  static test_mic_state_t state;
  return state;
}

std::optional<std::string> choose_source() {
  const auto &s = config::sonobus;
  if (s.sonobus_virtual_audio) {
    if (auto source = find_source(audio::mic_source_name)) {
      return source;
    }
  }
  // Once connected, the route's source; not when the server has lost it (it
  // restarted), which would only make the test fail to open.
  if (auto source = connected_mic_source(); source && find_source(*source)) {
    return source;
  }
  if (!s.sonobus_default_source.empty()) {
    return s.sonobus_default_source;
  }
  if (auto source = find_source("sink-vantorel-stereo.monitor")) {
    return source;
  }
  if (!s.sonobus_output_device.empty()) {
    auto monitor = output_device_monitor();
    return monitor ? monitor : s.sonobus_output_device;
  }
  return get_default_source();
}

} // namespace

bool test_mic_start() {
  test_mic_stop();
  auto &t = test_mic_state();
  vt_sync::lock_t lock(t.mutex);
  // A start that came in beside this one may have begun a test meanwhile.
  t.stop_locked();
  const auto source = choose_source();
  if (!source) {
    BOOST_LOG(logging::warning) << "Sonobus test mic: no source configured; unable to start.";
    return false;
  }
  auto recording = std::make_shared<recording_t>();
  std::string error;
  if (!recording->open(*source, error)) {
    BOOST_LOG(logging::warning) << "Sonobus test mic: unable to record '" << *source << "': " << error;
    return false;
  }
  BOOST_LOG(logging::info) << "Sonobus test mic: recording '" << *source << "'.";
  t.active = true;
  t.level = 0.0F;
  t.recording = recording;
  t.worker = std::thread([&t, recording] {
    host_threads::name_this_thread("vt-testmic");
    recording->run(t.active, t.level);
    t.level = 0.0F;
    t.active = false;
  });
  return true;
}

void test_mic_stop() {
  auto &t = test_mic_state();
  vt_sync::lock_t lock(t.mutex);
  t.stop_locked();
}

bool test_mic_active() {
  return test_mic_state().active.load();
}

float test_mic_level() {
  return test_mic_state().level.load();
}

} // namespace sonobus
