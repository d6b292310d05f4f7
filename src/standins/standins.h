// Subsystems the host does not have yet. Each function stands where the real
// subsystem's entry will be and returns the neutral value the entry allows,
// logging once that the subsystem is not available. Each later subsystem
// replaces its entry here.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

namespace platf {
class deinit_t;
}

namespace standins {

// VM guest integration and guest discovery: no guest registers and none is
// probed, so there is nothing to mark stale, sweep, discover or stop.
void vm_mark_all_guests_stale();
void vm_guest_proxy_init(int port_start, int port_end);
void vm_sweep_guest_heartbeats();
void vm_probe_and_register_running_vms(std::stop_token stop);
void vm_stop_all_guest_sessions();
// Collects exited children of the host. With no VM command runner yet, only
// the children the launcher let go are collected: the ones other code waits
// for (preparation and undo commands, power-off commands) keep their status.
void vm_reap_children();

} // namespace standins
