// POST /api/restart: restarts the host. With a supervisor the reply goes out
// first and the restart follows once it is sent; without one the host
// re-executes itself at exit, and the connection ends with the process.
#include "src/webui/handlers.h"

#include "src/core/logging.h"
#include "src/platform/linux/power.h"
#include "src/supervision/host_supervision.h"
#include "src/webui/admission.h"

namespace confighttp {

void api_restart(response_ptr response, request_ptr request) {
  if (!require_content_type(response, request, "application/json") || !check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  if (!host_supervision::supervised()) {
    platf::restart();
    return;
  }
  response->close_connection_after_response();
  reply_json(response, {{"status", true}}, [](const boost::system::error_code &) { platf::restart(); });
}

} // namespace confighttp
