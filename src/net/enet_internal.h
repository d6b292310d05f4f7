// The state behind net::enet::host_t and its peers, shared by the send side
// (enet_host.cc) and the receive side (enet_receive.cc). Not for other users.
//
// Times are milliseconds on the host's clock, counted from 1 at its start,
// in 64 bits: only the 16-bit send time on the wire wraps.
#pragma once

#include "src/net/enet_host.h"
#include "src/net/enet_wire.h"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace net::enet::detail {

// The protocol's constants, as every ENet peer uses them.
inline constexpr std::uint32_t default_round_trip_time = 500;
inline constexpr std::uint32_t throttle_scale = 32;
inline constexpr std::uint32_t default_packet_throttle = 32;
inline constexpr std::uint32_t throttle_counter_step = 7;
inline constexpr std::uint32_t default_throttle_acceleration = 2;
inline constexpr std::uint32_t default_throttle_deceleration = 2;
inline constexpr std::uint32_t default_throttle_interval = 5000;
inline constexpr std::uint32_t packet_loss_scale = 1 << 16;
inline constexpr std::uint32_t packet_loss_interval = 10000;
inline constexpr std::uint32_t window_size_scale = 64 * 1024;
inline constexpr std::uint32_t default_timeout_limit = 32;
inline constexpr std::uint32_t default_timeout_minimum = 5000;
inline constexpr std::uint32_t default_timeout_maximum = 30000;
inline constexpr std::uint32_t default_ping_interval = 500;
inline constexpr std::uint32_t unsequenced_window_size = 1024;
inline constexpr std::uint32_t free_unsequenced_windows = 32;
inline constexpr std::uint32_t reliable_windows = 16;
inline constexpr std::uint32_t reliable_window_size = 0x1000;
inline constexpr std::uint32_t free_reliable_windows = 8;
inline constexpr std::uint32_t bandwidth_throttle_interval = 1000;
inline constexpr std::size_t maximum_packet_commands = 32;
// How far ahead of the last delivered one a reliable sequence number is taken.
inline constexpr std::uint32_t reliable_reach = (free_reliable_windows - 1) * reliable_window_size;

using bytes_t = std::vector<std::uint8_t>;

struct outgoing_t {
  wire::command_t command;
  std::uint16_t reliable_sequence = 0;
  std::uint16_t unreliable_sequence = 0;
  std::uint32_t send_attempts = 0;
  std::uint64_t sent_time = 0;
  std::uint64_t round_trip_timeout = 0;
  std::uint32_t fragment_offset = 0;
  std::uint16_t fragment_length = 0;
  std::shared_ptr<const bytes_t> packet;  // shared by a packet's fragments
  bool reliable() const { return command.acknowledged(); }
};

struct incoming_t {
  std::uint8_t number = 0;  // the command number it came with
  std::uint16_t reliable_sequence = 0;
  std::uint16_t unreliable_sequence = 0;
  std::uint32_t fragment_count = 0;
  std::uint32_t fragments_remaining = 0;
  std::vector<std::uint32_t> fragments;  // bitmap of fragments received
  bytes_t data;
  bool complete() const { return fragments_remaining == 0; }
};

struct channel_t {
  std::uint16_t outgoing_reliable_sequence = 0;
  std::uint16_t outgoing_unreliable_sequence = 0;
  std::uint16_t incoming_reliable_sequence = 0;
  std::uint16_t incoming_unreliable_sequence = 0;
  // Reliable commands sent and not acknowledged, per window of sequence numbers.
  std::array<std::uint16_t, reliable_windows> reliable_windows_in_use{};
  std::uint16_t used_reliable_windows = 0;
  // Sequence numbers taken as counted from the channel's start, so that
  // held commands sort by how far ahead they are: incoming_base stands for
  // incoming_reliable_sequence.
  std::uint64_t incoming_base = 0;
  // Reliable commands ahead of the last delivered one, by their count.
  std::map<std::uint64_t, incoming_t> incoming_reliable;
  // Unreliable ones not yet deliverable, by the count of the reliable one
  // they follow, then their own sequence number.
  std::map<std::pair<std::uint64_t, std::uint16_t>, incoming_t> incoming_unreliable;
};

struct acknowledgement_t {
  std::uint8_t command = 0;
  std::uint8_t channel = 0;
  std::uint16_t reliable_sequence = 0;
  std::uint16_t sent_time = 0;
};

struct dispatched_t {
  std::uint8_t channel = 0;
  bytes_t data;
};

struct peer_data_t {
  peer_state_e state = peer_state_e::disconnected;
  address_t address;
  std::uint16_t outgoing_peer_id = wire::maximum_peer_id;
  std::uint8_t incoming_session = 0xFF;
  std::uint8_t outgoing_session = 0xFF;
  std::uint32_t connect_id = 0;
  std::uint32_t event_data = 0;
  std::uint32_t incoming_bandwidth = 0;
  std::uint32_t outgoing_bandwidth = 0;
  std::uint64_t incoming_data_total = 0;
  std::uint64_t outgoing_data_total = 0;
  std::uint64_t outgoing_bandwidth_throttle_epoch = 0;
  std::uint64_t last_send_time = 0;
  std::uint64_t last_receive_time = 0;
  std::uint64_t next_timeout = 0;
  std::uint64_t earliest_timeout = 0;
  std::uint64_t packet_loss_epoch = 0;
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t packet_loss = 0;
  std::uint32_t packet_loss_variance = 0;
  std::uint32_t packet_throttle = default_packet_throttle;
  std::uint32_t packet_throttle_limit = throttle_scale;
  std::uint32_t packet_throttle_counter = 0;
  std::uint64_t packet_throttle_epoch = 0;
  std::uint32_t packet_throttle_acceleration = default_throttle_acceleration;
  std::uint32_t packet_throttle_deceleration = default_throttle_deceleration;
  std::uint32_t packet_throttle_interval = default_throttle_interval;
  std::uint32_t ping_interval = default_ping_interval;
  std::uint32_t timeout_limit = default_timeout_limit;
  std::uint32_t timeout_minimum = default_timeout_minimum;
  std::uint32_t timeout_maximum = default_timeout_maximum;
  std::uint32_t last_round_trip_time = default_round_trip_time;
  std::uint32_t lowest_round_trip_time = default_round_trip_time;
  std::uint32_t last_round_trip_time_variance = 0;
  std::uint32_t highest_round_trip_time_variance = 0;
  std::uint32_t round_trip_time = default_round_trip_time;
  std::uint32_t round_trip_time_variance = 0;
  std::uint32_t mtu = 0;
  std::uint32_t window_size = wire::maximum_window_size;
  std::uint32_t reliable_data_in_transit = 0;
  std::uint16_t outgoing_reliable_sequence = 0;  // of the peer's own commands (channel 0xFF)
  std::uint16_t incoming_unsequenced_group = 0;
  std::uint16_t outgoing_unsequenced_group = 0;
  std::array<std::uint32_t, unsequenced_window_size / 32> unsequenced_window{};
  std::vector<channel_t> channels;
  std::list<outgoing_t> outgoing;        // in the order they go out
  std::list<outgoing_t> sent_reliable;   // waiting for their acknowledgement, oldest first
  std::vector<acknowledgement_t> acknowledgements;
  std::deque<dispatched_t> dispatched;   // complete, for the owner
  std::size_t waiting_data = 0;          // held_cost of what is held for this peer on the receive side
  std::size_t held_commands = 0;         // incoming commands held, dispatched ones included
  bool needs_dispatch = false;
  bool continue_sending = false;
  std::uint64_t half_open_since = 0;
};

struct host_impl_t {
  host_config_t config;
  int fd = -1;
  address_t local;
  std::vector<peer_data_t> data;
  std::vector<peer_t> peers;
  std::deque<std::uint16_t> dispatch_queue;
  stats_t stats;
  clock_t clock;
  std::chrono::steady_clock::time_point epoch;
  std::uint64_t service_time = 1;
  std::uint64_t bandwidth_throttle_epoch = 0;
  bool recalculate_bandwidth_limits = false;
  admits_t admits;
  std::uint64_t half_open_timeout = 0;
  std::mt19937 random{std::random_device{}()};

  std::uint64_t now() const;
  void make_peers();
  std::uint16_t index_of(const peer_data_t &peer) const {
    return static_cast<std::uint16_t>(&peer - data.data());
  }

  // ---- the peer's life (enet_host.cc) ----
  void reset_peer(peer_data_t &peer);
  void reset_queues(peer_data_t &peer);
  void change_state(peer_data_t &peer, peer_state_e state);
  void dispatch_state(peer_data_t &peer, peer_state_e state);
  void notify_connect(peer_data_t &peer, event_t *event);
  void notify_disconnect(peer_data_t &peer, event_t *event);
  void queue_dispatch(peer_data_t &peer);
  int dispatch_incoming(event_t &event);
  void queue_outgoing(peer_data_t &peer, const wire::command_t &command, std::shared_ptr<const bytes_t> packet,
                      std::uint32_t offset, std::uint16_t length);
  bool send(peer_data_t &peer, std::uint8_t channel, std::span<const std::uint8_t> data, std::uint32_t flags);
  void ping(peer_data_t &peer);
  void disconnect(peer_data_t &peer, std::uint32_t data);
  void disconnect_now(peer_data_t &peer, std::uint32_t data);
  void disconnect_later(peer_data_t &peer, std::uint32_t data);
  void throttle_configure(peer_data_t &peer, std::uint32_t interval, std::uint32_t acceleration,
                          std::uint32_t deceleration);
  bool has_outgoing(const peer_data_t &peer) const;
  peer_data_t *start_connect(const address_t &to, std::size_t channels, std::uint32_t data);

  // ---- sending (enet_host.cc) ----
  int send_outgoing(event_t *event, bool check_for_timeouts);
  int check_timeouts(peer_data_t &peer, event_t *event);
  bool fill_datagram(peer_data_t &peer, struct datagram_t &datagram);
  void bandwidth_throttle();
  void sweep_half_open();
  std::uint64_t next_wake(std::uint64_t deadline) const;

  // ---- receiving (enet_receive.cc) ----
  int receive_incoming(event_t &event);
  int handle_datagram(const address_t &from, std::span<const std::uint8_t> datagram, event_t *event);
  bool filtered(const address_t &from, std::size_t bytes);
  int handle_command(peer_data_t *&peer, const address_t &from, const wire::command_t &command,
                     std::span<const std::uint8_t> datagram, std::size_t &at, event_t *event);
  void queue_acknowledgement(peer_data_t &peer, const wire::command_t &command, std::uint16_t sent_time);
  int handle_acknowledge(peer_data_t &peer, const wire::command_t &command, event_t *event);
  peer_data_t *handle_connect(const address_t &from, const wire::command_t &command);
  int handle_verify_connect(peer_data_t &peer, const wire::command_t &command, event_t *event);
  int handle_disconnect(peer_data_t &peer, const wire::command_t &command);
  int handle_send(peer_data_t &peer, const wire::command_t &command, std::span<const std::uint8_t> payload);
  int handle_fragment(peer_data_t &peer, const wire::command_t &command, std::span<const std::uint8_t> payload);
  std::uint8_t remove_sent_reliable(peer_data_t &peer, std::uint16_t sequence, std::uint8_t channel);
  void dispatch_reliable(peer_data_t &peer, std::uint8_t channel);
  void dispatch_unreliable(peer_data_t &peer, std::uint8_t channel);
  void drop_held(peer_data_t &peer, const incoming_t &command);
};

inline bool connected_state(peer_state_e state) {
  return state == peer_state_e::connected || state == peer_state_e::disconnect_later;
}

// Waiting for the other side's half of the handshake.
inline bool half_open(peer_state_e state) {
  return state == peer_state_e::connecting || state == peer_state_e::acknowledging_connect ||
         state == peer_state_e::connection_pending;
}

inline std::uint32_t clamp_window(std::uint32_t size) {
  return std::clamp(size, wire::minimum_window_size, wire::maximum_window_size);
}

// The reliable window a bandwidth limit gives: the scaled limit of the two
// (either alone when the other is 0), the largest window with none.
inline std::uint32_t window_for(std::uint32_t ours, std::uint32_t theirs) {
  if (ours == 0 && theirs == 0) {
    return wire::maximum_window_size;
  }
  const std::uint32_t bandwidth = ours == 0 || theirs == 0 ? std::max(ours, theirs) : std::min(ours, theirs);
  return clamp_window(bandwidth / window_size_scale * wire::minimum_window_size);
}

// What a packet held for a peer counts against its bound of waiting data:
// its bytes and a share for the bookkeeping, so that empty ones count too.
inline std::size_t held_cost(std::size_t bytes) {
  return bytes + 64;
}

// Milliseconds from `earlier` to `later`, 0 when `later` is not later.
inline std::uint64_t elapsed(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

} // namespace net::enet::detail
