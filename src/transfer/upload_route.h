// The route of POST /api/transfer/upload. The GameStream HTTPS server's
// request hooks take every one-shot upload over before its body is read, so a
// request reaches this route only when its framing got past them some other
// way; it is refused unread.
#pragma once

#include "src/http/http_server.h"

#include <memory>

namespace file_transfer {

// 400 {"status":false,"error":"Invalid upload framing"}; the connection closes.
void upload_route(std::shared_ptr<http_server::response_t> response, std::shared_ptr<http_server::request_t> request);

} // namespace file_transfer
