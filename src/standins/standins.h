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

// Guest discovery: no guest is probed, so a pass finds nothing.
void vm_probe_and_register_running_vms(std::stop_token stop);
// Collects exited children of the host. With no VM command runner yet, only
// the children the launcher let go are collected: the ones other code waits
// for (preparation and undo commands, power-off commands) keep their status.
void vm_reap_children();

} // namespace standins
