/*
 * Filters datagrams by source address ahead of ENet and frees peer slots whose handshake stalls.
 * The callback gets only the host, so it finds its gate through a process-wide map under a mutex;
 * the datagram then passes if an established peer shares its address, or else if admits_ accepts
 * that address. Separately, sweep compares peer states with what it noted on earlier passes, so it
 * works only when called repeatedly.
 */
#include "src/streaming/control_gate.h"

#include "src/core/logging.h"

#include <enet/enet.h>

#include <mutex>
#include <unordered_map>

namespace stream {

namespace {

// ENet hands its intercept callback the host alone: each filtered host's gate.
std::mutex gates_mutex;
std::unordered_map<ENetHost *, control_gate_t *> &gates() {
  static std::unordered_map<ENetHost *, control_gate_t *> map;
  return map;
}

control_gate_t *gate_of(ENetHost *host) {
  std::lock_guard lock(gates_mutex);
  const auto it = gates().find(host);
  return it == gates().end() ? nullptr : it->second;
}

std::string address_text(const ENetAddress &address) {
  char text[64] = {};
  return enet_address_get_host_ip(&address, text, sizeof(text)) == 0 ? text : "";
}

// A peer past its handshake and not yet gone: its datagrams (the
// acknowledgements of a disconnect, say) pass even once its stream is over.
bool established(const ENetPeer &peer) {
  switch (peer.state) {
    case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
    case ENET_PEER_STATE_CONNECTED:
    case ENET_PEER_STATE_DISCONNECT_LATER:
    case ENET_PEER_STATE_DISCONNECTING:
    case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
      return true;
    default:
      return false;
  }
}

bool half_open(const ENetPeer &peer) {
  return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || peer.state == ENET_PEER_STATE_CONNECTION_PENDING ||
         peer.state == ENET_PEER_STATE_CONNECTING;
}

} // namespace

// The old host is let go first, so a gate can move between hosts or, with nullptr, stop filtering.
// Entries of half_open_ run parallel to the host's peer slots, hence the resize to peerCount.
void control_gate_t::install(ENetHost *host) {
  std::lock_guard lock(gates_mutex);
  if (host_) {
    host_->intercept = nullptr;
    gates().erase(host_);
  }
  host_ = host;
  half_open_.clear();
  if (host_) {
    gates()[host_] = this;
    host_->intercept = &control_gate_t::intercept;
    half_open_.resize(host_->peerCount);
  }
}

int control_gate_t::intercept(ENetHost *host, ENetEvent *) {
  auto *gate = gate_of(host);
  if (!gate) {
    return 0;
  }
  const ENetAddress &from = host->receivedAddress;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer &peer = host->peers[i];
    // Ports are left out of the comparison: one established peer lets through whatever its address
    // sends.
    if (peer.address.host == from.host && established(peer)) {
      return 0;
    }
  }
  return gate->drop(address_text(from), host->receivedDataLength) ? 1 : 0;
}

bool control_gate_t::drop(const std::string &address, std::size_t bytes) {
  // An address that could not be turned into text is empty and refused without asking admits_.
  if (!address.empty() && admits_(address)) {
    return false;
  }
  ++dropped_datagrams_;
  dropped_bytes_ += bytes;
  if (const auto line = refusals_.note(address)) {
    const bool named = !line.folded && !address.empty();
    BOOST_LOG(logging::info) << "Control: datagrams from " << (named ? address : "other addresses")
                             << " dropped: no stream of that address (" << line.count
                             << " since the last line; logged once a minute per address)";
  }
  return true;
}

void control_gate_t::sweep(clock_t::time_point now) {
  if (!host_) {
    return;
  }
  for (std::size_t i = 0; i < host_->peerCount && i < half_open_.size(); ++i) {
    ENetPeer &peer = host_->peers[i];
    auto &seen = half_open_[i];
    if (!half_open(peer)) {
      seen = {};
      continue;
    }
    // A default time means the slot was not half open on the last pass, a new connect id that
    // another attempt took it; both restart the clock. Noted at 10 s, an attempt survives a pass
    // at 13 s and is reset by the next one after that.
    if (seen.since == clock_t::time_point{} || seen.connect_id != peer.connectID) {
      seen = {peer.connectID, now};
      continue;
    }
    if (now - seen.since > half_open_deadline) {
      BOOST_LOG(logging::debug) << "Control: connection attempt from " << address_text(peer.address)
                                << " never completed; its slot is free again";
      enet_peer_reset(&peer);
      seen = {};
    }
  }
}

} // namespace stream
