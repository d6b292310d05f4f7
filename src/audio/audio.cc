/*
 * Records the host's sound on the session's own thread and encodes it on a second one, with a
 * bounded queue of float frames between them. Concurrent sessions share one counted audio context,
 * made under the holder's mutex by the first and stopped by the last. Either thread can end the
 * pair: the capture stops the queue when it leaves, and the encoder stops it on failure, which the
 * capture notices before its next frame. Sessions that get no recorder, or lose their encoder,
 * stay parked until shutdown.
 */
#include "src/audio/audio.h"

#include "src/audio/layout.h"
#include "src/audio/opus_encoder.h"
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/mail.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace audio {

namespace {

using namespace std::chrono_literals;

// Between two tries to reopen a recorder that asked to be made anew.
constexpr auto reinit_retry = 5s;

// The mutex guards the count, the context pointer and the factory. The context exists while the
// count is above zero, and the holder owns it; references only count.
struct holder_t {
  std::mutex mutex;
  int count = 0;
  std::unique_ptr<audio_ctx_t> ctx;
  std::function<std::unique_ptr<platf::audio_control_t>()> factory;
};

holder_t &holder() {
  static holder_t instance;
  return instance;
}

void release_audio_ctx() {
  auto &h = holder();
  std::lock_guard lock(h.mutex);
  // The sink is set back while the mutex is still held, so a session starting now cannot build a
  // new context and read the default sink halfway through the restore.
  if (--h.count == 0) {
    stop_audio_control(*h.ctx);
    h.ctx.reset();
  }
}

bool shutdown_requested(safe::event_t<bool> &shutdown) {
  return shutdown.peek() || !shutdown.running();
}

void wait_for_shutdown(safe::event_t<bool> &shutdown) {
  shutdown.view();
}

// The sink to record: the configured one, else the host's default; the virtual
// sink of the layout instead when the client does not want the host's own
// output, or when nothing else is known.
std::string choose_sink(const audio_ctx_t &ctx, const config_t &config, int channels) {
  std::string sink = !config::audio.audio_sink.empty() ? config::audio.audio_sink : ctx.sink.host;
  // A virtual sink replaces even a configured one unless the client asked for host audio. With 6
  // channels and no host_audio flag the result is surround51; with the flag and a known host sink,
  // that sink stays. A channel count other than 2, 6 or 8 leaves the earlier choice in place.
  if (ctx.sink.null && (!(config.flags & host_audio) || sink.empty())) {
    switch (channels) {
      case 2:
        sink = ctx.sink.null->stereo;
        break;
      case 6:
        sink = ctx.sink.null->surround51;
        break;
      case 8:
        sink = ctx.sink.null->surround71;
        break;
      default:
        break;
    }
  }
  return sink;
}

// Chooses the sink, makes it the default when this is the context's first
// capture, and opens its recorder. Null on any failure.
std::unique_ptr<platf::mic_t> open_recorder(audio_ctx_t &ctx, const config_t &config, const layout_t &layout) {
  if (!ctx.control) {
    return nullptr;
  }
  const auto sink = choose_sink(ctx, config, layout.channel_count);
  // The atomic exchange lets exactly one capture per context decide about the default sink. Later
  // captures skip this block and open their recorder with whatever default is set.
  if (!ctx.sink_flag->exchange(true)) {
    if (sink != ctx.sink.host) {
      // Set before the switch is tried, so the context's stop sets the sink back even when
      // set_sink reports a failure.
      ctx.restore_sink = true;
      if (ctx.control->set_sink(sink) != 0) {
        return nullptr;
      }
    } else {
      ctx.restore_sink = false;
    }
  }
  return ctx.control->microphone(layout.mapping.data(), layout.channel_count, layout.sample_rate,
                                 layout.frame_size);
}

// Stops the sample queue and joins the encode thread, however the capture ends.
struct encoder_thread_t {
  sample_queue_t samples;
  std::thread thread;
  // Stopping the queue must come before the join, because the encode thread may be blocked in pop.
  // Without the join, destroying a running std::thread would terminate the process, also when an
  // exception leaves the capture.
  ~encoder_thread_t() {
    samples->stop();
    if (thread.joinable()) {
      thread.join();
    }
  }
};

enum class record_end_e { shutdown, source_failed, encoder_ended };

// Reads frame after frame into the encode thread until one of the three ends.
record_end_e record(safe::event_t<bool> &shutdown, platf::audio_control_t &control,
                    std::unique_ptr<platf::mic_t> &mic, const layout_t &layout, const sample_queue_t &samples) {
  const auto frame_values = std::size_t(layout.frame_size) * std::size_t(layout.channel_count);
  while (!shutdown_requested(shutdown)) {
    if (!samples->running()) {
      return record_end_e::encoder_ended;
    }
    // Each round needs a fresh buffer, since a successful frame is moved into the queue. For
    // stereo with 240 samples per channel it holds 480 floats.
    std::vector<float> frame(frame_values);
    switch (mic->sample(frame)) {
      case platf::capture_e::ok:
        samples->raise(std::move(frame));
        break;
      case platf::capture_e::timeout:
        break;
      case platf::capture_e::reinit:
        BOOST_LOG(logging::info) << "Reinitializing audio capture";
        // The old recorder is released before a new one is requested. Until that succeeds the
        // pointer is null, so the loop leaves only with a working recorder or on shutdown.
        mic.reset();
        while (!(mic = control.microphone(layout.mapping.data(), layout.channel_count, layout.sample_rate,
                                          layout.frame_size))) {
          BOOST_LOG(logging::warning) << "Couldn't re-initialize audio input";
          // This wait doubles as the retry delay, so a shutdown raised during it ends the capture
          // at once instead of after the full interval.
          if (shutdown.view(reinit_retry) || !shutdown.running()) {
            return record_end_e::shutdown;
          }
        }
        break;
      default:
        return record_end_e::source_failed;
    }
  }
  return record_end_e::shutdown;
}

void capture_session(const safe::mail_raw_t::event_t<bool> &shutdown, const config_t &config,
                     const std::weak_ptr<void> &channel_data) {
  auto layout = select_layout(config);
  if (!layout) {
    BOOST_LOG(logging::error) << layout.error();
    init_message(shutdown);
    return;
  }
  // Held until this function returns, including the waits for shutdown, so a session without audio
  // still keeps the shared context alive.
  auto ctx = acquire_audio_ctx();
  if (!ctx) {
    init_message(shutdown);
    return;
  }

  std::unique_ptr<platf::mic_t> mic;
  try {
    mic = open_recorder(*ctx, config, *layout);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Audio capture failed: " << e.what();
  }
  if (!mic) {
    init_message(shutdown);
    return;
  }

  record_end_e end;
  {
    // The inner scope ends the encode thread before the recorder is closed and before any wait for
    // shutdown.
    encoder_thread_t encoder{std::make_shared<safe::queue_t<std::vector<float>>>(sample_queue_frames), {}};
    encoder.thread = std::thread(encodeThread, encoder.samples, config, channel_data);
    pthread_setname_np(encoder.thread.native_handle(), "vt-aencode");
    end = record(*shutdown, *ctx->control, mic, *layout, encoder.samples);
  }
  // Closed here so that a session whose encoder ended does not keep recording while it waits.
  mic.reset();
  // The encoder has logged why it ended; the session goes on without audio.
  if (end == record_end_e::encoder_ended) {
    wait_for_shutdown(*shutdown);
  }
}

} // namespace

void init_message(const safe::mail_raw_t::event_t<bool> &shutdown) {
  BOOST_LOG(logging::error) << "Unable to initialize audio capture. The stream will not have audio.";
  wait_for_shutdown(*shutdown);
}

void capture(safe::mail_t mail, config_t config, std::weak_ptr<void> channel_data) {
  auto shutdown = mail->event(mail::shutdown);
  if (!config::audio.stream_audio) {
    wait_for_shutdown(*shutdown);
    return;
  }
  try {
    capture_session(shutdown, config, channel_data);
  } catch (const std::exception &e) {
    // Nothing is set up any more: the capture ends as a failed recorder does.
    BOOST_LOG(logging::error) << "Audio capture failed: " << e.what();
  }
}

void encodeThread(sample_queue_t samples, config_t config, std::weak_ptr<void> channel_data) {
  auto packets = mail::hub->queue(mail::audio_packets);
  auto layout = select_layout(config);
  if (!layout) {
    BOOST_LOG(logging::error) << layout.error();
    samples->stop();
    return;
  }
  auto encoder = opus_encoder_t::make(*layout);
  if (!encoder) {
    BOOST_LOG(logging::error) << "Couldn't create Opus encoder: " << encoder.error();
    samples->stop();
    return;
  }
  BOOST_LOG(logging::info) << "Opus initialized: " << layout->sample_rate / 1000 << " kHz, "
                           << layout->channel_count << " channels, " << layout->bitrate / 1000
                           << " kbps (total), LOWDELAY";

  const auto frame_values = std::size_t(layout->frame_size) * std::size_t(layout->channel_count);
  std::array<std::uint8_t, max_packet_size> scratch{};
  // An empty result from pop means the queue was stopped, which is the normal way out.
  while (auto frame = samples->pop()) {
    int length = -1;
    // The encoder reads frame_size samples for each channel, so a shorter buffer would be read
    // past its end. A wrong size leaves length at -1 and takes the failure path below.
    if (frame->size() == frame_values) {
      length = encoder->encode(frame->data(), layout->frame_size, scratch.data(), max_packet_size);
    }
    if (length < 0) {
      BOOST_LOG(logging::error) << "Couldn't encode audio: "
                                << (frame->size() == frame_values ? opus_encoder_t::error_text(length)
                                                                  : "a frame of the wrong size");
      samples->stop();
      return;
    }
    // The scratch buffer is reused for the next frame, so each packet gets its own copy, cut to
    // the encoded length.
    util::buffer_t<std::uint8_t> packet{static_cast<std::size_t>(length)};
    std::memcpy(packet.data(), scratch.data(), std::size_t(length));
    packets->raise(channel_data, std::move(packet));
  }
}

audio_ctx_ref_t acquire_audio_ctx() {
  auto &h = holder();
  std::lock_guard lock(h.mutex);
  if (h.count == 0) {
    h.ctx = std::make_unique<audio_ctx_t>();
    if (start_audio_control(*h.ctx) != 0) {
      h.ctx.reset();
      return {};
    }
  }
  ++h.count;
  // The deleter does not free the context; it lowers the holder's count. Each call adds one to
  // that count, while copies of the returned pointer share a single one.
  return audio_ctx_ref_t(h.ctx.get(), [](audio_ctx_t *) { release_audio_ctx(); });
}

int start_audio_control(audio_ctx_t &ctx) {
  ctx.sink_flag = std::make_unique<std::atomic_bool>(false);
  ctx.restore_sink = false;
  // Read without locking: acquire_audio_ctx already holds the holder's mutex, and locking it again
  // here would deadlock.
  auto &factory = holder().factory;
  ctx.control = factory ? factory() : platf::audio_control();
  if (!ctx.control) {
    BOOST_LOG(logging::warning) << "There will be no audio";
    return 0;
  }
  auto sink = ctx.control->sink_info();
  if (!sink) {
    // A control that cannot report its sinks is dropped, so later code has to test only for a
    // missing control.
    ctx.control.reset();
    BOOST_LOG(logging::warning) << "There will be no audio";
    return 0;
  }
  ctx.sink = std::move(*sink);
  return 0;
}

void stop_audio_control(audio_ctx_t &ctx) {
  if (!ctx.restore_sink || !ctx.control) {
    return;
  }
  // The host's sink as reported at the context's start comes first, then the configured one; when
  // both are empty the default stays as it is.
  const auto &sink = !ctx.sink.host.empty() ? ctx.sink.host : config::audio.audio_sink;
  if (!sink.empty()) {
    ctx.control->set_sink(sink);
  }
}

void set_control_factory_for_test(std::function<std::unique_ptr<platf::audio_control_t>()> factory) {
  auto &h = holder();
  std::lock_guard lock(h.mutex);
  // Takes effect when the next context is made; a context already running keeps its control.
  h.factory = std::move(factory);
}

} // namespace audio
