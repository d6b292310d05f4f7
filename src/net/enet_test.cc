// Our ENet host against the ENet library itself (Debian's libenet) and
// against its own client side, on loopback through a proxy that loses a
// share of the datagrams: reliable, unreliable, unsequenced and fragmented
// messages of 1 byte to 64 KiB on several channels in both directions, then
// a clean disconnect.
#include "src/net/enet_host.h"
#include "src/net/enet_wire.h"
#include "src/net/testing/libenet_side.h"
#include "src/net/testing/udp_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace net::enet;
using vt::test::enet_side_t;
using vt::test::received_t;

// The connecting side hands this value over with its connect; a listening side is given 0. The
// host must report it in event_data, which shows that the connect's data survives the handshake.
constexpr std::uint32_t connect_data = 0x1234ABCD;
constexpr std::size_t channels = 48;  // as a streaming client opens

// Byte k is (channel * 31 + index * 7 + k + direction * 101) modulo 256, so a message delivered on
// the wrong channel, out of turn or to the wrong side compares unequal. For channel 1, index 2,
// direction 1 the first byte is 31 + 14 + 101 = 146 and the next 147.
std::vector<std::uint8_t> pattern(std::uint8_t channel, std::size_t index, std::size_t size, std::uint8_t direction) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<std::uint8_t>(channel * 31 + index * 7 + k + direction * 101);
  }
  return data;
}

// The content is kept in the form the receiver records, so expected and received lists compare
// directly; the flags matter only to the sender.
struct message_t {
  received_t content;
  std::uint32_t flags;
};

// What one side sends the other: reliable messages on four channels from 1
// byte to 64 KiB (around the 1372 bytes a fragment carries at MTU 1400),
// unreliable ones on channel 2, unreliable fragments on channel 5,
// unsequenced ones on channel 3.
std::vector<message_t> plan(std::uint8_t direction) {
  std::vector<message_t> messages;
  // 1371, 1372 and 1373 straddle the fragment size: 1372 bytes still fit one command, 1373 need
  // two fragments, and 65536 need 48 (47 full ones and a rest).
  const std::vector<std::size_t> reliable_sizes = {1, 2, 100, 1000, 1371, 1372, 1373, 1500, 4096, 20000, 65536};
  // Channel 47 is the last of the 48 opened. These four channels times eleven sizes give 44
  // reliable messages, a number the exchange test repeats in reliable_total and in its channel
  // list, so change them together.
  for (std::uint8_t channel : {0, 1, 7, 47}) {
    for (std::size_t i = 0; i < reliable_sizes.size(); ++i) {
      messages.push_back({{channel, pattern(channel, i, reliable_sizes[i], direction)}, packet_reliable});
    }
  }
  // None is larger than 1372, because ENet would split a larger one, and without the unreliable
  // fragment flag it sends such fragments reliably.
  const std::vector<std::size_t> unreliable_sizes = {1, 50, 700, 1300, 1372};
  for (std::size_t i = 0; i < unreliable_sizes.size(); ++i) {
    messages.push_back({{2, pattern(2, i, unreliable_sizes[i], direction)}, packet_unreliable});
    messages.push_back({{3, pattern(3, i, unreliable_sizes[i], direction)}, packet_unsequenced});
  }
  for (std::size_t size : {3000, 20000}) {
    // The size doubles as the pattern's index here. With these two a plan holds 44 + 10 + 2 = 56
    // messages.
    messages.push_back({{5, pattern(5, size, size, direction)}, packet_unreliable_fragment});
  }
  return messages;
}

std::vector<received_t> on_channel(const std::vector<received_t> &all, std::uint8_t channel) {
  std::vector<received_t> out;
  for (const auto &r : all) {
    if (r.channel == channel) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<received_t> expected_on(const std::vector<message_t> &sent, std::uint8_t channel) {
  std::vector<received_t> out;
  for (const auto &m : sent) {
    if (m.content.channel == channel) {
      out.push_back(m.content);
    }
  }
  return out;
}

// Whether `got` is `wanted` with some left out, nothing twice, nothing reordered.
bool in_order_subset(const std::vector<received_t> &got, const std::vector<received_t> &wanted) {
  // One forward walk through `wanted`, never stepping back. With wanted A, B, C, got A, C passes:
  // A matches at 0, B is skipped, C matches at 2. Got C, A fails, since after C nothing is left to
  // find A in. An empty `got` passes.
  std::size_t w = 0;
  for (const auto &g : got) {
    while (w < wanted.size() && !(wanted[w] == g)) {
      ++w;
    }
    if (w == wanted.size()) {
      return false;
    }
    // Moving past the match makes a second copy of the same message fail, unless it was also sent
    // twice.
    ++w;
  }
  return true;
}

struct case_t {
  const char *name;
  bool host_is_ours;      // else the library listens and our side connects
  // Read only when host_is_ours is true; the library's host is created without it.
  net::family_e family;   // of our listening host
  bool client_is_ours;    // our client side (else the library's)
  const char *loopback;   // where the connection runs
  // The share of datagrams the proxy drops, 0.1 being one in ten. Any value above 0 also switches
  // the test to its looser expectations for unreliable messages.
  double loss;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const case_t &c, std::ostream *out) { *out << c.name; }

class EnetWire : public ::testing::TestWithParam<case_t> {
protected:
  // The order is forced by the ports: the proxy needs the listening host's port, and the client
  // must connect to the proxy's port, not the host's, or its traffic would bypass the loss.
  void SetUp() override {
    const auto &c = GetParam();
    if (c.host_is_ours) {
      // The empty address and the zero data mark the listening side; the client below passes a
      // real destination and connect_data instead.
      host_ = std::make_unique<vt::test::our_side_t>(c.family, c.loopback, address_t{}, channels, 0);
    } else {
      host_ = std::make_unique<vt::test::libenet_side_t>(0, channels, 0);
    }
    proxy_ = std::make_unique<vt::test::udp_proxy_t>(c.loopback, host_->port(), c.loss, 20240611);
    if (c.client_is_ours) {
      const address_t to{boost::asio::ip::make_address(c.loopback), proxy_->port()};
      client_ = std::make_unique<vt::test::our_side_t>(std::string(c.loopback).find(':') == std::string::npos
                                                         ? net::ipv4
                                                         : net::both,
                                                       c.loopback, to, channels, connect_data);
    } else {
      client_ = std::make_unique<vt::test::libenet_side_t>(proxy_->port(), channels, connect_data);
    }
  }

  // Services both ends and the proxy until `done`; false when the generous
  // bound passes first.
  bool run_until(const std::function<bool()> &done) {
    // The condition is tested before the clock, so a condition that has come true counts even if
    // the deadline passed during the last turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      host_->service(0);
      // The proxy is pumped after each side's turn, so what the host just sent can reach the
      // client within the same turn, and the client's answer the host in the next.
      proxy_->pump();
      client_->service(1);
      proxy_->pump();
    }
    return true;
  }

  std::unique_ptr<enet_side_t> host_;
  std::unique_ptr<enet_side_t> client_;
  std::unique_ptr<vt::test::udp_proxy_t> proxy_;
};

TEST_P(EnetWire, ExchangesEveryKindOfMessageBothWaysAndDisconnectsCleanly) {
  // Both sides must have finished the handshake before anything is sent. This is an assertion that
  // ends the test, since the later steps mean nothing without a connection.
  ASSERT_TRUE(run_until([&] { return host_->connected && client_->connected; }));
  // Must be read before the disconnect, which puts its own value in the same field.
  EXPECT_EQ(host_->event_data, connect_data);

  const auto up = plan(0);
  const auto down = plan(1);
  // Both directions are queued in full before either side is serviced again, so large fragmented
  // messages and small ones of all kinds compete for the same connection.
  for (const auto &m : up) {
    ASSERT_TRUE(client_->send(m.content.channel, m.content.data, m.flags));
  }
  for (const auto &m : down) {
    ASSERT_TRUE(host_->send(m.content.channel, m.content.data, m.flags));
  }
  // Goes by channel, because plan() uses channels 0, 1, 7 and 47 for reliable messages only. Each
  // comparison adds 0 or 1.
  const auto reliable_count = [](const std::vector<received_t> &got) {
    std::size_t n = 0;
    for (const auto &r : got) {
      n += r.channel == 0 || r.channel == 1 || r.channel == 7 || r.channel == 47;
    }
    return n;
  };
  const std::size_t reliable_total = 4 * 11;
  const bool lossy = GetParam().loss > 0;
  ASSERT_TRUE(run_until([&] {
    const bool reliable_done =
      reliable_count(host_->received) == reliable_total && reliable_count(client_->received) == reliable_total;
    // With loss, unreliable messages may never arrive, so waiting for all 56 could run into the
    // deadline; only the 44 reliable ones per direction are awaited. Without loss every message
    // has to come.
    return lossy ? reliable_done : host_->received.size() == up.size() && client_->received.size() == down.size();
  })) << "host has " << host_->received.size() << ", client " << client_->received.size();

  // Each side is paired with what the other one sent: the host received `up`, the client received
  // `down`.
  for (const auto &[side, sent] : {std::pair{host_.get(), &up}, std::pair{client_.get(), &down}}) {
    for (std::uint8_t channel : {0, 1, 7, 47}) {
      // Whole lists are compared, so a message missing, doubled, altered or out of order on a
      // reliable channel fails, at any loss rate.
      EXPECT_EQ(on_channel(side->received, channel), expected_on(*sent, channel))
        << "reliable, channel " << int(channel) << ": once each, in order";
    }
    for (std::uint8_t channel : {2, 3, 5}) {
      const auto got = on_channel(side->received, channel);
      const auto wanted = expected_on(*sent, channel);
      if (lossy || channel == 3) {
        // Unsequenced ones keep no order; without loss all of them come.
        EXPECT_TRUE(channel == 3 || in_order_subset(got, wanted)) << "channel " << int(channel);
        EXPECT_LE(got.size(), wanted.size());
        if (!lossy) {
          EXPECT_EQ(got.size(), wanted.size());
        }
      } else {
        EXPECT_EQ(got, wanted) << "channel " << int(channel);
      }
    }
  }
  if (lossy) {
    // Guards against a run that passes because the proxy happened to drop nothing.
    EXPECT_GT(proxy_->dropped(), 0u);
  }

  // The connection is still open and, with loss, the disconnect itself may need resending, so the
  // wait below covers both sides and again goes through the proxy.
  client_->disconnect(77);
  ASSERT_TRUE(run_until([&] { return host_->disconnected && client_->disconnected; }));
  EXPECT_EQ(host_->event_data, 77u);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, EnetWire,
  ::testing::Values(case_t{"libenet_client_to_ipv4_host", true, net::ipv4, false, "127.0.0.1", 0},
                    case_t{"libenet_client_to_dual_stack_host", true, net::both, false, "127.0.0.1", 0},
                    case_t{"libenet_client_to_ipv4_host_at_10_percent_loss", true, net::ipv4, false, "127.0.0.1", 0.1},
                    case_t{"libenet_client_to_dual_stack_host_at_10_percent_loss", true, net::both, false, "127.0.0.1",
                           0.1},
                    case_t{"our_client_to_libenet_host", false, net::ipv4, true, "127.0.0.1", 0},
                    case_t{"our_client_over_ipv6_to_dual_stack_host", true, net::both, true, "::1", 0},
                    case_t{"our_client_over_ipv6_to_dual_stack_host_at_10_percent_loss", true, net::both, true, "::1",
                           0.1}),
  [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

namespace wire = net::enet::wire;
using bytes_t = std::vector<std::uint8_t>;

// The host ends the connection: what it queued before goes first, then the disconnect.
TEST(EnetHost, DisconnectLaterDeliversWhatWasQueuedFirstThroughLoss) {
  vt::test::our_side_t host(net::ipv4, "127.0.0.1", address_t{}, channels, 0);
  vt::test::udp_proxy_t proxy("127.0.0.1", host.port(), 0.1, 7);
  vt::test::libenet_side_t client(proxy.port(), channels, connect_data);
  // Returns done() evaluated once more after the loop, so a condition met in the very last turn is
  // not reported as a time-out.
  const auto run_until = [&](const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      host.service(0);
      proxy.pump();
      client.service(1);
      proxy.pump();
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return host.connected && client.connected; }));
  // At 1372 bytes a fragment these 30000 bytes take 22 fragments. With a tenth of the datagrams
  // lost, the disconnect has to wait for resends instead of overtaking a message that fits one
  // datagram.
  const bytes_t last = pattern(0, 1, 30000, 2);
  ASSERT_TRUE(host.send(0, last, packet_reliable));
  host.peer()->disconnect_later(5);
  // The peer only changes state here and keeps sending; an immediate disconnect would discard the
  // queued message.
  EXPECT_EQ(host.peer()->state(), peer_state_e::disconnect_later);
  ASSERT_TRUE(run_until([&] { return client.disconnected; }));
  EXPECT_EQ(client.received, (std::vector<received_t>{{0, last}}));
  EXPECT_EQ(client.event_data, 5u);
  // The host is done only when the client's acknowledgement of the disconnect gets through, which
  // may be later than the client's own event, hence the separate wait.
  ASSERT_TRUE(run_until([&] { return host.disconnected; }));
}

// A client that sets limits tells the host; the host's own limit reaches the client.
TEST(EnetHost, BandwidthLimitAndThrottleConfigureTravelBothWays) {
  net::enet::host_config_t config;
  config.bind_address = "127.0.0.1";
  config.peer_count = 4;
  // Bytes per second. It both sizes the peer's window at connect and is announced to the client,
  // and the test checks each effect.
  config.outgoing_bandwidth = 512000;
  auto host = host_t::create(config);
  ASSERT_TRUE(host);
  vt::test::libenet_side_t client(host->local_address().port, channels, 0);
  peer_t *peer = nullptr;
  // Handles at most one event a turn and picks the peer out of the connect event; `peer` stays
  // null until then, which the first wait relies on.
  const auto run_until = [&](const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      event_t event;
      if (host->service(event, 1) > 0 && event.type == event_type_e::connect) {
        peer = event.peer;
      }
      client.service(1);
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return peer != nullptr && client.connected; }));
  // The host's limit is announced within its throttle interval (a second).
  ASSERT_TRUE(run_until([&] { return client.peer()->outgoingBandwidth == 512000; }));

  // 512000 / 65536 is 7.8, rounded down to 7 steps of 4096 bytes each: a window of 28672.
  EXPECT_EQ(peer->window_size(), 7 * 4096u) << "512000 bytes a second out: seven 64 KiB steps";
  // The arguments are incoming, then outgoing; 0 leaves the outgoing direction unlimited. 256000 /
  // 65536 is 3.9, so 3 steps and a window of 12288.
  enet_host_bandwidth_limit(client.host(), 256000, 0);
  // Interval in milliseconds, then acceleration and deceleration. Three different values, so that
  // a mix-up of the fields in transit would show in the comparison below.
  enet_peer_throttle_configure(client.peer(), 1000, 4, 8);
  // The lower of the client's 256000 bytes a second in and the host's out is
  // three 64 KiB steps: a window of three times 4096 bytes.
  ASSERT_TRUE(run_until([&] { return peer->window_size() == 3 * 4096; }));
  ASSERT_TRUE(run_until([&] { return peer->throttle_settings() == peer_t::throttle_settings_t{1000, 4, 8}; }));
  // The connection goes on, its round trip measured on loopback.
  ASSERT_TRUE(client.send(1, pattern(1, 0, 5000, 0), packet_reliable));
  bool delivered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!delivered && std::chrono::steady_clock::now() < deadline) {
    event_t event;
    // Any other event leaves this false and the loop goes on. The 5000 bytes travel as four
    // fragments and must come out as a single event of the full size.
    delivered = host->service(event, 1) > 0 && event.type == event_type_e::receive && event.packet.size() == 5000;
    client.service(1);
  }
  EXPECT_TRUE(delivered);
  EXPECT_LT(peer->round_trip_time(), 250u) << "from the 500 ms ENet starts with";
}

// A socket of its own that speaks the wire format directly: it makes the
// handshake, acknowledges what the host sends reliably, and can send anything.
class raw_client_t {
public:
  // The source port is left at 0, so the system picks a free one and several raw clients can share
  // an address. The constructor checks with EXPECT because a GoogleTest ASSERT needs a function
  // that returns void.
  raw_client_t(const char *source, std::uint16_t host_port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(host_port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~raw_client_t() { ::close(fd_); }

  wire::command_t connect(std::uint32_t channel_count, std::uint32_t connect_id) const {
    wire::command_t c;
    c.command = wire::cmd_connect | wire::flag_acknowledge;
    c.channel = wire::peer_channel;
    // The connect is the first reliable command on the peer channel, so it has sequence number 1.
    c.reliable_sequence = 1;
    // In ENet 0xFF means that no session has been used yet, which leaves the host to derive the
    // sessions from its own slot.
    c.incoming_session = 0xFF;
    c.outgoing_session = 0xFF;
    c.mtu = 1400;
    c.window_size = 65536;
    c.channel_count = channel_count;
    c.throttle_interval = 5000;
    c.throttle_acceleration = 2;
    c.throttle_deceleration = 2;
    // ENet takes a connect with the same address, port and id for a resend of one it knows, so a
    // test that wants a separate connection has to pass a new id.
    c.connect_id = connect_id;
    return c;
  }

  // The length is only what the command claims; the payload is given to datagram() separately. A
  // test can thus make them disagree, as with 100 bytes claimed and 10 sent.
  wire::command_t reliable(std::uint8_t channel, std::uint16_t sequence, std::size_t length) const {
    wire::command_t c;
    c.command = wire::cmd_send_reliable | wire::flag_acknowledge;
    c.channel = channel;
    c.reliable_sequence = sequence;
    c.data_length = static_cast<std::uint16_t>(length);
    return c;
  }

  wire::command_t fragment(std::uint8_t channel, std::uint16_t start, std::uint32_t count, std::uint32_t number,
                           std::uint32_t total, std::uint32_t offset, std::size_t length) const {
    wire::command_t c;
    c.command = wire::cmd_send_fragment | wire::flag_acknowledge;
    c.channel = channel;
    // Each fragment uses up a reliable sequence number of its own: start 5 and number 2 give 7.
    // The cast wraps at 16 bits, as sequence numbers do. `start` alone ties the fragments to one
    // packet.
    c.reliable_sequence = static_cast<std::uint16_t>(start + number);
    c.sequence = start;
    c.data_length = static_cast<std::uint16_t>(length);
    c.fragment_count = count;
    c.fragment_number = number;
    c.total_length = total;
    c.fragment_offset = offset;
    return c;
  }

  // A datagram of commands, each followed by its payload, under this connection's header.
  bytes_t datagram(const std::vector<std::pair<wire::command_t, bytes_t>> &commands) const {
    bytes_t out(wire::header_size);
    wire::header_t header;
    header.peer_id = host_peer_id;
    // Before the verify connect arrives the id is maximum_peer_id, ENet's mark for a sender
    // without a slot, and no session applies yet. Afterwards the host checks the session, so the
    // one it assigned is sent.
    header.session = host_peer_id < wire::maximum_peer_id ? session : 0;
    // ENet acknowledges a command only if its datagram carries a sent time, since the
    // acknowledgement echoes it. The value itself does not matter to these tests.
    header.has_sent_time = true;
    header.sent_time = 1;
    wire::encode_header(header, out.data());
    for (const auto &[command, payload] : commands) {
      // The position is kept as an offset because resize may move the buffer.
      const auto at = out.size();
      out.resize(at + wire::command_size(command.number()));
      wire::encode_command(command, out.data() + at);
      out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
  }

  void send(const bytes_t &bytes) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof(to_));
  }

  // Reads what the host sent: takes the verify connect's peer id and
  // session, acknowledges every reliable command.
  void pump() {
    std::uint8_t buffer[4096];
    for (;;) {
      // Does not block: the call takes what has arrived and returns when nothing is left, so the
      // test loops can alternate it with the host on one thread.
      const auto n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      ++datagrams;
      const std::span<const std::uint8_t> in(buffer, static_cast<std::size_t>(n));
      const auto header = wire::decode_header(in);
      std::size_t at = header->size;
      // Collected over the whole datagram and sent as one answer after the loop. By then a verify
      // connect has set the peer id and session, so even its own acknowledgement goes out under
      // the new ones.
      std::vector<std::pair<wire::command_t, bytes_t>> acks;
      while (auto command = wire::decode_command(in.subspan(at))) {
        // The send commands in this number range are followed by data_length bytes of payload.
        // Without skipping these, the next round would decode payload as a command.
        at += wire::command_size(command->number()) + (command->number() >= wire::cmd_send_reliable &&
                                                               command->number() <= wire::cmd_send_unsequenced
                                                             ? command->data_length
                                                             : 0);
        if (command->number() == wire::cmd_verify_connect) {
          host_peer_id = command->outgoing_peer_id;
          session = command->outgoing_session;
        }
        if (command->acknowledged()) {
          wire::command_t ack;
          // The acknowledge flag is left off, so acknowledgements are not themselves acknowledged.
          ack.command = wire::cmd_acknowledge;
          ack.channel = command->channel;
          ack.reliable_sequence = command->reliable_sequence;
          ack.received_reliable_sequence = command->reliable_sequence;
          // Echoes the host's own time stamp, from which it measures the round trip.
          ack.received_sent_time = header->sent_time;
          acks.emplace_back(ack, bytes_t{});
        }
      }
      if (!acks.empty()) {
        send(datagram(acks));
      }
    }
  }

  std::uint16_t host_peer_id = wire::maximum_peer_id;
  std::uint8_t session = 0;
  std::size_t datagrams = 0;

private:
  int fd_;
  sockaddr_in to_{};
};

// Counts half-open peers too, since any state but disconnected holds a slot. The tests use this to
// see connections that never raised an event.
std::size_t slots_in_use(host_t &host) {
  std::size_t n = 0;
  for (auto &peer : host.peers()) {
    n += peer.state() != peer_state_e::disconnected;
  }
  return n;
}

// A host with small bounds and one connection of the raw client.
class EnetBounds : public ::testing::Test {
protected:
  void SetUp() override {
    net::enet::host_config_t config;
    config.bind_address = "127.0.0.1";
    config.peer_count = 16;
    // These bounds lie close together on purpose: a packet of 40000 bytes is within the 65536
    // allowed for one packet, yet above the 32768 that may wait for completion.
    config.maximum_packet_size = 64 * 1024;
    config.maximum_waiting_data = 32 * 1024;
    config.maximum_queued_commands = 64;
    host_ = host_t::create(config);
    ASSERT_TRUE(host_);
    client_ = std::make_unique<raw_client_t>("127.0.0.1", host_->local_address().port);
    // Four channels, so 0 to 3 exist and channel 4 is the first invalid one.
    client_->send(client_->datagram({{client_->connect(4, 99), {}}}));
    // The connect event needs the client's acknowledgement of the verify connect, which the pump
    // inside serve_until sends.
    ASSERT_TRUE(serve_until([&] { return peer_ != nullptr; }));
  }

  // Services the host and the raw client until `done` (bounded by count, not clock).
  bool serve_until(const std::function<bool()> &done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      event_t event;
      // Drains all pending events before the client's turn. Packets are moved into delivered_, so
      // their data outlives the event.
      while (host_->service(event, 1) > 0) {
        if (event.type == event_type_e::connect) {
          peer_ = event.peer;
        } else if (event.type == event_type_e::receive) {
          delivered_.push_back({event.channel, std::move(event.packet)});
        }
      }
      client_->pump();
    }
    return done();
  }

  // A reliable message on channel 0 after whatever was sent: once it is
  // delivered, everything before it was handled.
  bool marker() {
    // The second byte is the sequence number, which sets one marker apart from the last while the
    // numbers stay below 256.
    const bytes_t text = {'m', static_cast<std::uint8_t>(next_)};
    client_->send(client_->datagram({{client_->reliable(0, next_, text.size()), text}}));
    // Advanced before the wait, so a later command takes the following number. The raw client
    // never resends, so a marker that is lost or refused makes the wait fail.
    ++next_;
    const std::size_t before = delivered_.size();
    return serve_until([&] { return delivered_.size() > before && delivered_.back().data == text; });
  }

  std::unique_ptr<host_t> host_;
  std::unique_ptr<raw_client_t> client_;
  peer_t *peer_ = nullptr;
  std::vector<received_t> delivered_;
  std::uint16_t next_ = 1;  // the channel's next reliable sequence number
};

TEST_F(EnetBounds, HostileDatagramsAreDroppedAndTheConnectionGoesOn) {
  using commands_t = std::vector<std::pair<wire::command_t, bytes_t>>;
  const raw_client_t &c = *client_;
  // Built to be valid and next in line: unless the change made to it gets it refused, the host
  // would deliver it and take the marker with the same number for a duplicate.
  const auto reliable_one = [&](std::uint16_t sequence) { return commands_t{{c.reliable(0, sequence, 3), {1, 2, 3}}}; };
  const auto frag = [&](std::uint32_t count, std::uint32_t number, std::uint32_t total, std::uint32_t offset,
                        std::size_t length) {
    return c.datagram({{c.fragment(0, next_, count, number, total, offset, length), bytes_t(length, 7)}});
  };
  struct case_t {
    const char *what;
    // A function, not ready bytes, because next_ moves on with every marker; each datagram has to
    // be built when its turn comes to carry the current number.
    std::function<bytes_t()> datagram;
  };
  // Each fragment case breaks one rule. For instance, offset 1500 plus 1000 bytes ends at 2500,
  // past the total of 2000, while offset 2000 already starts at the end.
  const std::vector<case_t> cases = {
    {"one byte", [] { return bytes_t{0x00}; }},
    {"a header cut short", [] { return bytes_t{0x80, 0x00, 0x12}; }},
    {"a command cut short",
     [&] {
       auto d = c.datagram(reliable_one(next_));
       // Three bytes are less than any command's fixed part, so the header is complete but the
       // command is not.
       d.resize(wire::header_size + 3);
       return d;
     }},
    {"a send longer than its datagram", [&] { return c.datagram({{c.reliable(0, next_, 100), bytes_t(10, 1)}}); }},
    {"a peer id out of range",
     [&] {
       auto d = c.datagram(reliable_one(next_));
       // The peer id is the low 12 bits of the first two bytes. Clearing the low half of the first
       // keeps flags and session, and the id becomes 200, beyond the 16 slots.
       d[0] = static_cast<std::uint8_t>((d[0] & 0xF0) | 0x00);
       d[1] = 200;
       return d;
     }},
    {"another session",
     [&] {
       auto d = c.datagram(reliable_one(next_));
       // Flips the lower of the two session bits above the peer id, so the datagram seems to
       // belong to an earlier or later use of the same slot.
       d[0] ^= 0x10;
       return d;
     }},
    {"commands of unknown number",
     [&] {
       auto d = c.datagram(reliable_one(next_));
       for (std::uint8_t number : {13, 14, 15}) {
         // The first byte after the header holds the command number and its flags. Three variants
         // are sent from here; the one with number 0 is returned for the loop below to send.
         d[wire::header_size] = static_cast<std::uint8_t>(number | wire::flag_acknowledge);
         c.send(d);
       }
       d[wire::header_size] = 0;  // and the none command
       return d;
     }},
    {"a channel the peer does not have", [&] { return c.datagram({{c.reliable(4, 1, 3), {1, 2, 3}}}); }},
    {"a fragment count past the total", [&] { return frag(10, 0, 5, 0, 5); }},
    {"a fragment number past the count", [&] { return frag(2, 2, 2000, 0, 1000); }},
    {"a fragment offset past the total", [&] { return frag(2, 1, 2000, 2000, 10); }},
    {"a fragment running past the total", [&] { return frag(2, 1, 2000, 1500, 1000); }},
    {"a fragment total above the bound", [&] { return frag(100, 0, 64 * 1024 + 1, 0, 1000); }},
    {"fragments too many for their total", [&] { return frag(64, 0, 4096, 0, 64); }},
    {"an empty fragment", [&] { return frag(2, 0, 2000, 0, 0); }},
    {"a fragmented packet above the waiting bound", [&] { return frag(40, 0, 40000, 0, 1000); }},
    {"a reliable window far ahead", [&] { return c.datagram(reliable_one(static_cast<std::uint16_t>(next_ + 8 * 4096))); }},
    {"a connect on an open connection", [&] { return c.datagram({{c.connect(4, 5), {}}}); }},
  };
  for (const auto &bad : cases) {
    const std::size_t before = delivered_.size();
    client_->send(bad.datagram());
    // Ends the test on failure, because the sequence numbers of all later cases build on this
    // marker's delivery.
    ASSERT_TRUE(marker()) << bad.what;
    EXPECT_EQ(delivered_.size(), before + 1) << bad.what << ": only the marker is delivered";
    EXPECT_EQ(peer_->state(), peer_state_e::connected) << bad.what;
    EXPECT_EQ(slots_in_use(*host_), 1u) << bad.what;
  }
}

TEST_F(EnetBounds, ConnectsWithoutChannelsOrWithTooManyTakeNoSlot) {
  raw_client_t other("127.0.0.1", host_->local_address().port);
  for (std::uint32_t channel_count : {0u, 256u, 0xFFFFFFFFu}) {
    // The ids come out as 1000, 1256 and, by unsigned wrap-around, 999, so no connect passes for a
    // resend of another.
    other.send(other.datagram({{other.connect(channel_count, 1000 + channel_count), {}}}));
    // The marker comes from another socket but is queued at the same host socket behind the
    // connect, so its delivery shows that the connect was handled.
    ASSERT_TRUE(marker());
    EXPECT_EQ(slots_in_use(*host_), 1u) << channel_count << " channels";
  }
  other.send(other.datagram({{other.connect(255, 7), {}}}));
  // `other` is never pumped, so this second slot stays half-open; it counts as in use all the
  // same.
  ASSERT_TRUE(serve_until([&] { return slots_in_use(*host_) == 2; })) << "255 channels are the most";
}

TEST_F(EnetBounds, AFloodOfConnectsFromOneAddressHoldsOnlyAFewSlots) {
  raw_client_t flood("127.0.0.1", host_->local_address().port);
  for (std::uint32_t id = 0; id < 300; ++id) {
    // New ids make each one a separate connect, and without a pump none completes. Unbounded, they
    // would fill all 16 slots.
    flood.send(flood.datagram({{flood.connect(48, 5000 + id), {}}}));
  }
  ASSERT_TRUE(marker());
  EXPECT_LE(slots_in_use(*host_), 1u + 4u) << "the connection and four half-open ones";
  // Another address is served, and the open connection goes on.
  vt::test::libenet_side_t newcomer(host_->local_address().port, channels, 0);
  // The newcomer is serviced inside the condition because serve_until drives only the host and the
  // fixture's own client.
  ASSERT_TRUE(serve_until([&] {
    newcomer.service(0);
    return newcomer.connected;
  }));
  EXPECT_TRUE(marker());
  EXPECT_EQ(peer_->state(), peer_state_e::connected);
}

TEST_F(EnetBounds, OutOfOrderCommandsBeyondTheBoundAreRefused) {
  // The first one is withheld: everything after it must wait, up to the bound.
  for (std::uint16_t s = 2; s < 200; s += 10) {
    std::vector<std::pair<wire::command_t, bytes_t>> batch;
    for (std::uint16_t k = s; k < s + 10; ++k) {
      batch.push_back({client_->reliable(0, k, 1), {static_cast<std::uint8_t>(k)}});
    }
    client_->send(client_->datagram(batch));
  }
  client_->send(client_->datagram({{client_->reliable(0, 1, 1), {1}}}));
  ASSERT_TRUE(serve_until([&] { return !delivered_.empty(); }));
  // A reliable message on another channel: once it is delivered, the datagram before it was handled whole.
  const bytes_t text = {'m'};
  // Channel 1, because the next number on channel 0 depends on how many commands the host held,
  // which the test does not know.
  client_->send(client_->datagram({{client_->reliable(1, 1, text.size()), text}}));
  ASSERT_TRUE(serve_until([&] { return delivered_.back().data == text; }));
  delivered_.pop_back();
  // At least one command besides the awaited one must have been held; otherwise a host that
  // refuses everything out of order would pass.
  EXPECT_GE(delivered_.size(), 2u);
  EXPECT_LE(delivered_.size(), 1u + 64u) << "the one awaited and no more held than the bound";
  for (std::size_t i = 0; i < delivered_.size(); ++i) {
    // Byte i + 1 at place i means that the delivered ones run from 1 without a gap.
    EXPECT_EQ(delivered_[i].data, bytes_t{static_cast<std::uint8_t>(i + 1)}) << "in order";
  }
  EXPECT_EQ(peer_->state(), peer_state_e::connected);
}

} // namespace

namespace {

// A host on a clock of the test's, which moves only when the test says.
struct clocked_host_t {
  // A zero time-out leaves the admission unset, so only ENet's own time-out applies.
  explicit clocked_host_t(std::chrono::milliseconds half_open_timeout = {}) {
    net::enet::host_config_t config;
    config.bind_address = "127.0.0.1";
    config.peer_count = 4;
    host = host_t::create(config);
    EXPECT_TRUE(host);
    // The callback keeps a pointer to this object, so it must stay where it is while the host
    // lives.
    host->set_clock_for_test([this] { return now; });
    if (half_open_timeout.count() > 0) {
      host->set_admission([](const std::string &) { return true; }, half_open_timeout);
    }
  }

  // Services the host with the clock moved on by `step` each turn until `done`;
  // the time that took. `answer` says whether the client still answers.
  std::chrono::milliseconds run_until(const std::function<bool()> &done, raw_client_t *answer,
                                      std::chrono::milliseconds step) {
    const auto start = now;
    for (int turn = 0; turn < 100000 && !done(); ++turn) {
      event_t event;
      while (host->service(event, 0) > 0) {
        events.push_back(event.type);
      }
      if (answer != nullptr) {
        answer->pump();
      }
      // Checked again so that the clock stops at the turn that met the condition; otherwise the
      // result would be one step too long.
      if (!done()) {
        now += step;
      }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  }

  bool saw(event_type_e type) const { return std::find(events.begin(), events.end(), type) != events.end(); }

  // Declared before the host, so it is set before the host's clock reads it and outlives the host.
  // Starting from the real time keeps it close to any time the host took before its clock was
  // replaced.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<host_t> host;
  std::vector<event_type_e> events;
};

} // namespace

// ENet's rules drop a peer that stops answering after 5 s at the least (the
// retries reached their limit), at the retry that finds 30 s passed at the
// most: with the doubling retry times from 500 ms, 31.5 s.
TEST(EnetTimeouts, APeerThatStopsAnsweringIsDroppedWithinTheTimeOutBounds) {
  clocked_host_t h;
  raw_client_t client("127.0.0.1", h.host->local_address().port);
  client.send(client.datagram({{client.connect(4, 42), {}}}));
  h.run_until([&] { return h.saw(event_type_e::connect); }, &client, std::chrono::milliseconds(1));
  ASSERT_TRUE(h.saw(event_type_e::connect));
  // ENet notices a silent peer by unacknowledged reliable commands, so one is put under way just
  // before the client falls silent.
  ASSERT_TRUE(h.host->peers()[0].send(0, bytes_t{1, 2, 3}, packet_reliable));
  const auto took = h.run_until([&] { return h.saw(event_type_e::disconnect); }, nullptr, std::chrono::milliseconds(50));
  ASSERT_TRUE(h.saw(event_type_e::disconnect));
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  // 500 + 1000 + 2000 + 4000 + 8000 + 16000 ms make 31500, the first retry past 30 s. The extra 50
  // ms is one step of the test's clock.
  EXPECT_LE(took, std::chrono::milliseconds(31500 + 50));
  EXPECT_EQ(slots_in_use(*h.host), 0u);
}

// A connect never completed frees its slot without an event: by ENet's own
// time-out, or sooner by the owner's deadline for half-open connections.
TEST(EnetTimeouts, AHalfOpenConnectFreesItsSlot) {
  struct case_t {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  for (const case_t c : {case_t{std::chrono::milliseconds(0), std::chrono::milliseconds(5000),
                                std::chrono::milliseconds(31500 + 50)},
                         case_t{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000),
                                std::chrono::milliseconds(3000 + 50)}}) {
    clocked_host_t h(c.deadline);
    raw_client_t client("127.0.0.1", h.host->local_address().port);
    client.send(client.datagram({{client.connect(4, 43), {}}}));
    // With a step of zero the clock stands still until the connect has taken its slot, so the time
    // measured next starts at that moment. The client never answers, which keeps the connection
    // half-open.
    h.run_until([&] { return slots_in_use(*h.host) == 1; }, nullptr, std::chrono::milliseconds(0));
    ASSERT_EQ(slots_in_use(*h.host), 1u) << c.deadline.count();
    const auto took = h.run_until([&] { return slots_in_use(*h.host) == 0; }, nullptr, std::chrono::milliseconds(50));
    EXPECT_EQ(slots_in_use(*h.host), 0u) << c.deadline.count();
    EXPECT_GE(took, c.at_least) << c.deadline.count();
    EXPECT_LE(took, c.at_most) << c.deadline.count();
    EXPECT_TRUE(h.events.empty()) << "no event for a connection that never was";
  }
}
