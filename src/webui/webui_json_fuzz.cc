// The JSON bodies of the web server's endpoints as a signed-in browser sends
// them: POST /api/pin, /api/password, /api/auth/users, /api/clients/unpair,
// /api/config, /api/apps, /api/covers/upload, the user name of DELETE
// /api/auth/users/NAME and the position of DELETE /api/apps/N. The input's first byte
// chooses the endpoint, the rest is the body (or the name). The requests go
// through the HTTP server layer on loopback; every reply must be JSON.
//
// The users database and the credentials file lie where they cannot be
// written, so a valid body ends at "Auth DB error" or a failed save instead
// of hashing a password (a second each) or changing the login mid-run. The
// configuration file, apps.json and covers lie in the scratch directory; no
// URL can name the cover-art host, so no cover is ever downloaded.
#include "src/config/config.h"
#include "src/gamestream/host_creds.h"
#include "src/webui/confighttp.h"
#include "src/webui/handlers.h"

#include "fuzz/fuzz_kit.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace {

// "owner:correct horse"
constexpr const char *authorization = "Basic b3duZXI6Y29ycmVjdCBob3JzZQ==";

struct endpoint_t {
  const char *method;
  const char *target;  // the user name follows a target ending in '/'
};
constexpr endpoint_t endpoints[] = {
    {"POST", "/api/pin"},
    {"POST", "/api/password"},
    {"POST", "/api/auth/users"},
    {"POST", "/api/clients/unpair"},
    {"DELETE", "/api/auth/users/"},
    {"POST", "/api/config"},
    {"POST", "/api/apps"},
    {"POST", "/api/covers/upload"},
    {"DELETE", "/api/apps/"},
};

std::unique_ptr<vt::fuzz::plain_server_t> make_server() {
  const auto dir = vt::fuzz::scratch_dir() / "home/.config/vantorel";
  config::nvhttp.pkey = (dir / "credentials/cakey.pem").string();
  config::nvhttp.cert = (dir / "credentials/cacert.pem").string();
  config::nvhttp.file_state = (dir / "vantorel_state.json").string();
  config::core.credentials_file = (dir / "credentials.json").string();
  std::filesystem::create_directories(dir);
  vt::fuzz::check(http::save_user_creds(config::core.credentials_file, "owner", "correct horse", 4) == 0,
                  "save_user_creds");
  vt::fuzz::check(http::init() == 0, "http::init");
  std::ofstream(dir / "blocker") << "a file where a directory would have to be";
  config::core.credentials_file = (dir / "blocker/credentials.json").string();
  config::core.auth_db_path = (dir / "blocker/vantorel_users.db").string();
  config::core.config_file = (dir / "vantorel.conf").string();
  config::stream.file_apps = (dir / "apps.json").string();
  std::ofstream(config::stream.file_apps) << R"({"env":{},"apps":[{"name":"a"},{"name":"b"}]})";
  config::nvhttp.cover_art_host = "no such host";  // a URL's host never holds a blank
  confighttp::set_hooks({.pin = [](const std::string &pin, const std::string &) { return pin == "1234"; },
                         .probe_status = {}});

  auto server = std::make_unique<vt::fuzz::plain_server_t>();
  server->resource("^/api/pin$", "POST", confighttp::api_pin);
  server->resource("^/api/password$", "POST", confighttp::api_password_save);
  server->resource("^/api/auth/users$", "POST", confighttp::api_users_add);
  server->resource("^/api/clients/unpair$", "POST", confighttp::api_clients_unpair);
  server->resource("^/api/auth/users/([A-Za-z0-9_.-]+)$", "DELETE", confighttp::api_users_delete);
  server->resource("^/api/config$", "POST", confighttp::api_config_save);
  server->resource("^/api/apps$", "POST", confighttp::api_apps_save);
  server->resource("^/api/covers/upload$", "POST", confighttp::api_covers_upload);
  server->resource("^/api/apps/([0-9]+)$", "DELETE", confighttp::api_apps_delete);
  server->default_resource("DELETE", [](confighttp::response_ptr response, confighttp::request_ptr) {
    response->write(400, R"({"error":"no such route","status":false})");
  });
  return server;
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string request_for(const endpoint_t &endpoint, std::string_view body) {
  std::string target = endpoint.target;
  if (target.back() == '/') {
    target += percent_encoded(body);
    body = {};
  }
  return std::string(endpoint.method) + ' ' + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: " + authorization +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  static vt::fuzz::loopback_server_t server(make_server());
  (void)ready;
  if (size == 0) {
    return 0;
  }
  const auto &endpoint = endpoints[data[0] % std::size(endpoints)];
  if (std::string_view(endpoint.target).rfind("/api/apps", 0) == 0) {
    std::ofstream(config::stream.file_apps) << R"({"env":{},"apps":[{"name":"a"},{"name":"b"}]})";
  }
  const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto reply = server.exchange(request_for(endpoint, body));
  vt::fuzz::check(vt::fuzz::begins_like_http_reply(reply) && !reply.empty(), "no HTTP reply");
  const auto end_of_head = reply.find("\r\n\r\n");
  vt::fuzz::check(end_of_head != std::string::npos, "a reply without the end of its header");
  const auto reply_body = reply.substr(end_of_head + 4);
  // 404s of names the route pattern refuses have no body.
  if (!reply_body.empty()) {
    vt::fuzz::check(!nlohmann::json::parse(reply_body, nullptr, false).is_discarded(), "a reply body that is not JSON");
  }
  return 0;
}
