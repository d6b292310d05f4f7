// The two ends of an ENet connection as the interoperability tests and the
// benchmark drive them: the ENet library itself (Debian's libenet, IPv4 only)
// and our host, each as a client or as the listening host, behind one small
// interface. Only tests and benchmarks link the library.
#pragma once

#include "src/net/enet_host.h"

#include <enet/enet.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt::test {

// One received message as a test compares it: equality covers the channel and the bytes, so an
// expected list can be checked against `received` in a single comparison.
struct received_t {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const received_t &) const = default;
};

// One end of one connection.
class enet_side_t {
public:
  // Virtual, so that deleting an end through this interface also releases the host held by the
  // derived class.
  virtual ~enet_side_t() = default;
  // flags: net::enet::packet_flag_e
  virtual bool send(std::uint8_t channel, const std::vector<std::uint8_t> &data, std::uint32_t flags) = 0;
  // One turn: sends what is due, takes every event waiting (wait_ms at most for the first).
  virtual void service(std::uint32_t wait_ms) = 0;
  // Needs a peer: a client gets one when it is constructed, a listening host with its first
  // connect event.
  virtual void disconnect(std::uint32_t data) = 0;
  virtual std::uint16_t port() const = 0;

  // Both flags are only ever set, so after a finished connection both are true; a wait for the end
  // has to look at `disconnected`.
  bool connected = false;
  bool disconnected = false;
  std::uint32_t event_data = 0;  // of the connect, then of the disconnect
  // In order of arrival; service() appends and nothing here empties it.
  std::vector<received_t> received;
};

// A listening host here talks to one peer only, the one that connected last, although its host has
// room for more.
class libenet_side_t : public enet_side_t {
public:
  // A listening host on 127.0.0.1 (connect_to 0), or a client of 127.0.0.1:connect_to.
  libenet_side_t(std::uint16_t connect_to, std::size_t channels, std::uint32_t data) {
    // Runs once per process, at the first construction. The result is kept, so after a failure
    // later constructions throw as well.
    static const bool initialized = enet_initialize() == 0;
    if (!initialized) {
      throw std::runtime_error("enet_initialize failed");
    }
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    // Port 0 lets the system pick a free port; port() reads the choice back from the host.
    address.port = 0;
    // A client binds to no given address and needs a single peer slot. The two zeros leave the
    // bandwidth unlimited in both directions.
    host_ = enet_host_create(connect_to == 0 ? &address : nullptr, connect_to == 0 ? 8 : 1, channels, 0, 0);
    if (host_ == nullptr) {
      throw std::runtime_error("enet_host_create failed");
    }
    if (connect_to != 0) {
      address.port = connect_to;
      // This only starts the handshake: `connected` turns true in a later service() call, once the
      // other end has answered.
      peer_ = enet_host_connect(host_, &address, channels, data);
    }
  }
  // Destroying the host frees its peers too, so peer_ needs no release of its own.
  ~libenet_side_t() override { enet_host_destroy(host_); }

  bool send(std::uint8_t channel, const std::vector<std::uint8_t> &data, std::uint32_t flags) override {
    if (peer_ == nullptr) {
      return false;
    }
    // Translated flag by flag, so the two sets of constants need not share bit values.
    enet_uint32 library_flags = 0;
    library_flags |= (flags & net::enet::packet_reliable) ? ENET_PACKET_FLAG_RELIABLE : 0;
    library_flags |= (flags & net::enet::packet_unsequenced) ? ENET_PACKET_FLAG_UNSEQUENCED : 0;
    library_flags |= (flags & net::enet::packet_unreliable_fragment) ? ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT : 0;
    ENetPacket *packet = enet_packet_create(data.data(), data.size(), library_flags);
    // A successful send hands the packet to the library. After a failed one it is still ours and
    // would leak if not destroyed here.
    if (enet_peer_send(peer_, channel, packet) != 0) {
      enet_packet_destroy(packet);
      return false;
    }
    return true;
  }

  void service(std::uint32_t wait_ms) override {
    ENetEvent event{};
    for (int r = enet_host_service(host_, &event, wait_ms); r > 0; r = enet_host_service(host_, &event, 0)) {
      switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
          connected = true;
          peer_ = event.peer;
          event_data = event.data;
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          // peer_ stays set; a later send() returns false because the library refuses a peer that
          // is not connected.
          disconnected = true;
          event_data = event.data;
          break;
        case ENET_EVENT_TYPE_RECEIVE:
          // The bytes are copied because the packet is destroyed right after.
          received.push_back({event.channelID, std::vector<std::uint8_t>(event.packet->data,
                                                                         event.packet->data + event.packet->dataLength)});
          enet_packet_destroy(event.packet);
          break;
        default:
          break;
      }
    }
  }

  void disconnect(std::uint32_t data) override { enet_peer_disconnect(peer_, data); }
  std::uint16_t port() const override { return host_->address.port; }
  ENetHost *host() const { return host_; }
  ENetPeer *peer() const { return peer_; }

private:
  ENetHost *host_ = nullptr;
  ENetPeer *peer_ = nullptr;
};

class our_side_t : public enet_side_t {
public:
  // A listening host (connect_to.port 0) for the family on `bind`, or a client of connect_to.
  our_side_t(net::family_e family, const std::string &bind, const net::enet::address_t &connect_to,
             std::size_t channels, std::uint32_t data, std::size_t peers = 8) {
    net::enet::host_config_t config;
    config.family = family;
    config.bind_address = bind;
    // A client gets one slot whatever `peers` says; only a listening host uses that argument.
    config.peer_count = connect_to.port == 0 ? peers : 1;
    host_ = net::enet::host_t::create(config);
    if (!host_) {
      throw std::runtime_error("our host was not created on " + bind);
    }
    if (connect_to.port != 0) {
      peer_ = host_->connect(connect_to, channels, data);
    }
  }

  bool send(std::uint8_t channel, const std::vector<std::uint8_t> &data, std::uint32_t flags) override {
    return peer_ != nullptr && peer_->send(channel, data, flags);
  }

  void service(std::uint32_t wait_ms) override {
    net::enet::event_t event;
    for (int r = host_->service(event, wait_ms); r > 0; r = host_->service(event, 0)) {
      switch (event.type) {
        case net::enet::event_type_e::connect:
          connected = true;
          // For a listening host this is the first peer it can send to; until then send() returns
          // false.
          peer_ = event.peer;
          event_data = event.data;
          break;
        case net::enet::event_type_e::disconnect:
          disconnected = true;
          event_data = event.data;
          break;
        case net::enet::event_type_e::receive:
          // The packet is moved out, which is fine because the event is only used again as the
          // target of the next service() call.
          received.push_back({event.channel, std::move(event.packet)});
          break;
        default:
          break;
      }
    }
  }

  void disconnect(std::uint32_t data) override { peer_->disconnect(data); }
  std::uint16_t port() const override { return host_->local_address().port; }
  net::enet::host_t &host() { return *host_; }
  net::enet::peer_t *peer() const { return peer_; }

private:
  std::unique_ptr<net::enet::host_t> host_;
  net::enet::peer_t *peer_ = nullptr;
};

} // namespace vt::test
