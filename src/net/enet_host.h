// An ENet 1.3 host of our own: the reliable-UDP transport of the control
// stream, on an IPv4 socket or on an IPv6 socket that also serves IPv4, and
// speaking the protocol byte for byte as the ENet library and the clients
// built on it do (connect handshake, acknowledgements with echoed send times,
// reliable, unreliable, unsequenced and fragmented sends on channels,
// retransmission with a doubling time-out, pings while idle, the packet
// throttle, bandwidth limits and throttle configuration).
//
// Everything a peer can make the host hold is bounded: the peer slots, the
// channels of a peer, a packet's size and fragment count, the bytes and
// commands a peer has waiting in either direction, the half-open
// connections of one address and, when asked, the time a half-open
// connection keeps its slot. A filter can drop the datagrams of addresses
// the owner does not serve before anything is answered.
//
// Threads: a host and its peers belong to the one thread that calls them;
// nothing is locked.
#pragma once

#include "src/net/net.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace net::enet {

// A peer's IP address and UDP port. On a dual-stack socket an IPv4 peer has
// its IPv4-mapped IPv6 address.
struct address_t {
  boost::asio::ip::address host;
  std::uint16_t port = 0;
  bool operator==(const address_t &) const = default;
};

// The address's text, an IPv4-mapped one as plain IPv4 (net::normalized_address_text).
std::string address_text(const address_t &address);

// The peer states of the ENet protocol, in its order.
enum class peer_state_e : std::uint8_t {
  disconnected,
  connecting,
  acknowledging_connect,
  connection_pending,
  connection_succeeded,
  connected,
  disconnect_later,
  disconnecting,
  acknowledging_disconnect,
  zombie,
};

// How a packet is sent.
enum packet_flag_e : std::uint32_t {
  packet_unreliable = 0,
  packet_reliable = 1 << 0,
  packet_unsequenced = 1 << 1,
  // A packet above one datagram is sent in unreliable fragments (else in reliable ones).
  packet_unreliable_fragment = 1 << 3,
};

class peer_t;

enum class event_type_e : std::uint8_t { none, connect, disconnect, receive };

struct event_t {
  event_type_e type = event_type_e::none;
  peer_t *peer = nullptr;
  std::uint8_t channel = 0;
  std::uint32_t data = 0;  // connect and disconnect: the peer's 32-bit data
  std::vector<std::uint8_t> packet;  // receive
};

using clock_t = std::function<std::chrono::steady_clock::time_point()>;
// Whether datagrams from this address (net::normalized_address_text) are taken.
using admits_t = std::function<bool(const std::string &address)>;

struct host_config_t {
  family_e family = ipv4;    // ipv4: AF_INET; both: AF_INET6 that also takes IPv4
  std::string bind_address;  // empty: the family's any-address
  std::uint16_t port = 0;    // 0: any
  std::size_t peer_count = 1;
  std::size_t channel_limit = 255;  // 1 to 255
  std::uint32_t incoming_bandwidth = 0;  // bytes per second; 0 is unlimited
  std::uint32_t outgoing_bandwidth = 0;
  std::uint32_t mtu = 1400;
  // The largest packet either way; a fragmented one may not claim more, nor
  // fragments of fewer than minimum_fragment_bytes on average.
  std::size_t maximum_packet_size = 128 * 1024;
  std::size_t minimum_fragment_bytes = 512;
  // Per peer: bytes received and not yet taken (out of order, being
  // reassembled, or waiting for the owner), and commands in each direction.
  std::size_t maximum_waiting_data = 1024 * 1024;
  std::size_t maximum_queued_commands = 4096;
  // Connections one address may hold half open; its oldest makes room.
  std::size_t maximum_half_open_per_address = 4;
  bool qos = false;  // type of service / traffic class 0xB9, socket priority 6
};

struct stats_t {
  std::uint64_t sent_datagrams = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_datagrams = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t dropped_datagrams = 0;  // by the filter
  std::uint64_t dropped_bytes = 0;
  std::uint64_t half_open_resets = 0;
};

namespace detail {
struct host_impl_t;
}

// A peer slot of a host. Its address stays valid as long as the host.
class peer_t {
public:
  peer_state_e state() const;
  const address_t &address() const;
  std::uint16_t index() const { return index_; }
  std::size_t channel_count() const;
  std::uint32_t connect_id() const;
  std::uint32_t mtu() const;
  std::uint32_t window_size() const;
  std::uint32_t round_trip_time() const;  // milliseconds, smoothed
  std::uint32_t round_trip_time_variance() const;
  std::uint32_t packet_throttle() const;  // 0 .. 32
  struct throttle_settings_t {
    std::uint32_t interval = 0;
    std::uint32_t acceleration = 0;
    std::uint32_t deceleration = 0;
    bool operator==(const throttle_settings_t &) const = default;
  };
  throttle_settings_t throttle_settings() const;
  // Commands not yet handed to the socket (retransmissions included).
  bool has_unsent_commands() const;
  // Commands not yet handed to the socket or not yet acknowledged.
  bool has_outgoing_commands() const;

  // Queues a packet; false when the peer is not connected, the channel or
  // size is out of range, or the peer's queue is full.
  bool send(std::uint8_t channel, std::span<const std::uint8_t> data, std::uint32_t flags);
  void ping();
  // ENet's time-out rules: the peer is dropped once an unacknowledged
  // reliable command is `maximum` ms old, or `minimum` ms old after `limit`
  // doubled retries. 0 keeps a value.
  void set_timeout(std::uint32_t limit, std::uint32_t minimum, std::uint32_t maximum);
  void set_ping_interval(std::uint32_t ms);
  // Sends the peer new throttle parameters (and uses them here).
  void configure_throttle(std::uint32_t interval, std::uint32_t acceleration, std::uint32_t deceleration);
  // A disconnect the peer acknowledges; the disconnect event follows.
  void disconnect(std::uint32_t data);
  // One unacknowledged disconnect now, then the slot is free; no event.
  void disconnect_now(std::uint32_t data);
  // A disconnect once everything queued has been acknowledged.
  void disconnect_later(std::uint32_t data);
  // Frees the slot without a word to the peer.
  void reset();

private:
  friend struct detail::host_impl_t;
  peer_t(detail::host_impl_t *host, std::uint16_t index) : host_(host), index_(index) {}
  detail::host_impl_t *host_;
  std::uint16_t index_;
};

class host_t {
public:
  // Binds the socket; nullptr when that fails (logged: the port is taken,
  // the bind address is no address of the family).
  static std::unique_ptr<host_t> create(const host_config_t &config);
  ~host_t();
  host_t(const host_t &) = delete;
  host_t &operator=(const host_t &) = delete;

  // Sends what is due, receives, and returns the first event: 1 with an
  // event, 0 when `timeout_ms` passed without one, -1 on a socket error.
  int service(event_t &event, std::uint32_t timeout_ms);
  // An event already waiting, without any I/O: 1 or 0.
  int check_events(event_t &event);
  // Sends what is queued now.
  void flush();
  // Starts a connection; nullptr when no slot is free.
  peer_t *connect(const address_t &to, std::size_t channels, std::uint32_t data);

  // The filter: datagrams from an address without an established peer are
  // dropped unanswered unless `admits` takes the address; and a connection
  // half open for longer than `half_open_timeout` (0: no limit) is reset.
  void set_admission(admits_t admits, std::chrono::milliseconds half_open_timeout);

  // A datagram as the receive loop hands it on (after the filter); fuzzers
  // and tests feed the host through it. 1 when it produced an event.
  int handle_datagram(const address_t &from, std::span<const std::uint8_t> datagram, event_t &event);

  std::span<peer_t> peers();
  const address_t &local_address() const;
  int native_socket() const;
  const stats_t &stats() const;
  // Time as the host sees it (the steady clock unless replaced).
  void set_clock_for_test(clock_t clock);

private:
  explicit host_t(std::unique_ptr<detail::host_impl_t> impl);
  std::unique_ptr<detail::host_impl_t> impl_;
};

} // namespace net::enet
