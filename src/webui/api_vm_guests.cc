// The guest side of the VM endpoints: the trust token an administrator hands
// to a guest, and the guest's registration, heartbeat and deregistration.
// The three guest endpoints are open to any peer: the token is their only
// proof, and the VM manager decides. Their replies are always 200 with a
// compact JSON object and no frame headers (a guest is no browser).
#include "src/webui/handlers.h"

#include "src/core/logging.h"
#include "src/vm/vm_manager.h"
#include "src/webui/admission.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace confighttp {

namespace {

using json = nlohmann::json;

void reply_guest(const response_ptr &response, const json &value) {
  response->write(200, json_text(value), {{"Content-Type", "application/json"}});
}

// The JSON library's messages begin with its own code in brackets; the guest
// reads the words after it.
std::string in_words(const std::exception &e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string::npos) {
      text.erase(0, end + 2);
    }
  }
  return text;
}

json body_object(const request_ptr &request) {
  auto body = json::parse(request->content());
  if (!body.is_object()) {
    throw std::invalid_argument("the body is not a JSON object");
  }
  return body;
}

// Any JSON number or a boolean, as a signed 32-bit integer; a number beyond
// that range is refused rather than wrapped onto another port or VM id.
std::int32_t number_member(const json &body, const char *name, std::int32_t fallback) {
  const auto it = body.find(name);
  if (it == body.end()) {
    return fallback;
  }
  if (it->is_boolean()) {
    return it->get<bool>() ? 1 : 0;
  }
  if (!it->is_number()) {
    throw std::invalid_argument(std::string("\"") + name + "\" must be a number");
  }
  const double value = it->get<double>();
  if (!(std::trunc(value) >= std::numeric_limits<std::int32_t>::min() &&
        std::trunc(value) <= std::numeric_limits<std::int32_t>::max())) {
    throw std::out_of_range(std::string("\"") + name + "\" is out of range");
  }
  if (it->is_number_integer()) {
    return static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  return static_cast<std::int32_t>(std::trunc(value));
}

std::string text_member(const json &body, const char *name) {
  const auto it = body.find(name);
  if (it == body.end()) {
    return {};
  }
  if (!it->is_string()) {
    throw std::invalid_argument(std::string("\"") + name + "\" must be a text");
  }
  return it->get<std::string>();
}

bool bool_member(const json &body, const char *name) {
  const auto it = body.find(name);
  if (it == body.end()) {
    return false;
  }
  if (!it->is_boolean()) {
    throw std::invalid_argument(std::string("\"") + name + "\" must be true or false");
  }
  return it->get<bool>();
}

// The members in the message's order, so the first wrong one is reported.
vm::GuestRegistration registration_of(const json &body) {
  vm::GuestRegistration r;
  r.vm_id = number_member(body, "vm_id", 0);
  r.vm_name = text_member(body, "vm_name");
  r.internal_ip = text_member(body, "internal_ip");
  r.vantorel_port = number_member(body, "vantorel_port", r.vantorel_port);
  r.vantorel_https_port = number_member(body, "vantorel_https_port", r.vantorel_https_port);
  r.rtsp_port = number_member(body, "rtsp_port", r.rtsp_port);
  r.video_udp_port = number_member(body, "video_udp_port", r.video_udp_port);
  r.audio_udp_port = number_member(body, "audio_udp_port", r.audio_udp_port);
  r.control_udp_port = number_member(body, "control_udp_port", r.control_udp_port);
  r.hdr_supported = bool_member(body, "hdr_supported");
  r.token = text_member(body, "token");
  if (const auto codecs = body.find("codecs"); codecs != body.end() && codecs->is_array()) {
    for (const auto &codec : *codecs) {
      if (!codec.is_string()) {
        throw std::invalid_argument("every element of \"codecs\" must be a text");
      }
      r.codecs.push_back(codec.get<std::string>());
    }
  }
  r.cert_sha256 = text_member(body, "cert_sha256");
  return r;
}

struct identity_t {
  std::int32_t vm_id;
  std::string token;
};

identity_t identity_of(const request_ptr &request) {
  const auto body = body_object(request);
  return {number_member(body, "vm_id", -1), text_member(body, "token")};
}

// A guest endpoint: the request logged, its work, the exception reply on any
// standard exception.
template <class F>
void guest_exchange(const response_ptr &response, const request_ptr &request, const char *error_prefix, F &&work) {
  log_request(request);
  try {
    reply_guest(response, work());
  } catch (const std::exception &e) {
    reply_guest(response, {{"error", error_prefix + in_words(e)}, {"status", false}});
  }
}

json identity_refused() {
  return {{"error", "Invalid VM identity"}, {"status", false}};
}

} // namespace

void api_vms_trust_token(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  // The token replaces a pending one: a page of another site must not be
  // able to make the browser throw the administrator's token away.
  if (cross_site(*request)) {
    BOOST_LOG(logging::info) << "Web UI: [" << peer_text(*request) << "] -- cross-site trust token refused";
    reply_status_error(response, 403, "Cross-site request refused");
    return;
  }
  log_request(request);
  const auto query = request->parse_query();
  std::int32_t vm_id = 0;
  if (const auto it = query.find("vm_id"); it != query.end()) {
    const auto number = leading_number(it->second);
    if (!number) {
      reply_json(response, {{"error", "Invalid request: stoi"}, {"status", false}});
      return;
    }
    vm_id = static_cast<std::int32_t>(*number);
  }
  const auto token = vm::generate_token_hex();
  if (token.empty()) {
    reply_json(response, {{"error", "No random token could be made"}, {"status", false}});
    return;
  }
  json reply = {{"status", true}, {"token", token}};
  if (vm_id >= 0) {
    vm::VmManager::instance().store_pending_token(vm_id, token);
    reply["vm_id"] = vm_id;
  }
  reply_json(response, reply);
}

void api_vm_register(response_ptr response, request_ptr request) {
  guest_exchange(response, request, "Registration error: ", [&]() -> json {
    const auto registration = registration_of(body_object(request));
    std::int32_t session = -1;
    if (!vm::VmManager::instance().on_guest_registered(registration, peer_text(*request), session)) {
      return {{"error", "Invalid VM identity, endpoint or trust token"}, {"status", false}};
    }
    auto &proxy = vm::GuestProxyManager::instance();
    const auto nonce = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    return {{"status", true},
            {"session_nonce", std::to_string(nonce)},
            {"proxy_ready", session >= 0},
            {"proxy_https_port", proxy.https_port(session)},
            {"proxy_http_port", proxy.http_port(session)}};
  });
}

void api_vm_heartbeat(response_ptr response, request_ptr request) {
  guest_exchange(response, request, "Heartbeat error: ", [&]() -> json {
    const auto guest = identity_of(request);
    if (guest.vm_id < 0 || !vm::VmManager::instance().on_guest_heartbeat(guest.vm_id, guest.token)) {
      return identity_refused();
    }
    return {{"status", true}};
  });
}

void api_vm_deregister(response_ptr response, request_ptr request) {
  guest_exchange(response, request, "Deregister error: ", [&]() -> json {
    const auto guest = identity_of(request);
    if (guest.vm_id < 0 || !vm::VmManager::instance().deregister_guest(guest.vm_id, guest.token)) {
      return identity_refused();
    }
    return {{"status", true}};
  });
}

} // namespace confighttp
