// A session's audio: the capture that records the host's sound through the
// platform's audio control, and the encode thread that turns each frame into one
// Opus multistream packet on the process hub's "audio_packets".
//
// The process-wide audio context (the control and the sinks it reported) lives
// from the first session's capture to the end of the last concurrent one; the
// first capture of a context may switch the server's default sink, and the
// context sets it back when it ends.
#pragma once

#include "src/audio/config.h"
#include "src/core/safe.h"
#include "src/platform/audio.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace audio {

// Frames of interleaved float samples from the capture to the encode thread.
using sample_queue_t = std::shared_ptr<safe::queue_t<std::vector<float>>>;
inline constexpr std::uint32_t sample_queue_frames = 30;

// Runs the session's capture on the calling thread until the session hub's
// "shutdown" is raised (or stopped), or until the recorder fails: then it
// returns on its own, and the caller ends the session. Failures to set up leave
// the session without audio: the capture logs why and waits for "shutdown".
// `channel_data` names the session in every packet it posts; it is held weakly.
void capture(safe::mail_t mail, config_t config, std::weak_ptr<void> channel_data);

// The body of a session's encode thread: encodes each frame popped from
// `samples` and posts it to mail::hub's "audio_packets", tagged with
// `channel_data`. Returns when `samples` is stopped; when encoding fails it
// stops `samples` itself (that session's audio ends, the shared queue runs on).
void encodeThread(sample_queue_t samples, config_t config, std::weak_ptr<void> channel_data);

// Logs that the stream will not have audio, then waits until `shutdown` is
// raised or stopped.
void init_message(const safe::mail_raw_t::event_t<bool> &shutdown);

struct audio_ctx_t {
  // Swapped to true by the first capture of this context, the one that may
  // change the default sink.
  std::unique_ptr<std::atomic_bool> sink_flag;
  std::unique_ptr<platf::audio_control_t> control;  // empty when none could be made
  bool restore_sink = false;  // this context changed the server's default sink
  platf::sink_t sink;
};

// A counted reference to the process-wide context; the last one dropped stops
// it. Empty when the context could not be started.
using audio_ctx_ref_t = std::shared_ptr<audio_ctx_t>;
audio_ctx_ref_t acquire_audio_ctx();

// The context's start (0 on success; it never fails: a context without a
// control is a started one) and stop (sets the default sink back).
int start_audio_control(audio_ctx_t &ctx);
void stop_audio_control(audio_ctx_t &ctx);

// Replaces platf::audio_control as the maker of the context's control; an empty
// function restores it.
void set_control_factory_for_test(std::function<std::unique_ptr<platf::audio_control_t>()> factory);

} // namespace audio
