// The GameStream server: plain HTTP on the base port and HTTPS on the base
// port minus 5, both speaking the GameStream protocol to game-streaming
// clients.
//
//   http::init();            // key, certificate, credentials (host_creds.h)
//   ...
//   std::thread gamestream([] { nvhttp::start(); });   // blocks until shutdown
//
// Threads: start() runs on a core-listener thread of main. It starts one
// listener thread per server; each runs its server's event loop, so all
// handlers of one server run there, one at a time.
#pragma once

#include "src/gamestream/identity.h"
#include "src/http/http_server.h"

#include <cstdint>
#include <string>

namespace nvhttp {

// Which server a handler serves; the request log names it ("HTTPS", "NONE").
enum class tunnel_e { https, none };

// The host's certificate and key as PEM text, exactly the files the HTTPS
// server presents (pairing hands out cert_pem, and clients pin it). Filled by
// start() before any server runs.
struct host_pem_t {
  std::string cert_pem;
  std::string key_pem;
};
extern host_pem_t host_pem;

// Loads the paired clients (unless in the fresh state), runs both servers
// until the shutdown event of mail::hub is raised, then stops and joins them.
// A listener that fails or ends on its own reports listener_failed for its
// port and raises the shutdown event. Throws boost::system::system_error when
// the host's certificate or key cannot be used.
void start();

// Debug lines for one request; values of Authorization and Cookie headers and
// of the rikey, phrase and clientpairingsecret arguments are "[redacted]".
void log_request(tunnel_e tunnel, const http_server::request_t &request);

// The default resource of both servers: status_code 404, connection closed.
void not_found(tunnel_e tunnel, response_ptr response, request_ptr request);

// GET /serverinfo (serverinfo.cc).
void serverinfo(tunnel_e tunnel, response_ptr response, request_ptr request);

// True when the app id is a VM's application (VM id + 10000).
bool is_vm_app_id(int app_id);

} // namespace nvhttp

namespace util {

// Decimal text to a number: an optional leading '-', then digits. The text
// must not be empty; other characters are not checked (callers validate).
std::int64_t parse_integer(const char *begin, const char *end);

} // namespace util
