// Datagrams into our ENet host, as its receive loop hands them on. Each input
// starts on a host with one connection freshly made (connect, the host's
// verify read off a real loopback socket, its acknowledgement), so every
// command reaches a connected peer as well as a stranger.
//
// An input is a run of records: a 16-bit big-endian length, then that many
// bytes: a mode byte and a datagram. Mode bits: 0x01 the datagram comes from
// the connected client and its peer id and session are set to the
// connection's (the flag bits stay the input's); 0x02 it comes from another
// address instead; 0x04 the host's clock moves on by the datagram's first
// byte times 100 ms and the host is serviced (retransmissions, time-outs,
// pings) instead of being handed the datagram.
#include "src/net/enet_host.h"
#include "src/net/enet_wire.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace enet = net::enet;
namespace wire = net::enet::wire;

constexpr std::uint8_t mode_connected = 0x01;
constexpr std::uint8_t mode_stranger = 0x02;
constexpr std::uint8_t mode_time = 0x04;

struct harness_t {
  harness_t() {
    client_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    if (client_fd < 0 || ::bind(client_fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 ||
        ::getsockname(client_fd, reinterpret_cast<sockaddr *>(&at), &size) != 0) {
      std::abort();
    }
    timeval wait{1, 0};
    ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    client = {boost::asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port)};
    stranger = {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(client.port ^ 1)};

    enet::host_config_t config;
    config.bind_address = "127.0.0.1";
    config.peer_count = 4;
    config.maximum_packet_size = 64 * 1024;
    config.maximum_waiting_data = 256 * 1024;
    config.maximum_queued_commands = 256;
    host = enet::host_t::create(config);
    if (!host) {
      std::abort();
    }
    host->set_clock_for_test([this] { return now; });
  }

  void drain() {
    std::array<std::uint8_t, 4096> buffer;
    while (::recv(client_fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
  }

  void take_events(int produced) {
    enet::event_t event;
    for (int r = produced; r > 0; r = host->check_events(event)) {
    }
  }

  // A connection as a client makes it; false when the host did not answer.
  bool connect() {
    for (auto &peer : host->peers()) {
      peer.reset();
    }
    drain();
    wire::command_t command;
    command.command = wire::cmd_connect | wire::flag_acknowledge;
    command.channel = wire::peer_channel;
    command.reliable_sequence = 1;
    command.outgoing_peer_id = 0;
    command.incoming_session = 0xFF;
    command.outgoing_session = 0xFF;
    command.mtu = 1400;
    command.window_size = wire::maximum_window_size;
    command.channel_count = 4;
    command.throttle_interval = 5000;
    command.throttle_acceleration = 2;
    command.throttle_deceleration = 2;
    command.connect_id = 0x01020304;
    command.data = 7;
    std::vector<std::uint8_t> datagram(wire::header_size + wire::command_size(wire::cmd_connect));
    wire::header_t header;
    header.peer_id = wire::maximum_peer_id;
    header.has_sent_time = true;
    header.sent_time = 1;
    wire::encode_header(header, datagram.data());
    wire::encode_command(command, datagram.data() + wire::header_size);
    enet::event_t event;
    take_events(host->handle_datagram(client, datagram, event));
    host->flush();

    std::array<std::uint8_t, 4096> reply;
    const auto n = ::recv(client_fd, reply.data(), reply.size(), 0);
    if (n <= 0) {
      return false;
    }
    const std::span<const std::uint8_t> in(reply.data(), static_cast<std::size_t>(n));
    const auto got = wire::decode_header(in);
    if (!got || !got->has_sent_time) {
      return false;
    }
    // The connect's acknowledgement comes first, then the verify.
    std::optional<wire::command_t> verify;
    for (std::size_t at = got->size; at < in.size() && !verify;) {
      const auto next = wire::decode_command(in.subspan(at));
      if (!next) {
        return false;
      }
      at += wire::command_size(next->number());
      if (next->number() == wire::cmd_verify_connect) {
        verify = next;
      }
    }
    if (!verify) {
      return false;
    }
    peer_id = verify->outgoing_peer_id;
    session = verify->incoming_session;

    wire::command_t ack;
    ack.command = wire::cmd_acknowledge;
    ack.channel = wire::peer_channel;
    ack.reliable_sequence = verify->reliable_sequence;
    ack.received_reliable_sequence = verify->reliable_sequence;
    ack.received_sent_time = got->sent_time;
    datagram.assign(wire::header_size + wire::command_size(wire::cmd_acknowledge), 0);
    header.peer_id = peer_id;
    header.session = session;
    header.sent_time = 2;
    wire::encode_header(header, datagram.data());
    wire::encode_command(ack, datagram.data() + wire::header_size);
    take_events(host->handle_datagram(client, datagram, event));
    return true;
  }

  void feed(std::uint8_t mode, std::vector<std::uint8_t> datagram) {
    if (mode & mode_time) {
      now += std::chrono::milliseconds(100 * (datagram.empty() ? 1 : datagram[0]));
      enet::event_t event;
      take_events(host->service(event, 0));
      return;
    }
    if ((mode & mode_connected) && datagram.size() >= wire::short_header_size) {
      const std::uint16_t flags = static_cast<std::uint16_t>((datagram[0] << 8) & 0xC000);
      const std::uint16_t word = flags | static_cast<std::uint16_t>(session << wire::header_session_shift) | peer_id;
      datagram[0] = static_cast<std::uint8_t>(word >> 8);
      datagram[1] = static_cast<std::uint8_t>(word);
    }
    enet::event_t event;
    take_events(host->handle_datagram((mode & mode_stranger) ? stranger : client, datagram, event));
  }

  int client_fd = -1;
  enet::address_t client;
  enet::address_t stranger;
  std::unique_ptr<enet::host_t> host;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::uint16_t peer_id = 0;
  std::uint8_t session = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static harness_t harness;
  if (size > 1 << 17) {
    return 0;
  }
  if (!harness.connect()) {
    std::abort();  // a well-formed connect must be answered
  }
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length == 0 || length > size - at) {
      break;
    }
    harness.feed(data[at], std::vector<std::uint8_t>(data + at + 1, data + at + length));
    at += length;
  }
  harness.host->flush();
  harness.drain();
  return 0;
}
