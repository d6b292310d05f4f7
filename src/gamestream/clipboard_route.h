// POST /api/clipboard/v1 on the GameStream HTTPS server: a client's sealed
// clipboard frame in, the clipboard service's answer out. The handler neither
// reads nor changes the frame; the service opens it and seals the reply.
//
// Threads: the handler runs on the HTTPS listener thread and never waits for
// the service; the reply is written from wherever the service answers (inside
// submit, or on the service thread).
#pragma once

#include "src/gamestream/identity.h"
#include "src/http/http_server.h"

#include <string>

namespace nvhttp {

// 415 unless the Content-Type is exactly "application/octet-stream", 413 for a
// body above 1,048,632 bytes, 503 without a clipboard service; otherwise the
// body goes to the service and its answer is written by write_clipboard_reply.
void paste_clipboard(response_ptr response, request_ptr request);

// The service's answer with "Content-Type: application/octet-stream",
// "Cache-Control: no-store" and its Content-Length.
void write_clipboard_reply(http_server::response_t &response, int status, std::string body);

// The route's options: the content type is checked on the header alone (415
// before any body is read), and the framework reads at most one frame.
http_server::route_options_t clipboard_route_options();

} // namespace nvhttp
