// The control stream: one ENet host shared by every streaming session,
// serviced by one control thread. It matches each new ENet peer to a
// registered session (by the connect data the client sends, or by its IP
// address for clients without that feature), opens envelopes, dispatches each
// message by its type, sends the sessions' gamepad feedback and HDR changes,
// enforces the ping time-out, retires stopped sessions and, when streaming
// ends, sends every client the termination message.
//
// Threads: only the control thread calls ENet and the handlers; add_session
// may be called from any thread. Locks: the session list before the peer map,
// neither held during the ENet service call.
#pragma once

#include "src/core/mail.h"
#include "src/streaming/control_gate.h"
#include "src/core/thread_annotations.h"
#include "src/net/net.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;

namespace stream {

struct session_t;

class control_server_t {
public:
  using handler_t = std::function<void(session_t *, const std::string_view &)>;

  control_server_t();
  ~control_server_t();
  control_server_t(const control_server_t &) = delete;
  control_server_t &operator=(const control_server_t &) = delete;

  // Makes the ENet host; false when the port cannot be bound. bind_ip is for
  // tests (loopback).
  bool bind(net::family_e family, std::uint16_t port, std::string_view bind_ip = {});
  ENetHost *host() { return host_.get(); }
  // The filter before ENet: datagrams of strangers, half-open peers.
  control_gate_t &gate() { return gate_; }

  // Fills the handler table; the control thread does it once before its loop.
  void register_handlers();

  // A session started: the control thread serves it from now on until it has
  // retired it and raised its control_done. Once the control thread has ended
  // the session is stopped and let go of at once.
  void add_session(session_t *session);
  // Keeps the control thread alive until the first add_session: the context
  // starts (and with it the control thread) just before its first session
  // registers, and the thread must not end in between.
  void expect_first_session();

  // One ENet service call with the time-out and the handling of its event.
  void iterate(int timeout_ms);
  // The peer's session, matching a new peer to a registered one; null when none fits.
  session_t *get_session(ENetPeer *peer, std::uint32_t connect_data);
  void dispatch(std::uint16_t type, session_t *session, const std::string_view &payload, bool reencrypted);

  // One pass over the sessions: ping time-outs, retirement, feedback and HDR.
  // Returns whether the loop should keep going even with no application.
  bool serve_sessions(const std::function<bool()> &ending);
  // Termination message and then a disconnect to every matched session,
  // shutdown and control_done raised for every listed one, queued messages
  // flushed.
  void end_all();
  // The control thread's last act: services the ENet host until every peer
  // has been sent its disconnect (the one after a termination message waits
  // for that message's acknowledgement) or the time is up, so that no client
  // is left to find out by its connection's time-out.
  void release_peers(std::chrono::milliseconds timeout);

  // Whether a running application keeps the control thread alive; main sets
  // it (the application manager), tests leave it returning 0.
  std::function<int()> app_running = [] { return 0; };

private:
  session_t *matched_session(ENetPeer *peer);
  // Whether a listed session's client has this address.
  bool serves_address(const std::string &address);
  void on_encrypted(session_t *session, const std::string_view &payload);
  void retire(session_t *session);

  std::unordered_map<std::uint16_t, handler_t> handlers_;

  vt_sync::mutex_t sessions_mutex_;
  std::vector<session_t *> sessions_ VT_GUARDED_BY(sessions_mutex_);
  bool closed_ VT_GUARDED_BY(sessions_mutex_) = false;  // end_all ran: no session is served any more
  bool awaiting_first_ VT_GUARDED_BY(sessions_mutex_) = false;

  vt_sync::mutex_t peers_mutex_;
  std::map<ENetPeer *, session_t *> peers_ VT_GUARDED_BY(peers_mutex_);

  net::enet_host_t host_;
  // Declared after the host: it lets go of the host before the host goes.
  control_gate_t gate_{[this](const std::string &address) { return serves_address(address); }};
};

// Body of the control thread: runs until "shutdown" or "broadcast_shutdown"
// of mail::hub is raised or nothing keeps streaming alive, then ends every
// session's control stream.
void controlBroadcastThread(control_server_t *server);

// The bytes to send for one host-built message (see control_crypto_t::seal).
std::string_view send_control_msg(session_t *session, std::string_view message, std::vector<std::uint8_t> &buffer);
// Encoded, reliable, channel 0 of the session's peer. False when nothing was
// sent: encryption failed (nothing goes out then, not even an empty packet) or
// ENet refused it (logged as `what` with the peer's address and port).
bool send_host_msg(session_t *session, std::string_view message, std::string_view what);

// Senders the control thread calls for matched sessions; 0 or -1.
int send_feedback_msg(session_t *session, const platf::gamepad_feedback_msg_t &msg);
int send_hdr_mode(session_t *session, mail::hdr_info_t hdr);

// Handlers of the client's message types.
void on_periodic_ping(session_t *session, const std::string_view &payload);
void on_start_a(session_t *session, const std::string_view &payload);
void on_start_b(session_t *session, const std::string_view &payload);
void on_loss_stats(session_t *session, const std::string_view &payload);
void on_request_idr_frame(session_t *session, const std::string_view &payload);
void on_invalidate_ref_frames(session_t *session, const std::string_view &payload);
void on_input_data(session_t *session, const std::string_view &payload);

} // namespace stream
