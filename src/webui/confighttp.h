// The web configuration server: HTTPS on the base port plus 1 with the web
// interface's pages and REST API, every route behind the start-up gate.
//
//   confighttp::set_hooks({...});          // main, before the listener starts
//   std::thread web([] { confighttp::start(); });   // blocks until shutdown
//
// Server-wide, before any route: a POST, PUT, PATCH or DELETE that a browser
// sends for another site's page is refused 403; a method that neither a route
// nor a default resource takes is answered 405 and the connection closed; a
// handler that throws is answered 500 in the JSON error form and the server
// goes on serving.
//
// Threads: start() runs on a core-listener thread of main and blocks on the
// shutdown event of mail::hub. The server thread it starts runs the event
// loop, the gate and every handler, one request at a time.
#pragma once

#include "src/gamestream/host_creds.h"
#include "src/http/http_server.h"
#include "src/platform/linux/power.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace confighttp {

// The encoder probe as the readiness endpoint reports it.
struct probe_status_t {
  int state = 0;  // 0 not_started, 1 probing, 2 succeeded, 3 failed, 4 paused_for_vm
  std::int64_t elapsed_ms = 0;  // since the probe started
  bool display_found = false;   // the finished probe opened a display to capture from
};

// What the web server asks of subsystems that main wires in. An empty member
// keeps the default answer: no pairing waits for a PIN; the probe status is
// the video pipeline's own (video::get_probe_status).
struct hooks_t {
  // Hands a PIN typed in the web interface to the waiting pairing; true when a
  // client was waiting and got it.
  std::function<bool(const std::string &pin, const std::string &name)> pin;
  std::function<probe_status_t()> probe_status;
};
// Call before start(); not safe while the server runs.
void set_hooks(hooks_t hooks);
const hooks_t &hooks();

// How the host powers the machine off. An empty member keeps the host's own:
// the record of /etc/os-release and its power-off commands.
struct power_hooks_t {
  std::function<platf::os_release_t()> os_release;
  std::function<bool()> power_off;  // true when a command was accepted
};
// Call before start(); not safe while the server runs.
void set_power_hooks(power_hooks_t hooks);

// What a cover download may take and whom it trusts (tests trust their own
// server). Call before start().
void set_cover_download_limits(http::download_limits_t limits);
// Tests: how the cover worker starts its thread and fetches a URL into a
// file. Empty members keep the host's own (a std::thread, http::download_file
// with the limits above).
struct cover_worker_hooks_t {
  std::function<std::thread(std::function<void()>)> start_thread;
  std::function<bool(const std::string &url, const std::string &path)> download;
};
void set_cover_worker_hooks_for_test(cover_worker_hooks_t hooks);
// Waits for a cover download still running; start() calls it once the server
// has stopped.
void finish_cover_downloads();

// Replaces the stand-in of a route of the table (an endpoint of a subsystem
// that lives elsewhere, such as the VM endpoints) before start(). False when
// the table has no such (method, pattern).
bool provide_handler(const std::string &method, const std::string &pattern, http_server::handler_t handler);

// Builds the server, serves until the shutdown event is raised, then stops
// and joins the server thread. Returns at once when a stop was already
// requested. Throws boost::system::system_error when the host's certificate or
// key cannot be used; a listener that fails later reports listener_failed for
// its port and raises the shutdown event.
void start();

// Whether the route (pattern text exactly as registered, method) is served
// while the host is still starting.
bool allowed_during_startup(const std::string &pattern, const std::string &method);

// The server's on-listening callback: "Configuration UI available at
// [https://localhost:PORT]".
void announce_listening(std::uint16_t port);

// One row of the route table, in registration order.
struct route_info_t {
  std::string method;
  std::string pattern;
  bool available;  // false: answered by the not-available-yet stand-in
};
std::vector<route_info_t> route_table();

} // namespace confighttp
