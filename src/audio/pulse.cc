// The PulseAudio back-end of the platform's audio control: one context on a
// threaded main loop, the host's three virtual null sinks, and recorders over
// the simple API, each with a connection of its own.
//
// Requests are made under the loop's lock on the caller's thread; their reply
// callbacks run on the loop thread and ring the request's alarm. A caller waits
// a bounded time: a request the server does not answer, or one the library
// cancels because the context went away, fails instead of blocking.
#include "src/platform/audio.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/safe.h"
#include "src/core/utility.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platf::pa {

namespace {

using namespace std::chrono_literals;

// How long a caller waits for the server: a reply, the connection, the goodbye.
constexpr auto request_timeout = 5s;
constexpr auto connect_timeout = 5s;
constexpr auto disconnect_timeout = 2s;

// Speaker index (front left, front right, front centre, low frequency, back
// left, back right, side left, side right) to channel position.
constexpr std::array<pa_channel_position_t, 8> speaker_positions = {
  PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
  PA_CHANNEL_POSITION_LFE,        PA_CHANNEL_POSITION_REAR_LEFT,   PA_CHANNEL_POSITION_REAR_RIGHT,
  PA_CHANNEL_POSITION_SIDE_LEFT,  PA_CHANNEL_POSITION_SIDE_RIGHT,
};

constexpr std::uint8_t speaker_order[8] = {0, 1, 2, 3, 4, 5, 6, 7};

struct virtual_sink_t {
  const char *name;
  int channels;
  const char *label;  // as warnings name it
};

// In the order they are made.
constexpr std::array<virtual_sink_t, 3> virtual_sinks = {{
  {"sink-vantorel-stereo", 2, "stereo"},
  {"sink-vantorel-surround51", 6, "surround-51"},
  {"sink-vantorel-surround71", 8, "surround-71"},
}};

enum class ctx_event_e { ready = 0, terminated = 1, failed = 2 };

using loop_t = util::uniq_ptr<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using ctx_t = util::uniq_ptr<pa_context, pa_context_unref>;
using simple_t = util::uniq_ptr<pa_simple, pa_simple_free>;

class loop_lock_t {
public:
  explicit loop_lock_t(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~loop_lock_t() { pa_threaded_mainloop_unlock(loop_); }
  loop_lock_t(const loop_lock_t &) = delete;
  loop_lock_t &operator=(const loop_lock_t &) = delete;

private:
  pa_threaded_mainloop *loop_;
};

// One request's reply slot, the user data of its callbacks. It outlives the
// operation: the caller waits for the ring, or cancels under the loop lock,
// after which the library calls nothing with it.
struct reply_t {
  explicit reply_t(int fail) : fail(fail) {}
  safe::alarm_raw_t<int> alarm;
  const int fail;  // the status of a request that got no reply
};

// A reply of records, handled one by one; `what` starts the error line.
template <class Handler>
struct list_reply_t : reply_t {
  list_reply_t(Handler handler, std::string what) : reply_t(-1), handler(std::move(handler)), what(std::move(what)) {}
  Handler handler;
  std::string what;
};

std::string error_text(pa_context *ctx) {
  return pa_strerror(pa_context_errno(ctx));
}

void on_operation_state(pa_operation *op, void *userdata) {
  if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
    auto *reply = static_cast<reply_t *>(userdata);
    reply->alarm.ring(reply->fail);
  }
}

void on_success(pa_context *, int success, void *userdata) {
  static_cast<reply_t *>(userdata)->alarm.ring(success ? 0 : 1);
}

void on_index(pa_context *, std::uint32_t index, void *userdata) {
  static_cast<reply_t *>(userdata)->alarm.ring(static_cast<int>(index));
}

template <class Info, class Handler>
void on_record(pa_context *ctx, const Info *info, int eol, void *userdata) {
  auto *reply = static_cast<list_reply_t<Handler> *>(userdata);
  if (eol < 0) {
    BOOST_LOG(logging::error) << reply->what << error_text(ctx);
    reply->alarm.ring(-1);
  } else if (eol > 0) {
    reply->alarm.ring(0);
  } else {
    reply->handler(*info);
  }
}

template <class Handler>
void on_server_info(pa_context *ctx, const pa_server_info *info, void *userdata) {
  auto *reply = static_cast<list_reply_t<Handler> *>(userdata);
  if (!info) {
    BOOST_LOG(logging::error) << reply->what << error_text(ctx);
    reply->alarm.ring(-1);
    return;
  }
  reply->handler(*info);
  reply->alarm.ring(0);
}

// The module arguments of a virtual sink: 48 kHz float, its channel map, and
// its own name as the description.
std::string null_sink_args(const virtual_sink_t &sink) {
  std::string args = std::string("rate=48000 sink_name=") + sink.name +
                     " format=float channels=" + std::to_string(sink.channels) + " channel_map=";
  for (int i = 0; i < sink.channels; ++i) {
    args += (i ? "," : "");
    args += pa_channel_position_to_string(speaker_positions[speaker_order[i]]);
  }
  return args + " sink_properties=device.description=" + sink.name;
}

class mic_attr_t : public mic_t {
public:
  explicit mic_attr_t(simple_t mic) : mic_(std::move(mic)) {}

  capture_e sample(std::vector<float> &frame) override {
    int error = 0;
    if (pa_simple_read(mic_.get(), frame.data(), frame.size() * sizeof(float), &error) < 0) {
      BOOST_LOG(logging::error) << "pa_simple_read() failed: " << pa_strerror(error);
      return capture_e::error;
    }
    return capture_e::ok;
  }

private:
  simple_t mic_;
};

// A recorder of `source`, one frame per fragment so that frames arrive as they
// are played rather than in large chunks.
std::unique_ptr<mic_t> make_mic(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                std::uint32_t frame_size, const std::string &source) {
  if (channels < 1 || channels > int(speaker_positions.size())) {
    BOOST_LOG(logging::error) << "Unsupported recording layout: " << channels << " channels";
    return nullptr;
  }
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sample_rate, std::uint8_t(channels)};
  pa_channel_map map{};
  map.channels = std::uint8_t(channels);
  for (int i = 0; i < channels; ++i) {
    if (mapping[i] >= speaker_positions.size()) {
      BOOST_LOG(logging::error) << "Unsupported recording layout: speaker " << int(mapping[i]);
      return nullptr;
    }
    map.map[i] = speaker_positions[mapping[i]];
  }
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  attr.fragsize = frame_size * std::uint32_t(channels) * sizeof(float);

  int error = 0;
  simple_t mic(pa_simple_new(nullptr, "vantorel", PA_STREAM_RECORD, source.c_str(), "vantorel-record", &format, &map,
                             &attr, &error));
  if (!mic) {
    BOOST_LOG(logging::error) << "pa_simple_new() failed: " << pa_strerror(error);
    return nullptr;
  }
  return std::make_unique<mic_attr_t>(std::move(mic));
}

class server_t : public audio_control_t {
public:
  server_t() = default;
  ~server_t() override;
  server_t(const server_t &) = delete;
  server_t &operator=(const server_t &) = delete;

  bool init();

  int set_sink(const std::string &sink) override;
  std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                    std::uint32_t frame_size) override;
  bool is_sink_available(const std::string &sink) override;
  std::optional<sink_t> sink_info() override;

private:
  void on_state(pa_context *ctx);
  // Starts a request under the loop lock and waits for its status (reply.fail
  // when no reply came in time). `start` returns the operation; nothing when
  // the library did not start it, and `not_started` is then logged.
  template <class Start>
  std::optional<int> request(reply_t &reply, Start &&start, const char *not_started);
  std::string context_error();

  std::uint32_t load_null(const virtual_sink_t &sink);
  void unload_null(std::uint32_t index);
  std::string get_default_sink_name();
  // The sink's monitor source; `playing` (when given) tells whether streams play into it.
  std::string get_monitor_name(const std::string &sink, bool *playing = nullptr);
  void restart_render_clock(const std::string &sink);
  bool on_pipewire();

  // Released in reverse order: the context before its loop.
  loop_t loop_;
  ctx_t ctx_;
  std::mutex requested_mutex_;
  std::string requested_sink_;  // the sink set_sink last made the default
  std::array<std::uint32_t, 3> index_{PA_INVALID_INDEX, PA_INVALID_INDEX, PA_INVALID_INDEX};
  std::unique_ptr<safe::event_t<ctx_event_e>> events_;
  std::unique_ptr<std::function<void(pa_context *)>> events_cb_;
  bool worker_started_ = false;
};

void server_t::on_state(pa_context *ctx) {
  switch (pa_context_get_state(ctx)) {
    case PA_CONTEXT_CONNECTING:
      BOOST_LOG(logging::debug) << "Connecting to pulseaudio";
      break;
    case PA_CONTEXT_READY:
      events_->raise(ctx_event_e::ready);
      break;
    case PA_CONTEXT_FAILED:
      BOOST_LOG(logging::debug) << "Pulseadio context failed";
      events_->raise(ctx_event_e::failed);
      break;
    case PA_CONTEXT_TERMINATED:
      BOOST_LOG(logging::debug) << "Pulseadio context terminated";
      events_->raise(ctx_event_e::terminated);
      break;
    default:
      break;
  }
}

bool server_t::init() {
  events_ = std::make_unique<safe::event_t<ctx_event_e>>();
  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_) {
    BOOST_LOG(logging::error) << "Couldn't create pulseaudio main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(loop_.get(), "vt-pulse");
  ctx_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "vantorel"));
  if (!ctx_) {
    BOOST_LOG(logging::error) << "Couldn't create pulseaudio context";
    return false;
  }
  using state_cb_t = std::function<void(pa_context *)>;
  events_cb_ = std::make_unique<state_cb_t>([this](pa_context *ctx) { on_state(ctx); });
  pa_context_set_state_callback(
    ctx_.get(), [](pa_context *ctx, void *userdata) { (*static_cast<state_cb_t *>(userdata))(ctx); },
    events_cb_.get());

  // The loop does not run yet, so no lock is needed.
  if (pa_context_connect(ctx_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) != 0) {
    BOOST_LOG(logging::error) << "Couldn't connect to pulseaudio: " << error_text(ctx_.get());
    return false;
  }
  if (pa_threaded_mainloop_start(loop_.get()) < 0) {
    BOOST_LOG(logging::error) << "Couldn't run pulseaudio main loop";
    return false;
  }
  worker_started_ = true;

  auto event = events_->pop(connect_timeout);
  if (!event) {
    BOOST_LOG(logging::error) << "Couldn't connect to pulseaudio: no answer within "
                              << std::chrono::seconds(connect_timeout).count() << " seconds";
    return false;
  }
  if (*event == ctx_event_e::failed) {
    BOOST_LOG(logging::error) << "Couldn't connect to pulseaudio: " << context_error();
    return false;
  }
  return true;
}

server_t::~server_t() {
  for (auto index : index_) {
    unload_null(index);
  }
  if (worker_started_) {
    bool connected;
    {
      loop_lock_t lock(loop_.get());
      connected = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()));
      if (connected) {
        pa_context_disconnect(ctx_.get());
      }
    }
    if (connected) {
      const auto deadline = std::chrono::steady_clock::now() + disconnect_timeout;
      while (auto event = events_->pop(deadline - std::chrono::steady_clock::now())) {
        if (*event != ctx_event_e::ready) {
          break;
        }
      }
    }
    pa_threaded_mainloop_stop(loop_.get());
  }
  if (ctx_) {
    pa_context_set_state_callback(ctx_.get(), nullptr, nullptr);
  }
}

std::string server_t::context_error() {
  loop_lock_t lock(loop_.get());
  return error_text(ctx_.get());
}

template <class Start>
std::optional<int> server_t::request(reply_t &reply, Start &&start, const char *not_started) {
  pa_operation *op;
  {
    loop_lock_t lock(loop_.get());
    op = start();
    if (!op) {
      if (not_started) {
        BOOST_LOG(logging::error) << not_started << error_text(ctx_.get());
      }
      return std::nullopt;
    }
    pa_operation_set_state_callback(op, on_operation_state, &reply);
  }
  const bool answered = reply.alarm.wait_for(request_timeout);
  loop_lock_t lock(loop_.get());
  if (!answered && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    BOOST_LOG(logging::error) << "PulseAudio did not answer within "
                              << std::chrono::seconds(request_timeout).count() << " seconds";
    pa_operation_cancel(op);  // rings reply.fail
  }
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return reply.alarm.status();
}

std::uint32_t server_t::load_null(const virtual_sink_t &sink) {
  const auto args = null_sink_args(sink);
  BOOST_LOG(logging::debug) << "null-sink args: " << args;
  reply_t reply(static_cast<int>(PA_INVALID_INDEX));
  const auto status = request(
    reply,
    [&] { return pa_context_load_module(ctx_.get(), "module-null-sink", args.c_str(), on_index, &reply); },
    nullptr);
  return static_cast<std::uint32_t>(status.value_or(reply.fail));
}

void server_t::unload_null(std::uint32_t index) {
  if (index == PA_INVALID_INDEX) {
    return;
  }
  reply_t reply(1);
  const auto status =
    request(reply, [&] { return pa_context_unload_module(ctx_.get(), index, on_success, &reply); }, nullptr);
  if (status != 0) {
    BOOST_LOG(logging::error) << "Couldn't unload null-sink with index [" << index << "]: " << context_error();
  }
}

std::string server_t::get_default_sink_name() {
  std::string name;
  auto handler = [&](const pa_server_info &info) {
    // "auto_null" and "@DEFAULT_SINK@" are the placeholders PipeWire's pulse
    // server names while it has no real sink (which one depends on how far its
    // session manager got): no default sink, and not one that could be made
    // the default again.
    const std::string_view reported = info.default_sink_name ? info.default_sink_name : "";
    if (!reported.empty() && reported != "auto_null" && reported != "@DEFAULT_SINK@") {
      name = reported;
    }
  };
  list_reply_t<decltype(handler)> reply(handler, "Couldn't get pulseaudio server info: ");
  request(
    reply, [&] { return pa_context_get_server_info(ctx_.get(), on_server_info<decltype(handler)>, &reply); },
    nullptr);
  return name;
}

std::string server_t::get_monitor_name(const std::string &sink, bool *playing) {
  std::string monitor;
  auto handler = [&](const pa_sink_info &info) {
    if (info.monitor_source_name) {
      monitor = info.monitor_source_name;
    }
    if (playing) {
      *playing = info.state == PA_SINK_RUNNING;
    }
  };
  list_reply_t<decltype(handler)> reply(handler, "Couldn't get pulseaudio sink info for [" + sink + "]: ");
  request(
    reply,
    [&] {
      return pa_context_get_sink_info_by_name(ctx_.get(), sink.c_str(), on_record<pa_sink_info, decltype(handler)>,
                                              &reply);
    },
    nullptr);
  return monitor;
}

std::optional<sink_t> server_t::sink_info() {
  int found = 0;
  auto handler = [&](const pa_sink_info &info) {
    for (std::size_t i = 0; i < virtual_sinks.size(); ++i) {
      if (info.name && std::string_view(info.name) == virtual_sinks[i].name) {
        index_[i] = info.owner_module;
        ++found;
      }
    }
  };
  list_reply_t<decltype(handler)> reply(handler, "Couldn't get pulseaudio sink info: ");
  const auto status = request(
    reply,
    [&] { return pa_context_get_sink_info_list(ctx_.get(), on_record<pa_sink_info, decltype(handler)>, &reply); },
    "Couldn't create card info operation: ");
  if (status != 0) {
    return std::nullopt;
  }

  sink_t sink;
  sink.host = get_default_sink_name();
  for (std::size_t i = 0; i < virtual_sinks.size(); ++i) {
    if (index_[i] != PA_INVALID_INDEX) {
      continue;
    }
    index_[i] = load_null(virtual_sinks[i]);
    if (index_[i] == PA_INVALID_INDEX) {
      BOOST_LOG(logging::warning) << "Couldn't create virtual sink for " << virtual_sinks[i].label << ": "
                                  << context_error();
    } else {
      ++found;
    }
  }
  if (sink.host.empty()) {
    BOOST_LOG(logging::warning) << "Couldn't find an active default sink. Continuing with virtual audio only.";
  }
  if (found == int(virtual_sinks.size())) {
    sink.null = sink_t::null_t{virtual_sinks[0].name, virtual_sinks[1].name, virtual_sinks[2].name};
  }
  return sink;
}

int server_t::set_sink(const std::string &sink) {
  BOOST_LOG(logging::info) << "Setting default sink to: [" << sink << "]";
  reply_t reply(1);
  const auto status = request(
    reply, [&] { return pa_context_set_default_sink(ctx_.get(), sink.c_str(), on_success, &reply); },
    "Couldn't create set default-sink operation: ");
  if (!status) {
    return -1;
  }
  if (*status != 0) {
    BOOST_LOG(logging::error) << "Couldn't set default-sink [" << sink << "]: " << context_error();
    return -1;
  }
  std::lock_guard lock(requested_mutex_);
  requested_sink_ = sink;
  return 0;
}

std::unique_ptr<mic_t> server_t::microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                            std::uint32_t frame_size) {
  std::string sink = config::audio.audio_sink;
  if (sink.empty()) {
    std::lock_guard lock(requested_mutex_);
    sink = requested_sink_;
  }
  if (sink.empty()) {
    sink = get_default_sink_name();
  }
  std::string monitor;
  bool playing = false;
  if (!sink.empty()) {
    monitor = get_monitor_name(sink, &playing);
    BOOST_LOG(logging::info) << "Found default monitor by name: " << monitor;
  }
  // An empty source name would let the server pick any source, a real
  // microphone among them, and stream the room's sound.
  if (monitor.empty()) {
    BOOST_LOG(logging::error) << "Couldn't find a monitor source to record"
                              << (sink.empty() ? std::string() : " for sink [" + sink + "]");
    return nullptr;
  }
  auto mic = make_mic(mapping, channels, sample_rate, frame_size, monitor);
  if (mic && !playing && !on_pipewire()) {
    restart_render_clock(sink);
  }
  return mic;
}

// A sink that nothing plays into renders ahead in blocks of its longest
// latency (two seconds for a null sink), so a recorder that joins it would get
// its first samples only when the block under way ends. Suspending and resuming
// the sink restarts its clock at once, with the short latency the recorder has
// asked for; nothing plays into it, so nothing is cut short.
// PipeWire's pulse server: its null sinks follow the graph's short quantum and
// have no idle block to cut short, and a suspend there would only stall the
// recorder that has just joined.
bool server_t::on_pipewire() {
  bool pipewire = false;
  auto handler = [&](const pa_server_info &info) {
    pipewire = info.server_name && std::string_view(info.server_name).find("PipeWire") != std::string_view::npos;
  };
  list_reply_t<decltype(handler)> reply(handler, "Couldn't get pulseaudio server info: ");
  request(
    reply, [&] { return pa_context_get_server_info(ctx_.get(), on_server_info<decltype(handler)>, &reply); },
    nullptr);
  return pipewire;
}

void server_t::restart_render_clock(const std::string &sink) {
  for (const int suspend : {1, 0}) {
    reply_t reply(1);
    const auto status = request(
      reply,
      [&] { return pa_context_suspend_sink_by_name(ctx_.get(), sink.c_str(), suspend, on_success, &reply); },
      nullptr);
    if (status != 0) {
      BOOST_LOG(logging::warning) << "Couldn't " << (suspend ? "suspend" : "resume") << " sink [" << sink
                                  << "] to restart its clock: " << context_error();
      if (!suspend) {
        return;
      }
    }
  }
  BOOST_LOG(logging::debug) << "Restarted the clock of idle sink [" << sink << "]";
}

bool server_t::is_sink_available(const std::string &sink) {
  BOOST_LOG(logging::warning) << "audio_control_t::is_sink_available() unimplemented: " << sink;
  return true;
}

} // namespace

} // namespace platf::pa

namespace platf {

std::unique_ptr<audio_control_t> audio_control() {
  auto server = std::make_unique<pa::server_t>();
  if (!server->init()) {
    return nullptr;
  }
  return server;
}

} // namespace platf
