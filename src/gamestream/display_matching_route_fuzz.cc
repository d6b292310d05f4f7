// POST /api/display-matching as any peer may send it after the identity gate:
// the input is the raw request (request line, header fields, body), sent
// through the HTTP server layer on loopback to the route's admission and
// handler. No X display is named, so nothing on a screen can change; every
// reply must be a bare 400 (a refusal on the header alone), an HTTP error of
// the framework, or an HTTP 200 carrying one JSON object.
#include "src/gamestream/display_matching_route.h"

#include "fuzz/fuzz_kit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::unique_ptr<vt::fuzz::plain_server_t> make_server() {
  unsetenv("DISPLAY");
  auto server = std::make_unique<vt::fuzz::plain_server_t>();
  server->resource("^/api/display-matching$", "POST", nvhttp::post_display_matching,
                   nvhttp::post_display_matching_options());
  return server;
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
  const auto reply = server.exchange({reinterpret_cast<const char *>(data), size});
  vt::fuzz::check(vt::fuzz::begins_like_http_reply(reply), "a reply that is not HTTP");
  if (reply.rfind("HTTP/1.1 200 ", 0) == 0) {
    const auto end = reply.find("\r\n\r\n");
    vt::fuzz::check(end != std::string::npos, "a 200 without a whole header");
    vt::fuzz::check(reply.find("\r\nContent-Type: application/json\r\n") < end, "a 200 that is not JSON");
    const auto answer = nlohmann::json::parse(reply.substr(end + 4), nullptr, false);
    vt::fuzz::check(answer.is_object() && answer.value("status", true) == false, "a 200 other than an error object");
  }
  else if (reply.rfind("HTTP/1.1 400 ", 0) == 0) {
    vt::fuzz::check(reply.find("\r\n\r\n") == reply.size() - 4, "a 400 with a body");
  }
  return 0;
}
