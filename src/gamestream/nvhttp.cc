/*
 * Runs the two GameStream listeners, one over HTTPS and one over plain HTTP, from setup to
 * shutdown. start() loads the saved state, the certificate and the key, fills both servers from
 * their route tables and gives each a thread. It then blocks on the shutdown event, which a
 * listener that fails raises too, so one failure takes both down. Rows marked as gated pass the
 * client-identity check before their handler runs.
 */
#include "src/gamestream/nvhttp.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/core/periodic_logger.h"
#include "src/gamestream/clipboard_route.h"
#include "src/gamestream/display_matching_route.h"
#include "src/gamestream/https_server.h"
#include "src/gamestream/launch.h"
#include "src/gamestream/pair.h"
#include "src/gamestream/state.h"
#include "src/net/net.h"
#include "src/supervision/host_supervision.h"
#include "src/supervision/host_supervision_server.h"
#include "src/transfer/clipboard.h"
#include "src/transfer/upload_route.h"
#include "src/vm/vm_manager.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace nvhttp {

// Filled by start() before either listener thread exists, so handlers find it complete.
host_pem_t host_pem;

namespace {

using handler_t = http_server::handler_t;
using shutdown_event_t = safe::mail_raw_t::event_t<bool>;

// One row of a route table. `gated`: behind the client-identity gate, which
// runs on the header alone, before any body is read. `header_only`: the route
// answers on the header alone and never reads a body (the upload route, which
// only refuses what the request hooks did not take over).
struct route_row_t {
  const char *pattern;
  const char *method;
  handler_t handler;
  bool gated = false;
  bool header_only = false;
  http_server::route_options_t options = {};
};

handler_t for_tunnel(void (*fn)(tunnel_e, response_ptr, request_ptr), tunnel_e tunnel) {
  return [fn, tunnel](response_ptr response, request_ptr request) { fn(tunnel, std::move(response), std::move(request)); };
}

std::vector<route_row_t> https_routes() {
  // Shared by /launch and /resume for this server's lifetime.
  const auto host_audio = std::make_shared<bool>(false);
  // The booleans after the handler are gated and header_only, in that order. Only the upload route
  // sets both.
  return {
    {"^/serverinfo$", "GET", for_tunnel(serverinfo, tunnel_e::https), true},
    {"^/pair$", "GET", make_pair_handler(tunnel_e::https), true},
    {"^/applist$", "GET", applist, true},
    {"^/appasset$", "GET", appasset, true},
    {"^/launch$", "GET", with_host_audio(launch, host_audio), true},
    {"^/resume$", "GET", with_host_audio(resume, host_audio), true},
    {"^/cancel$", "GET", cancel, true},
    {"^/api/transfer/upload$", "POST", file_transfer::upload_route, true, true},
    {"^/api/display-matching$", "GET", get_display_matching, true},
    {"^/api/display-matching$", "POST", post_display_matching, true, false, post_display_matching_options()},
    // The frame authenticates itself; the TLS layer checks the client certificate.
    {"^/api/clipboard/v1$", "POST", paste_clipboard, false, false, clipboard_route_options()},
  };
}

// Plain HTTP carries no client certificate, so no row is gated here. A GET for /launch or another
// HTTPS route gets the 404 document on this listener.
std::vector<route_row_t> http_routes() {
  return {
    {"^/serverinfo$", "GET", for_tunnel(serverinfo, tunnel_e::none)},
    {"^/pair$", "GET", make_pair_handler(tunnel_e::none)},
  };
}

void add_routes(http_server::server_base_t &server, tunnel_e tunnel, const std::vector<route_row_t> &rows,
                const std::string &address, std::uint16_t port) {
  server.default_resource("GET", for_tunnel(not_found, tunnel));
  for (const auto &row : rows) {
    auto handler = row.handler;
    auto options = row.options;
    if (row.header_only) {
      if (row.gated) {
        handler = require_client_identity(std::move(handler));
      }
      // The handler answers inside the admit hook, and returning false ends the request there,
      // before a body is read. The lambda takes a copy, because the handler itself is moved into
      // the route below.
      options.admit = [handler](const response_ptr &response, const request_ptr &request) {
        handler(response, request);
        return false;
      };
    }
    else if (row.gated) {
      // The identity check runs first, and the route's own admit hook, if it has one, is asked
      // only for a client that passed. The old hook is moved into the new one before the
      // assignment replaces it.
      options.admit = [admit = std::move(options.admit)](const response_ptr &response, const request_ptr &request) {
        return admit_client_identity(response, request) && (!admit || admit(response, request));
      };
    }
    server.resource(row.pattern, row.method, std::move(handler), std::move(options));
  }
  auto &c = server.config();
  c.reuse_address = true;
  c.address = address;
  c.port = port;
  c.header_timeout = std::chrono::seconds(5);
  c.content_timeout = std::chrono::seconds(300);
}

// Whole names are compared regardless of case, since HTTP header names have no fixed case.
bool redacted(std::string_view name, std::initializer_list<std::string_view> secret_names) {
  return std::any_of(secret_names.begin(), secret_names.end(),
                     [&](std::string_view secret) { return boost::iequals(name, secret); });
}

// The body of one listener thread: runs the server until it is stopped, and
// reports an end nobody asked for.
void run_listener(http_server::server_base_t &server, std::uint16_t port, const shutdown_event_t &shutdown_event) {
  try {
    // Blocks until the server stops. Without supervision a plain return ends the thread quietly;
    // under supervision, a return that no stop request explains is reported as a failure.
    server.start();
    if (!host_supervision::enabled() || host_supervision::stop_requested()) {
      return;
    }
    host_supervision::listener_failed(port, "Listener event loop exited");
    shutdown_event->raise(true);
  } catch (const std::exception &e) {
    // While a stop is under way, an exception from the server is part of going down and not a
    // failure to report.
    if (host_supervision::stop_requested()) {
      return;
    }
    host_supervision::listener_failed(port, e.what());
    BOOST_LOG(logging::fatal) << "HTTP listener failed on port [" << port << "]: " << e.what();
    // Wakes start() from its wait, which then stops the other listener as well.
    shutdown_event->raise(true);
  }
}

} // namespace

void log_request(tunnel_e tunnel, const http_server::request_t &request) {
  BOOST_LOG(logging::debug) << "TUNNEL :: " << (tunnel == tunnel_e::https ? "HTTPS" : "NONE");
  BOOST_LOG(logging::debug) << "METHOD :: " << request.method();
  BOOST_LOG(logging::debug) << "DESTINATION :: " << request.path();
  for (const auto &[name, value] : request.header()) {
    BOOST_LOG(logging::debug) << name << " -- "
                              << (redacted(name, {"Authorization", "Proxy-Authorization", "Cookie", "X-Vantorel-Guest-Token"}) ? "[redacted]" : value);
  }
  BOOST_LOG(logging::debug) << " [--] ";
  // The query is parsed only to be logged (a pairing request's is kilobytes).
  if (!logging::accepts(logging::severity_of(logging::debug))) {
    return;
  }
  for (const auto &[name, value] : request.parse_query()) {
    BOOST_LOG(logging::debug) << name << " -- "
                              << (redacted(name, {"rikey", "phrase", "clientpairingsecret", "salt", "clientchallenge",
                                                  "serverchallengeresp", "token"})
                                    ? "[redacted]"
                                    : value);
  }
  BOOST_LOG(logging::debug) << " [--] ";
}

void not_found(tunnel_e tunnel, response_ptr response, request_ptr request) {
  log_request(tunnel, *request);
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 404);
}

// VM applications take their id from the VM's, shifted by 10000: VM 3 is application 10003. The
// sum is made in 64 bits, so that a large vm_id cannot overflow.
bool is_vm_app_id(int app_id) {
  const auto vms = vm::VmManager::instance().list_vms();
  return std::any_of(vms.begin(), vms.end(),
                     [app_id](const vm::vm_info_t &vm) { return std::int64_t{vm.vm_id} + 10000 == app_id; });
}

// Blocks the calling thread until shutdown, and returns at once if a stop was requested before it
// began.
void start() {
  const auto shutdown_event = mail::hub->event(mail::shutdown);
  if (host_supervision::stop_requested()) {
    return;
  }
  const auto http_port = net::port_from_offset(net::offset_http);
  const auto https_port = net::port_from_offset(net::offset_https);
  const std::string address(net::any_address_text(net::family_from_name(config::core.address_family)));

  begin_console_pin_waits();
  if (!config::core.has_flag(config::fresh_state)) {
    load_state();
  }
  host_pem.key_pem = files::read_text(config::nvhttp.pkey.c_str());
  host_pem.cert_pem = files::read_text(config::nvhttp.cert.c_str());

  host_supervision::server<VantorelHTTPSServer> https(config::nvhttp.cert, config::nvhttp.pkey);
  host_supervision::server<http_server::server_t> http;
  auto clipboard = clipboard::service::ensure_started();

  // Set before the listener threads start, so no connection is accepted without the certificate
  // check.
  https.verify = make_cert_check();
  https.on_verify_failed = reject_unverified_client;
  add_routes(https, tunnel_e::https, https_routes(), address, https_port);
  add_routes(http, tunnel_e::none, http_routes(), address, http_port);
  if (host_supervision::enabled()) {
    host_supervision::guard_routes(https, {});
    host_supervision::guard_routes(http, {});
  }

  std::thread https_thread, http_thread;
  try {
    https_thread = std::thread([&] {
      host_threads::name_this_thread("vt-https");
      run_listener(https, https_port, shutdown_event);
    });
    http_thread = std::thread([&] {
      host_threads::name_this_thread("vt-http");
      run_listener(http, http_port, shutdown_event);
    });
  } catch (const std::exception &e) {
    // The HTTPS thread is created first, so if it is joinable, creating the HTTP thread is what
    // failed.
    host_supervision::listener_failed(https_thread.joinable() ? http_port : https_port, e.what());
    BOOST_LOG(logging::fatal) << "Could not start HTTP listener thread: " << e.what();
    // Stopping comes before joining, or the join would wait on a running server. The join cannot
    // be left out, as destroying a joinable std::thread terminates the process.
    https.stop();
    if (https_thread.joinable()) {
      https_thread.join();
    }
    clipboard::service::shutdown();
    return;
  }

  shutdown_event->view();

  // A pairing that waits for a PIN on the console holds its server's thread.
  end_console_pin_waits();
  // Both servers are told to stop before either thread is joined, so they wind down side by side.
  https.stop();
  http.stop();
  https_thread.join();
  http_thread.join();
  // Comes after the joins, when no listener thread can still be running a clipboard request.
  clipboard::service::shutdown();
  clipboard.reset();
}

} // namespace nvhttp

namespace util {

// Expects at least one character, an optional "-" and then digits alone; none of this is checked
// here, so callers validate the text first.
std::int64_t parse_integer(const char *begin, const char *end) {
  const bool negative = *begin == '-';
  if (negative) {
    ++begin;
  }
  // Unsigned, so that an overlong text wraps instead of overflowing.
  std::uint64_t value = 0;
  for (; begin != end; ++begin) {
    value = value * 10 + static_cast<std::uint64_t>(*begin - '0');
  }
  // Negation happens in unsigned arithmetic as well: "-42" gives 0 - 42, which wraps to 2^64 - 42
  // and converts to -42. This also reaches the lowest 64-bit value, whose positive counterpart
  // does not fit the signed type.
  return static_cast<std::int64_t>(negative ? 0 - value : value);
}

} // namespace util
