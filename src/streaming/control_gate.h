// What stands between the control port and the ENet library: the strangers'
// filter sits before any reply, and no half-open peer keeps a slot for long.
//
// Every datagram whose source address is no client of a session the control
// server serves (waiting for its connection or running), nor that of a peer
// still connected, is dropped before ENet sees it, so a stranger's connect draws no reply (ENet answers each with its
// acknowledgement and retransmits it several times) and takes no peer slot.
// A connect that passes but is never completed (its sender does not
// acknowledge the host's reply, or spoofs a client's address) holds a slot
// only until half_open_deadline: then the peer is reset without a word.
//
// Threads: the control thread, which alone calls ENet; `admits` runs there,
// inside the ENet service call.
#pragma once

#include "src/net/admission.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _ENetHost ENetHost;
typedef struct _ENetEvent ENetEvent;

namespace stream {

class control_gate_t {
public:
  using clock_t = std::chrono::steady_clock;
  // Whether datagrams from this address (IPv4 text) are for ENet.
  using admits_t = std::function<bool(const std::string &address)>;

  static constexpr std::chrono::seconds half_open_deadline{3};

  explicit control_gate_t(admits_t admits) : admits_(std::move(admits)) {}
  ~control_gate_t() { install(nullptr); }
  control_gate_t(const control_gate_t &) = delete;
  control_gate_t &operator=(const control_gate_t &) = delete;

  // Filters the host's datagrams from now on (nullptr: none). The host must
  // outlive the installation.
  void install(ENetHost *host);

  // Resets the peers that have been half open for longer than the deadline.
  // Call once per pass of the control loop.
  void sweep(clock_t::time_point now = clock_t::now());

  // Datagrams and bytes dropped so far.
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }

private:
  // ENet's intercept callback: 1 (dropped) or 0 (ENet goes on).
  static int intercept(ENetHost *host, ENetEvent *event);
  bool drop(const std::string &address, std::size_t bytes);

  admits_t admits_;
  ENetHost *host_ = nullptr;
  // When each peer slot was first seen half open, with the connect id it had then.
  struct half_open_t {
    std::uint32_t connect_id = 0;
    clock_t::time_point since{};
  };
  std::vector<half_open_t> half_open_;
  net::refusal_log_t refusals_;
  std::uint64_t dropped_datagrams_ = 0;
  std::uint64_t dropped_bytes_ = 0;
};

} // namespace stream
