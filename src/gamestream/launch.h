// The GameStream requests around one stream: the application list and images,
// and launch, resume and cancel (all HTTPS, behind the client-identity gate).
//
// A launch checks the request and the host's state, builds the launch session,
// prepares the display and the encoders, starts the application, hands the
// session to the RTSP server and answers with the RTSP URL. A resume does the
// same for the running application; a cancel ends every stream and the
// application.
//
// Threads: the handlers run on the HTTPS listener thread; build_applist also
// runs on the web configuration server's thread.
#pragma once

#include "src/gamestream/identity.h"
#include "src/streaming/launch_session.h"

#include <memory>
#include <string>

namespace nvhttp {

// The application list as GameStream XML. With host identity (the web
// interface's list) it also carries HostUuid and VmStopIdentitySupported.
std::string build_applist(bool with_host_identity);

// GET /applist and GET /appasset?appid=N.
void applist(response_ptr response, request_ptr request);
void appasset(response_ptr response, request_ptr request);

// The launch session of a /launch or /resume query. Empty when an argument is
// missing or malformed: rikey must be 32 hex digits, rikeyid a decimal
// integer, mode "WxHxF" of decimals, and the other numbers strict decimals
// (an empty text reads as 0). Nothing random is drawn and no cipher is made
// for a refused query.
std::shared_ptr<rtsp_stream::launch_session_t> build_launch_session(bool host_audio,
                                                                    const http_server::query_map_t &args);

// GET /launch and GET /resume share one host-audio flag (the client asked for
// sound on the host); it keeps its value between requests.
void launch(bool &host_audio, response_ptr response, request_ptr request);
void resume(bool &host_audio, response_ptr response, request_ptr request);
// GET /cancel.
void cancel(response_ptr response, request_ptr request);

// The route handler of launch or resume bound to a shared host-audio flag.
http_server::handler_t with_host_audio(void (*handler)(bool &, response_ptr, request_ptr),
                                       std::shared_ptr<bool> host_audio);

} // namespace nvhttp
