#include "src/webui/admission.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/host_creds.h"
#include "src/net/net.h"

#include "src/http/http_creds.h"
#include "src/webui/login_throttle.h"

#include <boost/algorithm/string/predicate.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <locale>
#include <mutex>

namespace confighttp {

namespace {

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

std::optional<basic_credentials_t> basic_credentials(std::string_view value) {
  constexpr std::string_view scheme = "basic";
  if (value.size() <= scheme.size() || !boost::iequals(value.substr(0, scheme.size()), scheme) ||
      (value[scheme.size()] != ' ' && value[scheme.size()] != '\t')) {
    return std::nullopt;
  }
  value.remove_prefix(scheme.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  // Anything after the token (a blank, a second token) makes it no token.
  const auto decoded = base64_decode(value);
  if (!decoded) {
    return std::nullopt;
  }
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon + 1 == decoded->size()) {
    return std::nullopt;  // no password, or an empty one
  }
  return basic_credentials_t{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

namespace {

// Logins that passed, so that the browser's credentials, sent again with every
// request, cost a keyed hash rather than a bcrypt run each time. Each entry is
// an HMAC under a key made at start over the stored hash, the user name and
// the password, so a changed login matches no old entry and the table holds
// nothing a reader of memory could turn back into a password.
class login_cache_t {
public:
  bool contains(const std::string &username, const std::string &password) {
    const auto digest = digest_of(username, password);
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const digest_t &entry) {
      return CRYPTO_memcmp(entry.data(), digest.data(), digest.size()) == 0;
    });
  }
  void add(const std::string &username, const std::string &password) {
    const auto digest = digest_of(username, password);
    std::lock_guard lock(mutex_);
    entries_[next_++ % entries_.size()] = digest;
  }

private:
  using digest_t = std::array<unsigned char, 32>;
  digest_t digest_of(const std::string &username, const std::string &password) const {
    const std::locale loc;
    std::string material = config::core.password + '\0';
    for (const char c : username) {
      material.push_back(std::toupper(c, loc));
    }
    material += '\0' + password;
    digest_t digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char *>(material.data()),
         material.size(), digest.data(), &length);
    OPENSSL_cleanse(material.data(), material.size());
    return digest;
  }

  const std::string key_ = crypto::random_bytes(32);
  std::mutex mutex_;
  std::array<digest_t, 8> entries_{};  // zero digests match no HMAC in practice
  std::size_t next_ = 0;
};

login_cache_t &login_cache() {
  static login_cache_t cache;  // made at first use: its key comes from the random source
  return cache;
}
login_throttle_t login_throttle;

// A password stored by an older host in the salted SHA-256 form is stored
// again as bcrypt once it is known to be right; the file keeps its members.
void upgrade_stored_password(const std::string &password) {
  const auto &file = config::core.credentials_file;
  const auto username = config::core.username;
  if (http::save_user_creds(file, username, password) == 0 && http::reload_user_creds(file) == 0) {
    BOOST_LOG(logging::info) << "Web UI: the stored password was rewritten as bcrypt";
  } else {
    BOOST_LOG(logging::warning) << "Web UI: the stored password could not be rewritten as bcrypt";
  }
}

} // namespace

bool credentials_match(const std::string &username, const std::string &password) {
  const auto &core = config::core;
  if (core.password.empty()) {
    return false;
  }
  const bool name_ok = equal_ignoring_case(username, core.username);
  if (name_ok && login_cache().contains(username, password)) {
    return true;
  }
  // The password check runs whether or not the name matched, so the time
  // taken tells nothing about which failed.
  const auto check = http::check_web_password(password, core.salt, core.password);
  if (!name_ok || check == http::password_check_e::wrong) {
    return false;
  }
  if (check == http::password_check_e::right_but_old) {
    upgrade_stored_password(password);
  }
  login_cache().add(username, password);
  return true;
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
  if (!authorization) {
    // A browser's first request carries no login; that is no guess.
    reply_unauthorized(response, request);
    return false;
  }
  const auto peer = login_throttle_t::key_of(request->remote_endpoint().address());
  if (const auto wait = login_throttle.wait_left(peer, login_throttle_t::now()); wait.count() > 0) {
    reply_too_many_failures(response, wait);
    return false;
  }
  if (const auto credentials = basic_credentials(*authorization);
      credentials && credentials_match(credentials->username, credentials->password)) {
    login_throttle.succeeded(peer);
    request->mark_peer_verified();  // a full listener sheds a logged-in connection last
    return true;
  }
  // The wait counts from when the check failed, not from when it began: a slow
  // password hash must not eat into it.
  if (login_throttle.failed(peer, login_throttle_t::now())) {
    BOOST_LOG(logging::warning) << "Web UI: [" << peer_text(*request) << "] -- " << login_throttle_t::free_failures
                                << " failed logins; further attempts from this address wait, from "
                                << login_throttle_t::first_wait.count() << " s doubling to "
                                << login_throttle_t::longest_wait.count() << " s";
  }
  reply_unauthorized(response, request);
  return false;
}

void reply_too_many_failures(const response_ptr &response, std::chrono::seconds wait) {
  auto header = json_header();
  header.emplace("Retry-After", std::to_string(wait.count()));
  response->write(429,
                  json_text({{"error", "Too many failed logins from this address; try again in " +
                                         std::to_string(wait.count()) + " s"},
                             {"status", false},
                             {"status_code", 429}}),
                  std::move(header));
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
  add_nosniff_header(header);
  response->write(307, {}, std::move(header));
}

bool cross_site_write(const http_server::request_t &request) {
  const auto &method = request.method();
  return (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") && cross_site(request);
}

bool cross_site(const http_server::request_t &request) {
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
