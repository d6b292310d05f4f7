/*
 * Builds the JSON replies that tell a client whether this host can run VMs with a GPU, how the
 * GPU, the guests and their proxy sessions stand now, and why a GPU switch is not done on request.
 * Each route hands serve_vm_request a lambda that captures nothing, so no part of the request can
 * change the answer. Only readiness and diagnostics look at live state: the first through
 * check_host_readiness and sysconf, the second through the VmManager, GuestRegistry and
 * GuestProxyManager instances. The other routes answer with fixed text.
 */
#include "src/webui/vm_readiness.h"

#include "src/config/config.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/guest_registry.h"
#include "src/vm/vm_manager.h"

#include <unistd.h>

#include <chrono>

namespace confighttp {

namespace {

// Shared by the two bind routes, so their wording differs only in the quoted mode. The route tests
// compare the whole sentence, so an edit here needs the same edit there.
std::string switching_refusal(const char *target) {
  return std::string("Runtime GPU switching is not supported. Use POST /api/vms/transition with target_mode '") +
         target + "' to initiate a cold-boot transition (shutdown + 6min cooldown + reboot).";
}

nlohmann::json gpu_health(vm::VmManager &manager) {
  nlohmann::json health = {
    {"visible", manager.gpu_visible()},
    {"vendor", vm::gpu_vendor_name(manager)},
    {"needs_reboot", manager.gpu_needs_recovery()},
  };
  std::string reason;
  // The call fills reason, so it has to come before the check below. With no reason given,
  // preflight_error is left out of the reply.
  health["preflight_ok"] = manager.check_gpu_health(reason);
  if (!reason.empty()) {
    health["preflight_error"] = reason;
  }
  return health;
}

nlohmann::json guest_list(vm::GuestRegistry &registry, vm::GuestProxyManager &proxy) {
  // A configured limit of zero or less counts as 1; otherwise the window below would be empty and
  // a guest would be reported dead as soon as its heartbeat lay in the past.
  const auto limit = std::max<std::int32_t>(1, registry.max_missed_heartbeats());
  auto vms = nlohmann::json::array();
  for (const auto &r : registry.snapshot(std::chrono::steady_clock::now())) {
    const auto now = std::chrono::steady_clock::now();
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - r.last_heartbeat).count();
    // A guest is alive when it is marked reachable and has been silent for less than 30 seconds
    // per allowed miss. With a limit of 3 the window is 90 seconds: 89 is alive, 90 is not, and
    // 89.9 still counts as 89 because the cast drops fractions.
    const bool alive = r.reachable && (r.last_heartbeat >= now || silent < 30 * static_cast<std::int64_t>(limit));
    // A negative session id from the proxy means that it has no session for this guest, so 0
    // already counts as ready.
    vms.push_back({{"vm_id", r.vm_id},
                   {"name", r.vm_name},
                   {"ip", r.internal_ip},
                   {"alive", alive},
                   {"missed_heartbeats", r.missed_heartbeats},
                   {"discovered", r.discovered},
                   {"domain_uuid", r.domain_uuid},
                   {"proxy_ready", proxy.session_for_vm(r.vm_id) >= 0}});
  }
  return vms;
}

} // namespace

nlohmann::json readiness_reply(const vm::host_readiness_t &r) {
  auto gpus = nlohmann::json::array();
  for (const auto &gpu : r.gpus) {
    gpus.push_back({{"pci_id", gpu.pci_id},
                    {"audio_pci_id", gpu.audio_pci_id},
                    {"description", gpu.description},
                    {"iommu_group", gpu.iommu_group},
                    {"isolated", gpu.isolated}});
  }
  auto reply = vm_success({
    {"ready", vm::host_ready(r)},
    {"iommu_enabled", r.iommu_enabled},
    {"vfio_pci_available", r.vfio_pci_available},
    {"libvirt_running", r.libvirt_running},
    {"libvirt_permissions", r.libvirt_permissions},
    {"qemu_available", r.qemu_available},
    {"virbr0_exists", r.virbr0_exists},
    {"iptables_available", r.iptables_available},
    {"nftables_available", r.nftables_available},
    {"ovmf_available", r.ovmf_available},
    {"swtpm_available", r.swtpm_available},
    {"image_dir_exists", r.image_dir_exists},
    {"image_dir_writable", r.image_dir_writable},
    {"image_dir_path", r.image_dir_path},
    {"gpu_mode", r.gpu_mode},
    {"gpu_needs_cold_reboot", r.gpu_needs_cold_reboot},
    {"error_message", r.error_message},
    {"gpus", std::move(gpus)},
  });
  // sysconf gives -1 when it cannot tell; the key is then left out instead of carrying a false
  // number.
  if (const long cores = ::sysconf(_SC_NPROCESSORS_ONLN); cores > 0) {
    reply["host_cpu_cores"] = cores;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    // The product is formed in 64 bits and narrowed only after the shift to MiB: 4194304 pages of
    // 4096 bytes are 17179869184 bytes, and >> 20 makes that 16384.
    reply["host_ram_mb"] = static_cast<std::int32_t>((static_cast<std::uint64_t>(pages) *
                                                      static_cast<std::uint64_t>(page_size)) >> 20);
  }
  return reply;
}

void api_vms_readiness(response_ptr response, request_ptr request) {
  // The check runs anew for each request, and inside the lambda, so that a request refused at the
  // login starts none of the probe programs.
  serve_vm_request(response, request, [] { return readiness_reply(vm::check_host_readiness(config::vm.vm_image_dir)); });
}

void api_vms_recover_gpu(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] {
    // The 360 seconds are the six minutes that switching_refusal names in words; change both
    // together.
    return vm_success({{"message", "GPU recovery requires a host cold-boot. GPU returns to amdgpu on next boot."},
                       {"cooldown_seconds", 360}});
  });
}

void api_vms_bind_vfio(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] { return vm_failure(switching_refusal("passthrough")); });
}

void api_vms_bind_host(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] { return vm_failure(switching_refusal("baremetal")); });
}

void api_vms_transition(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] {
    return vm_success({{"message", "GPU passthrough is automatic on VM start. No manual transition needed."}});
  });
}

void api_vms_diagnostics(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] {
    auto &manager = vm::VmManager::instance();
    auto &proxy = vm::GuestProxyManager::instance();
    nlohmann::json reply = vm_success({{"gpu_state", vm::host_mode_name(manager.host_mode())}});
    reply["bare_metal_available"] = manager.bare_metal_available();
    reply["vm_gpu_available"] = manager.gpu_reserved_for_vm();
    reply["gpu_health"] = gpu_health(manager);
    reply["vms"] = guest_list(vm::GuestRegistry::instance(), proxy);
    auto sessions = nlohmann::json::array();
    for (const auto &s : proxy.list_sessions()) {
      sessions.push_back({{"session_id", s.session_id}, {"vm_id", s.vm_id}, {"proxy_rtsp_port", s.host_rtsp_port}});
    }
    reply["proxy_sessions"] = std::move(sessions);
    reply["vm_manager_error"] = manager.last_error();
    return reply;
  });
}

} // namespace confighttp
