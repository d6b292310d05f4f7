/*
 * Answers with a fixed 400 JSON error and closes the connection, without looking at the request.
 */
#include "src/transfer/upload_route.h"

#include <string>

namespace file_transfer {

void upload_route(std::shared_ptr<http_server::response_t> response, std::shared_ptr<http_server::request_t>) {
  std::string body = R"({"status":false,"error":"Invalid upload framing"})";
  // Taken before the body is moved into write.
  const auto length = std::to_string(body.size());
  response->close_connection_after_response();
  response->write(400, std::move(body), {{"Content-Type", "application/json"}, {"Content-Length", length}});
}

} // namespace file_transfer
