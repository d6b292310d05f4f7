// The handlers of the web server's route table that this folder implements.
// Each admits the request itself (content type, then credentials), logs it,
// does its work and writes exactly one reply.
//
// Threads: the web server's thread only.
#pragma once

#include "src/webui/replies.h"

namespace confighttp {

// POST /api/password: sets the web login (the first one without credentials,
// from this machine only) or changes it.
void api_password_save(response_ptr response, request_ptr request);
// GET, POST /api/auth/users and DELETE /api/auth/users/NAME: the users that
// clients may pair with by name and password.
void api_users_list(response_ptr response, request_ptr request);
void api_users_add(response_ptr response, request_ptr request);
void api_users_delete(response_ptr response, request_ptr request);
// POST /api/pin: hands the PIN to the waiting pairing.
void api_pin(response_ptr response, request_ptr request);
// The paired clients: list, unpair one by uuid, unpair all (which also ends
// the running application).
void api_clients_list(response_ptr response, request_ptr request);
void api_clients_unpair(response_ptr response, request_ptr request);
void api_clients_unpair_all(response_ptr response, request_ptr request);
// GET /api/readiness: how far start-up has come; never cached.
void api_readiness(response_ptr response, request_ptr request);
// POST /api/restart: through the supervisor when there is one (after the
// reply is sent), else by re-executing the host at exit (no reply).
void api_restart(response_ptr response, request_ptr request);

} // namespace confighttp
