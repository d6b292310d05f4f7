// Listener watch, heartbeat and the start-up gate of the core HTTP servers.
#include "src/supervision/host_supervision_server.h"

#include <chrono>

namespace host_supervision {

void listener_watch::heartbeat_state::arm() {
  timer_.expires_after(std::chrono::seconds(1));
  // The handler re-arms the timer itself, so one early return ends the beats for good; nothing
  // else restarts them.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
    const auto state = weak.lock();
    if (!state || ec || stop_requested()) {
      return;  // dropped, cancelled or stopping: this listener's heartbeat ends
    }
    // Deadline 0 means one attempt: a busy channel costs this beat instead of blocking the
    // server's thread. The result is ignored, so the chain goes on after a missed beat.
    send_message({{"event", "heartbeat"}, {"port", state->port_}, {"monotonic", monotonic_seconds()}}, 0);
    state->arm();
  });
}

void listener_watch::start(boost::asio::ip::tcp::acceptor &acceptor) {
  if (started_) {
    return;
  }
  // Set before anything can throw, because accept() calls start again for each connection and must
  // not report twice.
  started_ = true;
  send_listener_event("listening", acceptor);
  if (!supervised()) {
    return;
  }
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) {
    throw boost::system::system_error(ec, "local_endpoint");
  }
  heartbeat_ = std::make_shared<heartbeat_state>(acceptor.get_executor(), endpoint.port());
  heartbeat_->arm();
}

void reply_initializing(http_server::response_t &response) {
  response.close_connection_after_response();
  response.write(503, "Initializing\n", {{"Retry-After", "1"}, {"Content-Type", "text/plain"}});
}

bool startup_gate::open() const {
  // needs_listeners only narrows allowed_early: with allowed_early false it changes nothing, and
  // application_ready() passes a request whatever the two flags say.
  const bool allowed = allowed_early && (!needs_listeners || listeners_ready());
  return !stop_requested() && (application_ready() || allowed);
}

void startup_gate::operator()(std::shared_ptr<http_server::response_t> response,
                              std::shared_ptr<http_server::request_t> request) const {
  if (open()) {
    handler(std::move(response), std::move(request));
    return;
  }
  reply_initializing(*response);
}

namespace {

// The gate in front of a route's own admission, so that a refused request is
// answered before its body is read or its login checked.
http_server::admit_t gated_admission(startup_gate gate, http_server::admit_t admit) {
  return [gate = std::move(gate), admit = std::move(admit)](const std::shared_ptr<http_server::response_t> &response,
                                                            const std::shared_ptr<http_server::request_t> &request) {
    if (!gate.open()) {
      reply_initializing(*response);
      return false;
    }
    return !admit || admit(response, request);
  };
}

} // namespace

void guard_routes(http_server::server_base_t &server, const allow_list_t &allowed_during_startup) {
  for (auto &route : server.routes()) {
    // The first test keeps an empty function from being called, which would throw
    // std::bad_function_call.
    const bool early = allowed_during_startup && allowed_during_startup(route.pattern, route.method);
    // Compared as registered text, so the same path under another pattern would not wait for the
    // listeners.
    const bool listeners = route.pattern == "^/api/password$" && route.method == "POST";
    // The handler is gated below as well, since a stop can be requested after admission has
    // passed. Admission only asks open(), so its gate carries no handler.
    route.options.admit = gated_admission(startup_gate{{}, early, listeners}, std::move(route.options.admit));
    route.handler = startup_gate{std::move(route.handler), early, listeners};
  }
  for (auto &[method, handler] : server.default_resources()) {
    handler = startup_gate{std::move(handler), false, false};
  }
}

} // namespace host_supervision
