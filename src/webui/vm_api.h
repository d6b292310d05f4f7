// The conventions that every VM endpoint of the web API keeps, in one place,
// so that each handler only does its own work.
//
// Admission, on the request's header alone, before a byte of its body is
// read: the route table gives a VM route `admission_e::vm` and, when it takes
// a body, a vm_body_t; vm_route_options() turns that into
//   1. the login (check_web_auth: 403, 307 to "/welcome", 401 or 429);
//   2. for a request that carries a body, the route's media type
//      (require_content_type: 400 "Content type not provided" or "Content
//      type mismatch"); a request without a body needs no type;
//   3. the route's body limit (the server answers 413 above it, unread).
// These refusals and the start-up gate's 503 "Initializing" are the only
// answers of a VM route that are not HTTP 200.
//
// The handler runs its work through serve_vm_request():
//   1. check_web_auth again, so that a handler called on its own is gated too;
//   2. log_request (debug lines), unless the route is polled (vm_log_e::quiet);
//   3. the work, which returns the reply object, inside one guard;
//   4. reply_json: HTTP 200, compact JSON, members in name order.
// A reply is vm_success() ({"status": true} and the endpoint's members) or
// vm_failure() ({"status": false, "error": text} and any members). What the
// guard catches is answered as a failure, never with silence:
//   - std::filesystem::filesystem_error: "File system error at '<path>': "
//     and the system's words (the host cannot read or change its files);
//   - any other std::exception: "Invalid request: " and its text (a VM id
//     that is no number, a body that is no JSON or holds a member of the
//     wrong type), the JSON library's messages without their
//     "[json.exception...]" tag.
// The guard undoes nothing: work done before the exception stays done.
//
// Identity: a browser ties a request on one VM to this host ("host_uuid",
// compared byte for byte with vm_host_uuid()) and to one libvirt domain
// ("vm_uuid"), so that a stale page never acts on another host or on another
// domain that has come to bear the same VM id. vm_identity_reply() is the
// answer that tells the browser both, with a GPU-start preflight's outcome.
//
//   void api_vm_thing(response_ptr response, request_ptr request) {
//     serve_vm_request(response, request, [&] {
//       const auto body = vm_request_json(*request);
//       ...
//       return ok ? vm_success({{"vm_id", id}}) : vm_failure("Cannot do it");
//     });
//   }
//
// Threads: the web server's thread only.
#pragma once

#include "src/http/http_server.h"
#include "src/webui/replies.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace confighttp {

// The body a VM route takes: its media type (compared without parameters
// and letter case) and the most bytes the server reads into memory for it.
struct vm_body_t {
  std::string_view type;
  std::size_t limit;
};

// A JSON request body; 64 KiB is far more than any VM request holds.
inline constexpr vm_body_t vm_json_body{"application/json", 64 * 1024};

// The admission and body limit of a VM route (above), for the route table.
// Without a body rule the route takes the login and a body of at most
// 64 KiB, which it does not read.
http_server::route_options_t vm_route_options(std::optional<vm_body_t> body);

enum class vm_log_e {
  logged,  // log_request once the login passed
  quiet,   // a route the page polls: no request lines
};

// Runs a VM handler: the login, the request log, the work inside the guard,
// and its reply object sent with reply_json.
void serve_vm_request(const response_ptr &response, const request_ptr &request,
                      const std::function<nlohmann::json()> &work, vm_log_e log = vm_log_e::logged);

// {"status": true} with the members of `members` (an object).
nlohmann::json vm_success(nlohmann::json members = nlohmann::json::object());
// {"status": false, "error": error} with the members of `members`.
nlohmann::json vm_failure(const std::string &error, nlohmann::json members = nlohmann::json::object());

// The guard's reply for an exception (exposed for handlers that answer later,
// from another thread).
nlohmann::json vm_failure_of(const std::exception &e);

// The VM id of a route "^/api/vms/(\d+)...": its first group read by
// std::stoi, which throws ("stoi") for a number beyond 32 bits.
std::int32_t vm_id_of(const http_server::request_t &request);

// The whole body parsed as one strict JSON document (no comments); throws the
// JSON library's parse error, for an empty body too.
nlohmann::json vm_request_json(const http_server::request_t &request);

// vm_request_json() of a body that must be an object; any other document
// throws std::invalid_argument("Expected a JSON object").
nlohmann::json vm_request_object(const http_server::request_t &request);

// The first value of a query argument (decoded, names without regard to
// case); nothing when it is absent.
std::optional<std::string> vm_query_value(const http_server::request_t &request, const std::string &name);

// The host's unique id (the state file's "uniqueid").
std::string vm_host_uuid();

// The identity reply of a preflight outcome: vm::preflight_result_t, or any
// record with its members. "error" is empty when the outcome's status is
// true, else its message; "protocol" is always 1.
template <class Outcome>
nlohmann::json vm_identity_reply(std::int32_t vm_id, const Outcome &outcome) {
  return {
    {"status", outcome.status},
    {"protocol", 1},
    {"vm_id", vm_id},
    {"vm_uuid", outcome.vm_uuid},
    {"host_uuid", vm_host_uuid()},
    {"code", outcome.code},
    {"message", outcome.message},
    {"error", outcome.status ? std::string() : std::string(outcome.message)},
    {"next_action", outcome.next_action},
    {"already_assigned", outcome.already_assigned},
    {"requires_vm_restart", outcome.requires_vm_restart},
  };
}

} // namespace confighttp
