/*
 * Checks the type and size of a posted clipboard frame, then hands a copy to the clipboard service
 * together with a callback that holds the response. The handler returns without an answer in hand,
 * and the callback writes it whenever the service calls back. The route options apply the same
 * type check at admission and the same size cap while the body is read.
 */
#include "src/gamestream/clipboard_route.h"

#include "src/core/logging.h"
#include "src/transfer/clipboard.h"

#include <utility>

namespace nvhttp {

namespace {

constexpr std::string_view frame_type = "application/octet-stream";

bool octet_stream(const http_server::request_t &request) {
  const auto *type = request.find_header("Content-Type");
  return type && *type == frame_type;
}

} // namespace

void write_clipboard_reply(http_server::response_t &response, int status, std::string body) {
  BOOST_LOG(logging::debug) << "Native clipboard request completed: HTTP " << status;
  // Measured before the body is moved into write, as a moved-from string has no reliable size.
  const auto length = std::to_string(body.size());
  response.write(status, std::move(body),
                 {{"Content-Type", std::string(frame_type)}, {"Cache-Control", "no-store"}, {"Content-Length", length}});
}

void paste_clipboard(response_ptr response, request_ptr request) {
  if (!octet_stream(*request)) {
    response->write(415);
    return;
  }
  if (request->content().size() > clipboard::max_request_frame_size) {
    response->write(413);
    return;
  }
  const auto service = clipboard::service::instance();
  if (!service) {
    response->write(503);
    return;
  }
  std::string frame = request->content();
  BOOST_LOG(logging::debug) << "Native clipboard request admitted";
  // The callback takes over the response pointer, so the response stays alive until the service
  // has answered.
  service->submit(std::move(frame), [response = std::move(response)](int status, std::string body) {
    write_clipboard_reply(*response, status, std::move(body));
  });
}

http_server::route_options_t clipboard_route_options() {
  http_server::route_options_t options;
  options.body_limit = clipboard::max_request_frame_size;
  options.admit = [](const response_ptr &response, const request_ptr &request) {
    if (!octet_stream(*request)) {
      response->write(415);
      return false;
    }
    return true;
  };
  return options;
}

} // namespace nvhttp
