// Starting a VM: in console mode without the GPU, or with the GPU after the
// preflight through the outside VM-start unit. Lock order: the encoder probe
// mutex, then state_lock_ (then, inside it, the RTSP server's own locks).
#include "src/vm/vm_manager.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/streaming/rtsp.h"
#include "src/video/probe.h"
#include "src/vm/command_runner.h"
#include "src/vm/seams.h"

#include <optional>

namespace vm {

namespace {

// sudo -n never prompts and systemctl --no-block only queues the start job,
// so this is a generous bound, not the expected time.
constexpr std::int64_t unit_start_timeout_ms = 10000;

} // namespace

bool VmManager::host_stream_active() {
  return host_mode_ == host_mode_e::bare_metal_streaming || rtsp_stream::launch_session_pending() ||
         rtsp_stream::session_count() > 0;
}

preflight_result_t VmManager::gpu_start_preflight(std::int32_t vm_id, const std::string &expected_uuid) {
  // Held until the end, also while the script runs: encoder probing and a
  // launch's capture start-up must not take the GPU meanwhile.
  video::probe_guard_t guard;
  if (!guard.locked) {
    return host_refusal("host_capture_busy");
  }
  std::string name, gpu, audio;
  {
    vt_sync::lock_t lock(state_lock_);
    if (config::vm.vm_enabled && initialised_) {
      load_vm_ids();
    }
    const auto mapped = domain_names_.find(vm_id);
    if (!config::vm.vm_enabled || !initialised_ || mapped == domain_names_.end()) {
      return host_refusal("vm_not_found");
    }
    if (host_mode_ == host_mode_e::error_recovery_required) {
      return host_refusal("gpu_recovery_required");
    }
    if (host_stream_active()) {
      return host_refusal("host_stream_active");
    }
    name = mapped->second;
    gpu = gpu_pci_id_;
    audio = gpu_audio_pci_id_;
    if (gpu.empty()) {
      return host_refusal("gpu_unavailable");
    }
  }
  auto outcome = run_gpu_preflight(name, expected_uuid, gpu, audio, {});
  vt_sync::lock_t lock(state_lock_);
  const auto mapped = domain_names_.find(vm_id);
  if (mapped == domain_names_.end() || mapped->second != name || gpu_pci_id_ != gpu || gpu_audio_pci_id_ != audio) {
    return host_refusal("vm_identity_changed");
  }
  return outcome;
}

bool VmManager::start_vm(std::int32_t vm_id, bool with_gpu, const std::string &expected_uuid) {
  const auto fail = [this](std::string text) {
    vt_sync::lock_t lock(state_lock_);
    set_last_error(std::move(text));
    return false;
  };
  preflight_result_t preflight;
  std::optional<video::probe_guard_t> guard;
  if (with_gpu) {
    preflight = gpu_start_preflight(vm_id, expected_uuid);
    if (!preflight.status) {
      return fail(preflight.message + " " + preflight.next_action);
    }
    if (preflight.already_assigned) {
      return true;
    }
    if (preflight.requires_vm_restart) {
      return fail("The VM must finish its confirmed shutdown before GPU preparation.");
    }
    guard.emplace();
    if (!guard->locked) {
      return fail("Host capture initialization or launch is in progress. Retry VM preparation when it finishes.");
    }
  }

  vt_sync::lock_t lock(state_lock_);
  load_vm_ids();
  const auto mapped = domain_names_.find(vm_id);
  if (mapped == domain_names_.end()) {
    set_last_error("VM not found: id " + std::to_string(vm_id));
    BOOST_LOG(logging::error) << last_error_;
    return false;
  }
  if (!with_gpu) {
    const auto name = mapped->second;
    detach_gpu_hostdev(vm_id);
    BOOST_LOG(logging::info) << "Starting VM " << name << " in console mode (no GPU passthrough)";
    return start_domain_with_network_repair(vm_id);
  }
  if (gpu_pci_id_.empty()) {
    set_last_error("No GPU detected on this host - cannot start a VM with GPU passthrough");
    BOOST_LOG(logging::error) << last_error_;
    return false;
  }
  if (host_stream_active()) {
    set_last_error("Cannot pass the GPU to a VM while a bare-metal stream is active. Stop the host stream first.");
    BOOST_LOG(logging::warning) << last_error_;
    return false;
  }
  return schedule_gpu_start(preflight.unit_instance);
}

bool VmManager::schedule_gpu_start(const std::string &unit_instance) {
  const auto previous = host_mode_;
  host_mode_ = host_mode_e::vm_starting;
  // The instance passed the preflight's checks; checked once more here, as it
  // becomes part of a privileged command.
  const bool scheduled =
    unit_instance_form_valid(unit_instance) &&
    run_command(seams::host_path("/usr/bin/sudo"),
                {"-n", "/usr/bin/systemctl", "start", "--no-block", "vantorel-vm-start@" + unit_instance + ".service"},
                {}, unit_start_timeout_ms)
      .has_value();
  if (scheduled) {
    host_mode_ = host_mode_e::vm_running;
    return true;
  }
  set_last_error("Unable to schedule the validated GPU helper. Check the VM-start service and sudoers permissions.");
  host_mode_ = previous;
  return false;
}

} // namespace vm
