// The VM manager's small operations on guest registrations: each forwards to
// the guest registry and the guest proxy under registry_call_lock_.
#include "src/vm/vm_manager.h"

namespace vm {

// Reads the outcome stored last under state_lock_ and checks only `responding` against the
// registry. Any other outcome is returned as it stands, and an id without a stored outcome gives
// `none`.
discovery_outcome_e VmManager::guest_state(std::int32_t vm_id) {
  vt_sync::lock_t state(state_lock_);
  const auto it = discovery_outcomes_.find(vm_id);
  if (it == discovery_outcomes_.end()) {
    return discovery_outcome_e::none;
  }
  if (it->second != discovery_outcome_e::responding) {
    return it->second;
  }
  // A guest that answered once counts as responding only while it stays live.
  const auto now = std::chrono::steady_clock::now();
  const auto registration = registry_.get(vm_id, now);
  // An id that the registry doesn't hold also gives not_responding, so removing a guest needs no
  // change to discovery_outcomes_.
  return registration && guest_live(*registration, now, registry_.max_missed_heartbeats())
           ? discovery_outcome_e::responding
           : discovery_outcome_e::not_responding;
}

void VmManager::store_pending_token(std::int32_t vm_id, const std::string &token) {
  vt_sync::lock_t calls(registry_call_lock_);
  registry_.store_pending_token(vm_id, token);
}

// The token check and the removal share one hold of the lock, and the check comes first, so a
// wrong token changes nothing.
bool VmManager::deregister_guest(std::int32_t vm_id, const std::string &token) {
  vt_sync::lock_t calls(registry_call_lock_);
  if (!registry_.validate_token(vm_id, token)) {
    return false;
  }
  registry_.deregister(vm_id);
  probe_rotation_.erase(vm_id);
  probe_due_.erase(vm_id);
  proxy_.stop_vm(vm_id);
  return true;
}

// With an `identity`, an id that has no registration is left alone too. `deregister` chooses
// between dropping the record and keeping it as unreachable; the discovery schedule and the proxy
// sessions end either way.
void VmManager::forget_guest(std::int32_t vm_id, bool deregister, const std::string &identity) {
  vt_sync::lock_t calls(registry_call_lock_);
  if (!identity.empty()) {
    // Another domain may have taken the name meanwhile; its guest stays.
    const auto registration = registry_.get(vm_id, std::chrono::steady_clock::now());
    if (!registration || registration->domain_uuid != identity) {
      return;
    }
  }
  if (deregister) {
    registry_.deregister(vm_id);
  } else {
    registry_.mark_unreachable(vm_id);
  }
  probe_rotation_.erase(vm_id);
  probe_due_.erase(vm_id);
  proxy_.stop_vm(vm_id);
}

void VmManager::sweep_guest_heartbeats() {
  sweep_guest_heartbeats(std::chrono::steady_clock::now());
}

void VmManager::sweep_guest_heartbeats(steady_time_t now) {
  vt_sync::lock_t calls(registry_call_lock_);
  // Only the proxy is stopped for a lapsed guest; its discovery schedule stays.
  for (const auto vm_id : registry_.sweep_heartbeats(now)) {
    proxy_.stop_vm(vm_id);
  }
}

void VmManager::set_discovery_outcome_for_test(std::int32_t vm_id, discovery_outcome_e outcome) {
  // state_lock_ is taken before registry_call_lock_. Code that needs both must keep this order, or
  // two threads could deadlock.
  vt_sync::lock_t state(state_lock_);
  vt_sync::lock_t calls(registry_call_lock_);
  discovery_outcomes_[vm_id] = outcome;
}

void VmManager::set_probe_due_for_test(std::int32_t vm_id, std::chrono::steady_clock::time_point due) {
  vt_sync::lock_t calls(registry_call_lock_);
  probe_due_[vm_id] = due;
  probe_rotation_[vm_id] = 1;
}

bool VmManager::has_probe_schedule_for_test(std::int32_t vm_id) {
  vt_sync::lock_t calls(registry_call_lock_);
  return probe_due_.contains(vm_id) || probe_rotation_.contains(vm_id);
}

} // namespace vm
