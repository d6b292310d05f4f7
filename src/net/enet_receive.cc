// The receive side: the filter, each datagram's commands, the handshake on
// both ends, acknowledgements and round-trip times, and the reassembly and
// ordering of what the peers send, within the bounds of the host's config.
#include "src/net/enet_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace net::enet::detail {

socklen_t to_sockaddr(const address_t &address, family_e family, sockaddr_storage &out);
address_t from_sockaddr(const sockaddr_storage &in);

namespace {

// A peer past its handshake and not yet gone: its datagrams (the
// acknowledgement of a disconnect, say) pass the filter even once its owner
// no longer serves its address.
bool established(peer_state_e state) {
  // The three handshake states fall to the default, so an address with nothing but a half-open
  // handshake is still put to the filter for each datagram.
  switch (state) {
    case peer_state_e::connection_succeeded:
    case peer_state_e::connected:
    case peer_state_e::disconnect_later:
    case peer_state_e::disconnecting:
    case peer_state_e::acknowledging_disconnect:
      return true;
    default:
      return false;
  }
}

// Whether a channel takes a command of this reliable sequence number now:
// ENet's rule of the current window and the six after it.
bool in_reach(const channel_t &channel, std::uint16_t sequence) {
  // The number space has 16 windows of 0x1000, and a number below the current one is read as lying
  // a full turn ahead. With the current number 0xF010 (window 15), 0x0005 becomes window 16 and is
  // taken, while 0x6000 becomes window 22 and is not. A number just behind, 0x1005 against 0x1010,
  // becomes window 17 against a limit of 8, so late repeats fall out here as well.
  std::uint32_t window = sequence / reliable_window_size;
  const std::uint32_t current = channel.incoming_reliable_sequence / reliable_window_size;
  if (sequence < channel.incoming_reliable_sequence) {
    window += reliable_windows;
  }
  return window >= current && window < current + free_reliable_windows - 1;
}

// A sequence number in reach as a count from the channel's start.
std::uint64_t absolute(const channel_t &channel, std::uint16_t sequence) {
  // The 16-bit difference carries over the wrap: with 65530 delivered last, 4 is ten ahead and
  // gives incoming_base + 10. The number must have passed in_reach first, since one from the past
  // would come out as far ahead.
  return channel.incoming_base + static_cast<std::uint16_t>(sequence - channel.incoming_reliable_sequence);
}

// The next session number after `from` that is not `other` (0xFF: none yet, start from `fallback`).
std::uint8_t next_session(std::uint8_t from, std::uint8_t fallback, std::uint8_t other) {
  std::uint8_t session = from == 0xFF ? fallback : from;
  session = (session + 1) % wire::session_values;
  // The number must differ from the slot's previous one, because handle_datagram tells a new
  // connection from the old one in the same slot by the session in the header.
  if (session == other) {
    session = (session + 1) % wire::session_values;
  }
  return session;
}

// ENet's reaction of the packet throttle to one round trip.
void throttle(peer_data_t &peer, std::uint32_t round_trip) {
  // With a variance as large as the round trip itself, single samples say nothing, and the
  // throttle opens to its limit. Otherwise, with a last round trip of 100, a variance of 10 and
  // the default steps, a sample of 95 raises the throttle by 2, one of 125 lowers it by 2, and one
  // of 115 lies in the band up to 120 and changes nothing.
  if (peer.last_round_trip_time <= peer.last_round_trip_time_variance) {
    peer.packet_throttle = peer.packet_throttle_limit;
  } else if (round_trip <= peer.last_round_trip_time) {
    peer.packet_throttle = std::min(peer.packet_throttle + peer.packet_throttle_acceleration, peer.packet_throttle_limit);
  } else if (round_trip > peer.last_round_trip_time + 2 * peer.last_round_trip_time_variance) {
    // The comparison comes before the subtraction because the values are unsigned: a step as large
    // as the throttle or larger ends at 0 instead of wrapping.
    peer.packet_throttle =
      peer.packet_throttle > peer.packet_throttle_deceleration ? peer.packet_throttle - peer.packet_throttle_deceleration : 0;
  }
}

// Keeps a running mean and variance of the round trip, moving the mean by an eighth of the
// difference and the variance by a quarter. The extremes of both, gathered over one throttle
// interval, become the yardstick that throttle() measures the next interval's samples against.
void measure_round_trip(peer_data_t &peer, std::uint32_t round_trip, std::uint64_t now) {
  if (peer.last_receive_time > 0) {
    throttle(peer, round_trip);
    // With a mean of 200, a variance of 40 and a sample of 280, the variance goes to 30 and then
    // to 50, and the mean to 210. The two branches exist because the difference is unsigned and
    // has to be taken from the larger value.
    peer.round_trip_time_variance -= peer.round_trip_time_variance / 4;
    if (round_trip >= peer.round_trip_time) {
      const auto diff = round_trip - peer.round_trip_time;
      peer.round_trip_time_variance += diff / 4;
      peer.round_trip_time += diff / 8;
    } else {
      const auto diff = peer.round_trip_time - round_trip;
      peer.round_trip_time_variance += diff / 4;
      peer.round_trip_time -= diff / 8;
    }
  } else {
    // The first sample replaces the default mean outright, and half of it, rounded up, serves as
    // the variance, so that even a round trip of 1 gives a variance of 1.
    peer.round_trip_time = round_trip;
    peer.round_trip_time_variance = (round_trip + 1) / 2;
  }
  peer.lowest_round_trip_time = std::min(peer.lowest_round_trip_time, peer.round_trip_time);
  peer.highest_round_trip_time_variance = std::max(peer.highest_round_trip_time_variance, peer.round_trip_time_variance);
  // An epoch of 0 means that no interval has begun, so the first sample sets the yardstick at once
  // rather than after a whole interval.
  if (peer.packet_throttle_epoch == 0 || elapsed(now, peer.packet_throttle_epoch) >= peer.packet_throttle_interval) {
    peer.last_round_trip_time = peer.lowest_round_trip_time;
    // At least 1, so that a perfectly steady link still leaves throttle() a band of 2 ms above the
    // last round trip before it slows down.
    peer.last_round_trip_time_variance = std::max<std::uint32_t>(peer.highest_round_trip_time_variance, 1);
    // The next interval's extremes start from the present values, or an old minimum would hold for
    // the rest of the connection.
    peer.lowest_round_trip_time = peer.round_trip_time;
    peer.highest_round_trip_time_variance = peer.round_trip_time_variance;
    peer.packet_throttle_epoch = now;
  }
}

} // namespace

// Tells whether a datagram is to be dropped before it is decoded. Without an admits function every
// address passes. Peers are compared by host alone, so another port of an established peer's host
// passes too.
bool host_impl_t::filtered(const address_t &from, std::size_t bytes) {
  if (!admits) {
    return false;
  }
  const bool known = std::any_of(data.begin(), data.end(), [&](const peer_data_t &peer) {
    return established(peer.state) && peer.address.host == from.host;
  });
  // The scan of the peers comes first, so admits, which needs the address as text, is not asked
  // about hosts already being served.
  if (known || admits(address_text(from))) {
    return false;
  }
  ++stats.dropped_datagrams;
  stats.dropped_bytes += bytes;
  return true;
}

// Reads datagrams until one yields an event. Returns 1 with `event` filled in, 0 when the socket
// is empty or the round is used up, and -1 on a socket error that is not passing.
int host_impl_t::receive_incoming(event_t &event) {
  std::array<std::uint8_t, wire::maximum_mtu> buffer;
  // The bound lets the call return even while datagrams come in faster than they are handled.
  // Failed reads count towards it as well.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof(from);
    // MSG_TRUNC makes the call return the datagram's real length even when the buffer is shorter,
    // which is how the size test below recognises one that was cut.
    const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                              reinterpret_cast<sockaddr *>(&from), &from_size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
      }
      // ICMP news of an earlier send, or a signal: the next datagram may be fine.
      if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET || errno == EHOSTUNREACH ||
          errno == ENETUNREACH) {
        continue;
      }
      return -1;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size == 0 || size > buffer.size()) {
      continue;  // nothing, or cut short: no ENet datagram is longer
    }
    // Counted before the filter, so dropped datagrams appear both here and in the dropped counts.
    ++stats.received_datagrams;
    stats.received_bytes += size;
    const auto address = from_sockaddr(from);
    if (filtered(address, size)) {
      continue;
    }
    // `event` has room for one event, so reading stops here and the datagrams still in the socket
    // wait for the next call.
    if (handle_datagram(address, std::span(buffer.data(), size), &event) == 1) {
      return 1;
    }
  }
  return 0;
}

// Finds the peer slot a datagram is addressed to and runs its commands in order. A bad command
// ends the datagram, but those before it keep their effect and their acknowledgements. Returns 1
// when `event` was filled in and 0 otherwise, for malformed input too.
int host_impl_t::handle_datagram(const address_t &from, std::span<const std::uint8_t> datagram, event_t *event) {
  const auto header = wire::decode_header(datagram);
  if (!header || header->compressed) {
    return 0;  // this host has no compressor, as a peer's would need
  }
  peer_data_t *peer = nullptr;
  // A sender that has not been given a slot yet uses the maximum id. `peer` then stays null, and
  // the loop below accepts nothing but a connect until handle_connect supplies one.
  if (header->peer_id != wire::maximum_peer_id) {
    if (header->peer_id >= data.size()) {
      return 0;
    }
    auto &slot = data[header->peer_id];
    // The session is compared once the slot knows the other side's peer id. Until then, as while
    // waiting for the answer to our own connect, the session to expect has not been settled, and
    // the address has to do.
    if (slot.state == peer_state_e::disconnected || slot.state == peer_state_e::zombie || !(slot.address == from) ||
        (slot.outgoing_peer_id < wire::maximum_peer_id && header->session != slot.incoming_session)) {
      return 0;
    }
    peer = &slot;
    peer->incoming_data_total += datagram.size();
  }
  std::size_t at = header->size;
  while (at < datagram.size()) {
    const auto command = wire::decode_command(datagram.subspan(at));
    if (!command) {
      break;
    }
    // `at` moves past the command's fixed part here. handle_command moves it on past the payload,
    // so the next turn starts at the following command.
    at += wire::command_size(command->number());
    if (peer == nullptr && command->number() != wire::cmd_connect) {
      break;
    }
    // A negative result also skips the acknowledgement below. That is how a reliable packet
    // refused for lack of room gets sent again, while a repeat of one already taken returns 0 and
    // is acknowledged once more.
    if (handle_command(peer, from, *command, datagram, at, event) < 0) {
      break;
    }
    if (peer == nullptr || !command->acknowledged()) {
      continue;
    }
    // An acknowledgement has to echo the send time, so without one in the header there is nothing
    // to answer with.
    if (!header->has_sent_time) {
      break;
    }
    // This is the state after the command ran, which may have changed it. A new connect leaves the
    // slot in acknowledging_connect and gets no acknowledgement, because the verify_connect queued
    // by handle_connect is its answer.
    switch (peer->state) {
      case peer_state_e::disconnecting:
      case peer_state_e::acknowledging_connect:
      case peer_state_e::disconnected:
      case peer_state_e::zombie:
        break;
      case peer_state_e::acknowledging_disconnect:
        // A peer that is leaving gets its disconnect acknowledged, repeats included, and nothing
        // else.
        if (command->number() == wire::cmd_disconnect) {
          queue_acknowledgement(*peer, *command, header->sent_time);
        }
        break;
      default:
        queue_acknowledgement(*peer, *command, header->sent_time);
        break;
    }
  }
  // The event has to come in with type none, since any other type is taken as produced by this
  // datagram.
  return event != nullptr && event->type != event_type_e::none ? 1 : 0;
}

// Runs one command whose fixed part `at` has already passed. `peer` is null just for a connect,
// which sets it to the new slot, hence the reference to a pointer. Returns 0 to go on with the
// datagram and -1 to abandon the rest of it.
int host_impl_t::handle_command(peer_data_t *&peer, const address_t &from, const wire::command_t &command,
                                std::span<const std::uint8_t> datagram, std::size_t &at, event_t *event) {
  switch (command.number()) {
    case wire::cmd_acknowledge:
      return handle_acknowledge(*peer, command, event);
    case wire::cmd_connect:
      if (peer != nullptr) {
        return -1;
      }
      peer = handle_connect(from, command);
      return peer != nullptr ? 0 : -1;
    case wire::cmd_verify_connect:
      return handle_verify_connect(*peer, command, event);
    case wire::cmd_disconnect:
      return handle_disconnect(*peer, command);
    case wire::cmd_ping:
      // A ping does nothing by itself. Its use is the acknowledgement that a result of 0 lets
      // handle_datagram queue.
      return connected_state(peer->state) ? 0 : -1;
    case wire::cmd_bandwidth_limit:
      if (!connected_state(peer->state)) {
        return -1;
      }
      peer->incoming_bandwidth = command.incoming_bandwidth;
      peer->outgoing_bandwidth = command.outgoing_bandwidth;
      // Our sending limit is paired with the peer's receiving limit, as the window bounds what
      // goes from here to there.
      peer->window_size = window_for(config.outgoing_bandwidth, peer->incoming_bandwidth);
      return 0;
    case wire::cmd_throttle_configure:
      if (!connected_state(peer->state)) {
        return -1;
      }
      peer->packet_throttle_interval = command.throttle_interval;
      // Capped at 32, the full scale of the throttle, so one step covers the whole range at most.
      peer->packet_throttle_acceleration = std::min(command.throttle_acceleration, throttle_scale);
      peer->packet_throttle_deceleration = std::min(command.throttle_deceleration, throttle_scale);
      return 0;
    case wire::cmd_send_reliable:
    case wire::cmd_send_unreliable:
    case wire::cmd_send_unsequenced:
    case wire::cmd_send_fragment:
    case wire::cmd_send_unreliable_fragment: {
      // handle_send and handle_fragment index the channels without a test of their own and rely on
      // this one.
      if (command.channel >= peer->channels.size() || !connected_state(peer->state)) {
        return -1;
      }
      const std::size_t length = command.data_length;
      if (length > config.maximum_packet_size || length > datagram.size() - at) {
        return -1;
      }
      const auto payload = datagram.subspan(at, length);
      at += length;
      const bool fragment =
        command.number() == wire::cmd_send_fragment || command.number() == wire::cmd_send_unreliable_fragment;
      return fragment ? handle_fragment(*peer, command, payload) : handle_send(*peer, command, payload);
    }
    default:
      return -1;
  }
}

// Notes that a command is to be acknowledged, with the send time to echo. It runs after the
// command was handled, so the channel's current number may already have moved on to this very
// command.
void host_impl_t::queue_acknowledgement(peer_data_t &peer, const wire::command_t &command, std::uint16_t sent_time) {
  if (command.channel < peer.channels.size()) {
    // The two windows beyond what the channel takes are not acknowledged:
    // the peer must not believe them delivered.
    const auto &channel = peer.channels[command.channel];
    std::uint32_t window = command.reliable_sequence / reliable_window_size;
    const std::uint32_t current = channel.incoming_reliable_sequence / reliable_window_size;
    if (command.reliable_sequence < channel.incoming_reliable_sequence) {
      window += reliable_windows;
    }
    // With the current window 2, in_reach takes windows 2 to 8, and 9 and 10 are left unanswered
    // here. A number from window 1 counts as 17 and is acknowledged although it was dropped: it is
    // an old one whose earlier acknowledgement was lost.
    if (window >= current + free_reliable_windows - 1 && window <= current + free_reliable_windows) {
      return;
    }
  }
  if (peer.acknowledgements.size() >= config.maximum_queued_commands) {
    return;  // the peer sends it again
  }
  peer.outgoing_data_total += wire::command_size(wire::cmd_acknowledge);
  peer.acknowledgements.push_back({command.command, command.channel, command.reliable_sequence, sent_time});
}

// Takes an acknowledged command out of the queues and returns its command number, or cmd_none when
// nothing matches. handle_acknowledge uses that number to tell whether a handshake step has been
// completed.
std::uint8_t host_impl_t::remove_sent_reliable(peer_data_t &peer, std::uint16_t sequence, std::uint8_t channel_id) {
  const auto matches = [&](const outgoing_t &out) {
    return out.reliable_sequence == sequence && out.command.channel == channel_id;
  };
  std::list<outgoing_t> *list = &peer.sent_reliable;
  auto it = std::find_if(peer.sent_reliable.begin(), peer.sent_reliable.end(), matches);
  bool was_sent = true;
  if (it == peer.sent_reliable.end()) {
    // Sent, timed out and queued again before this acknowledgement came.
    list = &peer.outgoing;
    for (it = peer.outgoing.begin(); it != peer.outgoing.end(); ++it) {
      if (!it->reliable()) {
        continue;
      }
      // The first reliable command that has not been sent ends the search, as it cannot have been
      // acknowledged. This relies on commands queued again lying ahead of new ones.
      if (it->send_attempts < 1) {
        return wire::cmd_none;
      }
      if (matches(*it)) {
        break;
      }
    }
    if (it == peer.outgoing.end()) {
      return wire::cmd_none;
    }
    was_sent = false;
  }
  if (channel_id < peer.channels.size()) {
    auto &channel = peer.channels[channel_id];
    const std::uint32_t window = sequence / reliable_window_size;
    // A window's bit is cleared when its last unacknowledged command goes: for number 0x3005 that
    // is window 3 and bit 0x8. The test for more than 0 keeps the unsigned count from wrapping.
    if (channel.reliable_windows_in_use[window] > 0 && --channel.reliable_windows_in_use[window] == 0) {
      channel.used_reliable_windows &= static_cast<std::uint16_t>(~(1u << window));
    }
  }
  // Copied out now, because the erase below destroys the command.
  const std::uint8_t number = it->command.number();
  if (it->packet && was_sent) {
    peer.reliable_data_in_transit -= std::min<std::uint32_t>(peer.reliable_data_in_transit, it->fragment_length);
  }
  list->erase(it);
  // The timer follows the oldest command still waiting. With none left, next_timeout keeps its old
  // value.
  if (!peer.sent_reliable.empty()) {
    const auto &front = peer.sent_reliable.front();
    peer.next_timeout = front.sent_time + front.round_trip_timeout;
  }
  return number;
}

// Turns an acknowledgement into a round-trip sample, removes the command it answers and moves on
// the states that were waiting for it. An acknowledgement with an impossible send time is ignored
// whole, and the command it names stays queued.
int host_impl_t::handle_acknowledge(peer_data_t &peer, const wire::command_t &command, event_t *event) {
  if (peer.state == peer_state_e::disconnected || peer.state == peer_state_e::zombie) {
    return 0;
  }
  // The peer echoes the low 16 bits of our send time.
  std::int64_t sent = static_cast<std::int64_t>((service_time & ~std::uint64_t{0xFFFF}) | command.received_sent_time);
  // The rebuilt time can land a full 0x10000 too late when the low bits wrapped in between. At
  // 0x20010 an echo of 0xFFF0 gives 0x2FFF0, and taking 0x10000 off makes it 0x1FFF0, a round trip
  // of 0x20.
  if ((sent & 0x8000) > static_cast<std::int64_t>(service_time & 0x8000)) {
    sent -= 0x10000;
  }
  if (sent < 0 || static_cast<std::uint64_t>(sent) > service_time) {
    return 0;
  }
  const auto round_trip = static_cast<std::uint32_t>(std::max<std::uint64_t>(service_time - sent, 1));
  // This must come before last_receive_time is set, because measure_round_trip knows the first
  // sample by its being 0.
  measure_round_trip(peer, round_trip, service_time);
  peer.last_receive_time = std::max<std::uint64_t>(service_time, 1);
  peer.earliest_timeout = 0;

  const auto acknowledged = remove_sent_reliable(peer, command.received_reliable_sequence, command.channel);
  // In the two handshake states an acknowledgement of any other command is out of place and stops
  // the datagram.
  switch (peer.state) {
    case peer_state_e::acknowledging_connect:
      if (acknowledged != wire::cmd_verify_connect) {
        return -1;
      }
      notify_connect(peer, event);
      return 0;
    case peer_state_e::disconnecting:
      if (acknowledged != wire::cmd_disconnect) {
        return -1;
      }
      notify_disconnect(peer, event);
      return 0;
    case peer_state_e::disconnect_later:
      // A delayed disconnect begins once the last of the outgoing commands is settled, with the
      // data stored when it was asked for.
      if (!has_outgoing(peer)) {
        disconnect(peer, peer.event_data);
      }
      return 0;
    default:
      return 0;
  }
}

// Takes a free slot for a new peer, settles the terms of the connection and queues them in a
// verify_connect. The slot then waits in acknowledging_connect until handle_acknowledge sees that
// answer acknowledged. Returns null when the connect is refused or repeated.
peer_data_t *host_impl_t::handle_connect(const address_t &from, const wire::command_t &command) {
  if (command.channel_count < wire::minimum_channel_count || command.channel_count > wire::maximum_channel_count) {
    return nullptr;
  }
  std::size_t half_open_here = 0;
  peer_data_t *oldest = nullptr;
  for (auto &peer : data) {
    if (peer.state == peer_state_e::disconnected || !(peer.address.host == from.host)) {
      continue;
    }
    if (peer.address.port == from.port && peer.connect_id == command.connect_id) {
      return nullptr;  // the same connect again: its answer is on its way
    }
    if (half_open(peer.state)) {
      ++half_open_here;
      if (oldest == nullptr || peer.half_open_since < oldest->half_open_since) {
        oldest = &peer;
      }
    }
  }
  // A flood of connects from one address keeps only a few slots, the newest.
  if (oldest != nullptr && half_open_here >= config.maximum_half_open_per_address) {
    // Done before the search for a free slot, so that the slot given up can serve this connect.
    // With a bound of 4, a fifth handshake from the same host ends the oldest one, whatever port
    // it came from.
    reset_peer(*oldest);
  }
  const auto free = std::find_if(data.begin(), data.end(),
                                 [](const peer_data_t &p) { return p.state == peer_state_e::disconnected; });
  if (free == data.end()) {
    return nullptr;
  }
  auto &peer = *free;
  // The smaller of what the peer asks for and what this host allows. The answer carries the
  // result, and the peer shrinks its own channels to it.
  const auto channels = std::min<std::size_t>(command.channel_count, config.channel_limit);
  peer.channels.assign(channels, channel_t{});
  peer.state = peer_state_e::acknowledging_connect;
  peer.connect_id = command.connect_id;
  peer.address = from;
  peer.outgoing_peer_id = command.outgoing_peer_id;
  peer.incoming_bandwidth = command.incoming_bandwidth;
  peer.outgoing_bandwidth = command.outgoing_bandwidth;
  peer.packet_throttle_interval = command.throttle_interval;
  peer.packet_throttle_acceleration = std::min(command.throttle_acceleration, throttle_scale);
  peer.packet_throttle_deceleration = std::min(command.throttle_deceleration, throttle_scale);
  peer.event_data = command.data;
  peer.half_open_since = service_time;

  // The sessions cross over: what the peer calls incoming is what this side sends, so it becomes
  // our outgoing_session. Both step past the slot's previous values.
  const std::uint8_t incoming_session = next_session(command.incoming_session, peer.outgoing_session, peer.outgoing_session);
  peer.outgoing_session = incoming_session;
  const std::uint8_t outgoing_session = next_session(command.outgoing_session, peer.incoming_session, peer.incoming_session);
  peer.incoming_session = outgoing_session;

  peer.mtu = std::min(peer.mtu, std::clamp(command.mtu, wire::minimum_mtu, wire::maximum_mtu));
  peer.window_size = window_for(config.outgoing_bandwidth, peer.incoming_bandwidth);
  // This window, drawn from our receiving limit, is what the answer allows the peer to send;
  // peer.window_size above bounds our own sending. A limit of 200000 gives 200000 / 65536 = 3
  // minimum windows, and one below 65536 gives 0, which the clamp raises to one.
  std::uint32_t window = config.incoming_bandwidth == 0
                           ? wire::maximum_window_size
                           : config.incoming_bandwidth / window_size_scale * wire::minimum_window_size;
  window = clamp_window(std::min(window, command.window_size));

  wire::command_t verify;
  verify.command = wire::cmd_verify_connect | wire::flag_acknowledge;
  verify.channel = wire::peer_channel;
  // The peer puts this slot number into the header of its later datagrams, where handle_datagram
  // looks it up.
  verify.outgoing_peer_id = index_of(peer);
  verify.incoming_session = incoming_session;
  verify.outgoing_session = outgoing_session;
  verify.mtu = peer.mtu;
  verify.window_size = window;
  verify.channel_count = static_cast<std::uint32_t>(channels);
  verify.incoming_bandwidth = config.incoming_bandwidth;
  verify.outgoing_bandwidth = config.outgoing_bandwidth;
  verify.throttle_interval = peer.packet_throttle_interval;
  verify.throttle_acceleration = peer.packet_throttle_acceleration;
  verify.throttle_deceleration = peer.packet_throttle_deceleration;
  verify.connect_id = peer.connect_id;
  queue_outgoing(peer, verify, nullptr, 0, 0);
  return &peer;
}

// Completes a connect started from this side by adopting the terms the other side answered with.
int host_impl_t::handle_verify_connect(peer_data_t &peer, const wire::command_t &command, event_t *event) {
  // A repeated answer returns 0 rather than -1, so that a connected peer acknowledges it again in
  // case the first acknowledgement was lost.
  if (peer.state != peer_state_e::connecting) {
    return 0;
  }
  // The answer has to repeat the throttle settings and the connect_id of our own connect, which
  // ties it to this attempt and not to an earlier one.
  if (command.channel_count < wire::minimum_channel_count || command.channel_count > wire::maximum_channel_count ||
      command.throttle_interval != peer.packet_throttle_interval ||
      command.throttle_acceleration != peer.packet_throttle_acceleration ||
      command.throttle_deceleration != peer.packet_throttle_deceleration || command.connect_id != peer.connect_id) {
    peer.event_data = 0;
    dispatch_state(peer, peer_state_e::zombie);
    return -1;
  }
  // The answer stands for the acknowledgement of our connect, which was number 1 on the peer's own
  // channel. Left in the queue, it would go on being resent.
  remove_sent_reliable(peer, 1, wire::peer_channel);
  if (command.channel_count < peer.channels.size()) {
    peer.channels.resize(command.channel_count);
  }
  peer.outgoing_peer_id = command.outgoing_peer_id;
  // Taken without crossing, because the other side already named them from our point of view.
  peer.incoming_session = command.incoming_session;
  peer.outgoing_session = command.outgoing_session;
  peer.mtu = std::min(peer.mtu, std::clamp(command.mtu, wire::minimum_mtu, wire::maximum_mtu));
  peer.window_size = std::min(peer.window_size, clamp_window(command.window_size));
  peer.incoming_bandwidth = command.incoming_bandwidth;
  peer.outgoing_bandwidth = command.outgoing_bandwidth;
  // This comes last, when the ids, sessions and limits are all in place for whoever acts on the
  // connection.
  notify_connect(peer, event);
  return 0;
}

// Ends a peer at the other side's request, in a way that depends on how far the connection had
// come. A disconnect repeated while its acknowledgement is pending returns 0 and is acknowledged
// again.
int host_impl_t::handle_disconnect(peer_data_t &peer, const wire::command_t &command) {
  if (peer.state == peer_state_e::disconnected || peer.state == peer_state_e::zombie ||
      peer.state == peer_state_e::acknowledging_disconnect) {
    return 0;
  }
  reset_queues(peer);
  if (peer.state == peer_state_e::connection_succeeded || peer.state == peer_state_e::disconnecting ||
      peer.state == peer_state_e::connecting) {
    dispatch_state(peer, peer_state_e::zombie);
  } else if (!connected_state(peer.state)) {
    // Of the states that get here, neither has reached its owner as a connection, so the slot is
    // simply reset. One in connection_pending also calls for the bandwidth to be shared out anew.
    if (peer.state == peer_state_e::connection_pending) {
      recalculate_bandwidth_limits = true;
    }
    reset_peer(peer);
  } else if (command.acknowledged()) {
    // The slot has to outlive the command until its acknowledgement is sent. One that asks for
    // none goes straight to zombie.
    change_state(peer, peer_state_e::acknowledging_disconnect);
  } else {
    dispatch_state(peer, peer_state_e::zombie);
  }
  // A slot that was reset is free for the next connect and must not carry this peer's data.
  if (peer.state != peer_state_e::disconnected) {
    peer.event_data = command.data;
  }
  return 0;
}

namespace {

// Takes a command into the peer's share. The next one in order always fits
// the count (it lets the held ones go), never the bytes.
bool hold(const host_config_t &config, peer_data_t &peer, std::size_t bytes, bool next_in_order) {
  // With 900 bytes held and a bound of 1000, a packet of 50 bytes costs 114 and is refused. A
  // refusal changes neither count, so the caller has nothing to undo.
  if (peer.waiting_data + held_cost(bytes) > config.maximum_waiting_data ||
      (!next_in_order && peer.held_commands >= config.maximum_queued_commands)) {
    return false;
  }
  peer.waiting_data += held_cost(bytes);
  ++peer.held_commands;
  return true;
}

} // namespace

// Gives back the share of a command discarded undelivered. It must run while the command still has
// its data, whose size is the amount charged. Both counts stop at 0 instead of wrapping.
void host_impl_t::drop_held(peer_data_t &peer, const incoming_t &command) {
  peer.waiting_data -= std::min(peer.waiting_data, held_cost(command.data.size()));
  peer.held_commands -= std::min<std::size_t>(peer.held_commands, 1);
}

// Takes an unfragmented packet. Returns 0 when it was taken or is not wanted and -1 when there is
// no room, which leaves a reliable one unacknowledged and so to be sent again.
int host_impl_t::handle_send(peer_data_t &peer, const wire::command_t &command, std::span<const std::uint8_t> payload) {
  if (peer.state == peer_state_e::disconnect_later) {
    return 0;  // it is leaving: what it sends now is not delivered
  }
  auto &channel = peer.channels[command.channel];
  const std::uint8_t number = command.number();
  if (number == wire::cmd_send_unsequenced) {
    // Each group is taken once, within the 32 windows of 1024 ahead.
    const std::uint16_t group = command.sequence;
    // Group 2500 has index 452 in the window starting at 2048. If the current window starts at
    // 1024, it moves up to 2048 and its bitmap is emptied. Group 1100, coming after that, counts
    // as 66636, beyond 2048 + 32768, and is dropped as too old.
    const std::uint32_t index = group % unsequenced_window_size;
    std::uint32_t reach = group;
    if (group < peer.incoming_unsequenced_group) {
      reach += 0x10000;
    }
    if (reach >= std::uint32_t{peer.incoming_unsequenced_group} + free_unsequenced_windows * unsequenced_window_size) {
      return 0;
    }
    const auto base = static_cast<std::uint16_t>((reach & 0xFFFF) - index);
    if (base != peer.incoming_unsequenced_group) {
      peer.incoming_unsequenced_group = base;
      peer.unsequenced_window.fill(0);
    } else if (peer.unsequenced_window[index / 32] & (1u << (index % 32))) {
      return 0;
    }
    if (!hold(config, peer, payload.size(), false)) {
      return -1;
    }
    // Marked once the packet has found room, so that a refused one is not remembered as taken.
    peer.unsequenced_window[index / 32] |= 1u << (index % 32);
    peer.dispatched.push_back({command.channel, bytes_t(payload.begin(), payload.end())});
    queue_dispatch(peer);
    return 0;
  }
  const std::uint16_t reliable = command.reliable_sequence;
  if (!in_reach(channel, reliable)) {
    return 0;
  }
  incoming_t held;
  held.number = number;
  held.reliable_sequence = reliable;
  if (number == wire::cmd_send_reliable) {
    const auto key = absolute(channel, reliable);
    if (reliable == channel.incoming_reliable_sequence || channel.incoming_reliable.contains(key)) {
      return 0;  // delivered or held already: only its acknowledgement was lost
    }
    // The packet that fills the gap must get in even when the count is full of packets waiting
    // behind it, or none of them could leave.
    const bool next = static_cast<std::uint16_t>(reliable - channel.incoming_reliable_sequence) == 1;
    if (!hold(config, peer, payload.size(), next)) {
      return -1;
    }
    held.data.assign(payload.begin(), payload.end());
    channel.incoming_reliable.emplace(key, std::move(held));
    dispatch_reliable(peer, command.channel);
    return 0;
  }
  const std::uint16_t unreliable = command.sequence;
  const auto key = std::make_pair(absolute(channel, reliable), unreliable);
  // The unreliable number is compared just with those following the same reliable packet, as
  // dispatch_reliable sets it back to 0 with each advance.
  if ((reliable == channel.incoming_reliable_sequence && unreliable <= channel.incoming_unreliable_sequence) ||
      channel.incoming_unreliable.contains(key)) {
    return 0;
  }
  if (!hold(config, peer, payload.size(), false)) {
    return -1;
  }
  held.unreliable_sequence = unreliable;
  held.data.assign(payload.begin(), payload.end());
  channel.incoming_unreliable.emplace(key, std::move(held));
  dispatch_unreliable(peer, command.channel);
  return 0;
}

// Collects the fragments of one packet in a buffer of its full size, which is set up and charged
// to the peer when the first of them arrives, in whatever order they come. The last one missing
// releases the packet to the dispatch methods.
int host_impl_t::handle_fragment(peer_data_t &peer, const wire::command_t &command,
                                 std::span<const std::uint8_t> payload) {
  auto &channel = peer.channels[command.channel];
  const bool reliable = command.number() == wire::cmd_send_fragment;
  const std::uint16_t start = command.sequence;
  // A reliable fragment is placed by its packet's first number, an unreliable one by the reliable
  // packet it follows.
  const std::uint16_t follows = reliable ? start : command.reliable_sequence;
  if (payload.empty()) {
    return -1;
  }
  if (!in_reach(channel, follows)) {
    return 0;
  }
  if (reliable ? start == channel.incoming_reliable_sequence
               : (follows == channel.incoming_reliable_sequence && start <= channel.incoming_unreliable_sequence)) {
    return 0;  // its packet went out already
  }
  const std::uint32_t count = command.fragment_count;
  const std::uint32_t number = command.fragment_number;
  const std::uint32_t total = command.total_length;
  const std::uint32_t offset = command.fragment_offset;
  // The order matters: offset < total is established before total - offset is computed unsigned.
  // The last test bounds the count by the size: with a minimum of 500 bytes per fragment, a packet
  // of 1200 may have (1200 + 499) / 500 = 3 at most. A count of 0 fails at number >= count.
  if (count > wire::maximum_fragment_count || number >= count || total > config.maximum_packet_size ||
      total < count || offset >= total || payload.size() > total - offset ||
      count > (total + config.minimum_fragment_bytes - 1) / config.minimum_fragment_bytes) {
    return -1;
  }
  incoming_t *held = nullptr;
  const auto found = [&](incoming_t &in) -> int {
    // The command number is part of the check, since an unfragmented packet can be held under the
    // same key.
    if (in.number != command.number() || in.data.size() != total || in.fragment_count != count) {
      return -1;  // a fragment that does not belong with the others of its number
    }
    held = &in;
    return 0;
  };
  const auto fresh = [&]() -> incoming_t {
    incoming_t in;
    in.number = command.number();
    in.reliable_sequence = follows;
    in.unreliable_sequence = reliable ? 0 : start;
    in.fragment_count = count;
    in.fragments_remaining = count;
    // One bit for each fragment, rounded up to whole words: 40 fragments take 2.
    in.fragments.assign((count + 31) / 32, 0);
    in.data.assign(total, 0);
    return in;
  };
  if (reliable) {
    const auto key = absolute(channel, start);
    if (auto it = channel.incoming_reliable.find(key); it != channel.incoming_reliable.end()) {
      if (found(it->second) < 0) {
        return -1;
      }
    } else {
      // A peer that is leaving may still complete packets already begun, but starts no new ones.
      if (peer.state == peer_state_e::disconnect_later) {
        return 0;
      }
      const bool next = static_cast<std::uint16_t>(start - channel.incoming_reliable_sequence) == 1;
      // The whole packet is charged now, not fragment by fragment, because fresh() allocates all
      // of it.
      if (!hold(config, peer, total, next)) {
        return -1;
      }
      held = &channel.incoming_reliable.emplace(key, fresh()).first->second;
    }
  } else {
    const auto key = std::make_pair(absolute(channel, follows), start);
    if (auto it = channel.incoming_unreliable.find(key); it != channel.incoming_unreliable.end()) {
      if (found(it->second) < 0) {
        return -1;
      }
    } else {
      if (peer.state == peer_state_e::disconnect_later) {
        return 0;
      }
      if (!hold(config, peer, total, false)) {
        return -1;
      }
      held = &channel.incoming_unreliable.emplace(key, fresh()).first->second;
    }
  }
  const std::uint32_t bit = 1u << (number % 32);
  // A repeated fragment must not lower the remaining count twice, or the packet would pass as
  // complete with a hole in it. Fragment 37 is bit 5 of word 1.
  if (held->fragments[number / 32] & bit) {
    return 0;
  }
  held->fragments[number / 32] |= bit;
  --held->fragments_remaining;
  std::copy(payload.begin(), payload.end(), held->data.begin() + offset);
  // The dispatch may erase the entry `held` points to, so nothing touches it afterwards.
  if (held->complete()) {
    if (reliable) {
      dispatch_reliable(peer, command.channel);
    } else {
      dispatch_unreliable(peer, command.channel);
    }
  }
  return 0;
}

// Moves the unbroken run of complete packets after the last delivered one to the owner's queue,
// stopping at the first gap or unfinished packet. A packet's share stays charged, because the
// dispatched queue counts as held too.
void host_impl_t::dispatch_reliable(peer_data_t &peer, std::uint8_t channel_id) {
  auto &channel = peer.channels[channel_id];
  bool advanced = false;
  while (!channel.incoming_reliable.empty()) {
    auto it = channel.incoming_reliable.begin();
    auto &in = it->second;
    if (!in.complete() || it->first != channel.incoming_base + 1) {
      break;
    }
    // A fragmented packet took one sequence number per fragment.
    auto next = in.reliable_sequence;
    // A packet of 4 fragments starting at 65534 ends at number 1. With 65533 delivered last, the
    // 16-bit difference is 4, and incoming_base rises by 4 across the wrap.
    if (in.fragment_count > 0) {
      next = static_cast<std::uint16_t>(next + in.fragment_count - 1);
    }
    channel.incoming_base += static_cast<std::uint16_t>(next - channel.incoming_reliable_sequence);
    channel.incoming_reliable_sequence = next;
    peer.dispatched.push_back({channel_id, std::move(in.data)});
    channel.incoming_reliable.erase(it);
    advanced = true;
  }
  if (!advanced) {
    return;
  }
  // Unreliable packets are numbered from the reliable one they follow, so an advance starts their
  // count again.
  channel.incoming_unreliable_sequence = 0;
  // What a peer sent with numbers inside a fragmented packet's is no packet.
  while (!channel.incoming_reliable.empty() && channel.incoming_reliable.begin()->first <= channel.incoming_base) {
    // A packet at count 5 with 3 fragments moves incoming_base to 7. Anything held at 6 or 7 could
    // not be next any more and would block the front of the map.
    drop_held(peer, channel.incoming_reliable.begin()->second);
    channel.incoming_reliable.erase(channel.incoming_reliable.begin());
  }
  queue_dispatch(peer);
  // Unreliable packets that were waiting for the reliable one just delivered can go now, and those
  // tied to earlier ones are cleared out.
  dispatch_unreliable(peer, channel_id);
}

// Delivers what follows the last reliable packet and discards what came too late. Packets tied to
// a later reliable one stay in the map.
void host_impl_t::dispatch_unreliable(peer_data_t &peer, std::uint8_t channel_id) {
  auto &channel = peer.channels[channel_id];
  auto &held = channel.incoming_unreliable;
  // Those that followed reliable packets already delivered come too late.
  while (!held.empty() && held.begin()->first.first < channel.incoming_base) {
    drop_held(peer, held.begin()->second);
    held.erase(held.begin());
  }
  // Those that follow the last delivered reliable packet go in order; a
  // complete one passes over incomplete ones before it, which are dropped.
  auto it = held.begin();
  while (it != held.end() && it->first.first == channel.incoming_base) {
    // An unfinished packet is skipped but not yet dropped. With 3 unfinished, 4 complete and 5
    // unfinished, 4 is delivered, 3 is dropped because of it, and 5 stays for its missing
    // fragments.
    if (!it->second.complete()) {
      ++it;
      continue;
    }
    while (held.begin() != it) {
      drop_held(peer, held.begin()->second);
      held.erase(held.begin());
    }
    // From here on, late fragments of the packets passed over are turned away by the test at the
    // start of handle_fragment.
    channel.incoming_unreliable_sequence = it->second.unreliable_sequence;
    peer.dispatched.push_back({channel_id, std::move(it->second.data)});
    it = held.erase(it);
    queue_dispatch(peer);
  }
}

} // namespace net::enet::detail
