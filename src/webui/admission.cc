#include "src/webui/admission.h"

#include "config.h"
#include "crypto.h"
#include "logging.h"
#include "net.h"
#include "src/gamestream/host_creds.h"

#include <boost/algorithm/string/predicate.hpp>
#include <openssl/crypto.h>

#include <array>
#include <locale>

namespace confighttp {

namespace {

// The scheme word "Basic" and its blank; not examined.
constexpr std::size_t scheme_length = 6;

bool equal_ignoring_case(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) {
    return false;
  }
  const std::locale loc;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], loc) != std::toupper(b[i], loc)) {
      return false;
    }
  }
  return true;
}

// Equal texts of equal length, in time that does not depend on where they differ.
bool equal_in_constant_time(const std::string &a, const std::string &b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

} // namespace

std::string peer_text(const http_server::request_t &request) {
  return net::normalized_address_text(request.remote_endpoint().address());
}

std::optional<std::string> base64_decode(std::string_view text) {
  for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) {
    text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<unsigned>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

bool credentials_match(const std::string &username, const std::string &password) {
  const auto &core = config::core;
  // Both comparisons always run, so the time taken tells nothing about which failed.
  const bool name_ok = equal_ignoring_case(username, core.username);
  const bool hash_ok = equal_in_constant_time(crypto::sha256_hex(password + core.salt), core.password);
  return name_ok && hash_ok;
}

bool check_origin(const response_ptr &response, const request_ptr &request) {
  const auto address = peer_text(*request);
  if (net::origin_of_address(request->remote_endpoint().address()) <= http::web_ui_access.load()) {
    return true;
  }
  BOOST_LOG(logging::info) << "Web UI: [" << address << "] -- denied";
  response->write(403, {}, {{"Content-Length", "0"}});
  return false;
}

bool check_web_auth(const response_ptr &response, const request_ptr &request) {
  if (!check_origin(response, request)) {
    return false;
  }
  if (config::core.username.empty()) {
    reply_redirect(response, request, "/welcome");
    return false;
  }
  const auto *authorization = request->find_header("authorization");
  if (authorization && authorization->size() >= scheme_length) {
    const auto decoded = base64_decode(std::string_view(*authorization).substr(scheme_length)).value_or("");
    const auto colon = decoded.find(':');
    if (colon != std::string::npos && colon + 1 < decoded.size() &&
        credentials_match(decoded.substr(0, colon), decoded.substr(colon + 1))) {
      return true;
    }
  }
  reply_unauthorized(response, request);
  return false;
}

void reply_unauthorized(const response_ptr &response, const request_ptr &request) {
  BOOST_LOG(logging::info) << "Web UI: [" << peer_text(*request) << "] -- not authorized";
  auto header = json_header();
  header.emplace("WWW-Authenticate", R"(Basic realm="Vantorel Gamestream Host", charset="UTF-8")");
  response->write(401, json_text({{"error", "Unauthorized"}, {"status", false}, {"status_code", 401}}),
                  std::move(header));
}

void reply_redirect(const response_ptr &response, const request_ptr &request, const std::string &location) {
  BOOST_LOG(logging::info) << "Web UI: [" << peer_text(*request) << "] -- not authorized";
  http_server::header_map_t header{{"Location", location}, {"Content-Length", "0"}};
  add_frame_deny_header(header);
  add_csp_header(header);
  response->write(307, {}, std::move(header));
}

bool cross_site_write(const http_server::request_t &request) {
  const auto &method = request.method();
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") {
    return false;
  }
  const auto *fetch_site = request.find_header("Sec-Fetch-Site");
  if (fetch_site && boost::iequals(*fetch_site, "cross-site")) {
    return true;
  }
  const auto *origin = request.find_header("Origin");
  if (!origin) {
    return false;  // not sent by a browser on another page's behalf
  }
  const auto *host = request.find_header("Host");
  return !host || !boost::iequals(*origin, "https://" + *host);
}

} // namespace confighttp
