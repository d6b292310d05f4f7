/*
 * Brings up and takes down the sockets and threads that all sessions share, and matches incoming
 * pings to the sessions waiting for them. A session thread calls wait_for_initial_ping, which
 * posts its queue under one or two keys to ping_registrations. The receive thread moves those
 * posts into its tables and raises each datagram with a matching key on that queue, so the tables
 * need no lock. Start takes the mailboxes before it launches threads; end signals everything,
 * joins, and only then closes the sockets.
 */
#include "src/streaming/broadcast.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/net/net.h"
#include "src/streaming/audio_sender.h"
#include "src/streaming/session.h"
#include "src/streaming/video_sender.h"
#include "src/video/packet.h"

#include <boost/asio/ip/address.hpp>

#include <map>
#include <mutex>

namespace stream {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr int video_send_buffer = 1024 * 1024;
// Longer datagrams are cut to this size; what is left is still enough for the key taken from the
// front.
constexpr std::size_t recv_buffer_size = 2048;
constexpr std::size_t ping_payload_size = 16;

// Process-wide choices, read under the mutex when a context starts. A later change does not reach
// a context that is already up.
struct settings_t {
  std::mutex mutex;
  std::function<std::unique_ptr<broadcast_io_t>()> io_factory;
  std::function<int()> app_running = [] { return 0; };
  std::string bind_address;
};

settings_t &settings() {
  static settings_t s;
  return s;
}

// Hex digits for the log, last byte first: "PING" (50 49 4E 47) becomes 474E4950.
std::string hex_reversed(std::string_view bytes) {
  static constexpr char digit[] = "0123456789ABCDEF";
  std::string text;
  for (auto c = bytes.rbegin(); c != bytes.rend(); ++c) {
    text += digit[static_cast<std::uint8_t>(*c) >> 4];
    text += digit[static_cast<std::uint8_t>(*c) & 0xF];
  }
  return text;
}

std::string endpoint_text(const udp::endpoint &endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Opens and binds one UDP socket; false (logged) on failure.
bool open_socket(udp::socket &socket, const asio::ip::address &any, std::uint16_t port, std::string_view name,
                 int send_buffer) {
  boost::system::error_code ec;
  // The socket's protocol has to fit the address it is bound to below, so it follows the address
  // and not the configured family.
  socket.open(any.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) {
    BOOST_LOG(logging::fatal) << "Couldn't open socket for " << name << " server: " << ec.message();
    return false;
  }
  // Zero keeps the system's default size, as the audio socket does.
  if (send_buffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(send_buffer), ec);
    if (ec) {
      BOOST_LOG(logging::fatal) << "Couldn't set the send buffer of the " << name << " server: " << ec.message();
      return false;
    }
  }
  socket.bind(udp::endpoint(any, port), ec);
  if (ec) {
    BOOST_LOG(logging::fatal) << "Couldn't bind " << name << " server to port [" << port << "]: " << ec.message();
    return false;
  }
  return true;
}

// The receive loop of one socket: its table of waiting sessions, its buffer
// and its own sender. A completed receive's handler may run after the other
// socket's receive finished, so a shared sender would hand one stream's
// session the other stream's port.
class receiver_t {
public:
  receiver_t(broadcast_ctx_t &ctx, socket_e kind, udp::socket &socket,
             std::map<ping_key_t, ping_queue_t> (&tables)[2])
      : ctx_(ctx), kind_(kind), socket_(socket), tables_(tables) {}

  // Keeps one receive pending per socket, so buffer_ and sender_ are not overwritten while a
  // handler reads them. The handler holds this object's address, so the receiver must stay in
  // place while the context runs.
  void start() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code &ec, std::size_t n) { handle(ec, n); });
  }

private:
  void drain_registrations() {
    auto &queue = *ctx_.ping_registrations;
    // The peek comes first because a pop on an empty queue would wait and hold up both sockets.
    while (queue.running() && queue.peek()) {
      auto registration = queue.pop();
      if (!registration) {
        break;
      }
      auto &[kind, key, ping_queue] = *registration;
      // Picks the table by the registration's kind and not by this receiver's own: whichever
      // socket gets a datagram first applies the pending posts for both.
      auto &table = tables_[static_cast<int>(kind)];
      if (ping_queue) {
        table[key] = std::move(ping_queue);
      } else {
        table.erase(key);
      }
    }
  }

  void handle(const boost::system::error_code &ec, std::size_t n) {
    // The receive was cancelled, so it is not started again; on every other path the next receive
    // follows.
    if (ec == asio::error::operation_aborted) {
      return;
    }
    BOOST_LOG(logging::verbose) << "Recv: " << endpoint_text(sender_) << " :: " << socket_name(kind_);
    // Runs before the lookup, so a session that registered just before its ping is handled is
    // already in the table.
    drain_registrations();
    if (ec) {
      // A UDP socket can report these two after an earlier datagram found no listener at a client.
      // They say nothing about this socket, so they are not logged as errors.
      if (ec != asio::error::connection_refused && ec != asio::error::connection_reset) {
        BOOST_LOG(logging::error) << "Couldn't receive data from udp socket: " << ec.message();
      }
    } else if (n == 4 || n > 19) {
      // A dual-stack socket reports an IPv4 client by its v4-mapped address;
      // sessions register the plain one.
      const ping_key_t key = n == 4 ? ping_key_t{net::normalize_address(sender_.address())}
                                    : ping_key_t{std::string(buffer_.data(), ping_payload_size)};
      auto &table = tables_[static_cast<int>(kind_)];
      if (auto it = table.find(key); it != table.end()) {
        BOOST_LOG(logging::debug) << "RAISE: " << endpoint_text(sender_) << " :: " << socket_name(kind_);
        // Hands over the whole datagram, because the waiting session does the final check of its
        // content.
        it->second->raise(sender_, std::string(buffer_.data(), n));
      }
    }
    start();
  }

  broadcast_ctx_t &ctx_;
  socket_e kind_;
  udp::socket &socket_;
  udp::endpoint sender_;
  std::map<ping_key_t, ping_queue_t> (&tables_)[2];
  std::array<char, recv_buffer_size> buffer_{};
};

// Starts the four threads; any that cannot be started leaves the others
// running for end_broadcast to join.
void start_threads(broadcast_ctx_t &ctx) {
  ctx.video_broadcast_thread = std::thread([&ctx] {
    host_threads::name_this_thread("vt-vbcast");
    set_thread_priority(2);
    videoBroadcastThread(*ctx.io, ctx.video_sock.native_handle(), mail::hub);
  });
  ctx.audio_broadcast_thread = std::thread([&ctx] {
    host_threads::name_this_thread("vt-abcast");
    set_thread_priority(2);
    audioBroadcastThread(*ctx.io, ctx.audio_sock.native_handle(), mail::hub);
  });
  ctx.control_broadcast_thread = std::thread([&ctx] {
    host_threads::name_this_thread("vt-control");
    set_thread_priority(3);
    controlBroadcastThread(&ctx.control_server);
  });
  ctx.recv_thread = std::thread([&ctx] {
    host_threads::name_this_thread("vt-recv");
    recvThread(ctx);
  });
}

} // namespace

std::string_view socket_name(socket_e kind) {
  return kind == socket_e::video ? "VIDEO" : "AUDIO";
}

void set_broadcast_io_factory(std::function<std::unique_ptr<broadcast_io_t>()> factory) {
  std::lock_guard lock(settings().mutex);
  settings().io_factory = std::move(factory);
}

void set_broadcast_bind_address_for_test(std::string address) {
  std::lock_guard lock(settings().mutex);
  settings().bind_address = std::move(address);
}

void set_app_running_probe(std::function<int()> probe) {
  std::lock_guard lock(settings().mutex);
  settings().app_running = std::move(probe);
}

int start_broadcast(broadcast_ctx_t &ctx) {
  try {
    std::function<std::unique_ptr<broadcast_io_t>()> factory;
    std::string bind_address;
    {
      // The settings are copied out so that the factory runs without the lock; a factory that
      // called one of the setters would otherwise deadlock.
      std::lock_guard lock(settings().mutex);
      factory = settings().io_factory;
      bind_address = settings().bind_address;
      ctx.control_server.app_running = settings().app_running;
    }
    const auto family = net::family_from_name(config::core.address_family);
    const auto control_port = net::port_from_offset(10);
    const auto video_port = net::port_from_offset(9);
    const auto audio_port = net::port_from_offset(11);
    // The control stream's ENet host takes IPv4 only: a v4-mapped address is
    // given to it as the IPv4 address it stands for.
    const auto control_bind =
      bind_address.empty() ? bind_address : net::normalized_address_text(asio::ip::make_address(bind_address));
    if (!ctx.control_server.bind(family, control_port, control_bind)) {
      BOOST_LOG(logging::error) << "Couldn't bind Control server to port [" << control_port
                                << "], likely another process already bound to the port";
      return -1;
    }
    const auto any = asio::ip::make_address(bind_address.empty() ? std::string(net::any_address_text(family)) : bind_address);
    if (!open_socket(ctx.video_sock, any, video_port, "Video", video_send_buffer) ||
        !open_socket(ctx.audio_sock, any, audio_port, "Audio", 0)) {
      return -1;
    }
    ctx.io = factory ? factory() : nullptr;
    if (!ctx.io) {
      BOOST_LOG(logging::error) << "No datagram sender for the broadcast threads";
      return -1;
    }
    ctx.broadcast_shutdown = mail::hub->event(mail::broadcast_shutdown);
    ctx.video_packets = mail::hub->queue(mail::video_packets);
    ctx.audio_packets = mail::hub->queue(mail::audio_packets);
    ctx.ping_registrations = std::make_shared<safe::queue_t<ping_registration_t>>(ping_queue_limit);
    ctx.control_server.expect_first_session();
    try {
      start_threads(ctx);
    } catch (...) {
      // Joins the threads that did start. A std::thread destroyed while still joinable would
      // terminate the process. The rethrow reaches the outer catch, which logs and returns -1.
      end_broadcast(ctx);
      throw;
    }
    return 0;
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Couldn't start the broadcast context: " << e.what();
    return -1;
  }
}

// Also copes with a context that is only partly up: mailboxes that were not taken yet are skipped,
// and threads that were never started are not joinable.
void end_broadcast(broadcast_ctx_t &ctx) {
  auto broadcast_shutdown = ctx.broadcast_shutdown ? ctx.broadcast_shutdown : mail::hub->event(mail::broadcast_shutdown);
  broadcast_shutdown->raise(true);
  if (ctx.video_packets) {
    // Stopping the queues wakes senders blocked in pop; the raised event alone would not.
    ctx.video_packets->stop();
  }
  if (ctx.audio_packets) {
    ctx.audio_packets->stop();
  }
  if (ctx.ping_registrations) {
    ctx.ping_registrations->stop();
  }
  // Makes run() return in the receive thread. If that thread has not reached run() yet, the stop
  // still holds and run() returns at once.
  ctx.io_context.stop();
  const std::pair<std::thread *, const char *> threads[] = {
    {&ctx.recv_thread, "Waiting for main listening thread to end..."},
    {&ctx.video_broadcast_thread, "Waiting for main video thread to end..."},
    {&ctx.audio_broadcast_thread, "Waiting for main audio thread to end..."},
    {&ctx.control_broadcast_thread, "Waiting for main control thread to end..."},
  };
  // All signals above come before the first join, so the joins can run one after another in any
  // order.
  for (const auto &[thread, line] : threads) {
    BOOST_LOG(logging::debug) << line;
    if (thread->joinable()) {
      thread->join();
    }
  }
  // Closed only once no thread uses them: the receive thread's socket
  // operations and the senders' descriptors must not race the close.
  boost::system::error_code ec;
  ctx.video_sock.close(ec);
  ctx.audio_sock.close(ec);
  BOOST_LOG(logging::debug) << "All broadcasting threads ended";
  // The next context starts with a clear event.
  if (broadcast_shutdown->peek()) {
    broadcast_shutdown->pop();
  }
}

safe::shared_ctx_t<broadcast_ctx_t> &broadcast() {
  static safe::shared_ctx_t<broadcast_ctx_t> holder{start_broadcast, end_broadcast};
  return holder;
}

void recvThread(broadcast_ctx_t &ctx) {
  auto broadcast_shutdown = mail::hub->event(mail::broadcast_shutdown);
  // Indexed by socket_e and shared by both receivers. The handlers run only inside run() below, on
  // this thread.
  std::map<ping_key_t, ping_queue_t> tables[2];
  receiver_t video(ctx, socket_e::video, ctx.video_sock, tables);
  receiver_t audio(ctx, socket_e::audio, ctx.audio_sock, tables);
  video.start();
  audio.start();
  while (!broadcast_shutdown->peek()) {
    // Blocks here, since each handler starts the next receive. Both a stop and running out of work
    // leave the context stopped, so the loop ends either way.
    ctx.io_context.run();
    if (ctx.io_context.stopped()) {
      break;
    }
  }
}

int wait_for_initial_ping(broadcast_ctx_t &ctx, socket_e kind, const std::string &payload, bool connect_data_feature,
                          udp::endpoint &peer, std::chrono::milliseconds timeout) {
  // The queue made here is known to no other session code, so the wait ends only by a fitting
  // ping, the time-out or the receive side.
  return wait_for_initial_ping(ctx, kind, payload, connect_data_feature, peer, timeout,
                               std::make_shared<safe::queue_t<ping_t>>(ping_queue_limit));
}

// peer is read before it is written: its address on entry is the key for version 1 pings, and on
// success it is replaced by the ping's source. Without connect data both keys lead to the same
// queue, so whichever kind of ping arrives first ends the wait.
int wait_for_initial_ping(broadcast_ctx_t &ctx, socket_e kind, const std::string &payload, bool connect_data_feature,
                          udp::endpoint &peer, std::chrono::milliseconds timeout, const ping_queue_t &queue) {
  auto &registrations = *ctx.ping_registrations;
  const auto rtsp_address = net::normalize_address(peer.address());
  // Its destructor runs on every way out, including an exception, and posts empty queue pointers
  // so that the receive thread erases the keys. The queue is stopped first, so it takes no more
  // pings while the removal is pending.
  struct unregister_t {
    std::function<void()> fn;
    ~unregister_t() { fn(); }
  } unregister{[&] {
    queue->stop();
    if (!connect_data_feature) {
      registrations.raise(kind, ping_key_t{rtsp_address}, ping_queue_t{});
    }
    registrations.raise(kind, ping_key_t{payload}, ping_queue_t{});
  }};
  if (!connect_data_feature) {
    registrations.raise(kind, ping_key_t{rtsp_address}, queue);
  }
  registrations.raise(kind, ping_key_t{payload}, queue);

  // A fixed end point keeps stray datagrams from stretching the wait: with a 10 second time-out,
  // one arriving after 3 seconds leaves 7 for the next pop.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) {
      break;
    }
    auto ping = queue->pop(left);
    if (!ping) {
      break;  // time used up, or stopped
    }
    const auto &[sender, bytes] = *ping;
    const auto text = endpoint_text(sender) + " [" + hex_reversed(bytes) + "]";
    // The receive thread matched only the leading 16 bytes or the address; here the whole payload
    // must occur in the datagram.
    if (payload.empty() || bytes.find(payload) != std::string::npos) {
      BOOST_LOG(logging::debug) << "Received ping [v2] from " << text;
      peer = sender;
      return 0;
    }
    // Must equal "PING" exactly. Other four-byte datagrams from the same address are logged and
    // the wait goes on.
    if (!connect_data_feature && bytes == "PING") {
      BOOST_LOG(logging::debug) << "Received ping [v1] from " << text;
      peer = sender;
      return 0;
    }
    BOOST_LOG(logging::debug) << "Received non-ping from " << text;
  }
  // Tells an early stop from a time-out. The clean-up object stops the queue only after the
  // return, so a queue that is not running here was stopped by someone else, and that is no error.
  if (!queue->running()) {
    BOOST_LOG(logging::debug) << "Ping wait on the " << socket_name(kind) << " socket ended: the session stopped";
    return -1;
  }
  BOOST_LOG(logging::error) << "Initial Ping Timeout";
  return -1;
}

} // namespace stream
