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
// The VM manager's stop and delete forget the VM's guest registration and
// stop its proxy session: with no guest registry there is none to forget.
void vm_forget_guest(int vm_id, bool deregister, const std::string &identity);
// Whether the VM's guest has registered (it then runs this host's software
// and has virtio drivers): no guest registers yet.
bool vm_guest_registered(int vm_id);
// The audio bridge to the SonoBus program: its window does not open and the
// test microphone does not start, so it is never active and its level is 0.
bool sonobus_open_ui();
bool sonobus_test_mic_start();
void sonobus_test_mic_stop();
bool sonobus_test_mic_active();
float sonobus_test_mic_level();
// The bridge's stream instance, started by the first streaming session and
// stopped after the last: nothing starts, so nothing is stopped.
bool sonobus_start_session(const std::string &client_unique_id);
void sonobus_stop();

} // namespace standins
