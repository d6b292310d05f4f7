/*
 * Builds the HTTPS server of the web interface from one table of routes and runs it until the host
 * shuts down. start() creates the server and register_routes() copies each row into it, preferring
 * a handler stored by provide_handler(), so handlers and hooks must be in place before start(). A
 * request first passes the header checks in web_server_t, then the admission of its row, then the
 * handler inside a wrapper that turns exceptions into a 500. The server runs on a thread of its
 * own while start() waits on the shutdown event, which either side of the program can raise to end
 * both.
 */
#include "src/webui/confighttp.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/net/net.h"
#include "src/supervision/host_supervision.h"
#include "src/supervision/host_supervision_server.h"
#include "src/webui/admission.h"
#include "src/webui/handlers.h"
#include "src/webui/pages.h"
#include "src/webui/vm_api.h"
#include "src/webui/vm_isos.h"
#include "src/webui/vm_vms.h"
#include "src/webui/vm_readiness.h"
#include "src/webui/vm_snapshots.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace confighttp {

namespace {

using namespace std::chrono_literals;
using http_server::handler_t;

// What a route checks before its own work, on the header alone (so before
// the body is read); the handler checks again.
enum class admission_e {
  none,         // open to any peer
  auth,         // check_web_auth
  typed_auth,   // a JSON body, then check_web_auth
  credentials,  // the password change: origin, a JSON body, the login once one exists
  vm,           // the VM API's: the login, then the row's body type (vm_api.h)
};

// For a VM row, body alone describes what may be sent, because register_routes() then takes the
// whole option set from vm_route_options(). body_limit therefore counts only for the other rows,
// as with the 64 KiB of the guest endpoints.
struct row_t {
  const char *method;
  const char *pattern;
  admission_e admission;
  handler_t handler;
  std::optional<vm_body_t> body = std::nullopt;  // a VM route's body: its type and limit
  std::size_t body_limit = 0;  // 0: the server's
};

// In the table, B stands on GET and DELETE rows, which need a login but no JSON body, and CTB on
// POST rows that need both. A new row that changes state with a JSON body belongs under CTB.
constexpr auto B = admission_e::auth;
constexpr auto CTB = admission_e::typed_auth;
constexpr auto VM = admission_e::vm;
constexpr auto none = admission_e::none;
// A guest's registration is a few hundred bytes.
constexpr std::size_t guest_body_limit = 64 * 1024;

// The whole web interface and REST API, in registration order. No two
// patterns match one path for the same method, so the order never decides.
const std::vector<row_t> &rows() {
  // Built on the first call and kept for the life of the process, so references to its rows stay
  // valid. The pattern text doubles as the route's key in early_routes() and provided_handlers. A
  // trailing "/?" accepts both spellings, so "^/api/vms/?$" takes /api/vms and /api/vms/, and
  // parentheses mark the part of the path that varies, such as a VM's number.
  static const std::vector<row_t> table = {
    {"GET", "^/$", B, page_index},
    {"GET", "^/applist$", B, api_applist},
    {"GET", "^/pin/?$", B, page_pin},
    {"GET", "^/apps/?$", B, page_apps},
    {"GET", "^/clients/?$", B, page_clients},
    {"GET", "^/config/?$", B, page_config},
    {"GET", "^/password/?$", B, page_password},
    {"GET", "^/users/?$", B, page_users},
    {"GET", "^/welcome/?$", none, page_welcome},
    {"GET", "^/troubleshooting/?$", B, page_troubleshooting},
    {"GET", "^/vms/?$", B, page_vms},
    {"POST", "^/api/pin$", CTB, api_pin},
    {"GET", "^/api/apps$", B, api_apps_get},
    {"GET", "^/api/logs$", B, api_logs},
    {"GET", "^/api/readiness$", B, api_readiness},
    {"POST", "^/api/apps$", CTB, api_apps_save},
    {"GET", "^/api/config$", B, api_config_get},
    {"POST", "^/api/config$", CTB, api_config_save},
    {"GET", "^/api/configLocale$", none, api_config_locale},
    {"POST", "^/api/restart$", CTB, api_restart},
    {"POST", "^/api/sonobus/open-ui$", CTB, api_sonobus_open_ui},
    {"POST", "^/api/sonobus/test-mic/start$", CTB, api_sonobus_test_mic_start},
    {"POST", "^/api/sonobus/test-mic/stop$", CTB, api_sonobus_test_mic_stop},
    {"GET", "^/api/sonobus/test-mic$", B, api_sonobus_test_mic_status},
    {"POST", "^/api/reset-display-device-persistence$", CTB, api_reset_display_persistence},
    {"POST", "^/api/password$", admission_e::credentials, api_password_save},
    {"GET", "^/api/auth/users$", B, api_users_list},
    {"POST", "^/api/auth/users$", CTB, api_users_add},
    {"DELETE", "^/api/auth/users/([A-Za-z0-9_.-]+)$", B, api_users_delete},
    {"DELETE", "^/api/apps/([0-9]+)$", B, api_apps_delete},
    {"POST", "^/api/clients/unpair-all$", CTB, api_clients_unpair_all},
    {"GET", "^/api/clients/list$", B, api_clients_list},
    {"POST", "^/api/clients/unpair$", CTB, api_clients_unpair},
    {"POST", "^/api/apps/close$", CTB, api_apps_close},
    {"GET", "^/api/system/capabilities$", B, api_system_capabilities},
    {"POST", "^/api/system/shutdown$", CTB, api_system_shutdown},
    {"GET", "^/api/vms/readiness$", VM, api_vms_readiness},
    {"GET", "^/api/vms/isos$", VM, api_vms_isos},
    {"POST", "^/api/vm/register$", none, api_vm_register, std::nullopt, guest_body_limit},
    {"POST", "^/api/vm/heartbeat$", none, api_vm_heartbeat, std::nullopt, guest_body_limit},
    {"POST", "^/api/vm/deregister$", none, api_vm_deregister, std::nullopt, guest_body_limit},
    {"POST", "^/api/vms/recover-gpu$", VM, api_vms_recover_gpu},
    {"POST", "^/api/vms/transition$", VM, api_vms_transition},
    {"POST", "^/api/vms/bind-vfio$", VM, api_vms_bind_vfio},
    {"POST", "^/api/vms/bind-host$", VM, api_vms_bind_host},
    {"GET", "^/api/vms/diagnostics$", VM, api_vms_diagnostics},
    {"DELETE", "^/api/vms/isos/(.+)$", VM, api_vms_iso_delete},
    {"POST", "^/api/vms/isos/upload$", VM, api_vms_iso_upload, iso_form_body},
    {"POST", "^/api/vms/isos/upload/chunk$", VM, api_vms_iso_upload_chunk, iso_chunk_body},
    {"POST", "^/api/vms/isos/upload/complete$", VM, api_vms_iso_upload_complete, vm_json_body},
    {"GET", "^/api/vms/isos/upload/status$", VM, api_vms_iso_upload_status},
    {"GET", "^/api/vms/storage$", VM, api_vms_storage},
    {"GET", "^/api/vms/trust-token$", B, api_vms_trust_token},
    {"GET", "^/api/vms/?$", VM, api_vms_list},
    {"POST", "^/api/vms/?$", VM, api_vms_create, vm_json_body},
    {"POST", "^/api/vms/(\\d+)/start$", VM, api_vm_start, vm_json_body},
    {"GET", "^/api/vms/(\\d+)/preflight$", VM, api_vm_preflight},
    {"POST", "^/api/vms/(\\d+)/stop$", VM, api_vm_stop, vm_json_body},
    {"POST", "^/api/vms/(\\d+)/force-stop$", VM, api_vm_stop, vm_json_body},
    {"POST", "^/api/vms/(\\d+)/console$", VM, api_vm_console},
    {"DELETE", "^/api/vms/(\\d+)$", VM, api_vm_delete},
    {"GET", "^/api/vms/(\\d+)/snapshots$", VM, api_vm_snapshots_list},
    {"POST", "^/api/vms/(\\d+)/snapshots$", VM, api_vm_snapshot_create, vm_json_body},
    {"POST", "^/api/vms/(\\d+)/snapshots/restore/(.+)$", VM, api_vm_snapshot_restore},
    {"DELETE", "^/api/vms/(\\d+)/snapshots/(.+)$", VM, api_vm_snapshot_delete},
    {"POST", "^/api/covers/upload$", CTB, api_covers_upload},
    {"GET", "^/api/apps/([0-9]+)/cover$", B, api_apps_cover},
    {"GET", "^/images/vantorel.ico$", none, image_icon},
    {"GET", "^/images/zvqlogo.ico$", none, image_icon},
    {"GET", "^/images/logo-vantorel-45.png$", none, image_logo},
    {"GET", "^/images/zvqlogo\\.svg$", none, image_logo},
    {"GET", "^/assets\\/.+$", none, serve_asset},
  };
  return table;
}

using route_key_t = std::pair<std::string, std::string>;  // method, pattern

// The routes served while the host is still starting. Entries are compared as text with the
// table's patterns, not matched as expressions, so a pattern edited in rows() must be edited here
// in the same way. Otherwise the route silently drops out of the early set.
const std::set<route_key_t> &early_routes() {
  static const std::set<route_key_t> early = {
    {"GET", "^/$"},
    {"GET", "^/welcome/?$"},
    {"GET", "^/password/?$"},
    {"GET", "^/config/?$"},
    {"GET", "^/troubleshooting/?$"},
    {"GET", "^/api/readiness$"},
    {"GET", "^/api/logs$"},
    {"GET", "^/api/config$"},
    {"GET", "^/api/configLocale$"},
    {"GET", "^/images/vantorel.ico$"},
    {"GET", "^/images/zvqlogo.ico$"},
    {"GET", "^/images/logo-vantorel-45.png$"},
    {"GET", "^/images/zvqlogo\\.svg$"},
    {"GET", "^/assets\\/.+$"},
    {"POST", "^/api/config$"},
    {"POST", "^/api/password$"},
    {"POST", "^/api/restart$"},
  };
  return early;
}

// Neither this nor the map below has a lock: both are filled before the server thread exists.
hooks_t installed_hooks;
// Read once, in register_routes(), so a handler stored later has no effect on a server already
// built.
std::map<route_key_t, handler_t> provided_handlers;

// The row's admission before the body is read.
http_server::admit_t admission_of(admission_e admission) {
  switch (admission) {
  case admission_e::vm:
    return vm_route_options(std::nullopt).admit;
  case admission_e::none:
    return {};
  case admission_e::auth:
    return [](const response_ptr &response, const request_ptr &request) { return check_web_auth(response, request); };
  case admission_e::typed_auth:
    // The content type comes first, and a failure there ends the check without looking at the
    // login.
    return [](const response_ptr &response, const request_ptr &request) {
      return require_content_type(response, request, "application/json") && check_web_auth(response, request);
    };
  case admission_e::credentials:
    // The user name is read at each request, not at registration. While it is empty, origin and
    // content type alone decide, which lets the first login be created; once it is set, the same
    // route demands the login with no need to register again.
    return [](const response_ptr &response, const request_ptr &request) {
      return check_origin(response, request) && require_content_type(response, request, "application/json") &&
             (config::core.username.empty() || check_web_auth(response, request));
    };
  }
  // Each enumerator returns above. A new one needs its own case, or its routes would end up here
  // with no check before the body.
  return {};
}

// A handler that throws gets a 500 in the JSON error form, and the server
// goes on with the next request.
handler_t answering_failures(std::string route, handler_t handler) {
  // The closure owns both the label and the handler, since it outlives the registration loop that
  // made them.
  return [route = std::move(route), handler = std::move(handler)](response_ptr response, request_ptr request) {
    try {
      handler(response, request);
      return;
    } catch (const std::exception &e) {
      BOOST_LOG(logging::error) << "Web UI: " << route << " failed: " << e.what();
    } catch (...) {
      BOOST_LOG(logging::error) << "Web UI: " << route << " failed";
    }
    // A handler may throw after it has already replied; a second reply to the same request would
    // break the exchange, so the 500 goes out only when nothing was written.
    if (!response->written()) {
      reply_status_error(response, 500, "Internal Server Error");
    }
  };
}

// Adds the checks that need only the request's headers to the supervised TLS server. Returning
// false ends the request here, after refuse() has answered it; returning true lets it go on to its
// route or default resource.
class web_server_t final : public host_supervision::server<http_server::tls_server_t> {
  using base_t = host_supervision::server<http_server::tls_server_t>;

public:
  using base_t::base_t;

  // Runs before any route, the gate included, and before the body is read.
  bool on_request_headers(const std::shared_ptr<http_server::connection_t> &connection) override {
    auto &request = *connection->request();
    // Tested before the route lookup, so a cross-site PATCH to an unknown path gets 403 and not
    // the answer of the PATCH default.
    if (cross_site_write(request)) {
      BOOST_LOG(logging::info) << "Web UI: [" << peer_text(request) << "] -- cross-site " << request.method()
                               << " refused";
      refuse(connection, 403, "Cross-site request refused", {});
      return false;
    }
    // An unknown path alone is not refused here: GET /nope has no route, but GET has a default
    // resource, so it passes and is answered by reply_not_found. OPTIONS has neither a row nor a
    // default and gets the 405.
    if (!find_route(request) && !find_default(request.method())) {
      // The list names the methods given a default resource in register_routes(); keep the two in
      // step.
      refuse(connection, 405, "Method Not Allowed", "DELETE, GET, PATCH, POST, PUT");
      return false;
    }
    return true;
  }

private:
  // Answers on the bare connection, as no route has been chosen yet. The body is still unread, so
  // the connection cannot be reused: its remaining bytes would be taken for the next request. An
  // empty allow leaves the Allow header out, as for the 403.
  static void refuse(const std::shared_ptr<http_server::connection_t> &connection, int status,
                     const std::string &message, const std::string &allow) {
    auto response = connection->make_response();
    response->close_connection_after_response();
    auto header = json_header();
    // Tells the client what the call above arranges on the server's side.
    header.emplace("Connection", "close");
    if (!allow.empty()) {
      header.emplace("Allow", allow);
    }
    response->write(status, json_text({{"error", message}, {"status", false}, {"status_code", status}}),
                    std::move(header));
  }
};

// Fills the server from the defaults and the table. It must run after the last provide_handler()
// call and before the server starts.
void register_routes(web_server_t &server) {
  server.default_resource("DELETE", bad_request_delete);
  server.default_resource("PATCH", bad_request_patch);
  server.default_resource("POST", bad_request_post);
  server.default_resource("PUT", bad_request_put);
  server.default_resource("GET", reply_not_found);
  for (const auto &row : rows()) {
    // The lookup uses the exact method and pattern text of the row, the key under which
    // provide_handler() stored it.
    const auto provided = provided_handlers.find({row.method, row.pattern});
    // The label for the log, for example "GET ^/api/logs$".
    const auto name = std::string(row.method) + " " + row.pattern;
    http_server::route_options_t options;
    options.body_limit = row.body_limit;
    handler_t handler = provided != provided_handlers.end() ? provided->second : row.handler;
    if (row.admission == admission_e::vm) {
      // Replaces the options as a whole, including the body limit set above, so admission, body
      // type and size of a VM route come from one place.
      options = vm_route_options(row.body);
    } else {
      options.admit = admission_of(row.admission);
    }
    server.resource(row.pattern, row.method, answering_failures(name, std::move(handler)), std::move(options));
  }
  // Wraps the defaults in place, once they are all registered, so a failure in one of them is
  // logged and answered like that of a route.
  for (auto &[method, handler] : server.default_resources()) {
    handler = answering_failures(method + " (no route)", std::move(handler));
  }
}

// The server thread: serves until stopped. Ending any other way shuts the
// whole host down, since the host is useless without its web interface.
void serve(web_server_t &server, std::uint16_t port, const safe::mail_raw_t::event_t<bool> &shutdown) {
  host_threads::name_this_thread("vt-webui-io");
  try {
    // Blocks for as long as the server runs; announce_listening is called back from inside it.
    server.start(announce_listening);
    // A return after a requested stop is the normal end. Any other return counts as a failure of
    // the listener, even without an exception.
    if (host_supervision::stop_requested()) {
      return;
    }
    host_supervision::listener_failed(port, "Listener event loop exited");
  } catch (const std::exception &e) {
    // An error raised while stopping is expected and neither reported nor logged.
    if (host_supervision::stop_requested()) {
      return;
    }
    host_supervision::listener_failed(port, e.what());
    BOOST_LOG(logging::fatal) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << e.what();
  }
  // Wakes start(), which is waiting on the same event and then stops the server and joins this
  // thread.
  shutdown->raise(true);
}

} // namespace

// Replaces the whole set: a member left empty in the new hooks clears one installed before.
void set_hooks(hooks_t hooks) { installed_hooks = std::move(hooks); }
const hooks_t &hooks() { return installed_hooks; }

// Accepts only a pair that the table already has, so it can replace a route's handler but never
// add a route. The pattern is compared as text: "/api/vms" is not found, "^/api/vms/?$" is. A
// second call for the same pair replaces the first.
bool provide_handler(const std::string &method, const std::string &pattern, handler_t handler) {
  for (const auto &row : rows()) {
    if (row.method == method && row.pattern == pattern) {
      provided_handlers[{method, pattern}] = std::move(handler);
      return true;
    }
  }
  return false;
}

// Takes the pattern first, while the set's key has the method first. A pair that is not listed,
// misspelled ones included, gives false.
bool allowed_during_startup(const std::string &pattern, const std::string &method) {
  return early_routes().count({method, pattern}) > 0;
}

void announce_listening(std::uint16_t port) {
  BOOST_LOG(logging::info) << "Configuration UI available at [https://localhost:" << port << "]";
}

// Reads the table and the provided handlers as they are now, without needing a server.
std::vector<route_info_t> route_table() {
  std::vector<route_info_t> table;
  for (const auto &row : rows()) {
    const bool provided = provided_handlers.count({row.method, row.pattern}) > 0;
    table.push_back({row.method, row.pattern, provided || static_cast<bool>(row.handler)});
  }
  return table;
}

void start() {
  auto shutdown = mail::hub->event(mail::shutdown);
  // Checked before anything is built, so a stop during start-up opens no port.
  if (host_supervision::stop_requested()) {
    return;
  }
  const auto port = net::port_from_offset(net::offset_web_config);
  http_server::config_t settings;
  settings.address = std::string(net::any_address_text(net::family_from_name(config::core.address_family)));
  settings.port = port;
  settings.reuse_address = true;
  // Headers are short and get 5 seconds; the body gets 300, as the same server also takes ISO
  // uploads.
  settings.header_timeout = 5s;
  settings.content_timeout = 300s;

  // No client certificates are asked for: the login is Basic authentication.
  web_server_t server(config::nvhttp.cert, config::nvhttp.pkey, settings);
  // A bad certificate or key throws while the server is constructed, before the thread exists, so
  // nothing has to be joined on that path.
  register_routes(server);
  if (host_supervision::enabled()) {
    // The gate is applied after registration, when the routes it guards are in the server.
    host_supervision::guard_routes(server, allowed_during_startup);
  }

  // The thread borrows server and shutdown by reference. Both are locals of this function, so it
  // must not return before the join below.
  std::thread thread([&server, port, &shutdown] { serve(server, port, shutdown); });
  // Waits here until the event is raised, by serve() after a failure or by another part of the
  // host.
  shutdown->view();
  // Makes the blocking call in serve() return; joining without it would wait forever on a healthy
  // server.
  server.stop();
  thread.join();
  // Comes after the join, when no handler can run any more and so none can begin another download.
  finish_cover_downloads();
}

} // namespace confighttp
