// Inside the guest proxy: one proxy session, and the relay loop its thread
// runs. Only src/vm/guest_*.cc include this.
#pragma once

#include "src/vm/guest_proxy.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace vm {

// Indexes of a session's six host sockets (the port is B + index).
enum relay_index_e : int {
  relay_rtsp = 0,
  relay_video = 1,
  relay_audio = 2,
  relay_control = 3,
  relay_https = 4,
  relay_http = 5,
  relay_socket_count = 6,
};

using relay_sockets_t = std::array<int, relay_socket_count>;

// Held by shared pointer: the manager's table holds one, and callers that
// work on a session outside the manager's mutexes hold another. Start and
// stop run only with op_mutex_ held and the session out of the table, so the
// table's readers never see a half-made run.
struct GuestProxyManager::session_t {
  std::int32_t session_id = -1;
  std::int32_t vm_id = -1;
  std::int32_t base_port = 0;
  GuestEndpoint endpoint;
  // True while the relay runs; the relay thread clears it when it fails.
  std::atomic<bool> active{false};
  // The current run's flag; a new, lowered one at every start.
  stop_flag_t stop_flag = std::make_shared<std::atomic<bool>>(false);
  // -1 when closed; the relay thread closes them when it ends, stop() again.
  relay_sockets_t sockets{-1, -1, -1, -1, -1, -1};
  std::thread relay_thread;

  ~session_t();
};

// Binds the six host ports of base B (0.0.0.0, IPv4, non-blocking,
// close-on-exec; the TCP ones listening with a backlog of 32). On failure
// every socket made is closed and the result is the failing step's text
// ("socket failed", "setsockopt failed", "bind/listen failed").
std::string bind_relay_sockets(std::int32_t base, relay_sockets_t &sockets);
void close_relay_sockets(relay_sockets_t &sockets);

// The relay thread's loop: runs until `stop` is raised, one poll over every
// socket at most 50 ms long per cycle. Throws std::runtime_error("proxy
// listener failed" or "proxy poll failed") when the session cannot go on.
void relay_loop(const GuestEndpoint &endpoint, std::int32_t base, const relay_sockets_t &sockets,
                const std::atomic<bool> &stop, const GuestProxyManager::clock_fn &clock);

// Dotted IPv4 without a NUL in it; fills *out (network order) when given.
bool parse_ipv4(const std::string &address, std::uint32_t *out = nullptr);

} // namespace vm
