// The host's socket, the peers' lives and the send side: what goes into each
// datagram, retransmission, pings, the packet throttle and bandwidth limits.
#include "src/net/enet_internal.h"

#include "src/core/logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net::enet {

using namespace detail;
namespace ip = boost::asio::ip;

std::string address_text(const address_t &address) {
  return normalized_address_text(address.host);
}

namespace detail {

namespace {

// Asked of the kernel for receiving and for sending alike in create; the result is not checked,
// since Linux may cap the request by its own limits.
constexpr int socket_buffer_bytes = 256 * 1024;
constexpr int qos_type_of_service = 0xB9;
constexpr int qos_priority = 6;

// A mark the system refuses is logged and passed over: the socket works without it, so create does
// not fail here.
void mark_qos(int fd, family_e family) {
  const auto set = [fd](int level, int name, int value, const char *what) {
    if (setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
      BOOST_LOG(logging::warning) << "setsockopt(" << what << ") on the control stream socket failed: "
                                  << std::strerror(errno);
    }
  };
  if (family == ipv4) {
    set(IPPROTO_IP, IP_TOS, qos_type_of_service, "IP_TOS");
  } else {
    set(IPPROTO_IPV6, IPV6_TCLASS, qos_type_of_service, "IPV6_TCLASS");
    // IPv4 clients of the dual-stack socket get the same mark.
    set(IPPROTO_IP, IP_TOS, qos_type_of_service, "IP_TOS");
  }
  // Last: on Linux the type of service also sets the priority.
  set(SOL_SOCKET, SO_PRIORITY, qos_priority, "SO_PRIORITY");
}

} // namespace

// Writes the address in the form the socket's family needs and returns the length to pass to bind
// or sendto. A dual-stack socket takes IPv4 peers as v4-mapped IPv6 addresses. The zeroing
// matters, as fields not set below must not carry stack contents.
socklen_t to_sockaddr(const address_t &address, family_e family, sockaddr_storage &out) {
  std::memset(&out, 0, sizeof(out));
  if (family == ipv4) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    const auto host = normalize_address(address.host);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    if (host.is_v4()) {
      const auto bytes = host.to_v4().to_bytes();
      std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
    }
    return sizeof(*v4);
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(address.port);
  const ip::address_v6 host =
    address.host.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.host.to_v4()) : address.host.to_v6();
  const auto bytes = host.to_bytes();
  std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
  // A link-local address means nothing without its interface, so the scope goes along here and
  // comes back in from_sockaddr.
  v6->sin6_scope_id = host.scope_id();
  return sizeof(*v6);
}

// The reverse of to_sockaddr, with the port in host byte order. A family other than the two leaves
// a default address.
address_t from_sockaddr(const sockaddr_storage &in) {
  address_t address;
  if (in.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    address.host = ip::address_v4(bytes);
    address.port = ntohs(v4->sin_port);
  } else if (in.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&in);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
    address.host = ip::address_v6(bytes, v6->sin6_scope_id);
    address.port = ntohs(v6->sin6_port);
  }
  return address;
}

// Slot i of data and entry i of peers are one peer. Events hand out pointers into peers, and each
// entry finds its state by index, so neither container may change size once the host is in use.
// Needs the clamped config.
void host_impl_t::make_peers() {
  data.resize(config.peer_count);
  peers.reserve(config.peer_count);
  for (std::size_t i = 0; i < config.peer_count; ++i) {
    data[i].mtu = config.mtu;
    peers.push_back(peer_t(this, static_cast<std::uint16_t>(i)));
  }
}

// Milliseconds since the epoch plus one: the first moment reads 1, not 0. The peers' time fields
// use 0 for "not set yet" (earliest_timeout, packet_loss_epoch), so a real time must not be 0.
std::uint64_t host_impl_t::now() const {
  const auto t = clock ? clock() : std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch).count()) + 1;
}

// ---- the peer's life ---------------------------------------------------------------

void host_impl_t::reset_queues(peer_data_t &peer) {
  // The queue holds slot indexes, so an entry left behind would later be taken for the slot's next
  // connection.
  if (peer.needs_dispatch) {
    const auto index = index_of(peer);
    dispatch_queue.erase(std::remove(dispatch_queue.begin(), dispatch_queue.end(), index), dispatch_queue.end());
    peer.needs_dispatch = false;
  }
  peer.outgoing.clear();
  peer.sent_reliable.clear();
  peer.acknowledgements.clear();
  peer.dispatched.clear();
  // With no channels left, send refuses every channel id. Commands on the peer channel can still
  // be queued, as they use no channel_t; disconnect relies on that.
  peer.channels.clear();
  peer.waiting_data = 0;
  peer.held_commands = 0;
}

void host_impl_t::reset_peer(peer_data_t &peer) {
  reset_queues(peer);
  // The sessions go on from where they were, so that a new connection in the
  // slot tells the old one's late datagrams apart.
  const auto incoming_session = peer.incoming_session;
  const auto outgoing_session = peer.outgoing_session;
  // This also drops what set_timeout, set_ping_interval and throttle_configure changed: such
  // settings last for one connection and must be made again for the next.
  peer = peer_data_t{};
  peer.incoming_session = incoming_session;
  peer.outgoing_session = outgoing_session;
  peer.mtu = config.mtu;
}

void host_impl_t::change_state(peer_data_t &peer, peer_state_e state) {
  peer.state = state;
}

// needs_dispatch is true exactly while the slot's index is queued, so a peer has at most one entry
// however many packets wait.
void host_impl_t::queue_dispatch(peer_data_t &peer) {
  if (!peer.needs_dispatch) {
    dispatch_queue.push_back(index_of(peer));
    peer.needs_dispatch = true;
  }
}

void host_impl_t::dispatch_state(peer_data_t &peer, peer_state_e state) {
  change_state(peer, state);
  queue_dispatch(peer);
}

// With an event at hand the connection is reported at once. Without one it waits in a state that
// tells who began it, connection_succeeded for our own attempt and connection_pending for the
// peer's, until dispatch_incoming reports it. Either way the next bandwidth_throttle tells the
// peers the limits again.
void host_impl_t::notify_connect(peer_data_t &peer, event_t *event) {
  recalculate_bandwidth_limits = true;
  if (event != nullptr) {
    change_state(peer, peer_state_e::connected);
    event->type = event_type_e::connect;
    event->peer = &peers[index_of(peer)];
    event->data = peer.event_data;
  } else {
    dispatch_state(peer, peer.state == peer_state_e::connecting ? peer_state_e::connection_succeeded
                                                                : peer_state_e::connection_pending);
  }
}

// Ends a connection without a word to the peer. The comparisons rely on the order of the
// enumerators: what comes before connection_succeeded, connecting apart, has not been established.
void host_impl_t::notify_disconnect(peer_data_t &peer, event_t *event) {
  if (peer.state >= peer_state_e::connection_pending) {
    recalculate_bandwidth_limits = true;
  }
  if (peer.state != peer_state_e::connecting && peer.state < peer_state_e::connection_succeeded) {
    // Half open on this side: it never was a connection for the owner.
    reset_peer(peer);
  } else if (event != nullptr) {
    // An attempt of our own that failed is reported too, since the owner asked for it. The slot is
    // free as soon as the event is filled, so event.peer then names an empty slot.
    event->type = event_type_e::disconnect;
    event->peer = &peers[index_of(peer)];
    event->data = 0;
    reset_peer(peer);
  } else {
    // With no event to fill, the zombie state holds the slot until dispatch_incoming has reported
    // the end; resetting here would lose it.
    peer.event_data = 0;
    dispatch_state(peer, peer_state_e::zombie);
  }
}

// Turns queued slots into at most one event: 1 when the event is filled, 0 when the queue has run
// dry. Entries with nothing to report are dropped on the way.
int host_impl_t::dispatch_incoming(event_t &event) {
  while (!dispatch_queue.empty()) {
    auto &peer = data[dispatch_queue.front()];
    // Taken off, and the flag cleared, before the state is looked at, so that queue_dispatch below
    // can put the peer in again.
    dispatch_queue.pop_front();
    peer.needs_dispatch = false;
    switch (peer.state) {
      case peer_state_e::connection_pending:
      case peer_state_e::connection_succeeded:
        change_state(peer, peer_state_e::connected);
        event.type = event_type_e::connect;
        event.peer = &peers[index_of(peer)];
        event.data = peer.event_data;
        return 1;
      case peer_state_e::zombie:
        recalculate_bandwidth_limits = true;
        event.type = event_type_e::disconnect;
        event.peer = &peers[index_of(peer)];
        event.data = peer.event_data;
        reset_peer(peer);
        return 1;
      case peer_state_e::connected: {
        if (peer.dispatched.empty()) {
          continue;
        }
        auto &front = peer.dispatched.front();
        event.type = event_type_e::receive;
        event.peer = &peers[index_of(peer)];
        event.channel = front.channel;
        event.packet = std::move(front.data);
        // The size is read from event.packet because front.data has just been moved from. Both
        // counters are held at 0 rather than wrapping, as they are unsigned.
        peer.waiting_data -= std::min(peer.waiting_data, held_cost(event.packet.size()));
        peer.held_commands -= std::min<std::size_t>(peer.held_commands, 1);
        peer.dispatched.pop_front();
        // One packet a visit, then back to the end of the queue: with packets waiting from peers A
        // and B, A's second comes after B's first.
        if (!peer.dispatched.empty()) {
          queue_dispatch(peer);
        }
        return 1;
      }
      default:
        continue;
    }
  }
  return 0;
}

// Numbers a command and appends it. Reliable commands advance their channel's counter and set its
// unreliable counter to 0; unreliable ones carry the last reliable number plus their own. After
// reliable 5, two unreliable packets are (5,1) and (5,2); the next reliable is 6, and an
// unreliable one after it (6,1).
void host_impl_t::queue_outgoing(peer_data_t &peer, const wire::command_t &command,
                                 std::shared_ptr<const bytes_t> packet, std::uint32_t offset, std::uint16_t length) {
  outgoing_t out;
  out.command = command;
  out.packet = std::move(packet);
  out.fragment_offset = offset;
  out.fragment_length = length;
  // Counted when queued, not when sent, so packets the throttle later drops are included.
  // bandwidth_throttle weighs this total against the limits.
  peer.outgoing_data_total += wire::command_size(command.number()) + length;

  // Must come first: the peer channel has no channel_t to index, and channels may be empty here. A
  // disconnect flagged unsequenced takes its number from this counter too.
  if (command.channel == wire::peer_channel) {
    ++peer.outgoing_reliable_sequence;
    out.reliable_sequence = peer.outgoing_reliable_sequence;
  } else if (command.acknowledged()) {
    auto &channel = peer.channels[command.channel];
    ++channel.outgoing_reliable_sequence;
    channel.outgoing_unreliable_sequence = 0;
    out.reliable_sequence = channel.outgoing_reliable_sequence;
  } else if (command.command & wire::flag_unsequenced) {
    ++peer.outgoing_unsequenced_group;
  } else {
    auto &channel = peer.channels[command.channel];
    // Only the first fragment advances the number, so the fragments of one unreliable packet share
    // it. fill_datagram uses that to drop a throttled packet whole.
    if (offset == 0) {
      ++channel.outgoing_unreliable_sequence;
    }
    out.reliable_sequence = channel.outgoing_reliable_sequence;
    out.unreliable_sequence = channel.outgoing_unreliable_sequence;
  }
  out.command.reliable_sequence = out.reliable_sequence;
  // Fragment commands are not listed because send has already put the number of the first fragment
  // in their sequence field.
  switch (command.number()) {
    case wire::cmd_send_unreliable:
      out.command.sequence = out.unreliable_sequence;
      break;
    case wire::cmd_send_unsequenced:
      out.command.sequence = peer.outgoing_unsequenced_group;
      break;
    default:
      break;
  }
  peer.outgoing.push_back(std::move(out));
}

// Queues a packet, to go out at the next service or flush. On false nothing was queued: not
// connected, no such channel, too large, or too many commands waiting.
bool host_impl_t::send(peer_data_t &peer, std::uint8_t channel_id, std::span<const std::uint8_t> bytes,
                       std::uint32_t flags) {
  if (peer.state != peer_state_e::connected || channel_id >= peer.channels.size() ||
      bytes.size() > config.maximum_packet_size) {
    return false;
  }
  auto &channel = peer.channels[channel_id];
  // Room is reckoned with the longer header, so a fragment fits whichever header the datagram ends
  // up with.
  const std::size_t fragment_length = peer.mtu - wire::header_size - wire::command_size(wire::cmd_send_fragment);
  // Rounded up: with 1000 bytes a fragment, 2500 bytes make 3 commands of 1000, 1000 and 500. An
  // empty packet still takes one. The count is checked before anything is queued, so a packet is
  // never queued in part.
  const std::size_t commands = bytes.size() > fragment_length ? (bytes.size() + fragment_length - 1) / fragment_length : 1;
  if (peer.outgoing.size() + commands > config.maximum_queued_commands) {
    return false;
  }
  // One copy, shared by all fragments and kept for retransmission; the caller's bytes may go once
  // send returns.
  auto packet = std::make_shared<const bytes_t>(bytes.begin(), bytes.end());
  wire::command_t command;
  command.channel = channel_id;

  if (bytes.size() > fragment_length) {
    std::uint16_t start = 0;
    // Reliable wins when both flags are set, and a large packet with neither flag goes as reliable
    // fragments. So does one that finds the unreliable counter at its end, which starts that
    // counter again from 0.
    if ((flags & (packet_reliable | packet_unreliable_fragment)) == packet_unreliable_fragment &&
        channel.outgoing_unreliable_sequence < 0xFFFF) {
      command.command = wire::cmd_send_unreliable_fragment;
      start = static_cast<std::uint16_t>(channel.outgoing_unreliable_sequence + 1);
    } else {
      command.command = wire::cmd_send_fragment | wire::flag_acknowledge;
      // The number queue_outgoing will give the first fragment. With the channel at 10, three
      // reliable fragments take 11, 12 and 13 and all carry 11 as their start; unreliable ones all
      // take the same number.
      start = static_cast<std::uint16_t>(channel.outgoing_reliable_sequence + 1);
    }
    command.sequence = start;
    command.fragment_count = static_cast<std::uint32_t>(commands);
    command.total_length = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t number = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += fragment_length, ++number) {
      const auto length = static_cast<std::uint16_t>(std::min(fragment_length, bytes.size() - offset));
      command.data_length = length;
      command.fragment_number = number;
      command.fragment_offset = static_cast<std::uint32_t>(offset);
      queue_outgoing(peer, command, packet, static_cast<std::uint32_t>(offset), length);
    }
    return true;
  }

  // Here too the reliable flag wins, and an unreliable packet is sent reliably once the channel's
  // unreliable numbers are used up.
  if ((flags & (packet_reliable | packet_unsequenced)) == packet_unsequenced) {
    command.command = wire::cmd_send_unsequenced | wire::flag_unsequenced;
  } else if ((flags & packet_reliable) || channel.outgoing_unreliable_sequence >= 0xFFFF) {
    command.command = wire::cmd_send_reliable | wire::flag_acknowledge;
  } else {
    command.command = wire::cmd_send_unreliable;
  }
  command.data_length = static_cast<std::uint16_t>(bytes.size());
  queue_outgoing(peer, command, packet, 0, static_cast<std::uint16_t>(bytes.size()));
  return true;
}

// The ping has to be acknowledged, so it joins sent_reliable like data: a peer that has gone
// silent is then found by check_timeouts.
void host_impl_t::ping(peer_data_t &peer) {
  if (peer.state != peer_state_e::connected) {
    return;
  }
  wire::command_t command;
  command.command = wire::cmd_ping | wire::flag_acknowledge;
  command.channel = wire::peer_channel;
  queue_outgoing(peer, command, nullptr, 0, 0);
}

void host_impl_t::throttle_configure(peer_data_t &peer, std::uint32_t interval, std::uint32_t acceleration,
                                     std::uint32_t deceleration) {
  // Takes effect on this side at once; the peer gets the same three values in a reliable command.
  peer.packet_throttle_interval = interval;
  peer.packet_throttle_acceleration = acceleration;
  peer.packet_throttle_deceleration = deceleration;
  wire::command_t command;
  command.command = wire::cmd_throttle_configure | wire::flag_acknowledge;
  command.channel = wire::peer_channel;
  command.throttle_interval = interval;
  command.throttle_acceleration = acceleration;
  command.throttle_deceleration = deceleration;
  queue_outgoing(peer, command, nullptr, 0, 0);
}

// Reliable commands sent but not yet acknowledged count as well, so disconnect_later waits for
// their delivery and not just for their sending.
bool host_impl_t::has_outgoing(const peer_data_t &peer) const {
  return !peer.outgoing.empty() || !peer.sent_reliable.empty();
}

// Drops what is queued and tells the peer. A connected peer must acknowledge, and its slot stays
// taken as disconnecting; any other gets one unacknowledged notice, and its slot is free on
// return. A disconnect already under way is left alone.
void host_impl_t::disconnect(peer_data_t &peer, std::uint32_t value) {
  if (peer.state == peer_state_e::disconnecting || peer.state == peer_state_e::disconnected ||
      peer.state == peer_state_e::acknowledging_disconnect || peer.state == peer_state_e::zombie) {
    return;
  }
  // Before the disconnect is queued, as this would clear it too.
  reset_queues(peer);
  wire::command_t command;
  command.channel = wire::peer_channel;
  command.data = value;
  const bool connected = connected_state(peer.state);
  command.command = wire::cmd_disconnect | (connected ? wire::flag_acknowledge : wire::flag_unsequenced);
  queue_outgoing(peer, command, nullptr, 0, 0);
  if (connected) {
    change_state(peer, peer_state_e::disconnecting);
  } else {
    // Sent now because the reset on the next line discards the queue. This goes over all peers, so
    // the datagrams waiting for others leave as well.
    send_outgoing(nullptr, false);
    reset_peer(peer);
  }
}

// Frees the slot before returning and raises no event. The notice goes out once and is not
// repeated if lost; a peer already disconnecting or a zombie gets none.
void host_impl_t::disconnect_now(peer_data_t &peer, std::uint32_t value) {
  if (peer.state == peer_state_e::disconnected) {
    return;
  }
  if (peer.state != peer_state_e::zombie && peer.state != peer_state_e::disconnecting) {
    reset_queues(peer);
    wire::command_t command;
    command.command = wire::cmd_disconnect | wire::flag_unsequenced;
    command.channel = wire::peer_channel;
    command.data = value;
    queue_outgoing(peer, command, nullptr, 0, 0);
    send_outgoing(nullptr, false);
  }
  reset_peer(peer);
}

void host_impl_t::disconnect_later(peer_data_t &peer, std::uint32_t value) {
  if (connected_state(peer.state) && has_outgoing(peer)) {
    // The new state makes send refuse further packets, while fill_datagram goes on with what is
    // queued. event_data keeps the value for the disconnect that follows.
    change_state(peer, peer_state_e::disconnect_later);
    peer.event_data = value;
  } else {
    disconnect(peer, value);
  }
}

// Takes the first free slot and queues the connect, without sending it; nullptr when all slots are
// in use. service_time must be current, since the attempt's age is counted from it.
peer_data_t *host_impl_t::start_connect(const address_t &to, std::size_t channels, std::uint32_t value) {
  channels = std::clamp<std::size_t>(channels, wire::minimum_channel_count, wire::maximum_channel_count);
  const auto free = std::find_if(data.begin(), data.end(),
                                 [](const peer_data_t &p) { return p.state == peer_state_e::disconnected; });
  if (free == data.end()) {
    return nullptr;
  }
  auto &peer = *free;
  peer.channels.assign(channels, channel_t{});
  peer.state = peer_state_e::connecting;
  peer.address = to;
  peer.connect_id = static_cast<std::uint32_t>(random());
  // The division comes first and drops the remainder, so a bandwidth below window_size_scale gives
  // 0 before clamp_window. No bandwidth limit means the largest window.
  peer.window_size = config.outgoing_bandwidth == 0
                       ? wire::maximum_window_size
                       : clamp_window(config.outgoing_bandwidth / window_size_scale * wire::minimum_window_size);
  peer.half_open_since = service_time;

  wire::command_t command;
  command.command = wire::cmd_connect | wire::flag_acknowledge;
  command.channel = wire::peer_channel;
  command.outgoing_peer_id = index_of(peer);
  command.incoming_session = peer.incoming_session;
  command.outgoing_session = peer.outgoing_session;
  command.mtu = peer.mtu;
  command.window_size = peer.window_size;
  command.channel_count = static_cast<std::uint32_t>(channels);
  command.incoming_bandwidth = config.incoming_bandwidth;
  command.outgoing_bandwidth = config.outgoing_bandwidth;
  command.throttle_interval = peer.packet_throttle_interval;
  command.throttle_acceleration = peer.packet_throttle_acceleration;
  command.throttle_deceleration = peer.packet_throttle_deceleration;
  command.connect_id = peer.connect_id;
  command.data = value;
  queue_outgoing(peer, command, nullptr, 0, 0);
  return &peer;
}

// ---- sending -----------------------------------------------------------------------

// One datagram being filled for one peer. Commands go in after room for the
// longer header; a datagram without reliable commands carries the shorter one.
struct datagram_t {
  std::array<std::uint8_t, wire::maximum_mtu> bytes{};
  std::size_t size = wire::header_size;
  std::size_t commands = 0;
  bool sent_time = false;

  // What the peer's MTU leaves, 0 rather than a wrapped number when it is already exceeded. add
  // and add_bytes check nothing themselves: their callers ask here first, and the MTU must not
  // exceed the array.
  std::size_t room(std::uint32_t mtu) const { return mtu > size ? mtu - size : 0; }
  void add(const wire::command_t &command) { size += wire::encode_command(command, bytes.data() + size); }
  void add_bytes(const std::uint8_t *p, std::size_t n) {
    std::memcpy(bytes.data() + size, p, n);
    size += n;
  }
};

namespace {

void add_acknowledgements(host_impl_t &host, peer_data_t &peer, datagram_t &datagram) {
  std::size_t sent = 0;
  for (const auto &ack : peer.acknowledgements) {
    if (datagram.commands >= maximum_packet_commands ||
        datagram.room(peer.mtu) < wire::command_size(wire::cmd_acknowledge)) {
      // What does not fit stays at the front of the list, and the flag gets the peer another
      // datagram in the next pass of send_outgoing.
      peer.continue_sending = true;
      break;
    }
    wire::command_t command;
    command.command = wire::cmd_acknowledge;
    command.channel = ack.channel;
    command.reliable_sequence = ack.reliable_sequence;
    command.received_reliable_sequence = ack.reliable_sequence;
    command.received_sent_time = ack.sent_time;
    datagram.add(command);
    ++datagram.commands;
    ++sent;
    // The peer's disconnect is answered by this acknowledgement, so the connection is over for us.
    // The datagram being filled still goes out; later passes skip a zombie.
    if ((ack.command & wire::command_mask) == wire::cmd_disconnect) {
      host.dispatch_state(peer, peer_state_e::zombie);
    }
  }
  // Erased after the loop, since erasing inside it would invalidate the iteration.
  peer.acknowledgements.erase(peer.acknowledgements.begin(),
                              peer.acknowledgements.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Whether a reliable command would run the channel's sequence numbers past
// what the peer takes: the window it opens must not hold unacknowledged
// commands from the last time round.
bool window_wraps(const channel_t &channel, const outgoing_t &command) {
  // The sequence numbers are divided into windows of reliable_window_size. The check is made where
  // a command not yet sent opens a new window; elsewhere in a window, and for retransmissions, the
  // answer is no.
  const std::uint32_t window = command.reliable_sequence / reliable_window_size;
  if (command.send_attempts >= 1 || command.reliable_sequence % reliable_window_size != 0) {
    return false;
  }
  // A mask of free_reliable_windows + 2 windows from this one on, wrapped round. With 16 windows
  // and free_reliable_windows at 8, window 10 gives bits 10 to 15 and 0 to 3. None of them may
  // hold unacknowledged commands, nor may the window before be full of them.
  const std::uint32_t span = (1u << (free_reliable_windows + 2)) - 1;
  const std::uint32_t ahead = (span << window) | (span >> (reliable_windows - window));
  return channel.reliable_windows_in_use[(window + reliable_windows - 1) % reliable_windows] >= reliable_window_size ||
         (channel.used_reliable_windows & ahead) != 0;
}

} // namespace

// Takes what fits of the peer's queue into the datagram; whether it may be
// pinged (no reliable command went in).
bool host_impl_t::fill_datagram(peer_data_t &peer, datagram_t &datagram) {
  bool can_ping = true;
  bool window_exceeded = false;
  bool window_wrap = false;
  // Goes through the queue in order. A reliable command that is held back is stepped over, and the
  // flags hold back those after it for the rest of this datagram so that they do not overtake it;
  // unreliable ones behind it may still go.
  for (auto it = peer.outgoing.begin(); it != peer.outgoing.end();) {
    auto &out = *it;
    channel_t *channel = out.command.channel < peer.channels.size() ? &peer.channels[out.command.channel] : nullptr;
    const std::uint32_t window = out.reliable_sequence / reliable_window_size;
    if (out.reliable()) {
      if (channel != nullptr) {
        if (window_wrap || window_wraps(*channel, out)) {
          window_wrap = true;
          ++it;
          continue;
        }
      }
      if (out.packet) {
        // The throttle scales the window: at half of throttle_scale, half the window may be in
        // transit. The floor of one MTU keeps reliable data moving even at a very low throttle.
        // Commands without a packet are not held to it.
        const std::uint32_t window_bytes = peer.packet_throttle * peer.window_size / throttle_scale;
        if (window_exceeded || peer.reliable_data_in_transit + out.fragment_length > std::max(window_bytes, peer.mtu)) {
          window_exceeded = true;
          ++it;
          continue;
        }
      }
      // Set before the room is checked, so a reliable command that has to wait for the next
      // datagram also makes a ping needless.
      can_ping = false;
    }
    const std::size_t size = wire::command_size(out.command.number());
    if (datagram.commands >= maximum_packet_commands || datagram.room(peer.mtu) < size ||
        (out.packet && datagram.room(peer.mtu) < size + out.fragment_length)) {
      peer.continue_sending = true;
      break;
    }
    if (!out.reliable() && out.packet && out.fragment_offset == 0) {
      // The throttle drops this share of unreliable packets (all their fragments).
      peer.packet_throttle_counter = (peer.packet_throttle_counter + throttle_counter_step) % throttle_scale;
      // The counter stays below throttle_scale, so a throttle at full scale drops nothing, and the
      // lower it is the more packets go. Later fragments are not tested again: a packet whose
      // first fragment was let through is sent whole.
      if (peer.packet_throttle_counter > peer.packet_throttle) {
        // Copied because the first erase below destroys out.
        const auto reliable = out.reliable_sequence;
        const auto unreliable = out.unreliable_sequence;
        do {
          it = peer.outgoing.erase(it);
        } while (it != peer.outgoing.end() && !it->reliable() && it->packet && it->fragment_offset != 0 &&
                 it->reliable_sequence == reliable && it->unreliable_sequence == unreliable);
        continue;
      }
    }
    datagram.add(out.command);
    if (out.packet) {
      datagram.add_bytes(out.packet->data() + out.fragment_offset, out.fragment_length);
    }
    ++datagram.commands;
    ++peer.packets_sent;
    // Stepped on before the command leaves this list by splice or erase. After the splice out
    // still refers to it, as list nodes do not move.
    auto current = it++;
    if (out.reliable()) {
      // Counted at the first attempt alone; a retransmission still holds its place in the window
      // from before.
      if (channel != nullptr && out.send_attempts < 1) {
        channel->used_reliable_windows |= static_cast<std::uint16_t>(1u << window);
        ++channel->reliable_windows_in_use[window];
      }
      ++out.send_attempts;
      // The first wait is the round trip plus four times its variance: 100 ms and 20 ms give 180
      // ms. A retransmission comes with the doubled value from check_timeouts and keeps it.
      if (out.round_trip_timeout == 0) {
        out.round_trip_timeout = peer.round_trip_time + 4ull * peer.round_trip_time_variance;
      }
      // next_timeout belongs to the first command in flight, so it is set only when this one
      // becomes the first.
      if (peer.sent_reliable.empty()) {
        peer.next_timeout = service_time + out.round_trip_timeout;
      }
      out.sent_time = service_time;
      datagram.sent_time = true;
      peer.reliable_data_in_transit += out.fragment_length;
      peer.sent_reliable.splice(peer.sent_reliable.end(), peer.outgoing, current);
    } else {
      peer.outgoing.erase(current);
    }
  }
  // The last of the queue has gone and nothing awaits acknowledgement. The datagram holds its own
  // copy of the bytes, so disconnect may clear the queues here; its command waits for a later
  // datagram.
  if (peer.state == peer_state_e::disconnect_later && !has_outgoing(peer)) {
    disconnect(peer, peer.event_data);
  }
  return can_ping;
}

// Moves overdue reliable commands back to the send queue, or ends the connection when the peer has
// been silent too long; 1 means it was ended.
int host_impl_t::check_timeouts(peer_data_t &peer, event_t *event) {
  // Taken once, before anything is moved: overdue commands all go in ahead of the commands that
  // were waiting, and keep their own order.
  const auto insert_at = peer.outgoing.begin();
  for (auto it = peer.sent_reliable.begin(); it != peer.sent_reliable.end();) {
    auto &out = *it;
    if (elapsed(service_time, out.sent_time) < out.round_trip_timeout) {
      ++it;
      continue;
    }
    if (peer.earliest_timeout == 0 || out.sent_time < peer.earliest_timeout) {
      peer.earliest_timeout = out.sent_time;
    }
    const auto waited = elapsed(service_time, peer.earliest_timeout);
    // Doubles with each attempt: 1 after the first, 32 after the sixth. The bound keeps the shift
    // within 64 bits. Reaching timeout_limit ends the connection only once timeout_minimum has
    // passed too; timeout_maximum ends it whatever the attempts.
    const std::uint64_t retries = out.send_attempts >= 33 ? ~0ull : 1ull << (out.send_attempts - 1);
    if (waited >= peer.timeout_maximum || (retries >= peer.timeout_limit && waited >= peer.timeout_minimum)) {
      // The peer may be reset by this, which empties the lists being walked, so the loop must end
      // here.
      notify_disconnect(peer, event);
      return 1;
    }
    ++peer.packets_lost;
    out.round_trip_timeout *= 2;
    // Gives back what fill_datagram added, as it will add it again when the command is resent.
    if (out.packet) {
      peer.reliable_data_in_transit -= std::min<std::uint32_t>(peer.reliable_data_in_transit, out.fragment_length);
    }
    const bool was_first = it == peer.sent_reliable.begin();
    auto current = it++;
    peer.outgoing.splice(insert_at, peer.sent_reliable, current);
    // The front has changed, so the deadline moves to the new one. When the list is empty,
    // fill_datagram sets it at the next send.
    if (was_first && !peer.sent_reliable.empty()) {
      const auto &front = peer.sent_reliable.front();
      peer.next_timeout = front.sent_time + front.round_trip_timeout;
    }
  }
  return 0;
}

// Each pass builds at most one datagram a peer, so a long queue does not hold up the others;
// further passes serve peers with more to send. Returns 1 as soon as a timeout has filled the
// event, leaving the remaining peers to the next call.
int host_impl_t::send_outgoing(event_t *event, bool check_for_timeouts) {
  bool pass_again = true;
  for (int pass = 0; pass_again; ++pass) {
    pass_again = false;
    for (auto &peer : data) {
      if (peer.state == peer_state_e::disconnected || peer.state == peer_state_e::zombie ||
          (pass > 0 && !peer.continue_sending)) {
        continue;
      }
      // Cleared before filling; whichever step runs out of room sets it again.
      peer.continue_sending = false;
      datagram_t datagram;
      if (!peer.acknowledgements.empty()) {
        add_acknowledgements(*this, peer, datagram);
      }
      // Before the queue is read, so that overdue commands can go in this very datagram.
      // next_timeout spares walking the list while nothing is due.
      if (check_for_timeouts && !peer.sent_reliable.empty() && service_time >= peer.next_timeout &&
          check_timeouts(peer, event) == 1) {
        // A half-open peer that timed out was reset without an event, so the loop goes on to the
        // next peer.
        if (event != nullptr && event->type != event_type_e::none) {
          return 1;
        }
        continue;
      }
      const bool can_ping = peer.outgoing.empty() || fill_datagram(peer, datagram);
      // A ping is due when the peer has been quiet for its interval and nothing reliable is in
      // flight; a command awaiting acknowledgement already tests the peer. fill_datagram runs
      // again to take the ping from the queue.
      if (can_ping && peer.sent_reliable.empty() &&
          elapsed(service_time, peer.last_receive_time) >= peer.ping_interval &&
          datagram.room(peer.mtu) >= wire::command_size(wire::cmd_ping)) {
        ping(peer);
        fill_datagram(peer, datagram);
      }
      if (datagram.commands == 0) {
        pass_again = pass_again || peer.continue_sending;
        continue;
      }
      if (peer.packet_loss_epoch == 0) {
        peer.packet_loss_epoch = service_time;
      } else if (elapsed(service_time, peer.packet_loss_epoch) >= packet_loss_interval && peer.packets_sent > 0) {
        const std::uint32_t loss = static_cast<std::uint32_t>(std::uint64_t{peer.packets_lost} * packet_loss_scale /
                                                              peer.packets_sent);
        // Running averages over one interval: the variance takes a quarter of the new deviation
        // and the loss an eighth of the new sample. From 0 and 0, a sample of 800 gives variance
        // 200 and loss 100. The variance comes first because it needs the old average.
        const std::uint32_t change = loss > peer.packet_loss ? loss - peer.packet_loss : peer.packet_loss - loss;
        peer.packet_loss_variance = (peer.packet_loss_variance * 3 + change) / 4;
        peer.packet_loss = (peer.packet_loss * 7 + loss) / 8;
        peer.packet_loss_epoch = service_time;
        peer.packets_sent = 0;
        peer.packets_lost = 0;
      }
      wire::header_t header;
      header.peer_id = peer.outgoing_peer_id;
      // maximum_peer_id means the other side's id is not known yet, so no session of it can be
      // named.
      header.session = peer.outgoing_peer_id < wire::maximum_peer_id ? peer.outgoing_session : 0;
      header.has_sent_time = datagram.sent_time;
      header.sent_time = static_cast<std::uint16_t>(service_time & 0xFFFF);
      // The commands start after room for the longer header, so the shorter one is written later
      // in that room, right against them. With headers of 4 and 2 bytes, start is 2 and two bytes
      // less are sent.
      const std::size_t start = datagram.sent_time ? 0 : wire::header_size - wire::short_header_size;
      wire::encode_header(header, datagram.bytes.data() + start);
      sockaddr_storage to;
      const socklen_t to_size = to_sockaddr(peer.address, config.family, to);
      peer.last_send_time = service_time;
      const auto length = datagram.size - start;
      const auto sent = ::sendto(fd, datagram.bytes.data() + start, length, MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr *>(&to), to_size);
      if (sent >= 0) {
        ++stats.sent_datagrams;
        stats.sent_bytes += static_cast<std::uint64_t>(sent);
      }
      // A datagram the socket refused is lost like one the network lost: the
      // reliable commands in it go again.
      pass_again = pass_again || peer.continue_sending;
    }
  }
  return 0;
}

// Once an interval, compares what was queued for the connected peers with the host's outgoing
// limit and the peers' incoming ones, and sets each peer's throttle limit from that. The totals
// then start again from 0.
void host_impl_t::bandwidth_throttle() {
  const std::uint64_t now_ms = service_time;
  const std::uint64_t elapsed_ms = elapsed(now_ms, bandwidth_throttle_epoch);
  if (elapsed_ms < bandwidth_throttle_interval) {
    return;
  }
  // Moved on even when nobody is connected, so that idle time does not count as bandwidth for
  // whoever connects next.
  bandwidth_throttle_epoch = now_ms;
  std::vector<peer_data_t *> connected;
  for (auto &peer : data) {
    if (connected_state(peer.state)) {
      connected.push_back(&peer);
    }
  }
  if (connected.empty()) {
    return;
  }
  // The share of what the peers were sent that the host's own outgoing limit allows.
  std::uint64_t data_total = ~0ull;
  // With no limit on the host both stay at the maximum, and the equal subtractions below keep them
  // equal, so the share is the full scale.
  std::uint64_t bandwidth = ~0ull;
  if (config.outgoing_bandwidth != 0) {
    data_total = 0;
    bandwidth = std::uint64_t{config.outgoing_bandwidth} * elapsed_ms / 1000;
    for (const auto *peer : connected) {
      data_total += peer->outgoing_data_total;
    }
  }
  const auto throttle_for = [&] {
    // If 4000 bytes were queued and 1000 are allowed, the share is a quarter of throttle_scale.
    return data_total <= bandwidth ? std::uint64_t{throttle_scale} : bandwidth * throttle_scale / data_total;
  };
  // Peers with a limit of their own that the host's share would exceed get that limit.
  bool adjusted = true;
  // A peer held to its own limit leaves the pool with its bandwidth, which changes the share of
  // the rest, so they are tested again. Each round marks at least one peer or is the last, so this
  // ends.
  while (adjusted) {
    adjusted = false;
    const auto throttle = throttle_for();
    for (auto *peer : connected) {
      if (peer->incoming_bandwidth == 0 || peer->outgoing_bandwidth_throttle_epoch == now_ms) {
        continue;
      }
      const std::uint64_t peer_bandwidth = std::uint64_t{peer->incoming_bandwidth} * elapsed_ms / 1000;
      if (throttle * peer->outgoing_data_total / throttle_scale <= peer_bandwidth) {
        continue;
      }
      // A peer that takes 2000 bytes in this time and was queued 8000 gets a quarter of the scale.
      // It gets at least 1, and the divisor is kept from being 0.
      const auto limit = peer_bandwidth * throttle_scale / std::max<std::uint64_t>(peer->outgoing_data_total, 1);
      peer->packet_throttle_limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 1, throttle_scale));
      peer->packet_throttle = std::min(peer->packet_throttle, peer->packet_throttle_limit);
      // Marks the peer as settled for this interval: the next rounds and the loop after them pass
      // it by.
      peer->outgoing_bandwidth_throttle_epoch = now_ms;
      peer->incoming_data_total = 0;
      peer->outgoing_data_total = 0;
      adjusted = true;
      bandwidth -= std::min(bandwidth, peer_bandwidth);
      data_total -= std::min(data_total, peer_bandwidth);
    }
  }
  const auto throttle = static_cast<std::uint32_t>(throttle_for());
  for (auto *peer : connected) {
    if (peer->outgoing_bandwidth_throttle_epoch == now_ms) {
      continue;
    }
    peer->packet_throttle_limit = throttle;
    // Lowers a throttle above the new limit at once, but does not raise one below it.
    peer->packet_throttle = std::min(peer->packet_throttle, peer->packet_throttle_limit);
    peer->incoming_data_total = 0;
    peer->outgoing_data_total = 0;
  }
  if (!recalculate_bandwidth_limits) {
    return;
  }
  // Tell every peer what the host takes and sends (0: no limit).
  recalculate_bandwidth_limits = false;
  for (auto *peer : connected) {
    wire::command_t command;
    command.command = wire::cmd_bandwidth_limit | wire::flag_acknowledge;
    command.channel = wire::peer_channel;
    command.outgoing_bandwidth = config.outgoing_bandwidth;
    command.incoming_bandwidth = config.incoming_bandwidth;
    queue_outgoing(*peer, command, nullptr, 0, 0);
  }
}

// Frees slots whose handshake has not finished in time. The owner hears nothing, as it was not
// told of the attempt either. A timeout of 0 switches this off.
void host_impl_t::sweep_half_open() {
  if (half_open_timeout == 0) {
    return;
  }
  for (auto &peer : data) {
    if (half_open(peer.state) && elapsed(service_time, peer.half_open_since) > half_open_timeout) {
      BOOST_LOG(logging::debug) << "ENet: connection attempt from " << address_text(peer.address)
                                << " never completed; its slot is free again";
      ++stats.half_open_resets;
      reset_peer(peer);
    }
  }
}

// The earliest time at which service has something to do without a datagram arriving: a
// retransmission, a ping, a half-open slot to free or limits to announce, else the deadline.
std::uint64_t host_impl_t::next_wake(std::uint64_t deadline) const {
  std::uint64_t wake = deadline;
  for (const auto &peer : data) {
    if (peer.state == peer_state_e::disconnected) {
      continue;
    }
    if (!peer.sent_reliable.empty()) {
      wake = std::min(wake, peer.next_timeout);
    } else if (peer.state == peer_state_e::connected) {
      wake = std::min(wake, peer.last_receive_time + peer.ping_interval);
    }
    if (half_open_timeout != 0 && half_open(peer.state)) {
      // One more than the timeout, because sweep_half_open asks for strictly more; waking at the
      // timeout itself would find nothing to free.
      wake = std::min(wake, peer.half_open_since + half_open_timeout + 1);
    }
  }
  if (recalculate_bandwidth_limits) {
    wake = std::min(wake, bandwidth_throttle_epoch + bandwidth_throttle_interval);
  }
  // At least a millisecond ahead, so that poll waits even when something is overdue and service
  // does not spin.
  return std::max(wake, service_time + 1);
}

} // namespace detail

// ---- peer_t --------------------------------------------------------------------------

peer_state_e peer_t::state() const {
  // A peer_t stands for a slot, not for one connection: after a reset the same object shows
  // whatever connection takes the slot next.
  return host_->data[index_].state;
}
const address_t &peer_t::address() const {
  return host_->data[index_].address;
}
std::size_t peer_t::channel_count() const {
  return host_->data[index_].channels.size();
}
std::uint32_t peer_t::connect_id() const {
  return host_->data[index_].connect_id;
}
std::uint32_t peer_t::mtu() const {
  return host_->data[index_].mtu;
}
std::uint32_t peer_t::window_size() const {
  return host_->data[index_].window_size;
}
std::uint32_t peer_t::round_trip_time() const {
  return host_->data[index_].round_trip_time;
}
std::uint32_t peer_t::round_trip_time_variance() const {
  return host_->data[index_].round_trip_time_variance;
}
std::uint32_t peer_t::packet_throttle() const {
  return host_->data[index_].packet_throttle;
}
peer_t::throttle_settings_t peer_t::throttle_settings() const {
  const auto &peer = host_->data[index_];
  return {peer.packet_throttle_interval, peer.packet_throttle_acceleration, peer.packet_throttle_deceleration};
}
bool peer_t::has_unsent_commands() const {
  // Commands waiting for their first sending or for a retransmission; those in flight are counted
  // by has_outgoing_commands alone.
  return !host_->data[index_].outgoing.empty();
}
bool peer_t::has_outgoing_commands() const {
  return host_->has_outgoing(host_->data[index_]);
}
bool peer_t::send(std::uint8_t channel, std::span<const std::uint8_t> data, std::uint32_t flags) {
  return host_->send(host_->data[index_], channel, data, flags);
}
void peer_t::ping() {
  host_->ping(host_->data[index_]);
}
void peer_t::set_timeout(std::uint32_t limit, std::uint32_t minimum, std::uint32_t maximum) {
  // A 0 keeps the present value, whereas in set_ping_interval a 0 brings back the default.
  auto &peer = host_->data[index_];
  peer.timeout_limit = limit ? limit : peer.timeout_limit;
  peer.timeout_minimum = minimum ? minimum : peer.timeout_minimum;
  peer.timeout_maximum = maximum ? maximum : peer.timeout_maximum;
}
void peer_t::set_ping_interval(std::uint32_t ms) {
  host_->data[index_].ping_interval = ms ? ms : default_ping_interval;
}
void peer_t::configure_throttle(std::uint32_t interval, std::uint32_t acceleration, std::uint32_t deceleration) {
  host_->throttle_configure(host_->data[index_], interval, acceleration, deceleration);
}
void peer_t::disconnect(std::uint32_t data) {
  host_->disconnect(host_->data[index_], data);
}
void peer_t::disconnect_now(std::uint32_t data) {
  host_->disconnect_now(host_->data[index_], data);
}
void peer_t::disconnect_later(std::uint32_t data) {
  host_->disconnect_later(host_->data[index_], data);
}
void peer_t::reset() {
  // Frees the slot without telling the peer and without an event; disconnect_now is the one that
  // sends a notice.
  host_->reset_peer(host_->data[index_]);
}

// ---- host_t --------------------------------------------------------------------------

host_t::host_t(std::unique_ptr<detail::host_impl_t> impl) : impl_(std::move(impl)) {}

// Closes the socket and no more: connected peers are not told, so an owner that wants them to know
// must disconnect them first.
host_t::~host_t() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
  }
}

// Makes a bound socket and its empty peer slots; nullptr, with the reason logged, when the address
// does not parse or suit the family, or when socket or bind fails. Sizes out of range are clamped,
// not refused.
std::unique_ptr<host_t> host_t::create(const host_config_t &config) {
  auto impl = std::make_unique<detail::host_impl_t>();
  impl->config = config;
  auto &c = impl->config;
  // Ids run from 0 to the count less one, so they stay below maximum_peer_id, which is kept for
  // "no id yet".
  c.peer_count = std::clamp<std::size_t>(c.peer_count, 1, wire::maximum_peer_id);
  c.channel_limit = std::clamp<std::size_t>(c.channel_limit, wire::minimum_channel_count, wire::maximum_channel_count);
  c.mtu = std::clamp(c.mtu, wire::minimum_mtu, wire::maximum_mtu);
  impl->epoch = std::chrono::steady_clock::now();

  const std::string bind_text =
    c.bind_address.empty() ? std::string(any_address_text(c.family)) : c.bind_address;
  boost::system::error_code ec;
  address_t bind_at{ip::make_address(bind_text, ec), c.port};
  if (ec || (c.family == ipv4 && !normalize_address(bind_at.host).is_v4())) {
    BOOST_LOG(logging::error) << "ENet: " << bind_text << " is no address to bind for " << family_name(c.family);
    return nullptr;
  }
  // Not blocking, since service does its waiting in poll and a read on an empty socket must return
  // at once. A child process does not inherit it.
  const int fd = ::socket(c.family == ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    BOOST_LOG(logging::error) << "ENet: socket failed: " << std::strerror(errno);
    return nullptr;
  }
  impl->fd = fd;
  // From here the host owns the descriptor, so the return after a failed bind closes it too.
  std::unique_ptr<host_t> host(new host_t(std::move(impl)));
  auto &h = *host->impl_;
  // Has to happen before bind, after which Linux no longer lets this option change.
  if (c.family == both) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  const int buffer = socket_buffer_bytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  sockaddr_storage at;
  const socklen_t at_size = to_sockaddr(bind_at, c.family, at);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), at_size) != 0) {
    BOOST_LOG(logging::error) << "ENet: bind to " << bind_text << " port " << c.port
                              << " failed: " << std::strerror(errno);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_size);
  // Asked of the system rather than taken from the config: with port 0 this is where the port it
  // chose becomes known.
  h.local = from_sockaddr(bound);
  if (c.qos) {
    mark_qos(fd, c.family);
  }
  h.make_peers();
  h.service_time = h.now();
  h.bandwidth_throttle_epoch = h.service_time;
  return host;
}

// Runs the host until there is one event (1), the time is up (0) or poll fails (-1). The event is
// cleared first. Events already queued are delivered before the socket is touched, so call it
// again until it returns 0.
int host_t::service(event_t &event, std::uint32_t timeout_ms) {
  auto &h = *impl_;
  event = event_t{};
  if (h.dispatch_incoming(event)) {
    return 1;
  }
  h.service_time = h.now();
  const std::uint64_t deadline = h.service_time + timeout_ms;
  for (;;) {
    h.sweep_half_open();
    if (elapsed(h.service_time, h.bandwidth_throttle_epoch) >= bandwidth_throttle_interval) {
      h.bandwidth_throttle();
    }
    if (const int r = h.send_outgoing(&event, true); r != 0) {
      return r;
    }
    if (const int r = h.receive_incoming(event); r != 0) {
      return r;
    }
    // A second time, so that acknowledgements of what has just arrived leave before the wait.
    if (const int r = h.send_outgoing(&event, true); r != 0) {
      return r;
    }
    if (h.dispatch_incoming(event)) {
      return 1;
    }
    // Tested after a full round, so a timeout of 0 still sends and receives once.
    if (h.service_time >= deadline) {
      return 0;
    }
    // next_wake lies past service_time, so the difference does not wrap. The cap keeps it within
    // an int; a longer wait just goes round the loop again.
    const auto wait = static_cast<int>(std::min<std::uint64_t>(h.next_wake(deadline) - h.service_time, 60000));
    pollfd pfd{h.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait);
    // A signal is no failure: the loop reads the clock again and goes on to the same deadline.
    if (ready < 0 && errno != EINTR) {
      return -1;
    }
    const auto before = h.service_time;
    h.service_time = h.now();
    if (ready == 0 && h.service_time == before) {
      return 0;  // a clock that does not move (a test's) would never reach the deadline
    }
  }
}

// Delivers what is already queued, without reading the clock or the socket; called until 0, it
// empties the queue between two calls of service.
int host_t::check_events(event_t &event) {
  event = event_t{};
  return impl_->dispatch_incoming(event);
}

// Sends what is queued without waiting and without looking for timeouts, so it retransmits nothing
// overdue and ends no connection.
void host_t::flush() {
  impl_->service_time = impl_->now();
  impl_->send_outgoing(nullptr, false);
}

peer_t *host_t::connect(const address_t &to, std::size_t channels, std::uint32_t data) {
  // Brought up to date first, as the host may have been idle since the last service and the
  // attempt would otherwise start out old.
  impl_->service_time = impl_->now();
  auto *peer = impl_->start_connect(to, channels, data);
  return peer ? &impl_->peers[impl_->index_of(*peer)] : nullptr;
}

void host_t::set_admission(admits_t admits, std::chrono::milliseconds half_open_timeout) {
  impl_->admits = std::move(admits);
  // A negative duration becomes 0, which leaves half-open slots alone for good; cast as it is, it
  // would turn into a huge timeout.
  impl_->half_open_timeout = static_cast<std::uint64_t>(std::max<std::int64_t>(half_open_timeout.count(), 0));
}

int host_t::handle_datagram(const address_t &from, std::span<const std::uint8_t> datagram, event_t &event) {
  event = event_t{};
  impl_->service_time = impl_->now();
  return impl_->handle_datagram(from, datagram, &event);
}

// All slots, free ones included; check state() before taking one for a connection.
std::span<peer_t> host_t::peers() {
  return impl_->peers;
}
const address_t &host_t::local_address() const {
  return impl_->local;
}
int host_t::native_socket() const {
  return impl_->fd;
}
const stats_t &host_t::stats() const {
  return impl_->stats;
}
// Starts time again at 1 on the given clock, or on the steady clock when it is empty. Times
// already stored in peers still count from the old epoch, so set it before there are connections.
void host_t::set_clock_for_test(clock_t clock) {
  impl_->clock = std::move(clock);
  impl_->epoch = impl_->clock ? impl_->clock() : std::chrono::steady_clock::now();
  impl_->service_time = impl_->now();
  impl_->bandwidth_throttle_epoch = impl_->service_time;
}

} // namespace net::enet
