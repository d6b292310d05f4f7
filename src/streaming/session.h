// One client's streaming session: its configuration, its own mail hub with
// the events and queues its encoder, audio capture, input devices and control
// stream share, the media record the broadcast threads send from, the control
// connection's peer and keys, its two threads and its state.
//
//   auto session = stream::session::alloc(config, launch, encryption_required);
//   if (stream::session::start(*session, client_address) != 0) { /* 500 */ }
//   ...
//   stream::session::stop(*session);   // any thread, any number of times
//   stream::session::join(*session);   // once, by whoever reaps it
//   session.reset();                   // gives back the broadcast reference
//
// Who touches what: the RTSP thread fills the record before it registers the
// session with the control server; afterwards the control thread alone owns
// control_peer, host_address, control_crypto and ping_deadline, and the
// session's threads write the media record's peers during their ping waits.
// state moves only through start and stop().
#pragma once

#include "src/core/mail.h"
#include "src/core/safe.h"
#include "src/platform/deinit.h"
#include "src/streaming/broadcast.h"
#include "src/streaming/control_messages.h"
#include "src/streaming/launch_session.h"
#include "src/streaming/session_config.h"
#include "src/streaming/session_media.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _ENetPeer ENetPeer;

namespace input {
struct input_t;
}

namespace clipboard {
class session;
}

namespace stream {

namespace session {
enum class state_e : int {
  STOPPED = 0,
  STOPPING = 1,
  RUNNING = 3,
};
} // namespace session

struct session_t {
  session_t(const session_config_t &config, const rtsp_stream::launch_session_t &launch, bool encryption_required);
  // A session that was started is joined before it goes; one that was not
  // (or whose reaper forgot) is stopped and its threads joined here.
  ~session_t();
  session_t(const session_t &) = delete;
  session_t &operator=(const session_t &) = delete;

  // Declared first, so given back last: the last reference ends the broadcast
  // context, which stops the process hub's packet queues, and nothing of the
  // session may still hold a post of them then.
  broadcast_ref_t broadcast_ref;

  session_config_t config;
  safe::mail_t mail;
  std::shared_ptr<input::input_t> input;  // empty: input is dropped
  std::thread audio_thread;
  std::thread video_thread;
  std::chrono::steady_clock::time_point ping_deadline;

  // Host side of the control connection, set when it is matched; the media
  // record holds the same address as the source of the session's datagrams.
  std::string host_address;

  // What the broadcast threads read and advance: the channels' counters,
  // ciphers and FEC state, the client's endpoints and the source address.
  // Every packet the session posts names it weakly.
  std::shared_ptr<session_media_t> media;

  std::string video_ping_payload;
  std::string audio_ping_payload;
  // Where the ping waits get their pings; stop() stops them, so a session
  // ended before its client pinged does not wait out the time-out.
  ping_queue_t video_pings;
  ping_queue_t audio_pings;
  std::unique_ptr<platf::deinit_t> video_qos;
  std::unique_ptr<platf::deinit_t> audio_qos;

  // The control stream's keys and counters (cipher, both envelope IVs, the
  // legacy input IV, the host's sequence and the client's replay window).
  control_crypto_t control_crypto;
  std::uint32_t connect_data = 0;
  std::string client_address;
  ENetPeer *control_peer = nullptr;
  bool control_lost = false;  // the client's control connection went away

  safe::mail_raw_t::event_t<bool> idr;
  safe::mail_raw_t::event_t<mail::frame_range_t> invalidate_ref_frames;
  safe::mail_raw_t::queue_t<platf::gamepad_feedback_msg_t> gamepad_feedback;
  safe::mail_raw_t::event_t<mail::hdr_info_t> hdr;

  std::uint32_t launch_id = 0;
  std::string client_unique_id;
  // Opened at alloc for a launch with a clipboard secret; made live when the
  // control connection is matched, closed by stop.
  std::shared_ptr<clipboard::session> clipboard;
  safe::mail_raw_t::event_t<bool> shutdown;
  // Raised by the control thread once it has let go of the session.
  safe::event_t<bool> control_done;
  std::atomic<session::state_e> state{session::state_e::STOPPED};
};

// Sessions started and not yet joined, in the whole process.
extern std::atomic<int> active_sessions;

namespace session {

// A new STOPPED session for the launch; `encryption_required` refuses the
// legacy control IV form (the client's encryption mode is mandatory).
std::shared_ptr<session_t> alloc(const session_config_t &config, const rtsp_stream::launch_session_t &launch,
                                 bool encryption_required);
// Takes a reference on the broadcast context, registers the session with the
// control server and starts its two threads: 0. -1 when the broadcast context
// cannot be started (nothing is left running) or a thread cannot be made.
int start(session_t &session, const std::string &client_address);
// RUNNING to STOPPING, the clipboard session closed and "shutdown" raised;
// from any thread, more than once.
void stop(session_t &session);
// Waits until a stopped session has let go of everything; once, by its reaper.
void join(session_t &session);
state_e state(const session_t &session);

// Runs on the task pool when a join has not ended within the watchdog delay.
void join_watchdog();

} // namespace session

// The bodies of the session's two threads.
void videoThread(session_t *session);
void audioThread(session_t *session);

// What the session asks of the host around it: main fills it with the
// application manager, the display configuration and the platform's hooks.
struct session_hooks_t {
  std::function<int()> app_running = [] { return 0; };  // the running application's id, 0 for none
  std::function<std::string()> app_name = [] { return std::string(); };
  std::function<void()> revert_display = [] {};
  std::function<void()> streaming_started = [] {};  // the first session has started
  std::function<void()> streaming_stopped = [] {};  // the last one has been joined
  // The desktop's notices, with the running application's name.
  std::function<void(const std::string &)> notify_stream_started = [](const std::string &) {};
  std::function<void(const std::string &)> notify_stream_paused = [](const std::string &) {};
  std::function<void(int)> set_thread_priority = [](int) {};
};
void set_session_hooks(session_hooks_t hooks);
// The calling thread's priority through the hook (2 session video and
// broadcast threads, 3 the control thread).
void set_thread_priority(int level);

// The captures a session's threads run once their client has pinged; the
// default runs the video pipeline's and the audio subsystem's. Tests swap them.
struct capture_calls_t {
  std::function<void(safe::mail_t, const session_config_t &, std::weak_ptr<void>)> video;
  std::function<void(safe::mail_t, const session_config_t &, std::weak_ptr<void>)> audio;
};
void set_capture_calls_for_test(capture_calls_t calls);  // empty members: the defaults
// The watchdog's delay (10 s) and what it does when it fires (log, flush, trap).
void set_join_watchdog_for_test(std::chrono::milliseconds delay, std::function<void()> action);
// Called with every session that start has started.
void set_start_observer_for_test(std::function<void(const session_t &)> observer);

} // namespace stream
