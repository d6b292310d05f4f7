// The host's readiness for VMs with GPU passthrough, the GPU-switching
// requests (refused, or answered with an explanation: the GPU changes hands
// only at a VM start or a cold boot) and the diagnostics of the GPU state,
// the guest registrations and the guests' proxy sessions. None of them reads
// a body or a query, none changes the host.
//
// Threads: the web server's thread only.
#pragma once

#include "src/vm/readiness.h"
#include "src/webui/replies.h"
#include "src/webui/vm_api.h"

#include <nlohmann/json.hpp>

namespace confighttp {

// The readiness reply of a report: every flag, "ready", the GPU list (no
// scores) and, where the system tells them, the host's cores and memory.
nlohmann::json readiness_reply(const vm::host_readiness_t &report);

// GET /api/vms/readiness
void api_vms_readiness(response_ptr response, request_ptr request);
// POST /api/vms/recover-gpu, /api/vms/bind-vfio, /api/vms/bind-host, /api/vms/transition
void api_vms_recover_gpu(response_ptr response, request_ptr request);
void api_vms_bind_vfio(response_ptr response, request_ptr request);
void api_vms_bind_host(response_ptr response, request_ptr request);
void api_vms_transition(response_ptr response, request_ptr request);
// GET /api/vms/diagnostics
void api_vms_diagnostics(response_ptr response, request_ptr request);

} // namespace confighttp
