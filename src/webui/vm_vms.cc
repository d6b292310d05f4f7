/*
 * Answers the web API's VM requests by turning a body and query into typed values and passing them
 * to the VM manager. Each route runs its handler inside serve_vm_request(), and the readers throw
 * on malformed input instead of returning an error. Creation checks sizes, name and ISO before it
 * touches the disk. A start is split in two: decide_start() makes the quick checks and fills in a
 * job, then api_vm_start() gives that job to a worker once the answer is out. An empty expected
 * UUID means no identity check on the whole path, so the readers treat it with care.
 */
#include "src/webui/vm_vms.h"

#include "src/config/config.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/storage.h"
#include "src/vm/vm_manager.h"
#include "src/webui/pages.h"
#include "src/webui/vm_start_workers.h"

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace confighttp {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The arguments after the body mean no parser callback, exceptions on malformed text, and comments
// treated as errors.
json parse_strict(std::string_view body) { return json::parse(body, nullptr, true, false); }

json parse_object(std::string_view body) {
  auto document = parse_strict(body);
  if (!document.is_object()) {
    throw std::invalid_argument("Expected a JSON object");
  }
  return document;
}

// A 32-bit member: a number of another type throws the library's type error,
// one beyond 32 bits is refused rather than cut.
std::int32_t int32_member(const json &object, const char *name, std::int32_t fallback) {
  const auto found = object.find(name);
  if (found == object.end()) {
    return fallback;
  }
  if (!found->is_number_integer()) {
    // The library's type error for a text, an array ...; never its conversion
    // of a fraction, which is undefined beyond the integer's range.
    if (!found->is_number()) {
      (void) found->get<std::int32_t>();
    }
    throw std::invalid_argument(std::string(name) + " must be a whole number");
  }
  // An unsigned value is capped before the cast to a signed one. Uncapped, 18446744073709551615
  // would turn into -1 and pass the range check below; capped, it becomes 9223372036854775807 and
  // is refused as out of range.
  const auto value = found->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                     found->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                                 : found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range(std::string(name) + " is out of range");
  }
  return static_cast<std::int32_t>(value);
}

vm::VmManager &manager() { return vm::VmManager::instance(); }

bool vm_known(std::int32_t vm_id) {
  for (const auto &info : manager().list_vms()) {
    if (info.vm_id == vm_id) {
      return true;
    }
  }
  return false;
}

json list_entry(const vm::vm_info_t &info) {
  auto &proxy = vm::GuestProxyManager::instance();
  const auto session = proxy.session_for_vm(info.vm_id);
  return {
    {"vm_id", info.vm_id},
    {"name", info.name},
    {"status", vm::vm_state_name(info.state)},
    {"cpu_cores", info.cpu_cores},
    {"ram_mb", info.ram_mb},
    {"disk_size_gb", info.disk_size_gb},
    {"disk_used_gb", info.disk_used_gb},
    {"gpu_pci_id", info.gpu_pci_id},
    {"internal_ip", info.internal_ip},
    {"has_baseline", info.has_baseline},
    {"vnc_port", info.vnc_port},
    {"vnc_address", info.vnc_address},
    {"proxy_https_port", session < 0 ? -1 : proxy.https_port(session)},
    {"proxy_http_port", session < 0 ? -1 : proxy.http_port(session)},
    {"guest_detected", manager().guest_state(info.vm_id) == vm::discovery_outcome_e::responding},
  };
}

json create_vm(const http_server::request_t &request) {
  auto vm = read_create_request(request.content(), config::vm.vm_gpu_pci_id, config::vm.vm_gpu_audio_pci_id);
  // Before anything is made: a negative size would reach qemu-img as a huge
  // byte count.
  if (auto problem = create_size_problem(vm); !problem.empty()) {
    return vm_failure(problem);
  }
  // Has to come before the name is built into the disk path below.
  if (auto refusal = manager().validate_create_request(vm.name, vm.disk_size_gb); !refusal.empty()) {
    return vm_failure(refusal);
  }
  if (!vm.iso_path.empty()) {
    const auto iso = library_iso(config::vm.vm_iso_dir, vm.iso_path);
    if (!iso) {
      return vm_failure("ISO not found in library: " + vm.iso_path);
    }
    vm.iso_path = *iso;
  }
  const auto &image_dir = config::vm.vm_image_dir;
  vm.disk_path = image_dir + "/" + vm.name + ".qcow2";
  if (!vm::create_directory(image_dir, config::vm.vm_iso_dir)) {
    return vm_failure("Image directory is not writable: " + image_dir);
  }
  // Widened before the shift, because a gibibyte count moved up 30 bits does not fit 32 bits: 40
  // becomes 42949672960 bytes.
  if (!vm::create_disk_image(vm.disk_path, static_cast<std::uint64_t>(vm.disk_size_gb) << 30)) {
    return vm_failure("Failed to create disk image");
  }
  const auto vm_id = manager().create_vm(vm);
  if (vm_id < 0) {
    // The error_code overload keeps a failed removal from throwing, so the reply still carries the
    // VM manager's own error.
    std::error_code ec;
    fs::remove(vm.disk_path, ec);  // the image made above; nothing else uses it
    return vm_failure(manager().last_error());
  }
  return vm_success({{"vm_id", vm_id}, {"name", vm.name}});
}

json stop_vm(const http_server::request_t &request) {
  const auto vm_id = vm_id_of(request);
  const bool forced = request.path().find("force-stop") != std::string::npos;
  const auto identity = read_stop_identity(request.content(), vm_host_uuid());
  if (identity.refused) {
    return vm_failure("Host/VM identity missing or changed; no stop performed");
  }
  // Sent with success and failure alike, so the caller can tell which domain the answer is about.
  const json members{{"vm_id", vm_id}, {"vm_uuid", identity.expected_uuid}};
  if (!manager().stop_vm(vm_id, forced, identity.expected_uuid)) {
    return vm_failure(manager().last_error(), members);
  }
  return vm_success(members);
}

json delete_vm(const http_server::request_t &request) {
  const auto vm_id = vm_id_of(request);
  // The parameter itself, not any text that ends in it: the disk goes only when asked.
  const bool delete_disk = vm_query_value(request, "delete_disk") == "true";
  if (!manager().delete_vm(vm_id, delete_disk)) {
    return vm_failure(manager().last_error(), {{"vm_id", vm_id}});
  }
  return vm_success({{"vm_id", vm_id}});
}

// The start decided on the request thread; `job` is set when a worker is to
// follow the answer.
json decide_start(const http_server::request_t &request, std::optional<start_job_t> &job) {
  const auto vm_id = vm_id_of(request);
  // Answered before the body is read: an unknown id with a malformed body gets "VM not found", not
  // a parse error.
  if (!vm_known(vm_id)) {
    return vm_failure("VM not found: id " + std::to_string(vm_id));
  }
  const auto asked = read_start_request(request.content(), request.query_string());
  if (!asked.host_uuid.empty() && asked.host_uuid != vm_host_uuid()) {
    return vm_failure("Host identity changed; refresh the host");
  }
  auto expected_uuid = asked.expected_uuid;
  if (asked.with_gpu) {
    auto preflight = manager().gpu_start_preflight(vm_id, expected_uuid);
    // A GPU that is already assigned is answered with the preflight's own reply, and no job is
    // set.
    if (!preflight.status || preflight.already_assigned) {
      return vm_identity_reply(vm_id, preflight);
    }
    // From here on the job is bound to the domain the preflight saw, even when the request named
    // none. Without this the worker would skip its identity checks for such a request.
    expected_uuid = preflight.vm_uuid;
    if (preflight.requires_vm_restart && !asked.restart_confirmed) {
      preflight.status = false;
      preflight.code = "vm_restart_required";
      preflight.message = "The VM is now running without its GPU and requires an explicitly confirmed restart.";
      preflight.next_action = "Refresh VM preparation and confirm the restart after saving guest work.";
      return vm_identity_reply(vm_id, preflight);
    }
  }
  // For a console start this is the only identity check before the answer. It goes through
  // host_start_calls() so that a test's changed calls apply here as they do in the worker.
  if (!expected_uuid.empty() && !host_start_calls().identity_current(vm_id, expected_uuid)) {
    return vm_failure("VM identity changed; refresh the VM list");
  }
  // Set only once every check has passed; each earlier return leaves `job` empty, and
  // api_vm_start() then launches nothing.
  job = start_job_t{vm_id, asked.with_gpu, expected_uuid, asked.restart_confirmed};
  return vm_success({{"vm_id", vm_id},
                     {"message", asked.with_gpu ? "VM start initiated (GPU passthrough)"
                                                : "VM start initiated (console mode)"}});
}

} // namespace

vm::vm_create_request_t read_create_request(std::string_view body, const std::string &gpu_pci_id,
                                            const std::string &gpu_audio_pci_id) {
  const auto document = parse_strict(body);
  vm::vm_create_request_t vm;
  // value() on a document that is no object throws the library's type error.
  vm.name = document.value("name", std::string("New VM"));
  vm.cpu_cores = int32_member(document, "cpu_cores", 4);
  vm.ram_mb = int32_member(document, "ram_mb", 4096);
  vm.disk_size_gb = int32_member(document, "disk_size_gb", 40);
  vm.iso_path = document.value("iso_path", std::string());
  vm.bridge = document.value("bridge", std::string("virbr0"));
  // The configured GPU stands in only for a missing member. An explicit empty string is kept and
  // so replaces it.
  vm.gpu_pci_id = document.value("gpu_pci_id", gpu_pci_id);
  vm.gpu_audio_pci_id = document.value("gpu_audio_pci_id", gpu_audio_pci_id);
  vm.restore_snapshot_before_start = document.value("restore_snapshot_before_start", false);
  vm.secure_boot = document.value("secure_boot", true);
  return vm;
}

std::string create_size_problem(const vm::vm_create_request_t &request) {
  const struct {
    const char *member;
    std::int32_t value, least;
  } sizes[] = {{"cpu_cores", request.cpu_cores, 1}, {"ram_mb", request.ram_mb, 256},
               {"disk_size_gb", request.disk_size_gb, 1}};
  for (const auto &size : sizes) {
    if (size.value < size.least) {
      return std::string("Invalid VM size: ") + size.member;
    }
  }
  return {};
}

std::optional<std::string> library_iso(const std::string &iso_dir, const std::string &iso_path) {
  // A NUL would end the path early in the system calls, so the file opened could differ from the
  // path that was checked.
  if (iso_path.find('\0') != std::string::npos || iso_dir.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  // The directory is resolved as well as the file: if it is itself reached through a link, a
  // resolved file would otherwise never appear to lie inside it.
  const auto dir = fs::weakly_canonical(iso_dir, ec);
  if (ec || dir.empty()) {
    return std::nullopt;
  }
  const fs::path asked(iso_path);
  const auto iso = fs::weakly_canonical(asked.is_absolute() ? asked : fs::path(iso_dir) / asked, ec);
  // Resolving comes first, so "sub/../a.iso" passes as a.iso while a link that leads out of the
  // directory fails. weakly_canonical() accepts paths that do not exist, so the regular-file test
  // is what refuses a missing name, and it refuses a subdirectory too.
  if (ec || iso == dir || !path_within(iso, dir) || !fs::is_regular_file(iso, ec)) {
    return std::nullopt;
  }
  return iso.string();
}

stop_identity_t read_stop_identity(std::string_view body, const std::string &host_uuid) {
  stop_identity_t identity;
  if (body.empty()) {
    return identity;
  }
  const auto document = parse_object(body);
  if (!document.contains("vm_uuid") && !document.contains("host_uuid")) {
    return identity;
  }
  // at() throws when only one of the two members was sent. An empty "vm_uuid" is refused below
  // because stop_vm() would pass it on as a stop without an identity.
  identity.expected_uuid = document.at("vm_uuid").get<std::string>();
  const auto sent_host = document.at("host_uuid").get<std::string>();
  identity.refused = identity.expected_uuid.empty() || sent_host != host_uuid;
  return identity;
}

start_request_t read_start_request(std::string_view body, std::string_view query) {
  start_request_t start;
  const auto parameters = http_server::parse_query(query);
  const auto gpu = parameters.find("gpu");
  // Only the exact text "false" selects the console; a missing parameter or another value such as
  // "0" keeps the GPU start. A "gpu" member in the body overrides this.
  start.with_gpu = gpu == parameters.end() || gpu->second != "false";
  if (body.empty()) {
    return start;
  }
  const auto document = parse_object(body);
  start.with_gpu = document.value("gpu", start.with_gpu);
  start.expected_uuid = document.value("vm_uuid", std::string());
  start.restart_confirmed = document.value("allow_vm_restart", false);
  start.host_uuid = document.value("host_uuid", std::string());
  return start;
}

void api_vms_list(response_ptr response, request_ptr request) {
  // The page asks every few seconds: no request lines for it.
  serve_vm_request(
    response, request,
    [] {
      auto vms = json::array();
      for (const auto &info : manager().list_vms()) {
        vms.push_back(list_entry(info));
      }
      return vm_success({{"vms", std::move(vms)}});
    },
    vm_log_e::quiet);
}

void api_vms_create(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] { return create_vm(*request); });
}

void api_vm_stop(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] { return stop_vm(*request); });
}

void api_vm_delete(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] { return delete_vm(*request); });
}

void api_vm_start(response_ptr response, request_ptr request) {
  // Filled in by decide_start() through the reference while the request is served, and still empty
  // if the request was refused or threw.
  std::optional<start_job_t> job;
  serve_vm_request(response, request, [&] { return decide_start(*request, job); });
  // The answer has gone out; the slow part follows on its own thread.
  if (job) {
    start_workers().launch(std::move(*job), host_start_calls());
  }
}

} // namespace confighttp
