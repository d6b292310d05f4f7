// The supervised core HTTP servers: every core listener reports "bound" and
// "listening" and, while a supervisor is present, a heartbeat every second;
// and the start-up gate, which answers 503 "Initializing" until the host is
// ready.
//
//   host_supervision::server<http_server::server_t> server;
//   ... register routes ...
//   host_supervision::guard_routes(server, {});   // every route gated
//   server.start();
//
// The RTSP server, which is not an http_server server, uses on_bound() after
// binding and a listener_watch when it starts accepting.
#pragma once

#include "src/http/http_server.h"
#include "src/supervision/host_supervision.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>
#include <string>

namespace host_supervision {

// Reports one listener's "listening" once and keeps its heartbeat.
class listener_watch {
public:
  // The heartbeat timer on the acceptor's executor, so that it fires on the
  // server's own thread. The pending wait holds only a weak pointer: dropping
  // the state ends the chain without waiting for a handler.
  class heartbeat_state : public std::enable_shared_from_this<heartbeat_state> {
  public:
    heartbeat_state(const boost::asio::any_io_executor &executor, int port) : timer_(executor), port_(port) {}
    // Expires one second from now (cancelling a pending wait) and waits.
    void arm();
    int port() const { return port_; }

  private:
    boost::asio::steady_timer timer_;
    int port_;
  };

  // On the first call only: "listening" (exceptions propagate; started stays
  // set) and, when supervised, the heartbeat. Later calls return at once.
  void start(boost::asio::ip::tcp::acceptor &acceptor);

  bool started() const { return started_; }
  const std::shared_ptr<heartbeat_state> &heartbeat() const { return heartbeat_; }
  void reset() { heartbeat_.reset(); }

private:
  std::shared_ptr<heartbeat_state> heartbeat_;
  bool started_ = false;
};

// A core HTTP server: T is http_server::server_t, http_server::tls_server_t or
// a class derived from either (the GameStream HTTPS server).
template <class T>
class server : public T {
public:
  using T::T;
  ~server() override { watch_.reset(); }

  const listener_watch &watch() const { return watch_; }

protected:
  // Bound, not yet listening: T's own step, then close-on-exec and "bound".
  // A stop requested by now ends the start before the server listens.
  void after_bind() override {
    T::after_bind();
    on_bound(this->acceptor());
    if (stop_requested()) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // Once when the server listens and again after each accepted connection.
  void accept() override {
    watch_.start(this->acceptor());
    T::accept();
  }

private:
  listener_watch watch_;
};

// Decides per request whether the host may serve the wrapped route yet.
struct startup_gate {
  http_server::handler_t handler;
  bool allowed_early = false;    // served before the host is ready
  bool needs_listeners = false;  // ... but only once every core listener listens

  // Whether a request may pass now.
  bool open() const;
  void operator()(std::shared_ptr<http_server::response_t> response,
                  std::shared_ptr<http_server::request_t> request) const;
};

// The routes a server may serve while the host starts: (pattern text as
// registered, method) -> allowed.
using allow_list_t = std::function<bool(const std::string &pattern, const std::string &method)>;

// Wraps every route and default resource of the server in the start-up gate;
// a route's admission too, so that a refusal comes before its body is read.
// An empty allow-list gates everything; with one, its routes are served early
// and POST "^/api/password$" once every core listener listens. Call after the
// routes are registered and before the server starts.
void guard_routes(http_server::server_base_t &server, const allow_list_t &allowed_during_startup);

// The gate's refusal: 503, "Retry-After: 1", "Content-Type: text/plain",
// "Initializing\n", then the connection closes.
void reply_initializing(http_server::response_t &response);

} // namespace host_supervision
