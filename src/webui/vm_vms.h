// The VM web API's VMs: the list, creation, graceful and forced stop,
// deletion and the start (console or GPU), on the conventions of vm_api.h.
// The readers below turn a request's body and query into what the VM
// manager is asked; they throw for what is no request (answered "Invalid
// request: " by the guard) and are fuzzed on their own.
//
// Threads: the web server's thread; the start's slow part runs on a tracked
// worker (vm_start_workers.h).
#pragma once

#include "src/vm/vm_types.h"
#include "src/webui/replies.h"
#include "src/webui/vm_api.h"

#include <optional>
#include <string>
#include <string_view>

namespace confighttp {

// A creation body: a JSON object whose members fill the request, with the
// defaults for those missing ("New VM", 4 cores, 4096 MiB, 40 GiB, the
// bridge "virbr0", secure boot on, the configured GPU and its audio). Throws
// for an empty body, no JSON, no object or a member of the wrong type.
vm::vm_create_request_t read_create_request(std::string_view body, const std::string &gpu_pci_id,
                                            const std::string &gpu_audio_pci_id);

// "Invalid VM size: " and the first member below its least (cpu_cores 1,
// ram_mb 256, disk_size_gb 1); empty when the sizes can be made.
std::string create_size_problem(const vm::vm_create_request_t &request);

// The canonical path of `iso_path` (relative to the ISO directory, or
// absolute) when it names something that exists inside the ISO directory,
// compared by whole components after links are resolved; nothing otherwise.
std::optional<std::string> library_iso(const std::string &iso_dir, const std::string &iso_path);

// A stop's identity. No body, or an object with neither "vm_uuid" nor
// "host_uuid": no check (an empty expected UUID). With either, both must be
// there (else the JSON library's missing-key error is thrown), "vm_uuid" not
// empty and "host_uuid" this host's: otherwise `refused`.
struct stop_identity_t {
  std::string expected_uuid;
  bool refused = false;
};
stop_identity_t read_stop_identity(std::string_view body, const std::string &host_uuid);

// A start request: the query's "gpu=false", then an optional body object
// with "gpu", "vm_uuid", "allow_vm_restart" and "host_uuid".
struct start_request_t {
  bool with_gpu = true;
  std::string expected_uuid;
  bool restart_confirmed = false;
  std::string host_uuid;  // empty: no host check
};
start_request_t read_start_request(std::string_view body, std::string_view query);

// GET /api/vms: {"status": true, "vms": [...]}.
void api_vms_list(response_ptr response, request_ptr request);
// POST /api/vms: the new VM's "vm_id" and "name".
void api_vms_create(response_ptr response, request_ptr request);
// POST /api/vms/ID/stop and /api/vms/ID/force-stop.
void api_vm_stop(response_ptr response, request_ptr request);
// DELETE /api/vms/ID[?delete_disk=true].
void api_vm_delete(response_ptr response, request_ptr request);
// POST /api/vms/ID/start[?gpu=false]: decided here, done by a worker.
void api_vm_start(response_ptr response, request_ptr request);

} // namespace confighttp
