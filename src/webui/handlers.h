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
// GET, POST /api/config: the configuration file's settings with facts of the
// running host, and its replacement (atomic; settings without a value drop
// out). GET /api/configLocale: the interface language, without a login.
void api_config_get(response_ptr response, request_ptr request);
void api_config_save(response_ptr response, request_ptr request);
void api_config_locale(response_ptr response, request_ptr request);
// GET /applist: the GameStream server's application list (XML). GET, POST
// /api/apps and DELETE /api/apps/N: the application file as JSON, one
// application added or replaced, one removed; after a change the running list
// reads the file again. POST /api/apps/close: ends the running application.
void api_applist(response_ptr response, request_ptr request);
void api_apps_get(response_ptr response, request_ptr request);
void api_apps_save(response_ptr response, request_ptr request);
void api_apps_delete(response_ptr response, request_ptr request);
void api_apps_close(response_ptr response, request_ptr request);
// GET /api/logs: the host's log file as plain text.
void api_logs(response_ptr response, request_ptr request);
// GET /api/system/capabilities and POST /api/system/shutdown: whether the
// machine can be powered off from here, and doing it (the reply follows the
// power-off command).
void api_system_capabilities(response_ptr response, request_ptr request);
void api_system_shutdown(response_ptr response, request_ptr request);
// The audio bridge's window and its microphone test.
void api_sonobus_open_ui(response_ptr response, request_ptr request);
void api_sonobus_test_mic_start(response_ptr response, request_ptr request);
void api_sonobus_test_mic_stop(response_ptr response, request_ptr request);
void api_sonobus_test_mic_status(response_ptr response, request_ptr request);
// GET /api/apps/N/cover: the picture of the application at position N, as
// clients are shown it; 404 when there is none or it is no PNG image.
void api_apps_cover(response_ptr response, request_ptr request);
// POST /api/covers/upload: a cover file from Base64 data or a download.
void api_covers_upload(response_ptr response, request_ptr request);
// POST /api/reset-display-device-persistence.
void api_reset_display_persistence(response_ptr response, request_ptr request);

// GET /api/vms/trust-token?vm_id=N: a new trust token, kept as the VM's
// pending one (none kept for a negative id). The guest's own POST
// /api/vm/register, /api/vm/heartbeat and /api/vm/deregister, open to any
// peer: the token decides, and every reply is 200 JSON.
void api_vms_trust_token(response_ptr response, request_ptr request);
void api_vm_register(response_ptr response, request_ptr request);
void api_vm_heartbeat(response_ptr response, request_ptr request);
void api_vm_deregister(response_ptr response, request_ptr request);

} // namespace confighttp
