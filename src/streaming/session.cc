/*
 * Carries a streaming session from allocation to its end. Starting registers the session with the
 * control server and launches an audio and a video thread; each waits for the client's first ping,
 * then stays inside its capture call. Stopping only flips the state and raises signals, so it
 * never waits, while joining blocks until both threads and the control side have let go. A shared
 * count of active sessions decides who does the work due at the first start and the last join.
 * Replaceable hooks, capture calls and watchdog settings sit behind one mutex.
 */
#include "src/streaming/session.h"

#include "src/audio/audio.h"
#include "src/audio/bridge/bridge.h"
#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/lifecycle.h"
#include "src/core/logging.h"
#include "src/core/task_pool.h"
#include "src/input/input.h"
#include "src/platform/input.h"
#include "src/transfer/clipboard.h"
#include "src/video/capture.h"
#include "src/video/hdr.h"

#include <boost/asio/ip/address.hpp>

#include <mutex>

namespace stream {

// Raised at the end of a successful start and lowered in join once the threads and control are
// done, so a stopped session still counts until it is joined. A start that returned -1 was never
// counted and must not be joined.
std::atomic<int> active_sessions{0};

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t feature_connect_data = 0x2;
constexpr int video_thread_priority = 2;

// The mutex guards every other field. Readers copy what they need and release the lock before
// calling it, so a callback may use one of the setters without deadlocking.
struct seams_t {
  std::mutex mutex;
  session_hooks_t hooks;
  capture_calls_t captures;
  std::chrono::milliseconds watchdog_delay = 10s;
  std::function<void()> watchdog_action;
  std::function<void(const session_t &)> start_observer;
};

// A function-local static is built on first use, which C++ makes thread-safe, so it doesn't depend
// on the initialization order of other globals.
seams_t &seams() {
  static seams_t s;
  return s;
}

session_hooks_t hooks() {
  std::lock_guard lock(seams().mutex);
  return seams().hooks;
}

capture_calls_t captures() {
  capture_calls_t calls;
  {
    std::lock_guard lock(seams().mutex);
    calls = seams().captures;
  }
  // Each empty entry gets its default separately, so replacing only the video call leaves the real
  // audio capture in place.
  if (!calls.video) {
    calls.video = [](safe::mail_t mail, const session_config_t &config, std::weak_ptr<void> channel_data) {
      video::capture(std::move(mail), config.video, std::move(channel_data));
    };
  }
  if (!calls.audio) {
    calls.audio = [](safe::mail_t mail, const session_config_t &config, std::weak_ptr<void> channel_data) {
      audio::capture(std::move(mail), config.audio, std::move(channel_data));
    };
  }
  return calls;
}

// The launch's clipboard session, when it has a secret, keyboard input is on
// and the clipboard service runs.
std::shared_ptr<clipboard::session> open_clipboard(const rtsp_stream::launch_session_t &launch) {
  if (!config::input.keyboard || launch.clipboard_secret.empty()) {
    return nullptr;
  }
  const auto service = clipboard::service::instance();
  if (!service) {
    return nullptr;
  }
  try {
    return service->open_session(std::string(launch.aes_key.begin(), launch.aes_key.end()), launch.clipboard_secret);
  } catch (const std::exception &) {
    return nullptr;  // a launch key of another size: the stream runs without the clipboard
  }
}

// One channel of a session thread: which socket, which ping, where its peer
// and QoS handle go, what it logs and which capture it runs.
struct channel_t {
  socket_e kind;
  // The references point into the session, so it has to outlive the thread that uses them.
  const std::string &ping_payload;
  const ping_queue_t &pings;
  sync_util::sync_t<boost::asio::ip::udp::endpoint> &peer;
  std::unique_ptr<platf::deinit_t> &qos;
  bool dscp;
  const char *start_line;
};

// Blocks its thread for as long as the channel runs. Each way out calls stop, so when one channel
// ends, the whole session, including the other channel, ends with it.
void run_channel(session_t *session, const channel_t &channel,
                 const std::function<void(safe::mail_t, const session_config_t &, std::weak_ptr<void>)> &capture) {
  auto ref = broadcast().ref();
  if (!ref) {
    session::stop(*session);
    return;
  }
  // A local copy is handed to the wait and published only after success; a failed wait leaves the
  // shared peer as start set it.
  auto peer = channel.peer.load();
  const bool connect_data = (session->config.ml_feature_flags & feature_connect_data) != 0;
  if (wait_for_initial_ping(*ref, channel.kind, channel.ping_payload, connect_data, peer, config::stream.ping_timeout,
                            channel.pings) < 0) {
    ref.reset();
    session::stop(*session);
    return;
  }
  channel.peer.store(peer);
  // This reference points into the broadcast context, so it must not be used after ref is reset.
  auto &socket = channel.kind == socket_e::video ? ref->video_sock : ref->audio_sock;
  // The handle is stored in the session and so outlives this function.
  channel.qos = ref->io->enable_qos(socket.native_handle(), peer.address(), peer.port(), channel.kind == socket_e::video,
                                    channel.dscp);
  BOOST_LOG(logging::debug) << channel.start_line;
  capture(session->mail, session->config, std::weak_ptr<void>(session->media));
  ref.reset();
  session::stop(*session);
}

// A session thread's barrier: whatever it throws (a thread it cannot start,
// memory it cannot get) ends that session alone, with a line that says why.
template <class Body>
void guarded(session_t *session, const char *channel, Body &&body) {
  try {
    body();
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "The session's " << channel << " ended on an error: " << e.what();
    session::stop(*session);
  } catch (...) {
    BOOST_LOG(logging::error) << "The session's " << channel << " ended on an error: unknown exception";
    session::stop(*session);
  }
}

void first_session_started(const session_t &session) {
  const auto h = hooks();
  h.streaming_started();
  sonobus::start_session(session.client_unique_id);  // runs on the bridge's own thread
  h.notify_stream_started(h.app_name());
}

// With an app still running, the display is reverted only if the configuration asks for it; with
// none running, it is reverted regardless.
void last_session_joined(bool sonobus_stopped) {
  const auto h = hooks();
  if (h.app_running() != 0) {
    h.notify_stream_paused(h.app_name());
    if (config::video.dd_config_revert_on_disconnect) {
      h.revert_display();
    }
  } else {
    h.revert_display();
  }
  // Two sessions joining together can both read a count of 2, so neither stops Sonobus up front.
  // The one that then takes the count from 1 to 0 arrives here with false and stops it.
  if (!sonobus_stopped) {
    sonobus::stop();
  }
  h.streaming_stopped();
}

void default_watchdog_action() {
  // Flushed first so that the fatal line is written out before the trap.
  logging::flush();
  lifecycle::debug_trap();
}

} // namespace

// Members initialize in declaration order, so mail has to be declared before the events and queues
// taken from it.
session_t::session_t(const session_config_t &config, const rtsp_stream::launch_session_t &launch,
                     bool encryption_required)
    : config(config),
      mail(mail::make_hub()),
      media(std::make_shared<session_media_t>(config, launch.aes_key, launch.iv)),
      video_ping_payload(launch.ping_payload),
      audio_ping_payload(launch.ping_payload),
      video_pings(std::make_shared<safe::queue_t<ping_t>>(ping_queue_limit)),
      audio_pings(std::make_shared<safe::queue_t<ping_t>>(ping_queue_limit)),
      control_crypto(launch.aes_key, launch.iv,
                     {.encrypted_stream = config.control_protocol_type == control_protocol_encrypted,
                      .twelve_byte_iv = (config.encryption_flags & ENCRYPTION_CONTROL) != 0,
                      .encryption_required = encryption_required}),
      connect_data(launch.control_connect_data),
      idr(mail->event(mail::idr)),
      invalidate_ref_frames(mail->event(mail::invalidate_ref_frames)),
      gamepad_feedback(mail->queue(mail::gamepad_feedback)),
      hdr(mail->event(mail::hdr)),
      launch_id(launch.id),
      client_unique_id(launch.unique_id),
      shutdown(mail->event(mail::shutdown)) {}

// A fallback for threads nobody joined, since destroying a joinable std::thread terminates the
// process. It doesn't touch active_sessions, so it is no substitute for join.
session_t::~session_t() {
  if (video_thread.joinable() || audio_thread.joinable()) {
    session::stop(*this);
    if (video_thread.joinable()) {
      video_thread.join();
    }
    if (audio_thread.joinable()) {
      audio_thread.join();
    }
  }
}

namespace session {

std::shared_ptr<session_t> alloc(const session_config_t &config, const rtsp_stream::launch_session_t &launch,
                                 bool encryption_required) {
  auto session = std::make_shared<session_t>(config, launch, encryption_required);
  session->clipboard = open_clipboard(launch);
  // Only logs; the flag reaches the session through its config.
  if (config.encryption_flags & ENCRYPTION_VIDEO) {
    BOOST_LOG(logging::info) << "Video encryption enabled";
  }
  return session;
}

int start(session_t &session, const std::string &client_address) {
  session.input = input::alloc(session.mail);
  session.broadcast_ref = broadcast().ref();
  if (!session.broadcast_ref) {
    return -1;
  }
  session.client_address = client_address;
  BOOST_LOG(logging::debug) << "Expecting incoming session connections from " << client_address;
  session.ping_deadline = std::chrono::steady_clock::now() + config::stream.ping_timeout;

  boost::system::error_code ec;
  // The error_code overload doesn't throw. An address that fails to parse leaves both peers unset
  // and the start goes on.
  const auto address = boost::asio::ip::make_address(client_address, ec);
  if (!ec) {
    // Port 0 is a placeholder, as only the address is known before the first ping.
    session.media->video.peer.store(boost::asio::ip::udp::endpoint(address, 0));
    session.media->audio.peer.store(boost::asio::ip::udp::endpoint(address, 0));
  }

  // RUNNING before the threads exist: one whose ping wait fails at once must
  // find a session it can stop.
  session.state = state_e::RUNNING;
  // The control server gets a raw pointer, which is why both join and the failure path below wait
  // on control_done before the session may go away.
  session.broadcast_ref->control_server.add_session(&session);
  try {
    // Audio starts first, so if creating the video thread throws, audio is the only thread the
    // handler can have to join.
    session.audio_thread = std::thread(audioThread, &session);
    session.video_thread = std::thread(videoThread, &session);
  } catch (const std::system_error &e) {
    BOOST_LOG(logging::error) << "Couldn't start the session's threads: " << e.what();
    stop(session);
    if (session.audio_thread.joinable()) {
      session.audio_thread.join();
    }
    session.control_done.view();  // the control thread lets go within one pass
    return -1;
  }

  // fetch_add returns the old value, so 0 marks the first session. The threads already run by now
  // and may have stopped the session; start still returns 0 and the session still needs a join.
  if (active_sessions.fetch_add(1) == 0) {
    first_session_started(session);
  }
  std::function<void(const session_t &)> observer;
  {
    std::lock_guard lock(seams().mutex);
    observer = seams().start_observer;
  }
  if (observer) {
    observer(session);
  }
  return 0;
}

// Callable from any thread and more than once: only the caller that moves RUNNING to STOPPING goes
// on. Before start has set RUNNING it does nothing.
void stop(session_t &session) {
  auto expected = state_e::RUNNING;
  if (!session.state.compare_exchange_strong(expected, state_e::STOPPING)) {
    return;
  }
  if (session.clipboard) {
    session.clipboard->state.store(clipboard::state_closed);
  }
  // The ping queues are for a channel thread still waiting for its first ping, the shutdown event
  // for whatever listens on the mail hub that capture was given.
  session.video_pings->stop();
  session.audio_pings->stop();
  session.shutdown->raise(true);
}

// Doesn't stop the session itself, so without a stop or a channel ending it would wait until the
// watchdog fires. Call it once per successful start, and never from the session's own threads,
// which cannot join themselves.
void join(session_t &session) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(seams().mutex);
    delay = seams().watchdog_delay;
  }
  // Off the task pool, whose worker input or a hung X server can hold.
  auto watchdog = watchdog_pool.pushDelayed(join_watchdog, delay);

  // Read before the waits and includes this session, so 1 means no other is active. The same value
  // later tells last_session_joined whether Sonobus was already stopped.
  const int n = active_sessions.load();
  if (n == 1) {
    BOOST_LOG(logging::info) << "Session stop: stopping Sonobus before join (last session).";
    sonobus::stop();
  }
  BOOST_LOG(logging::info) << "Session stop: waiting for video thread to end...";
  if (session.video_thread.joinable()) {
    session.video_thread.join();
  }
  BOOST_LOG(logging::info) << "Session stop: video thread ended.";
  BOOST_LOG(logging::info) << "Session stop: waiting for audio thread to end...";
  if (session.audio_thread.joinable()) {
    session.audio_thread.join();
  }
  BOOST_LOG(logging::info) << "Session stop: audio thread ended.";
  BOOST_LOG(logging::info) << "Session stop: waiting for control to end...";
  session.control_done.view();
  BOOST_LOG(logging::info) << "Session stop: control ended.";
  BOOST_LOG(logging::debug) << "Resetting Input...";
  if (session.input) {
    input::reset(session.input);
  }
  // fetch_sub returns the old value: from 2 it leaves 1 and skips the teardown, from 1 it leaves 0
  // and runs it.
  if (active_sessions.fetch_sub(1) == 1) {
    last_session_joined(n == 1);
  }
  BOOST_LOG(logging::debug) << "Session ended";
  // Cancelled last, so the watchdog also covers the input reset and the last session's teardown.
  watchdog_pool.cancel(watchdog.task_id);
}

state_e state(const session_t &session) {
  return session.state.load();
}

void join_watchdog() {
  BOOST_LOG(logging::fatal) << "Hang detected! Session failed to terminate in 10 seconds.";
  std::function<void()> action;
  {
    std::lock_guard lock(seams().mutex);
    action = seams().watchdog_action;
  }
  (action ? action : default_watchdog_action)();
}

} // namespace session

void videoThread(session_t *session) {
  host_threads::name_this_thread("vt-svideo");
  guarded(session, "video", [session] {
    // Inside the guard, so a hook that throws ends only this session.
    set_thread_priority(video_thread_priority);
    run_channel(session,
                {socket_e::video, session->video_ping_payload, session->video_pings, session->media->video.peer,
                 session->video_qos, session->config.video_qos_type != 0, "Start capturing Video"},
                captures().video);
  });
}

// Same path as video, but with no priority change.
void audioThread(session_t *session) {
  host_threads::name_this_thread("vt-saudio");
  guarded(session, "audio", [session] {
    run_channel(session,
                {socket_e::audio, session->audio_ping_payload, session->audio_pings, session->media->audio.peer,
                 session->audio_qos, session->config.audio_qos_type != 0, "Start capturing Audio"},
                captures().audio);
  });
}

void set_thread_priority(int level) {
  hooks().set_thread_priority(level);
}

// Takes effect at the next lookup, so a session already running can finish with different hooks
// than it started with.
void set_session_hooks(session_hooks_t hooks) {
  std::lock_guard lock(seams().mutex);
  seams().hooks = std::move(hooks);
}

// Each thread looks up its capture call once, so set this before starting the session.
void set_capture_calls_for_test(capture_calls_t calls) {
  std::lock_guard lock(seams().mutex);
  seams().captures = std::move(calls);
}

// The delay is read when join begins, the action only when the watchdog fires. An empty action
// brings back the default.
void set_join_watchdog_for_test(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(seams().mutex);
  seams().watchdog_delay = delay;
  seams().watchdog_action = std::move(action);
}

// The observer runs on the thread that called start, before it returns and with the channel
// threads already launched.
void set_start_observer_for_test(std::function<void(const session_t &)> observer) {
  std::lock_guard lock(seams().mutex);
  seams().start_observer = std::move(observer);
}

} // namespace stream
