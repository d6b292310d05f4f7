// GET /pair as a client sends it, phase after phase: uniqueid, phrase, the salt,
// the PEM client certificate in hex, the challenges and secrets in hex, and
// the user name and password of credential pairing. A phase-1 request that
// waits for its PIN gets one at once (the query's fuzzpin and fuzzname, as if
// typed in the web interface); one whose PIN is refused is let go unanswered.
//
// The input holds one request per line; a line starting with '!' is sent as
// if over HTTPS. The requests go through the HTTP server layer, driven on
// this thread; the keys, certificate and server are made once.
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/pair.h"

#include "fuzz/fuzz_kit.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using nvhttp::tunnel_e;

std::string query_arg(const nvhttp::request_ptr &request, const char *name, const char *fallback) {
  const auto args = request->parse_query();
  const auto it = args.find(name);
  return it == args.end() ? fallback : it->second;
}

http_server::handler_t pair_then_pin(tunnel_e tunnel) {
  return [tunnel](nvhttp::response_ptr response, nvhttp::request_ptr request) {
    const auto pin = query_arg(request, "fuzzpin", "1234");
    const auto name = query_arg(request, "fuzzname", "fuzz device");
    nvhttp::pair(tunnel, std::move(response), request);
    // A PIN that pin() refuses leaves the request waiting, as for a user who
    // never types one: forget it, which closes its connection unanswered.
    if (nvhttp::waiting_pair_session_count() > 0 && !nvhttp::pin(pin, name)) {
      nvhttp::clear_pair_sessions();
    }
  };
}

std::unique_ptr<vt::fuzz::plain_server_t> make_server() {
  const auto dir = vt::fuzz::scratch_dir() / "home/.config/vantorel";
  config::nvhttp.pkey = (dir / "credentials/cakey.pem").string();
  config::nvhttp.cert = (dir / "credentials/cacert.pem").string();
  config::nvhttp.file_state = (dir / "vantorel_state.json").string();
  config::core.credentials_file = config::nvhttp.file_state;
  config::core.auth_db_path = (dir / "vantorel_users.db").string();
  config::core.flags = 0;
  vt::fuzz::check(http::init() == 0, "http::init");
  nvhttp::host_pem = {files::read_text(config::nvhttp.cert.c_str()), files::read_text(config::nvhttp.pkey.c_str())};

  auto server = std::make_unique<vt::fuzz::plain_server_t>();
  server->resource("^/pair$", "GET", pair_then_pin(tunnel_e::none));
  server->resource("^/spair$", "GET", pair_then_pin(tunnel_e::https));
  return server;
}

// The query as the client's URL carries it: bytes that would end the request
// line or the query are percent-encoded; '%', '+', '&' and '=' pass as they are.
std::string request_for(std::string_view line) {
  const bool https = !line.empty() && line.front() == '!';
  if (https) {
    line.remove_prefix(1);
  }
  std::string target = https ? "/spair?" : "/pair?";
  for (const unsigned char c : line) {
    if (std::isalnum(c) || std::string_view("%+&=-._~:/").find(static_cast<char>(c)) != std::string_view::npos) {
      target += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      target += '%';
      target += hex[c >> 4];
      target += hex[c & 15];
    }
  }
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  static vt::fuzz::direct_server_t server(make_server());
  (void)ready;
  for (const auto line : vt::fuzz::split({reinterpret_cast<const char *>(data), size}, '\n')) {
    const auto reply = server.exchange(request_for(line));
    if (!reply.empty()) {
      vt::fuzz::check(reply.rfind("HTTP/1.1 200 ", 0) == 0, "a /pair reply other than HTTP 200");
      vt::fuzz::check(reply.find("status_code=\"") != std::string::npos, "a /pair reply without a status code");
    }
  }
  // Each input starts without sessions.
  nvhttp::clear_pair_sessions();
  return 0;
}
