// Who may use the web interface: the peer's network origin against the Web UI
// access level, the first-run redirect while no web credentials exist, HTTP
// Basic authentication against the web credentials, and the refusal of writes
// that a browser sends on behalf of another site.
//
// There are no sessions: every request carries the credentials again. Each
// check writes its own refusal; the handler only tests the result.
//
// Threads: the web server's thread, inside a handler (or its request hook).
// The credentials and the access level change only on that thread.
#pragma once

#include "src/webui/replies.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace confighttp {

// True when the peer is within the access level; else it has answered 403.
bool check_origin(const response_ptr &response, const request_ptr &request);
// True when the request may go on; else it has answered 403, 307 to
// "/welcome" (no credentials yet), 401, or 429 while the peer's address must
// wait after failed logins (login_throttle.h).
bool check_web_auth(const response_ptr &response, const request_ptr &request);
// 429 with the time left (Retry-After and the message) for an address whose
// logins failed too often.
void reply_too_many_failures(const response_ptr &response, std::chrono::seconds wait);
// 401 with the JSON body and WWW-Authenticate, logged.
void reply_unauthorized(const response_ptr &response, const request_ptr &request);
// 307 to `location`, logged like a refused login.
void reply_redirect(const response_ptr &response, const request_ptr &request, const std::string &location);

// The user name matches the configured one without regard to case and the
// password matches the stored hash (bcrypt, or the older salted SHA-256, which
// is then rewritten as bcrypt).
bool credentials_match(const std::string &username, const std::string &password);

struct basic_credentials_t {
  std::string username;
  std::string password;  // every byte as sent, NUL bytes included
};
// The user name and password of an Authorization value: the scheme "Basic" in
// any letter case, blanks, then one standard Base64 token of user name, ":"
// and a password that is not empty (further colons belong to the password).
// Nothing for any other form, trailing bytes included.
std::optional<basic_credentials_t> basic_credentials(std::string_view value);

// Standard Base64 (padding optional); nothing when the text does not decode.
std::optional<std::string> base64_decode(std::string_view text);

// A POST, PUT, PATCH or DELETE that a browser sent for a page of another site:
// an Origin other than this server's own ("https://" and the Host header), or
// "Sec-Fetch-Site: cross-site". Browsers resend cached Basic credentials, so
// without this any page the owner visits could change the host.
bool cross_site_write(const http_server::request_t &request);
// The same test for any method (a GET that changes something).
bool cross_site(const http_server::request_t &request);

// The peer's address as the log shows it (IPv4-mapped IPv6 as IPv4).
std::string peer_text(const http_server::request_t &request);

} // namespace confighttp
