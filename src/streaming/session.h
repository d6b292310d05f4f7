// One client's streaming session as the control stream sees it: its
// configuration, its own mail hub with the events and queues the control
// thread serves, the control connection's peer and keys, and its state.
//
// Who touches what: the RTSP thread fills the record before it registers the
// session with the control server; afterwards the control thread alone owns
// control_peer, host_address, control_crypto and ping_deadline. state moves
// only through stop() (any thread) and start.
#pragma once

#include "src/mail.h"
#include "src/safe.h"
#include "src/streaming/control_messages.h"
#include "src/streaming/launch_session.h"
#include "src/streaming/session_config.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _ENetPeer ENetPeer;

namespace input {
struct input_t;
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

  session_config_t config;
  safe::mail_t mail;
  std::shared_ptr<input::input_t> input;  // empty: input is dropped
  std::chrono::steady_clock::time_point ping_deadline;

  // Host side of the control connection, set when it is matched.
  std::string host_address;

  // The control stream's keys and counters (cipher, both envelope IVs, the
  // legacy input IV, the host's sequence and the client's replay window).
  control_crypto_t control_crypto;
  std::uint32_t connect_data = 0;
  std::string client_address;
  ENetPeer *control_peer = nullptr;

  safe::mail_raw_t::event_t<bool> idr;
  safe::mail_raw_t::event_t<mail::frame_range_t> invalidate_ref_frames;
  safe::mail_raw_t::queue_t<platf::gamepad_feedback_msg_t> gamepad_feedback;
  safe::mail_raw_t::event_t<mail::hdr_info_t> hdr;

  std::uint32_t launch_id = 0;
  safe::mail_raw_t::event_t<bool> shutdown;
  // Raised by the control thread once it has let go of the session.
  safe::event_t<bool> control_done;
  std::atomic<session::state_e> state{session::state_e::STOPPED};
};

namespace session {
// RUNNING to STOPPING and "shutdown" raised; from any thread, more than once.
void stop(session_t &session);
state_e state(const session_t &session);
} // namespace session

} // namespace stream
