/*
 * Carries VM requests from admission to reply. vm_route_options builds the check that runs on a
 * request's header, and serve_vm_request later repeats the login, runs the handler's work and
 * sends the object it returns. Helpers such as vm_id_of and vm_request_object report bad input by
 * throwing, so they belong inside that work, where vm_failure_of turns the exception into a reply.
 */
#include "src/webui/vm_api.h"

#include "src/gamestream/host_creds.h"
#include "src/webui/admission.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace confighttp {

namespace {

// Whether the request announces a body. Chunked bodies are refused by the
// server before admission, so the length says it all.
bool carries_body(const http_server::request_t &request) {
  const auto *length = request.find_header("content-length");
  // Looks for a character other than zeros and blanks instead of parsing a number, so no length
  // can overflow: "0" and "000" mean no body, "10" means one.
  return length && length->find_first_not_of("0 \t") != std::string::npos;
}

// The JSON library's message without the tag in front of it
// ("[json.exception.parse_error.101] parse error at ..." -> "parse error at ...").
std::string plain_text(const char *what) {
  std::string_view text(what);
  // rfind with position 0 tests only the start of the text, so a tag further on is left alone.
  if (text.rfind("[json.exception.", 0) == 0) {
    if (const auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

nlohmann::json with_members(nlohmann::json reply, nlohmann::json members) {
  for (auto &[name, value] : members.items()) {
    // A member given by the caller replaces one of the same name already in the reply, including
    // "status" or "error".
    reply[name] = std::move(value);
  }
  return reply;
}

} // namespace

http_server::route_options_t vm_route_options(std::optional<vm_body_t> body) {
  http_server::route_options_t options;
  // A route that takes no body has no use for the server's large default.
  options.body_limit = body ? body->limit : vm_json_body.limit;
  // The body rule is captured by value because the callback outlives this call. Its type is only a
  // view, so the text behind it must live as long as the route.
  options.admit = [body](const response_ptr &response, const request_ptr &request) {
    if (!check_web_auth(response, request)) {
      return false;
    }
    // The login comes first, so a peer without one gets no verdict on its media type. On a
    // mismatch require_content_type has already answered.
    return !body || !carries_body(*request) || require_content_type(response, request, std::string(body->type));
  };
  return options;
}

void serve_vm_request(const response_ptr &response, const request_ptr &request,
                      const std::function<nlohmann::json()> &work, vm_log_e log) {
  if (!check_web_auth(response, request)) {
    return;
  }
  if (log == vm_log_e::logged) {
    log_request(request);
  }
  nlohmann::json reply;
  try {
    // The work runs before this function returns, so its lambda may capture the handler's locals
    // by reference.
    reply = work();
  } catch (const std::exception &e) {
    reply = vm_failure_of(e);
  }
  reply_json(response, reply);
}

nlohmann::json vm_success(nlohmann::json members) { return with_members({{"status", true}}, std::move(members)); }

nlohmann::json vm_failure(const std::string &error, nlohmann::json members) {
  return with_members({{"status", false}, {"error", error}}, std::move(members));
}

nlohmann::json vm_failure_of(const std::exception &e) {
  // This type is tested first because it also derives from std::exception and would otherwise be
  // reported as an invalid request.
  if (const auto *fs_error = dynamic_cast<const std::filesystem::filesystem_error *>(&e)) {
    const auto &path = fs_error->path1();
    return vm_failure((path.empty() ? std::string("File system error: ") : "File system error at '" + path.string() + "': ") +
                      fs_error->code().message());
  }
  return vm_failure("Invalid request: " + plain_text(e.what()));
}

std::int32_t vm_id_of(const http_server::request_t &request) {
  const auto &groups = request.path_match();
  // Group 0 is the whole match, so the id is in group 1. Without that group, the empty string
  // makes std::stoi throw, rather than some VM being picked by default.
  return std::stoi(groups.size() > 1 ? groups[1] : std::string());
}

nlohmann::json vm_request_json(const http_server::request_t &request) {
  // The arguments after the text are: no callback, throw on errors, and do not skip comments.
  return nlohmann::json::parse(request.content(), nullptr, true, false);
}

nlohmann::json vm_request_object(const http_server::request_t &request) {
  auto body = vm_request_json(request);
  if (!body.is_object()) {
    throw std::invalid_argument("Expected a JSON object");
  }
  return body;
}

std::string vm_host_uuid() { return http::unique_id(); }

std::optional<std::string> vm_query_value(const http_server::request_t &request, const std::string &name) {
  const auto query = request.parse_query();
  const auto found = query.find(name);
  // An argument that is present but empty yields an empty string, which callers can tell from an
  // absent one.
  if (found == query.end()) {
    return std::nullopt;
  }
  return found->second;
}

} // namespace confighttp
