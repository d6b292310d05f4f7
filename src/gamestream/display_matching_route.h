// GET and POST /api/display-matching on the GameStream HTTPS server, behind
// the client-identity gate: the HTTP face of host display matching
// (src/apps/display_matching.h). GET answers the state of the display the
// host would change; POST asks for a mode.
//
// Every answer of the matching itself is HTTP 200 with a compact JSON body
// ("Content-Type: application/json", "Cache-Control: no-store", its
// Content-Length), and the connection closes after it. A POST that a web page
// could have sent (an Origin or Sec-Fetch-Site header, a Content-Type other
// than exactly application/json) or whose body is over 4096 bytes is refused
// with a bare 400 on its header alone, before any body is read.
//
// Threads: the handlers run on the HTTPS listener thread; the matching never
// waits for a running encoder probe.
#pragma once

#include "src/gamestream/identity.h"
#include "src/http/http_server.h"

#include <cstddef>

namespace nvhttp {

inline constexpr std::size_t max_display_matching_body = 4096;

void get_display_matching(response_ptr response, request_ptr request);
void post_display_matching(response_ptr response, request_ptr request);

// The POST route's options: the refusals above as its admission, and a body
// limit of 4096 bytes.
http_server::route_options_t post_display_matching_options();

} // namespace nvhttp
