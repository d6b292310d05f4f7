// One VM's snapshots, its console on the host's desktop and the GPU-start
// preflight a page asks before it offers a start with the GPU.
//
// The VM API's conventions hold (vm_api.h): the login and, for the creation,
// the JSON media type are admitted before the body is read; every answer is
// HTTP 200 JSON. A snapshot name in a path is taken as it stands (not
// percent-decoded, "/" included). The preflight is polled: no request lines,
// and its guard answers "Preflight failed: " and the reason.
//
// Threads: the web server's thread only.
#pragma once

#include "src/webui/replies.h"
#include "src/webui/vm_api.h"

#include <nlohmann/json.hpp>

#include <string>

namespace confighttp {

// What a snapshot creation asks for, read with the JSON library's value():
// a document that is no object, or a member of another type, throws its
// type error.
struct snapshot_request_t {
  std::string name = "Snapshot";
  std::string description;
  bool set_baseline = false;
};
snapshot_request_t snapshot_request_of(const nlohmann::json &body);

// GET /api/vms/ID/snapshots: {"vm_id", "snapshots": [{"name", "description",
// "creation_time", "is_baseline"}...]}.
void api_vm_snapshots_list(response_ptr response, request_ptr request);
// POST /api/vms/ID/snapshots {"name", "description", "set_baseline"}.
void api_vm_snapshot_create(response_ptr response, request_ptr request);
// POST /api/vms/ID/snapshots/restore/NAME.
void api_vm_snapshot_restore(response_ptr response, request_ptr request);
// DELETE /api/vms/ID/snapshots/NAME.
void api_vm_snapshot_delete(response_ptr response, request_ptr request);
// POST /api/vms/ID/console: virt-manager started detached; no body read.
void api_vm_console(response_ptr response, request_ptr request);
// GET /api/vms/ID/preflight?host_uuid=H&vm_uuid=U: the identity reply.
void api_vm_preflight(response_ptr response, request_ptr request);

} // namespace confighttp
