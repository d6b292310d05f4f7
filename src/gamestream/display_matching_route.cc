/*
 * Both handlers log the request, get a JSON answer from the display matching and send it through
 * one writer. They pass stream_active as a function, so the matching can ask for the stream state
 * when it needs it. A POST must first pass the admission in its route options, which looks at
 * header fields alone.
 */
#include "src/gamestream/display_matching_route.h"

#include "src/apps/display_matching.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/streaming/rtsp.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace nvhttp {

namespace {

// A launch whose client has not connected yet counts too, so its display is not changed in
// between.
bool stream_active() {
  return rtsp_stream::launch_session_pending() || rtsp_stream::session_count() > 0;
}

void write_json(http_server::response_t &response, const nlohmann::json &answer) {
  auto body = display_matching::dump(answer);
  const auto length = std::to_string(body.size());
  response.close_connection_after_response();
  response.write(200, std::move(body),
                 {{"Content-Type", "application/json"}, {"Content-Length", length}, {"Cache-Control", "no-store"}});
}

// A browser's request (cross-site or not) carries Origin or Sec-Fetch-Site; a
// form cannot send exactly application/json. Either is refused, so that no
// web page can change the host's display through a client's browser.
bool refused_framing(const http_server::request_t &request) {
  if (request.find_header("Origin") || request.find_header("Sec-Fetch-Site")) {
    return true;
  }
  const auto *type = request.find_header("Content-Type");
  if (!type || *type != "application/json") {
    return true;
  }
  const auto *length = request.find_header("Content-Length");
  // A request that announces no length passes here; the route's body_limit still bounds what is
  // read.
  if (!length) {
    return false;
  }
  std::uint64_t bytes = 0;
  const auto end = length->data() + length->size();
  const auto [ptr, ec] = std::from_chars(length->data(), end, bytes);
  // The whole value must be one number: "12a" stops before the end, "-1" and an empty value do not
  // parse, and a number beyond 64 bits is out of range. 4096 passes and 4097 is refused.
  return ec != std::errc() || ptr != end || bytes > max_display_matching_body;
}

} // namespace

void get_display_matching(response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  write_json(*response, display_matching::get_status(http::unique_id(), stream_active));
}

void post_display_matching(response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  // With exceptions off, malformed JSON becomes a discarded value, which apply answers with an
  // error object.
  const auto body = nlohmann::json::parse(request->content(), nullptr, false);
  write_json(*response, display_matching::apply(http::unique_id(), body, stream_active));
}

http_server::route_options_t post_display_matching_options() {
  http_server::route_options_t options;
  options.body_limit = max_display_matching_body;
  options.admit = [](const response_ptr &response, const request_ptr &request) {
    if (!refused_framing(*request)) {
      return true;
    }
    response->close_connection_after_response();
    response->write(400, std::string(), {{"Content-Length", "0"}});
    return false;
  };
  return options;
}

} // namespace nvhttp
