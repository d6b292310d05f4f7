/*
 * Runs the host's side of the control stream on one thread: it accepts ENet peers, ties each to a
 * waiting session, routes the client's messages to handlers and sends feedback, HDR and
 * termination messages back. Each turn of the loop first serves the sessions and then waits
 * briefly for one ENet event. A session is added by its creator, gains its peer on connect, and is
 * let go by raising control_done, either when it is found stopping or when the thread ends.
 * sessions_mutex_ guards the session list and peers_mutex_ the map from peer to session; where
 * both are held, the session lock is taken first.
 */
#include "src/streaming/control_server.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/input/input.h"
#include "src/platform/input.h"
#include "src/streaming/rtsp.h"
#include "src/streaming/session.h"
#include "src/transfer/clipboard.h"
#include "src/video/hdr.h"

#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <sstream>

namespace stream {

namespace {

// Bit of ml_feature_flags tested in get_session: set, the session is found by the number sent with
// the connect; clear, by the client's address.
constexpr std::uint32_t feature_connect_data = 0x2;
// Longest wait for a packet in one turn. Feedback, HDR changes and stop requests are looked at
// between waits, so on a quiet stream they can be delayed by about this long.
constexpr int service_timeout_ms = 150;
// How long the ending control thread goes on sending its clients what it owes
// them (a disconnect waits for the termination message's acknowledgement): as
// long as ENet itself waits for an unanswered reliable packet before it gives
// up on a peer.
constexpr std::chrono::milliseconds release_timeout{ENET_PEER_TIMEOUT_MINIMUM};
// Kept short so that release_peers looks at the peers and its deadline again every 10 ms or so,
// even when nothing arrives.
constexpr enet_uint32 release_turn_ms = 10;

// Whether the host still owes a peer its disconnect: the peer is connected or
// connecting, waits for its termination message to be acknowledged, or its
// disconnect has not left yet. Its acknowledgement is not waited for: a
// client may well stop servicing its side once it has seen the disconnect.
bool peer_owed(const ENetPeer &peer) {
  switch (peer.state) {
    case ENET_PEER_STATE_DISCONNECTED:
    case ENET_PEER_STATE_ZOMBIE:
      return false;
    case ENET_PEER_STATE_DISCONNECTING:
    case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
      return !enet_list_empty(&peer.outgoingCommands);
    default:
      return true;
  }
}

// Gives an empty string when ENet cannot write the address as text, so callers need no error path
// of their own.
std::string peer_ip(const ENetPeer *peer) {
  std::array<char, 64> text{};
  if (enet_address_get_host_ip(&peer->address, text.data(), text.size()) != 0) {
    return {};
  }
  return text.data();
}

std::string peer_text(const ENetPeer *peer) {
  return peer_ip(peer) + ":" + std::to_string(peer->address.port);
}

std::chrono::steady_clock::time_point next_ping_deadline() {
  return std::chrono::steady_clock::now() + config::stream.ping_timeout;
}

} // namespace

// ---- handlers of the client's messages ----------------------------------------------

void on_periodic_ping(session_t *, const std::string_view &) {
  // Only logs: iterate has already moved the session's ping deadline before the handler runs, as
  // it does for each message of a matched peer.
  BOOST_LOG(logging::verbose) << "type [IDX_PERIODIC_PING]";
}

void on_start_a(session_t *, const std::string_view &) {
  BOOST_LOG(logging::debug) << "type [IDX_START_A]";
}

void on_start_b(session_t *, const std::string_view &) {
  BOOST_LOG(logging::debug) << "type [IDX_START_B]";
}

void on_loss_stats(session_t *, const std::string_view &payload) {
  const auto stats = decode_loss_stats(payload);
  if (!stats) {
    BOOST_LOG(logging::debug) << "Control: short loss report of " << payload.size() << " bytes dropped";
    return;
  }
  BOOST_LOG(logging::verbose) << loss_stats_text(*stats);
}

void on_request_idr_frame(session_t *session, const std::string_view &) {
  BOOST_LOG(logging::debug) << "type [IDX_REQUEST_IDR_FRAME]";
  session->idr->raise(true);
}

void on_invalidate_ref_frames(session_t *session, const std::string_view &payload) {
  const auto range = decode_invalidate_ref_frames(payload);
  if (!range) {
    BOOST_LOG(logging::debug) << "Control: short invalidation request of " << payload.size() << " bytes dropped";
    return;
  }
  BOOST_LOG(logging::debug) << "type [IDX_INVALIDATE_REF_FRAMES]\nfirstFrame [" << range->first << "]\nlastFrame ["
                            << range->last << "]";
  session->invalidate_ref_frames->raise(range->first, range->last);
}

namespace {
void hand_to_input(session_t *session, std::vector<std::uint8_t> &&packet) {
  // A session may have no input context; its packet is then dropped. Otherwise the buffer is moved
  // on, so the caller must not use it afterwards.
  if (session->input) {
    input::passthrough(session->input, std::move(packet));
  }
}
} // namespace

// Takes input that came in a plain message and still has its own encryption. Input from inside an
// envelope does not pass here: on_encrypted hands it over directly, since it is already decrypted.
void on_input_data(session_t *session, const std::string_view &payload) {
  BOOST_LOG(logging::debug) << "type [IDX_INPUT_DATA]";
  std::vector<std::uint8_t> plaintext;
  switch (session->control_crypto.open_legacy_input(payload, plaintext)) {
    case open_result_e::ok:
      hand_to_input(session, std::move(plaintext));
      return;
    case open_result_e::bad_tag:
      BOOST_LOG(logging::error) << "Failed to verify tag";
      session::stop(*session);
      return;
    // The message is dropped and the session goes on. The input IV has not moved, so the client's
    // next message can still verify.
    default:
      BOOST_LOG(logging::debug) << "Control: input message of " << payload.size()
                                << " bytes shorter than its length field dropped";
      return;
  }
}

// ---- sending ------------------------------------------------------------------------

std::string_view send_control_msg(session_t *session, std::string_view message, std::vector<std::uint8_t> &buffer) {
  // The view returned points into `message` on a plain stream and into `buffer` on an encrypted
  // one, so both must live until the bytes have been used.
  return session->control_crypto.seal(message, buffer);
}

// `what` is the start of the warning and ends in an open bracket; the peer's address and the
// closing bracket are added here. The session must have a peer. True means that ENet has queued
// the message, not that the client has received it.
bool send_host_msg(session_t *session, std::string_view message, std::string_view what) {
  std::vector<std::uint8_t> buffer;
  const auto wire = send_control_msg(session, message, buffer);
  if (wire.empty()) {
    // Sealing failed: nothing goes out, neither an empty packet nor the plaintext.
    return false;
  }
  // ENet copies the bytes, because the no-allocate flag is not set, so the local buffer may go
  // when this function returns.
  ENetPacket *packet = enet_packet_create(wire.data(), wire.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet == nullptr || enet_peer_send(session->control_peer, 0, packet) != 0) {
    // After a successful send the packet belongs to ENet. After a failed one it is still ours and
    // would leak if it were not destroyed here.
    if (packet != nullptr) {
      enet_packet_destroy(packet);
    }
    BOOST_LOG(logging::warning) << what << peer_text(session->control_peer) << "]";
    return false;
  }
  return true;
}

int send_feedback_msg(session_t *session, const platf::gamepad_feedback_msg_t &msg) {
  // The peer is null until the client has connected to the control stream; there is nowhere to
  // send before that.
  if (session->control_peer == nullptr) {
    BOOST_LOG(logging::warning) << "Couldn't send gamepad feedback data, still waiting for PING from Moonlight";
    return -1;
  }
  const auto message = make_feedback_msg(msg);
  if (!message) {
    BOOST_LOG(logging::error) << "Unknown gamepad feedback message type";
    return -1;
  }
  // Some kinds of feedback have no log line; they are sent all the same.
  if (auto line = feedback_log_text(msg)) {
    BOOST_LOG(logging::verbose) << *line;
  }
  return send_host_msg(session, *message, "Couldn't send gamepad feedback to [") ? 0 : -1;
}

int send_hdr_mode(session_t *session, mail::hdr_info_t hdr) {
  if (session->control_peer == nullptr) {
    BOOST_LOG(logging::warning) << "Couldn't send HDR mode, still waiting for PING from Moonlight";
    return -1;
  }
  // serve_sessions passes on whatever the queue gave, which may be null; then nothing is sent or
  // logged.
  if (!hdr) {
    return -1;
  }
  if (!send_host_msg(session, make_hdr_mode_msg(*hdr), "Couldn't send HDR mode to [")) {
    return -1;
  }
  BOOST_LOG(logging::debug) << "Sent HDR mode: " << (hdr->enabled ? 1 : 0);
  return 0;
}

// ---- the server ---------------------------------------------------------------------

control_server_t::control_server_t() = default;
control_server_t::~control_server_t() = default;

bool control_server_t::bind(net::family_e family, std::uint16_t port, std::string_view bind_ip) {
  // The gate lets go of the old host before it is destroyed; the other way round it would hold a
  // dangling pointer for a moment. If the new host cannot be made, host_ is null, the gate is
  // given null and the result is false.
  gate_.install(nullptr);
  host_.reset();
  ENetAddress address{};
  host_ = net::make_enet_host(family, address, port, bind_ip);
  gate_.install(host_.get());
  return static_cast<bool>(host_);
}

bool control_server_t::serves_address(const std::string &address) {
  // Takes sessions_mutex_ itself, so it must not be called by code that already holds it.
  vt_sync::lock_t lock(sessions_mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const session_t *session) { return session->client_address == address; });
}

void control_server_t::register_handlers() {
  // emplace does not replace an entry that exists, so old handlers are cleared first.
  handlers_.clear();
  handlers_.emplace(IDX_PERIODIC_PING, on_periodic_ping);
  handlers_.emplace(IDX_START_A, on_start_a);
  handlers_.emplace(IDX_START_B, on_start_b);
  handlers_.emplace(IDX_LOSS_STATS, on_loss_stats);
  handlers_.emplace(IDX_REQUEST_IDR_FRAME, on_request_idr_frame);
  handlers_.emplace(IDX_INVALIDATE_REF_FRAMES, on_invalidate_ref_frames);
  handlers_.emplace(IDX_INPUT_DATA, on_input_data);
  // The one handler that needs the server itself: after opening the envelope it calls dispatch
  // again for the message inside.
  handlers_.emplace(IDX_ENCRYPTED,
                    [this](session_t *session, const std::string_view &payload) { on_encrypted(session, payload); });
}

void control_server_t::add_session(session_t *session) {
  {
    vt_sync::lock_t lock(sessions_mutex_);
    // Read under the lock with which end_all sets it. A new session is thus either in the list
    // before end_all walks it, and ended there, or it finds closed_ set and is ended below.
    if (!closed_) {
      sessions_.push_back(session);
      awaiting_first_ = false;
      return;
    }
  }
  // The control thread has ended: nothing would ever serve the session or
  // let go of it, so it ends at once rather than hang its join.
  BOOST_LOG(logging::warning) << "Control stream has ended; the new session is stopped";
  session::stop(*session);
  session->control_done.raise(true);
}

// Holds the thread open before there is any session: serve_sessions reports true while this is
// set, so the loop does not stop merely because no app is running yet. add_session clears it.
void control_server_t::expect_first_session() {
  vt_sync::lock_t lock(sessions_mutex_);
  awaiting_first_ = true;
}

// Handles at most one ENet event, waiting up to `timeout_ms` for it.
void control_server_t::iterate(int timeout_ms) {
  ENetEvent event{};
  if (enet_host_service(host_.get(), &event, static_cast<enet_uint32>(timeout_ms)) <= 0) {
    return;
  }
  // Only a connecting peer is matched to a session: a leaving one could only
  // stop a session whose client has not connected yet, and one that still
  // sends after its session was retired (its disconnect waits for the
  // termination message to be acknowledged) could take another waiting
  // session of the same address.
  session_t *session =
    event.type == ENET_EVENT_TYPE_CONNECT ? get_session(event.peer, event.data) : matched_session(event.peer);
  // A peer that was already retired has gone: there is no session left to stop and nothing to
  // reject.
  if (session == nullptr && event.type == ENET_EVENT_TYPE_DISCONNECT) {
    return;
  }
  if (session == nullptr) {
    BOOST_LOG(logging::warning) << "Rejected connection from [" << peer_ip(event.peer) << "]: it's not properly set up";
    // A received packet belongs to the receiver, so it has to be freed on this path too.
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(event.packet);
    }
    enet_peer_disconnect_now(event.peer, 0);
    return;
  }
  // Moved for a connect as well, so a client that took long to arrive gets the full time-out from
  // now on.
  session->ping_deadline = next_ping_deadline();
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
      BOOST_LOG(logging::info) << "CLIENT CONNECTED";
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      BOOST_LOG(logging::info) << "CLIENT DISCONNECTED";
      // Tells retire that the client left by itself, so no termination message is sent to a peer
      // that is gone.
      session->control_lost = true;
      session::stop(*session);
      break;
    case ENET_EVENT_TYPE_RECEIVE: {
      // `packet` and the payload parsed from it are views into ENet's buffer. The packet may be
      // destroyed only after dispatch has returned, and a handler that needs the bytes later must
      // copy them.
      const std::string_view packet(reinterpret_cast<const char *>(event.packet->data), event.packet->dataLength);
      if (auto msg = parse_plain_msg(packet)) {
        dispatch(msg->type, session, msg->payload, false);
      } else {
        BOOST_LOG(logging::debug) << "Control: packet of " << packet.size() << " bytes without a type dropped";
      }
      enet_packet_destroy(event.packet);
      break;
    }
    case ENET_EVENT_TYPE_NONE:
      break;
  }
}

session_t *control_server_t::matched_session(ENetPeer *peer) {
  vt_sync::lock_t lock(peers_mutex_);
  const auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second;
}

// Ties a new peer to the first waiting session that fits, in the order the sessions were added.
// Returns null when none fits, and iterate then rejects the peer.
session_t *control_server_t::get_session(ENetPeer *peer, std::uint32_t connect_data) {
  if (session_t *matched = matched_session(peer)) {
    return matched;
  }
  const std::string address = peer_ip(peer);
  vt_sync::lock_t lock(sessions_mutex_);
  for (session_t *session : sessions_) {
    // A session keeps the peer it has. With two sessions waiting for one address, the second
    // connection therefore falls through to the second session.
    if (session->control_peer != nullptr) {
      continue;
    }
    if (session->config.ml_feature_flags & feature_connect_data) {
      if (session->connect_data != connect_data) {
        continue;
      }
      BOOST_LOG(logging::debug) << "Initialized new control stream session by connect data match [v2]";
    } else {
      if (session->client_address != address) {
        continue;
      }
      BOOST_LOG(logging::debug) << "Initialized new control stream session by IP address match [v1]";
    }
    rtsp_stream::clear_launch_session(session->launch_id);
    session->control_peer = peer;
    session->host_address = net::route_source_address(address);
    if (session->media) {
      // With the error code, an address that does not parse leaves media->host_address as it was
      // instead of throwing on the control thread.
      boost::system::error_code ec;
      const auto host = boost::asio::ip::make_address(session->host_address, ec);
      if (!ec) {
        session->media->host_address.store(host);
      }
    }
    if (session->clipboard) {
      // The client is connected: its clipboard requests are served from now on.
      auto opened = clipboard::state_opened;
      // Moves the state to active only if it is still opened; any other state is left alone. The
      // exchange writes the value it found into `opened`, so a local copy is needed.
      session->clipboard->state.compare_exchange_strong(opened, clipboard::state_active);
    }
    BOOST_LOG(logging::debug) << "Control local address [" << session->host_address << "]";
    BOOST_LOG(logging::debug) << "Control peer address [" << peer_text(peer) << "]";
    // Taken while sessions_mutex_ is held, the same order as in retire and end_all. Taking the two
    // the other way round elsewhere could deadlock.
    vt_sync::lock_t peers_lock(peers_mutex_);
    peers_.emplace(peer, session);
    return session;
  }
  return nullptr;
}

// `reencrypted` marks a message that on_encrypted took out of an envelope. Without it the check
// below would drop such messages too: a request 0x0302 arriving plain on an encrypted stream is
// dropped, while the same request from an envelope reaches its handler.
void control_server_t::dispatch(std::uint16_t type, session_t *session, const std::string_view &payload,
                                bool reencrypted) {
  if (session->config.control_protocol_type == control_protocol_encrypted && !reencrypted && type != IDX_ENCRYPTED) {
    BOOST_LOG(logging::error) << "Dropping unencrypted message on encrypted control stream: " << type_hex(type);
    return;
  }
  const auto handler = handlers_.find(type);
  if (handler == handlers_.end()) {
    BOOST_LOG(logging::debug) << unknown_msg_text(type, payload);
    return;
  }
  handler->second(session, payload);
}

// Opens one envelope and passes on what it holds. A failed tag or an envelope inside an envelope
// stops the session; a bad length, a number already taken or a refused IV form costs just that one
// message.
void control_server_t::on_encrypted(session_t *session, const std::string_view &payload) {
  BOOST_LOG(logging::verbose) << "type [IDX_ENCRYPTED]";
  std::vector<std::uint8_t> plaintext;
  switch (session->control_crypto.open(payload, plaintext)) {
    case open_result_e::ok:
      break;
    case open_result_e::runt:
      BOOST_LOG(logging::warning) << "Control: Runt packet";
      return;
    case open_result_e::overlong:
      BOOST_LOG(logging::debug) << "Control: envelope longer than its packet dropped";
      return;
    case open_result_e::replayed:
      BOOST_LOG(logging::debug) << "Control: replayed envelope dropped";
      return;
    case open_result_e::legacy_refused:
      return;  // logged by the first refusal
    case open_result_e::bad_tag:
      BOOST_LOG(logging::error) << "Failed to verify tag";
      session::stop(*session);
      return;
  }
  const std::string_view opened(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
  const auto inner = parse_host_built_msg(opened);  // an opened envelope holds at least the 4-byte header
  if (!inner) {
    return;
  }
  // Passing it on would lead dispatch straight back here, one level deeper for each nested
  // envelope.
  if (inner->type == IDX_ENCRYPTED) {
    BOOST_LOG(logging::error) << "Bad packet type [IDX_ENCRYPTED] found";
    session::stop(*session);
    return;
  }
  // Going through on_input_data would try to decrypt these bytes a second time.
  if (inner->type == IDX_INPUT_DATA) {
    // Removes the 4-byte inner header in place, so the buffer can be moved on without another
    // copy. `inner->payload` points into that buffer and must not be used from here on.
    plaintext.erase(plaintext.begin(), plaintext.begin() + 4);
    hand_to_input(session, std::move(plaintext));
    return;
  }
  dispatch(inner->type, session, inner->payload, true);
}

// Lets go of one session after serve_sessions has taken it off the list, with sessions_mutex_
// still held. A session whose client never connected has no peer, and goes straight to
// control_done.
void control_server_t::retire(session_t *session) {
  if (session->control_peer != nullptr) {
    {
      vt_sync::lock_t lock(peers_mutex_);
      peers_.erase(session->control_peer);
    }
    // A client whose stream the host ended (a cancel, its video or a time-out)
    // is told so once, and the connection goes once that message has left: a
    // disconnect at once would discard it on the client's side. A client that
    // left is sent nothing. The peer's later events find no session.
    if (!session->control_lost &&
        send_host_msg(session, make_termination_msg(), "Couldn't send termination code to [")) {
      // Sends the queued message now rather than at the next service call, which may be a while
      // off or, if the loop is ending, come only from release_peers.
      enet_host_flush(host_.get());
      enet_peer_disconnect_later(session->control_peer, 0);
    } else {
      enet_peer_disconnect_now(session->control_peer, 0);
    }
  }
  // Must stay last: whoever waits for control_done may go on from here, so the session is not
  // touched again.
  session->control_done.raise(true);
}

// One pass over the sessions: time out, retire, then send what is queued. True means that the
// thread is still needed: a session waits for its client, one is running, or the first is yet to
// come.
bool control_server_t::serve_sessions(const std::function<bool()> &ending) {
  bool keep_alive = false;
  gate_.sweep();
  {
    vt_sync::lock_t lock(sessions_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The index moves on only for a session that stays. With A, B, C and B retired at index 1, C
    // slides to index 1 and is looked at next; stepping on would skip it.
    for (std::size_t i = 0; i < sessions_.size() && !ending();) {
      session_t *session = sessions_[i];
      // This also covers a session whose client never connected. It has no peer, so the log falls
      // back on the address it was set up with.
      if (session->ping_deadline < now) {
        BOOST_LOG(logging::info) << (session->control_peer ? peer_ip(session->control_peer) : session->client_address)
                                 << ": Ping Timeout";
        session::stop(*session);
      }
      // Read after the time-out check, so a session that was just stopped there can be retired in
      // the same pass.
      if (session::state(*session) == session::state_e::STOPPING) {
        sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
        retire(session);
        continue;
      }
      ++i;
      if (session->control_peer == nullptr) {
        // A session still waiting for its client keeps the thread alive whatever app_running says,
        // and has nobody to send to yet.
        keep_alive = true;
        continue;
      }
      // Empties the whole queue in one pass, peeking first so that pop is called only when
      // something is there.
      while (session->gamepad_feedback->running() && session->gamepad_feedback->peek()) {
        if (auto msg = session->gamepad_feedback->pop()) {
          send_feedback_msg(session, *msg);
        }
      }
      // Takes one HDR change per pass, unlike feedback; a further one waits for the next turn.
      if (session->hdr->running() && session->hdr->peek()) {
        send_hdr_mode(session, session->hdr->pop());
      }
    }
  }
  vt_sync::lock_t lock(sessions_mutex_);
  // A second walk, because the first may have broken off early when `ending` turned true, and
  // because connected sessions were not counted there.
  for (session_t *session : sessions_) {
    if (session::state(*session) == session::state_e::RUNNING) {
      keep_alive = true;
    }
  }
  return keep_alive || awaiting_first_;
}

// Ends what is left when the loop stops. Sessions without a peer get no message but are shut down
// and released like the others, so nobody is left waiting for control_done.
void control_server_t::end_all() {
  const std::string termination = make_termination_msg();
  vt_sync::lock_t lock(sessions_mutex_);
  for (session_t *session : sessions_) {
    if (session->control_peer != nullptr) {
      // As in retire: the disconnect follows once the message has been taken.
      if (send_host_msg(session, termination, "Couldn't send termination code to [")) {
        enet_peer_disconnect_later(session->control_peer, 0);
      } else {
        enet_peer_disconnect_now(session->control_peer, 0);
      }
    }
    session->shutdown->raise(true);
    session->control_done.raise(true);
  }
  if (host_) {
    enet_host_flush(host_.get());
  }
  // Nothing serves these sessions any more; the list must not outlive them.
  sessions_.clear();
  // Set before the session lock is released, so add_session cannot slip a session into a list that
  // nothing will walk again.
  closed_ = true;
  vt_sync::lock_t peers_lock(peers_mutex_);
  peers_.clear();
}

// Keeps ENet running after the loop until no peer is owed its disconnect or `timeout` has passed.
// ENet sends and handles acknowledgements only while it is serviced, so leaving at once could lose
// the termination messages just queued.
void control_server_t::release_peers(std::chrono::milliseconds timeout) {
  ENetHost *host = host_.get();
  if (host == nullptr) {
    return;
  }
  const auto owed = [host] {
    // Looks at the host's own peer slots and not at peers_, because retired peers have already
    // been taken out of that map.
    return std::any_of(host->peers, host->peers + host->peerCount, [](const ENetPeer &peer) { return peer_owed(peer); });
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (owed() && std::chrono::steady_clock::now() < deadline) {
    ENetEvent event{};
    if (enet_host_service(host, &event, release_turn_ms) <= 0) {
      continue;
    }
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      // Late messages are freed unread: their sessions have been let go and must not be reached
      // any more.
      enet_packet_destroy(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_CONNECT) {
      // Nothing serves a new connection any more.
      enet_peer_disconnect_now(event.peer, 0);
    }
  }
}

void controlBroadcastThread(control_server_t *server) {
  server->register_handlers();
  auto shutdown = mail::hub->event(mail::shutdown);
  auto broadcast_shutdown = mail::hub->event(mail::broadcast_shutdown);
  // Either event ends the thread. Both are only peeked at, so they stay raised for whoever else
  // looks at them.
  const auto ending = [&] { return shutdown->peek() || broadcast_shutdown->peek(); };
  while (!ending()) {
    const bool keep_alive = server->serve_sessions(ending);
    // serve_sessions may have broken off because of the same events; checking again saves a
    // further wait of up to 150 ms in iterate.
    if (ending()) {
      break;
    }
    // Both conditions are needed: a client that is still streaming, or expected, keeps the control
    // stream open after the app has ended.
    if (server->app_running() == 0 && !keep_alive) {
      BOOST_LOG(logging::info) << "Process terminated";
      break;
    }
    server->iterate(service_timeout_ms);
  }
  server->end_all();
  // A retired stream's disconnect waits for its termination message to be
  // acknowledged, and the loop may have ended just after sending it.
  server->release_peers(release_timeout);
}

} // namespace stream
