// The broadcast context that every streaming session of the process shares:
// the UDP sockets for video (base port + 9) and audio (base port + 11), the
// control server's ENet host (base port + 10), and the receive, video
// broadcast, audio broadcast and control threads. The first session's
// reference starts it, the last one's release ends it.
//
// The receive thread reads the clients' pings on both sockets. A session
// thread registers what its ping looks like (the client's address for a
// version 1 ping, the 16-character payload for version 2) and waits for it;
// the ping's source becomes the session's peer for that socket.
//
// Threads: "vt-recv" (receive), "vt-control" (control), "vt-vbcast" and
// "vt-abcast"; all are joined by the end, which runs under the holder's mutex.
#pragma once

#include "src/core/mail.h"
#include "src/core/safe.h"
#include "src/streaming/broadcast_io.h"
#include "src/streaming/control_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

namespace stream {

enum class socket_e : int {
  video = 0,
  audio = 1,
};
std::string_view socket_name(socket_e kind);  // "VIDEO", "AUDIO"

using ping_key_t = std::variant<boost::asio::ip::address, std::string>;
using ping_t = std::pair<boost::asio::ip::udp::endpoint, std::string>;
using ping_queue_t = std::shared_ptr<safe::queue_t<ping_t>>;
// An empty queue pointer removes the key.
using ping_registration_t = std::tuple<socket_e, ping_key_t, ping_queue_t>;

inline constexpr std::uint32_t ping_queue_limit = 30;

struct broadcast_ctx_t {
  std::shared_ptr<safe::queue_t<ping_registration_t>> ping_registrations;
  std::thread recv_thread;
  std::thread video_broadcast_thread;
  std::thread audio_broadcast_thread;
  std::thread control_broadcast_thread;
  boost::asio::io_context io_context;
  boost::asio::ip::udp::socket video_sock{io_context};
  boost::asio::ip::udp::socket audio_sock{io_context};
  control_server_t control_server;
  std::unique_ptr<broadcast_io_t> io;  // how the broadcast threads send
  // The process hub's mailboxes the threads end on, held from start to end:
  // a post nobody holds is dropped, and a thread that asked for it later
  // would get a fresh one that nothing ever stops or raises.
  safe::mail_raw_t::event_t<bool> broadcast_shutdown;
  safe::mail_raw_t::queue_t<mail::video_packet_t> video_packets;
  safe::mail_raw_t::queue_t<mail::audio_packet_t> audio_packets;
};

// How the broadcast threads send: main sets the platform's sender, tests a
// loopback one. Without it the context does not start.
void set_broadcast_io_factory(std::function<std::unique_ptr<broadcast_io_t>()> factory);
// The address the sockets and the ENet host bind; empty: the any-address of
// the configured family. Tests bind loopback.
void set_broadcast_bind_address_for_test(std::string address);
// Whether an application runs (keeps the control thread alive); main sets it.
void set_app_running_probe(std::function<int()> probe);

// 0 when everything is up, -1 otherwise (logged); whatever was started is
// brought down again. Never throws.
int start_broadcast(broadcast_ctx_t &ctx);
void end_broadcast(broadcast_ctx_t &ctx);

// The process's holder of the one context.
safe::shared_ctx_t<broadcast_ctx_t> &broadcast();
using broadcast_ref_t = safe::shared_ctx_t<broadcast_ctx_t>::ptr_t;

void recvThread(broadcast_ctx_t &ctx);

// Waits for the first ping of `kind` that fits: a version 2 ping holding
// `payload`, or, unless `connect_data_feature` (the client sends connect data
// and version 2 pings only), a version 1 "PING" from the address in `peer`.
// On 0 `peer` is the ping's source; -1 on time-out or a stopped queue.
int wait_for_initial_ping(broadcast_ctx_t &ctx, socket_e kind, const std::string &payload, bool connect_data_feature,
                          boost::asio::ip::udp::endpoint &peer, std::chrono::milliseconds timeout);
// The same on the caller's queue, so that another thread can end the wait
// early by stopping it (-1 then).
int wait_for_initial_ping(broadcast_ctx_t &ctx, socket_e kind, const std::string &payload, bool connect_data_feature,
                          boost::asio::ip::udp::endpoint &peer, std::chrono::milliseconds timeout,
                          const ping_queue_t &queue);

} // namespace stream
