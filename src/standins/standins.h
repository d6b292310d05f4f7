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

// Tray: the desktop tray is not built.
void tray_create();
void tray_process_events();
void tray_end();
void tray_notify_app_stopped(const std::string &name);
void tray_notify_stream_started(const std::string &app_name);
void tray_notify_stream_paused(const std::string &app_name);
// Guest discovery: no guest is probed, so a pass finds nothing.
void vm_probe_and_register_running_vms(std::stop_token stop);
// Collects exited children of the host. With no VM command runner yet, only
// the children the launcher let go are collected: the ones other code waits
// for (preparation and undo commands, power-off commands) keep their status.
void vm_reap_children();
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
