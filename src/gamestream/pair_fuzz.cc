// GET /pair as a client sends it, phase after phase: uniqueid, phrase, the salt,
// the PEM client certificate in hex ("@" for the one made at start), the challenges and secrets in hex, and
// the user name and password of credential pairing. A phase-1 request that
// waits for its PIN gets one at once (the query's fuzzpin and fuzzname, as if
// typed in the web interface); one whose PIN is refused is let go unanswered.
//
// The input holds one request per line; a line starting with '!' is sent as
// if over HTTPS. Each request goes straight into the handler, as the route
// hands it over (the HTTP layer has a target of its own); the host's key and
// certificate are made once.
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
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

http_server::handler_t pair_then_pin(tunnel_e tunnel) {
  return [tunnel](nvhttp::response_ptr response, nvhttp::request_ptr request) {
    const auto args = request->parse_query();
    const auto arg = [&](const char *name, const char *fallback) {
      const auto it = args.find(name);
      return it == args.end() ? std::string(fallback) : it->second;
    };
    const auto pin = arg("fuzzpin", "1234");
    const auto name = arg("fuzzname", "fuzz device");
    nvhttp::pair(tunnel, std::move(response), request);
    // A PIN that pin() refuses leaves the request waiting, as for a user who
    // never types one: forget it, which closes its connection unanswered.
    if (nvhttp::waiting_pair_session_count() > 0 && !nvhttp::pin(pin, name)) {
      nvhttp::clear_pair_sessions();
    }
  };
}

// A client's certificate as the clientcert argument carries it (the hex of
// its PEM text), made once: an input names it "@", so that inputs stay short
// and their bytes go to the exchange rather than to the certificate's text.
std::string client_cert_hex;

// The host's key and certificate and the client's certificate, made once.
void make_credentials() {
  const auto dir = vt::fuzz::scratch_dir() / "home/.config/vantorel";
  config::nvhttp.pkey = (dir / "credentials/cakey.pem").string();
  config::nvhttp.cert = (dir / "credentials/cacert.pem").string();
  config::nvhttp.file_state = (dir / "vantorel_state.json").string();
  config::core.credentials_file = config::nvhttp.file_state;
  config::core.auth_db_path = (dir / "vantorel_users.db").string();
  config::core.flags = 0;
  vt::fuzz::check(http::init() == 0, "http::init");
  nvhttp::host_pem = {files::read_text(config::nvhttp.cert.c_str()), files::read_text(config::nvhttp.pkey.c_str())};
  const auto client = vt::fuzz::scratch_dir() / "client";
  vt::fuzz::check(http::create_tls_credentials((client / "key.pem").string(), (client / "cert.pem").string()) == 0,
                  "a client certificate");
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : files::read_text((client / "cert.pem").c_str())) {
    client_cert_hex += hex[c >> 4];
    client_cert_hex += hex[c & 15];
  }
}

// "clientcert=@" names the client's certificate.
std::string with_client_cert(std::string_view line) {
  constexpr std::string_view placeholder = "clientcert=@";
  std::string text;
  for (;;) {
    const auto at = line.find(placeholder);
    const auto end = at + placeholder.size();
    if (at == std::string_view::npos || (end < line.size() && line[end] != '&')) {
      text += line.substr(0, at == std::string_view::npos ? line.size() : end);
      if (at == std::string_view::npos) {
        return text;
      }
      line.remove_prefix(end);
      continue;
    }
    text += line.substr(0, end - 1);
    text += client_cert_hex;
    line.remove_prefix(end);
  }
}

// The query as the client's URL carries it: bytes that would end the request
// line or the query are percent-encoded; '%', '+', '&' and '=' pass as they are.
std::string target_for(std::string_view line) {
  std::string target = "/pair?";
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
  return target;
}

// One request straight into the handler, as the GameStream server's route
// hands it over; the reply is what its connection was sent.
std::string exchange(std::string_view line) {
  const bool https = !line.empty() && line.front() == '!';
  if (https) {
    line.remove_prefix(1);
  }
  auto connection = vt::fuzz::memory_connection_t::with_request("GET", target_for(with_client_cert(line)));
  pair_then_pin(https ? tunnel_e::https : tunnel_e::none)(connection->make_response(), connection->request());
  return connection->sent();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), make_credentials(), true);
  (void)ready;
  for (const auto line : vt::fuzz::split({reinterpret_cast<const char *>(data), size}, '\n')) {
    const auto reply = exchange(line);
    if (!reply.empty()) {
      vt::fuzz::check(reply.rfind("HTTP/1.1 200 ", 0) == 0, "a /pair reply other than HTTP 200");
      vt::fuzz::check(reply.find("status_code=\"") != std::string::npos, "a /pair reply without a status code");
    }
  }
  // Each input starts without sessions, and its records are written (and freed) within its run.
  nvhttp::clear_pair_sessions();
  logging::flush();
  return 0;
}
