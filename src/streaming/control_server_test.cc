// The control server on a real ENet host on loopback, with ENet clients that
// connect as a streaming client does (48 channels, the connect data).
#include "src/streaming/control_server.h"
#include "src/streaming/session.h"

#include "src/config/config.h"
#include "src/input/input_test_support.h"
#include "src/platform/input.h"
#include "src/streaming/testing/control_envelope.h"
#include "src/testing/log_capture.h"
#include "src/video/hdr.h"
#include "tests/support/ports.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using stream::session::state_e;
namespace session = stream::session;

// The sessions get this key through make_session and the tests seal and open envelopes with the
// same one, so a tag mismatch comes from bytes a test changed, not from differing keys.
const std::vector<std::uint8_t> key(16, 0x5A);
// Shared by make_session and legacy_input: a legacy input message opens only if it was sealed with
// the IV the session was launched with.
const std::vector<std::uint8_t> launch_iv(16, 0);

// Builds a session that is already in the state the control server serves, without going through a
// session start. In these tests feature flag 2 makes the server match the peer by connect_data,
// and 0 by address; protocol 0 gives a plain stream. The caller owns the session, while the server
// holds just a raw pointer from add_session.
std::unique_ptr<stream::session_t> make_session(std::uint32_t connect_data, std::int32_t feature_flags,
                                                std::int32_t protocol, std::int32_t encryption_flags,
                                                bool encryption_required = false) {
  rtsp_stream::launch_session_t launch;
  launch.id = 77;
  launch.aes_key = key;
  launch.iv = launch_iv;
  launch.control_connect_data = connect_data;
  stream::session_config_t config;
  config.ml_feature_flags = feature_flags;
  config.control_protocol_type = protocol;
  config.encryption_flags = encryption_flags;
  auto session = std::make_unique<stream::session_t>(config, launch, encryption_required);
  session->client_address = "127.0.0.1";
  // An hour ahead, so that serve_sessions does not retire the session for a missing ping while a
  // test is still working with it. The time-out test moves this field into the past instead of
  // waiting.
  session->ping_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Set directly because nothing here starts the session. send_and_settle reads a state other than
  // RUNNING as the sign that a message has ended the session.
  session->state = state_e::RUNNING;
  return session;
}

bool any_line(const vt::test::log_capture_t &log, std::string_view text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &entry) { return entry.message.find(text) != std::string::npos; });
}

// A control server on loopback and the ENet clients that talk to it.
class control_loopback_t {
protected:
  // Must run before a client connects: connect reads port_, and dispatch needs the handler table.
  // A failed ASSERT leaves just this function, so the handlers are then not registered. The test
  // thread plays the control thread from here on.
  void bind_server() {
    port_ = vt::test::free_port();
    ASSERT_TRUE(server_.bind(net::ipv4, port_, "127.0.0.1"));
    server_.register_handlers();
  }

  // What one client has seen so far, filled in by service. The peer points into the host's own
  // peer array, so it is valid only as long as the host is.
  struct client_t {
    net::enet_host_t host;
    ENetPeer *peer = nullptr;
    bool connected = false;
    bool disconnected = false;
    std::vector<std::string> received;
  };

  // Returns when the client's side of the handshake is finished, or when pump runs out of rounds,
  // so callers check the flags themselves. ENet reports the connection to the client before the
  // server has the last acknowledgement; a test that needs control_peer must therefore pump again
  // until it is set.
  std::unique_ptr<client_t> connect(std::uint32_t connect_data) {
    auto client = std::make_unique<client_t>();
    client->host.reset(enet_host_create(nullptr, 1, 48, 0, 0));
    EXPECT_TRUE(client->host);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port_;
    client->peer = enet_host_connect(client->host.get(), &address, 48, connect_data);
    // Either flag ends the wait, because a peer that the server turns away may see its disconnect
    // in the same round as its connect.
    pump(*client, [&] { return client->connected || client->disconnected; });
    return client;
  }

  // Services both sides until `done` holds; bounded by a count, not a clock.
  void pump(client_t &client, const std::function<bool()> &done) {
    // Each round gives the server one service call and one pass over its sessions, then drains the
    // client. It returns silently after 2000 rounds, so the condition has to be asserted by the
    // caller. It must not be used while a control thread runs, since ENet hosts are not
    // thread-safe.
    for (int i = 0; i < 2000 && !done(); ++i) {
      server_.iterate(1);
      // Retirement, feedback and HDR happen in this pass and not in iterate; without it a wait for
      // control_done or for a host message would run out its rounds. The callback reports that the
      // host is not ending.
      server_.serve_sessions([] { return false; });
      service(client);
    }
  }

  // Services the client alone (the server is its control thread's) until
  // `done` holds; false when it does not within the generous deadline.
  static bool serve_client(client_t &client, const std::function<bool()> &done) {
    // A clock is used here, unlike in pump, because progress depends on another thread, and a
    // number of rounds would say nothing about how far that thread has come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      service(client, 10);
    }
    return done();
  }

  static void service(client_t &client, enet_uint32 wait_ms = 1) {
    ENetEvent event{};
    // Keeps going until one call passes wait_ms without an event or fails. The call after a
    // CONNECT event also sends the acknowledgement which the server needs to complete its side.
    while (enet_host_service(client.host.get(), &event, wait_ms) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        client.connected = true;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        // ENet reports this event for a connection attempt that timed out too, so the flag alone
        // does not prove that the host sent a disconnect.
        client.disconnected = true;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        // The bytes are copied first, since a received packet belongs to the receiver and is gone
        // after enet_packet_destroy.
        client.received.emplace_back(reinterpret_cast<const char *>(event.packet->data), event.packet->dataLength);
        enet_packet_destroy(event.packet);
      }
    }
  }

  void send(client_t &client, std::string_view bytes, std::uint8_t channel = 0) {
    // ENet copies the bytes into the packet, so a temporary string may be passed. Reliable
    // delivery on one channel is what keeps a message ahead of the marker sent after it.
    ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet_peer_send(client.peer, channel, packet), 0);
    // enet_peer_send only queues; the flush puts the packet on the wire without waiting for the
    // client's next service call.
    enet_host_flush(client.host.get());
  }

  // Sends `bytes` and then a plain periodic ping as a marker: once the
  // server has taken the marker it has handled `bytes` (one channel keeps order).
  void send_and_settle(client_t &client, stream::session_t &target, std::string_view bytes, bool encrypted) {
    send(client, bytes);
    // The marker has to suit the stream. Inside an envelope it is type 0x0200, little-endian, with
    // a length of 0; on a plain stream the two type bytes are enough. The sequence number moves on
    // with each marker, as a repeated one would be dropped as a replay and the wait would not end
    // early.
    const std::string marker = encrypted ? vt::test::client_envelope(marker_sequence_++, "\x00\x02\x00\x00"s, true, key)
                                         : "\x00\x02"s;
    // A fresh capture for each call, so that the ping line of an earlier marker cannot end this
    // wait. Nothing sent above has been handled yet, because the server moves only inside pump.
    vt::test::log_capture_t log;
    send(client, marker);
    // The second condition covers messages that stop the session: the marker behind them may then
    // never be dispatched, and its log line would not come.
    pump(client, [&] {
      return any_line(log, "type [IDX_PERIODIC_PING]") || session::state(target) != state_e::RUNNING;
    });
  }

  std::uint16_t port_ = 0;
  stream::control_server_t server_;
  // Markers take numbers of their own, within the replay window's reach of the tests' small ones.
  std::uint32_t marker_sequence_ = 500;
};

// The loopback part is a separate base, without gtest in its ancestry, so that ControlInput can
// combine it with another fixture.
class ControlServer : public ::testing::Test, protected control_loopback_t {
protected:
  void SetUp() override { bind_server(); }
};

TEST_F(ControlServer, PeersAreMatchedByConnectDataOrAddressAndOthersRefused) {
  auto v2 = make_session(0x1234, 2, 0, 0);
  server_.add_session(v2.get());

  vt::test::log_capture_t log;
  auto stranger = connect(0x9999);
  pump(*stranger, [&] { return stranger->disconnected; });
  EXPECT_TRUE(stranger->disconnected);
  EXPECT_TRUE(any_line(log, "Rejected connection from [127.0.0.1]: it's not properly set up"));
  EXPECT_EQ(v2->control_peer, nullptr);

  auto client = connect(0x1234);
  EXPECT_TRUE(client->connected);
  // The client's connected flag can be set while the server has not yet seen the peer as
  // connected, so the match is awaited separately.
  pump(*client, [&] { return v2->control_peer != nullptr; });
  ASSERT_NE(v2->control_peer, nullptr);
  EXPECT_EQ(v2->host_address, "127.0.0.1");
  EXPECT_TRUE(any_line(log, "Initialized new control stream session by connect data match [v2]"));

  // A client without the connect-data feature is matched by its address; its data is ignored.
  auto v1 = make_session(0x1234, 0, 0, 0);
  server_.add_session(v1.get());
  // 0xABCD belongs to neither session, which leaves the address as the one way to be matched. v1
  // even has the same connect data as v2, so the check below that the peers differ shows the two
  // are not mixed up.
  auto legacy = connect(0xABCD);
  pump(*legacy, [&] { return v1->control_peer != nullptr; });
  EXPECT_NE(v1->control_peer, nullptr);
  EXPECT_NE(v1->control_peer, v2->control_peer);
  EXPECT_TRUE(any_line(log, "Initialized new control stream session by IP address match [v1]"));
}

TEST_F(ControlServer, EncryptedStreamRaisesEventsAndDropsBadInput) {
  auto s = make_session(7, 2, stream::control_protocol_encrypted, stream::ENCRYPTION_CONTROL);
  server_.add_session(s.get());
  auto client = connect(7);
  ASSERT_TRUE(client->connected);

  const std::string idr = "\x02\x03\x00\x00"s;
  // Type 0x0301 and length 0x0010, so 16 bytes of payload: two little-endian 64-bit frame numbers,
  // 3 and 9, which arrive as the range {3, 9}.
  const std::string invalidate = "\x01\x03\x10\x00"s + "\x03\x00\x00\x00\x00\x00\x00\x00"s +
                                 "\x09\x00\x00\x00\x00\x00\x00\x00"s;
  send_and_settle(*client, *s, vt::test::client_envelope(0, idr, true, key), true);
  ASSERT_TRUE(s->idr->peek());
  // Emptied here so that the checks in the loop below, which expect no event, see only what the
  // dropped packets did.
  s->idr->pop();
  send_and_settle(*client, *s, vt::test::client_envelope(1, invalidate, true, key), true);
  ASSERT_TRUE(s->invalidate_ref_frames->peek());
  EXPECT_EQ(s->invalidate_ref_frames->pop(), (mail::frame_range_t{3, 9}));

  struct drop_t {
    const char *what;
    std::string packet;
    const char *log_line;  // empty: only "nothing happened" is checked
  };
  // The rows run in order on one session. Sequence 0 was used by the first envelope, so sending it
  // again is a replay; 2 is new, so that envelope opens and its 4-byte payload reaches the length
  // check of the invalidation handler. The oversized envelope claims 0x40 = 64 bytes with 30
  // following, and the plain bytes 02 03 are logged as type 0302.
  const std::vector<drop_t> drops = {
    {"plain message on an encrypted stream", "\x02\x03"s,
     "Dropping unencrypted message on encrypted control stream: 0302"},
    {"replayed envelope", vt::test::client_envelope(0, idr, true, key), "Control: replayed envelope dropped"},
    {"runt envelope", "\x01\x00\x17\x00"s + std::string(23, '\0'), "Control: Runt packet"},
    {"envelope longer than its packet", "\x01\x00\x40\x00"s + std::string(30, '\0'),
     "Control: envelope longer than its packet dropped"},
    {"one byte", "\x01"s, "Control: packet of 1 bytes without a type dropped"},
    {"only the type", "\x01\x00"s, "Control: Runt packet"},
    {"short invalidation inside an envelope", vt::test::client_envelope(2, "\x01\x03\x04\x00\x01\x02\x03\x04"s, true, key),
     "Control: short invalidation request of 4 bytes dropped"},
  };
  for (const auto &drop : drops) {
    vt::test::log_capture_t log;
    // The marker being handled afterwards is part of the test: the stream must still accept valid
    // envelopes after a dropped one.
    send_and_settle(*client, *s, drop.packet, true);
    EXPECT_TRUE(any_line(log, drop.log_line)) << drop.what;
    EXPECT_EQ(session::state(*s), state_e::RUNNING) << drop.what;
    EXPECT_FALSE(s->idr->peek()) << drop.what;
    EXPECT_FALSE(s->invalidate_ref_frames->peek()) << drop.what;
  }

  // A wrong tag ends the session.
  vt::test::log_capture_t log;
  auto forged = vt::test::client_envelope(3, idr, true, key);
  // Sequence 3 has not been used, so the replay check lets it pass and the changed byte is what
  // fails, at the tag check.
  forged.back() ^= 0x01;
  send_and_settle(*client, *s, forged, true);
  EXPECT_TRUE(any_line(log, "Failed to verify tag"));
  EXPECT_EQ(session::state(*s), state_e::STOPPING);
  EXPECT_FALSE(s->idr->peek());
  // The next pass retires it: peer disconnected, control_done raised.
  pump(*client, [&] { return client->disconnected; });
  EXPECT_TRUE(client->disconnected);
  EXPECT_TRUE(s->control_done.peek());
}

TEST_F(ControlServer, NestedEnvelopeAndLegacyFormUnderRequiredEncryption) {
  auto nested = make_session(8, 2, stream::control_protocol_encrypted, stream::ENCRYPTION_CONTROL);
  server_.add_session(nested.get());
  auto client = connect(8);
  vt::test::log_capture_t log;
  const auto inner = vt::test::client_envelope(0, "\x02\x03\x00\x00"s, true, key);
  // Wraps the inner envelope as an ordinary message: its type is kept, its own type bytes are cut
  // off, and the length becomes inner.size() - 2. That length is written as one byte plus a zero
  // high byte, so it is right only while it stays below 256.
  const std::string inner_msg = "\x01\x00"s + static_cast<char>(inner.size() - 2) + '\0' + inner.substr(2);
  // The outer envelope takes sequence 1 because the inner one used 0; with equal numbers a refusal
  // could also be due to the replay check.
  send_and_settle(*client, *nested, vt::test::client_envelope(1, inner_msg, true, key), true);
  EXPECT_TRUE(any_line(log, "Bad packet type [IDX_ENCRYPTED] found"));
  EXPECT_EQ(session::state(*nested), state_e::STOPPING);

  // Encryption required and the client uses the 16-byte IV form: refused, nothing raised.
  auto legacy = make_session(9, 2, stream::control_protocol_encrypted, 0, true);
  server_.add_session(legacy.get());
  auto legacy_client = connect(9);
  pump(*legacy_client, [&] { return legacy->control_peer != nullptr; });
  // Plain send is used because send_and_settle would seal its marker in the other IV form. The log
  // line takes the place of the marker.
  send(*legacy_client, vt::test::client_envelope(0, "\x02\x03\x00\x00"s, false, key));
  pump(*legacy_client, [&] { return any_line(log, "refusing the 16-byte IV form"); });
  EXPECT_TRUE(any_line(log, "refusing the 16-byte IV form"));
  EXPECT_FALSE(legacy->idr->peek());
  // Nor does the host send it anything in that form.
  EXPECT_EQ(stream::send_feedback_msg(legacy.get(), platf::gamepad_feedback_msg_t::make_rumble(0, 1, 2)), -1);
}

TEST_F(ControlServer, FeedbackHdrAndTerminationReachTheClientByteForByte) {
  auto s = make_session(11, 2, stream::control_protocol_encrypted, stream::ENCRYPTION_CONTROL);
  server_.add_session(s.get());
  auto client = connect(11);
  // Feedback is sent only to matched sessions, so the peer has to be in place before the messages
  // are raised.
  pump(*client, [&] { return s->control_peer != nullptr; });

  std::vector<platf::gamepad_feedback_msg_t> feedback = {
    platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xFFFF),
    platf::gamepad_feedback_msg_t::make_rumble_triggers(1, 5, 6),
    platf::gamepad_feedback_msg_t::make_motion_event_state(0, 100, 1),
    platf::gamepad_feedback_msg_t::make_rgb_led(0, 255, 128, 0),
    platf::gamepad_feedback_msg_t::make_adaptive_triggers(3, 1, 2, 3, {1, 2, 3}, {4, 5, 6}),
  };
  platf::gamepad_feedback_msg_t frame;
  frame.type = platf::gamepad_feedback_e::generic_frame;
  frame.generic_frame.version = 1;
  frame.generic_frame.token = 42;
  feedback.push_back(frame);
  // The expected plaintext comes from the same encoders the server uses. This test thus proves
  // order, numbering and sealing on the way to the client, not the encoding of the messages
  // themselves.
  std::vector<std::string> expected;
  for (const auto &msg : feedback) {
    s->gamepad_feedback->raise(msg);
    expected.push_back(*stream::make_feedback_msg(msg));
  }
  auto hdr = std::make_unique<video::hdr_info_raw_t>();
  hdr->enabled = true;
  hdr->metadata.max_content_light_level = 0x0102;
  // Encoded before the raise below, which moves the object away. It goes last in the list because
  // the pass over a session sends queued feedback before the HDR change.
  expected.push_back(stream::make_hdr_mode_msg(*hdr));
  s->hdr->raise(std::move(hdr));

  pump(*client, [&] { return client->received.size() >= expected.size(); });
  ASSERT_EQ(client->received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto &packet = client->received[i];
    // Bytes 0-1 hold the type, 2-3 the length and 4-7 the sequence number, so 8 bytes are the
    // least that the copy below may read from.
    ASSERT_GE(packet.size(), 8u);
    EXPECT_EQ(packet.substr(0, 2), "\x01\x00"s);
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, packet.data() + 4, 4);
    EXPECT_EQ(sequence, i) << "envelopes are numbered from 0";
    EXPECT_EQ(vt::test::open_host_envelope(packet, true, key), expected[i]) << i;
  }

  // Cleared so that the termination message is the one packet left to count and to open at index
  // 0.
  client->received.clear();
  server_.end_all();
  pump(*client, [&] { return !client->received.empty(); });
  ASSERT_EQ(client->received.size(), 1u);
  // Type 0x0109 with length 4 and its four payload bytes. It is sealed like any other host message
  // on this stream, hence opened with the session's key.
  EXPECT_EQ(vt::test::open_host_envelope(client->received[0], true, key), "\x09\x01\x04\x00\x80\x03\x00\x23"s);
  EXPECT_TRUE(s->shutdown->peek());
  EXPECT_TRUE(s->control_done.peek());
}

TEST_F(ControlServer, PingTimeoutAndDisconnectStopAndRetire) {
  auto waiting = make_session(20, 2, 0, 0);
  // This session gets no client at all. Its own address keeps its time-out line apart from that of
  // the connected one, which logs 127.0.0.1.
  waiting->client_address = "127.0.0.9";
  auto connected = make_session(21, 2, 0, 0);
  auto leaving = make_session(22, 2, 0, 0);
  server_.add_session(waiting.get());
  server_.add_session(connected.get());
  server_.add_session(leaving.get());
  auto client = connect(21);
  auto other = connect(22);
  pump(*client, [&] { return connected->control_peer != nullptr && leaving->control_peer != nullptr; });

  // Any event of the peer moves its deadline; a plain message on a plain stream is dispatched.
  const auto before = std::chrono::steady_clock::now();
  send_and_settle(*client, *connected, "\x02\x03"s, false);
  EXPECT_GE(connected->ping_deadline, before + config::stream.ping_timeout);
  EXPECT_TRUE(connected->idr->peek());

  vt::test::log_capture_t log;
  // Both sessions expire in the same pass, one without a peer and one with, so the pass has to
  // retire two entries of its list and keep the third.
  waiting->ping_deadline = connected->ping_deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(server_.serve_sessions([] { return false; }));  // `leaving` still runs
  EXPECT_TRUE(any_line(log, "127.0.0.9: Ping Timeout"));
  EXPECT_TRUE(any_line(log, "127.0.0.1: Ping Timeout"));
  // control_done is raised even though no peer was ever matched; whoever waits for the control
  // stream to finish would otherwise wait forever.
  EXPECT_TRUE(waiting->control_done.peek());
  EXPECT_TRUE(connected->control_done.peek());
  pump(*client, [&] { return client->disconnected; });
  EXPECT_TRUE(client->disconnected);
  // The host ended that stream: its client was told once before the disconnect.
  EXPECT_EQ(client->received, std::vector<std::string>{"\x09\x01\x04\x00\x80\x03\x00\x23"s});

  // The client starts this disconnect, so the server learns of it through an ENet event and the
  // following pass retires the session, with no peer left to send a termination message to.
  enet_peer_disconnect(other->peer, 0);
  pump(*other, [&] { return leaving->control_done.peek(); });
  EXPECT_TRUE(any_line(log, "CLIENT DISCONNECTED"));
  EXPECT_FALSE(any_line(log, "Couldn't send termination code")) << "a client that left is sent nothing";
  EXPECT_TRUE(other->received.empty());
  EXPECT_EQ(session::state(*leaving), state_e::STOPPING);
  EXPECT_TRUE(leaving->control_done.peek());
  EXPECT_FALSE(server_.serve_sessions([] { return false; }));  // nothing keeps the thread alive
}

// One ENet connect as a client sends it, taken off the wire once: the host
// under test then gets it from plain UDP sockets that never answer.
std::string recorded_connect(std::uint32_t connect_data) {
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(at);
  // Port 0 lets the kernel choose a free one; getsockname then reads back which it was, so that
  // the ENet client can aim at it.
  EXPECT_EQ(::bind(sink, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
  ::getsockname(sink, reinterpret_cast<sockaddr *>(&at), &size);
  net::enet_host_t client{enet_host_create(nullptr, 1, 48, 0, 0)};
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = ntohs(at.sin_port);
  enet_host_connect(client.get(), &address, 48, connect_data);
  // enet_host_connect only queues the connect command. The flush sends it, after which the
  // datagram waits in the sink's receive buffer for the blocking recv below.
  enet_host_flush(client.get());
  char datagram[1500];
  const auto n = ::recv(sink, datagram, sizeof(datagram), 0);
  ::close(sink);
  return n > 0 ? std::string(datagram, static_cast<std::size_t>(n)) : std::string();
}

// A UDP socket on a loopback address of its own, sending to the control port.
struct raw_peer_t {
  raw_peer_t(const char *source, std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~raw_peer_t() { ::close(fd); }
  void send(const std::string &bytes) const {
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
  }
  int fd;
  sockaddr_in to{};
};

// Reads ENet's peer array directly. A slot counts from the moment its state leaves DISCONNECTED,
// so a handshake that was started but not completed is included.
std::size_t peers_in_use(ENetHost *host) {
  return static_cast<std::size_t>(std::count_if(host->peers, host->peers + host->peerCount, [](const ENetPeer &peer) {
    return peer.state != ENET_PEER_STATE_DISCONNECTED;
  }));
}

TEST_F(ControlServer, StrangersDatagramsDrawNoReplyAndHalfOpenPeersLoseTheirSlot) {
  auto session = make_session(0x1234, 2, 0, 0);  // its client is 127.0.0.1
  server_.add_session(session.get());
  const auto datagram = recorded_connect(0x1234);
  ASSERT_FALSE(datagram.empty());
  ENetHost *host = server_.host();

  vt::test::log_capture_t log;
  // The datagram carries the connect data of the registered session, so the source address is the
  // one thing that sets this sender apart.
  const raw_peer_t stranger("127.0.0.2", port_);
  for (int i = 0; i < 30; ++i) {
    stranger.send(datagram);
  }
  // The count is bounded in case datagrams go missing. Dropped datagrams become no ENet event, so
  // the gate's counter is the sign that they have been taken.
  for (int i = 0; i < 100 && server_.gate().dropped_datagrams() < 30; ++i) {
    server_.iterate(1);
  }
  EXPECT_EQ(server_.gate().dropped_datagrams(), 30u);
  EXPECT_EQ(server_.gate().dropped_bytes(), 30 * datagram.size());
  EXPECT_EQ(host->totalSentPackets, 0u) << "not a byte in reply";
  EXPECT_EQ(peers_in_use(host), 0u) << "nor a slot";
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto &e) {
                            return e.message.find("Control: datagrams from 127.0.0.2 dropped") == 0;
                          }),
            1)
    << "one line a minute per address";

  // A connect from the client's address that is never completed (a spoofed
  // one, say) holds a slot only until the deadline.
  const raw_peer_t half_open("127.0.0.1", port_);
  // The same bytes from the session's client address pass the gate, and ENet reserves a slot and
  // replies. The raw socket does not answer, so the handshake stays half-open.
  half_open.send(datagram);
  for (int i = 0; i < 100 && peers_in_use(host) == 0; ++i) {
    server_.iterate(1);
  }
  ASSERT_EQ(peers_in_use(host), 1u);
  const auto now = std::chrono::steady_clock::now();
  // The three sweeps are given times derived from one `now`, so the test does not wait. At exactly
  // half_open_deadline the slot is kept and one millisecond later it is freed: the age must exceed
  // the deadline, not just reach it.
  server_.gate().sweep(now);
  server_.gate().sweep(now + stream::control_gate_t::half_open_deadline);
  EXPECT_EQ(peers_in_use(host), 1u) << "not before the deadline";
  server_.gate().sweep(now + stream::control_gate_t::half_open_deadline + std::chrono::milliseconds(1));
  EXPECT_EQ(peers_in_use(host), 0u);

  // The real client, from the same address, is answered and matched.
  auto client = connect(0x1234);
  EXPECT_TRUE(client->connected);
  pump(*client, [&] { return session->control_peer != nullptr; });
  EXPECT_NE(session->control_peer, nullptr);
}

TEST_F(ControlServer, ControlThreadEndsWhenNothingKeepsItAlive) {
  // The control thread's body reads the global hub for its shutdown events, so a new one must be
  // in place before it runs; a shutdown raised by an earlier test is then not seen either.
  mail::hub = mail::make_hub();
  vt::test::log_capture_t log;
  // Runs on the test thread and returns by itself: no session is listed, expect_first_session was
  // not called and app_running returns 0.
  stream::controlBroadcastThread(&server_);
  EXPECT_TRUE(any_line(log, "Process terminated"));
}

// The control thread's end leaves no client to find out by its connection's
// time-out: whether the thread retired the stream just before and nothing
// keeps it alive, or the host shuts down while the stream is still listed, the
// client is sent the termination message and then disconnected, though
// nothing services the host once the thread has returned.
struct thread_end_t {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char *what;
  bool host_shutdown;
};
// gtest finds this overload by argument-dependent lookup and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const thread_end_t &c, std::ostream *out) { *out << c.what; }

class ControlThreadEnd : public ControlServer, public ::testing::WithParamInterface<thread_end_t> {};

TEST_P(ControlThreadEnd, TerminatesAndDisconnectsItsClients) {
  mail::hub = mail::make_hub();
  auto s = make_session(40, 2, 0, 0);
  server_.add_session(s.get());
  auto client = connect(40);
  // The test thread drives the server up to the match, and this must be over before the control
  // thread starts. From then on the test services the client alone, through serve_client.
  pump(*client, [&] { return s->control_peer != nullptr; });
  ASSERT_NE(s->control_peer, nullptr);
  // The client never gives up on the host by itself: a disconnect is the host's.
  enet_peer_timeout(client->peer, 0, 600000, 600000);
  auto shutdown = mail::hub->event(mail::shutdown);  // held: the hub keeps no post nobody holds
  if (GetParam().host_shutdown) {
    shutdown->raise(true);
  } else {
    // The control thread's own pass then finds the stopped session and retires it. With no session
    // and no application left, the loop ends while the disconnect may still be outstanding.
    session::stop(*s);
  }
  std::thread control([&] { stream::controlBroadcastThread(&server_); });
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // terminates the whole test program.
  EXPECT_TRUE(serve_client(*client, [&] { return client->disconnected; }));
  control.join();
  EXPECT_EQ(client->received, std::vector<std::string>{"\x09\x01\x04\x00\x80\x03\x00\x23"s});
  EXPECT_TRUE(s->control_done.peek());
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlThreadEnd,
                         ::testing::Values(thread_end_t{"stopped_stream_and_nothing_keeps_the_thread", false},
                                           thread_end_t{"host_shutdown_with_the_stream_running", true}),
                         [](const auto &info) { return std::string(info.param.what); });

// Input travels to the session's devices inside envelopes and, on a plain
// stream, as legacy messages encrypted with the launch IV.
class ControlInput : public vt::test::input_session_test, protected control_loopback_t {
protected:
  // This override hides the one of the input fixture, so it has to call it explicitly; that sets
  // up the input session the tests attach to their streams.
  void SetUp() override {
    input_session_test::SetUp();
    bind_server();
  }

  // Form used inside an envelope: type 0x0206, then a little-endian 16-bit length, then the input
  // packet. A packet of 300 bytes gives the length bytes 2C 01.
  static std::string inner_input(const vt::test::bytes_t &packet) {
    std::string inner = "\x06\x02"s;
    inner += static_cast<char>(packet.size() & 0xFF);
    inner += static_cast<char>(packet.size() >> 8);
    return inner + std::string(packet.begin(), packet.end());
  }

  // Form used on a plain stream: type 0x0206, then a big-endian 32-bit length, then the sealed
  // bytes. The length includes the 16 bytes of the GCM tag, so a 20-byte packet gives 36 and the
  // bytes 00 00 00 24.
  static std::string legacy_input(const vt::test::bytes_t &packet, const std::vector<std::uint8_t> &iv) {
    crypto::aes_gcm_t cipher(key, false);
    std::vector<std::uint8_t> sealed(16 + packet.size());
    cipher.encrypt(packet, sealed, iv);
    const auto length = static_cast<std::uint32_t>(sealed.size());
    std::string message = "\x06\x02"s;
    for (int shift = 24; shift >= 0; shift -= 8) {
      message += static_cast<char>(length >> shift);
    }
    return message + std::string(sealed.begin(), sealed.end());
  }

  // Runs the pending input first, then looks for the line among the recorded device calls. Calls
  // seen here do not show up in the next look, which the replay check relies on when it expects an
  // empty list.
  bool pressed(std::string_view line) {
    run();
    const auto lines = calls();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(ControlInput, EnvelopedAndLegacyInputReachTheDevices) {
  const auto packets = vt::test::golden({"key_down code=0x41", "key_down code=0x42", "key_down code=0x43"});

  auto encrypted = make_session(30, 2, stream::control_protocol_encrypted, stream::ENCRYPTION_CONTROL);
  // Both streams in this test feed the fixture's one input session, so the device calls of either
  // are found in the same record.
  encrypted->input = session_;
  server_.add_session(encrypted.get());
  auto client = connect(30);
  send_and_settle(*client, *encrypted, vt::test::client_envelope(0, inner_input(packets[0]), true, key), true);
  EXPECT_TRUE(pressed("press 0x41"));
  // The same envelope again is a replay: no second key event.
  send_and_settle(*client, *encrypted, vt::test::client_envelope(0, inner_input(packets[0]), true, key), true);
  run();
  EXPECT_TRUE(calls().empty());

  auto plain = make_session(31, 2, 0, 0);
  plain->input = session_;
  server_.add_session(plain.get());
  auto legacy_client = connect(31);
  send_and_settle(*legacy_client, *plain, legacy_input(packets[1], launch_iv), false);
  EXPECT_TRUE(pressed("press 0x42"));

  // One that does not verify stops the session and reaches no device.
  auto forged = legacy_input(packets[2], launch_iv);
  // Offset 8 lies behind the 2 type bytes and 4 length bytes, in the sealed part. The message thus
  // keeps a valid header and fails only when it is decrypted.
  forged[8] ^= 1;
  vt::test::log_capture_t log;
  send_and_settle(*legacy_client, *plain, forged, false);
  EXPECT_TRUE(any_line(log, "Failed to verify tag"));
  EXPECT_EQ(session::state(*plain), state_e::STOPPING);
  EXPECT_FALSE(pressed("press 0x43"));
}

} // namespace
