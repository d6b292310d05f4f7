/*
 * Tracks a streaming session's life as state changes alone. alloc builds the session and opens its
 * clipboard, start marks it running and notes what it was given, stop moves it on to stopping, and
 * join ends at stopped. Started sessions go into one process-wide record behind a mutex, which the
 * test functions read, clear, or use to make later starts fail. The session's own state is atomic
 * and is not covered by that mutex.
 */
#include "src/standins/streaming.h"

#include "src/config.h"
#include "src/logging.h"
#include "src/transfer/clipboard.h"

#include <mutex>
#include <sstream>

namespace standins {

namespace stream_session {

namespace {

// The mutex guards both fields. A start_result other than 0 makes start give up with that value.
struct record_t {
  std::mutex mutex;
  std::vector<started_t> started;
  int start_result = 0;
};
record_t &record() {
  static record_t r;
  return r;
}

// The launch's clipboard session, when it has one and the service runs.
void open_clipboard(session_t &session) {
  const auto &launch = session.launch_session;
  if (!launch || launch->clipboard_secret.empty() || !config::input.keyboard) {
    return;
  }
  const auto service = clipboard::service::instance();
  if (!service) {
    return;
  }
  try {
    session.clipboard = service->open_session(std::string(launch->aes_key.begin(), launch->aes_key.end()),
                                              launch->clipboard_secret);
  } catch (const std::exception &) {
    // A launch key of another size: the stream runs without the clipboard.
  }
}

} // namespace

std::shared_ptr<session_t> alloc(const stream::session_config_t &config,
                                 std::shared_ptr<rtsp_stream::launch_session_t> launch_session) {
  auto session = std::make_shared<session_t>();
  session->config = config;
  session->launch_session = std::move(launch_session);
  // Must follow the launch_session assignment, because open_clipboard reads the key and secret
  // from it.
  open_clipboard(*session);
  return session;
}

int start(session_t &session, const std::string &address) {
  auto &r = record();
  std::lock_guard lock(r.mutex);
  // Leaves before the session is touched: its state, address and clipboard stay as alloc left
  // them, and nothing is recorded.
  if (r.start_result != 0) {
    return r.start_result;
  }
  session.address = address;
  session.state = state_e::running;
  if (session.clipboard) {
    auto opened = clipboard::state_opened;
    // Moves only from opened to active, so a clipboard that stop has already closed is not brought
    // back.
    session.clipboard->state.compare_exchange_strong(opened, clipboard::state_active);
  }
  r.started.push_back({session.config, address, session.launch_session ? session.launch_session->id : 0});
  BOOST_LOG(logging::info) << "Streaming session stand-in started for " << address << ": "
                           << config_text(session.config);
  return 0;
}

void stop(session_t &session) {
  auto expected = state_e::running;
  // Only a running session becomes stopping. A second call, or one after join, finds another state
  // and leaves it, so stopped never turns back into stopping.
  session.state.compare_exchange_strong(expected, state_e::stopping);
  if (session.clipboard) {
    session.clipboard->state = clipboard::state_closed;
  }
}

// There is no thread to wait for, so this only sets the final state, whatever the state was
// before.
void join(session_t &session) {
  session.state = state_e::stopped;
}

std::string config_text(const stream::session_config_t &config) {
  const auto &v = config.video;
  const auto &a = config.audio;
  std::ostringstream out;
  out << "width=" << v.width << " height=" << v.height << " framerate=" << v.framerate << " bitrate=" << v.bitrate
      << " slices_per_frame=" << v.slices_per_frame << " num_ref_frames=" << v.num_ref_frames
      << " encoder_csc_mode=" << v.encoder_csc_mode << " video_format=" << v.video_format
      << " dynamic_range=" << v.dynamic_range << " chroma_sampling_type=" << v.chroma_sampling_type
      << " intra_refresh=" << v.intra_refresh << " packet_size=" << config.packet_size
      << " min_required_fec_packets=" << config.min_required_fec_packets
      << " ml_feature_flags=" << config.ml_feature_flags << " control_protocol_type=" << config.control_protocol_type
      << " audio_qos_type=" << config.audio_qos_type << " video_qos_type=" << config.video_qos_type
      << " encryption_flags=" << config.encryption_flags << " packet_duration=" << a.packet_duration
      << " channels=" << a.channels << " mask=" << a.mask << " audio_flags=" << a.flags;
  // The custom layout words appear only when this flag bit is set; otherwise the text ends with
  // audio_flags.
  if (a.flags & audio::custom_surround_params) {
    out << " custom_streams=" << a.custom_stream.streams << " custom_coupled_streams=" << a.custom_stream.coupled_streams
        << " custom_mapping=";
    for (int i = 0; i < a.custom_stream.channel_count; ++i) {
      // Entries are written as numbers with nothing between them: 0, 4, 1 gives
      // custom_mapping=041.
      out << int(a.custom_stream.mapping[i]);
    }
  }
  return out.str();
}

// The copy is made while the lock is held, so a start on another thread cannot change the vector
// halfway through.
std::vector<started_t> started_for_test() {
  auto &r = record();
  std::lock_guard lock(r.mutex);
  return r.started;
}

// Also resets the start result, so starts succeed again after a test that made them fail.
void clear_started_for_test() {
  auto &r = record();
  std::lock_guard lock(r.mutex);
  r.started.clear();
  r.start_result = 0;
}

void set_start_result_for_test(int result) {
  auto &r = record();
  std::lock_guard lock(r.mutex);
  r.start_result = result;
}

} // namespace stream_session

} // namespace standins
