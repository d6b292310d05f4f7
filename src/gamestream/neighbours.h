// What the GameStream server asks of subsystems that are not part of the host
// yet (encoder probing, the VM manager and guest registry, the clipboard
// service, the handlers of the launch, application-list, pairing, transfer and
// display-matching routes). Each answers with the neutral value its subsystem
// gives when it has nothing to offer; each later subsystem replaces its entry
// here with the real call.
#pragma once

#include "src/gamestream/identity.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nvhttp::neighbours {

// The encoder probe's findings: modes 1 = codec not offered, 2 = 8-bit,
// 3 = 8- and 10-bit; the flags say the chosen encoder passed 4:4:4.
struct probe_status_t {
  int state = 0;  // not_started
  int active_hevc_mode = 1;
  int active_av1_mode = 1;
  bool h264_444 = false;
  bool hevc_444 = false;
  bool av1_444 = false;
};

// No probe has run: H.264 only.
probe_status_t probe_status();

// Registered VM guests seen now: none without the VM subsystem.
std::size_t guest_registration_count();

// Ids of the defined VMs: none.
std::vector<int> vm_ids();

// The clipboard service handle held while the server runs: none yet.
std::shared_ptr<void> clipboard_ensure_started();
void clipboard_shutdown();

// A route whose handler belongs to a subsystem not built yet: the same 404
// document an unknown path gets.
void route_unavailable(response_ptr response, request_ptr request);

// ---- encoder probing ----------------------------------------------------------

// The encoder probe mutex: recursive, so a holder may run the probe on its own
// thread. Launch and resume only try it and never wait for a running probe.
std::recursive_mutex &probe_mutex();

class probe_guard_t {
public:
  probe_guard_t() : lock_(probe_mutex(), std::try_to_lock) {}
  bool owns() const { return lock_.owns_lock(); }
  void unlock() {
    if (lock_.owns_lock()) {
      lock_.unlock();
    }
  }

private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Probe state values of probe_status_t::state.
inline constexpr int probe_succeeded = 2;
inline constexpr int probe_failed = 3;
inline constexpr int probe_paused_for_vm = 4;

// 0 when capture and encoding can be used. Without encoders to probe, the
// host counts as able to stream unless a test set another outcome.
int run_encoder_probe();
// Tests only: the result the next probes give and the state they leave.
void set_probe_outcome_for_test(int result, int state);

// ---- the VM subsystem ------------------------------------------------------------

// "baremetal", "passthrough" or "unknown".
std::string gpu_mode_name();
// The VM entries of the application list: none.
std::vector<boost::property_tree::ptree> vm_app_entries();
// Forwards a launch or resume of a VM application to its guest; never reached
// while no VM exists, but it answers the request all the same.
void forward_vm_launch(bool &host_audio, response_ptr response, request_ptr request);
// Sends /cancel to every guest with a proxy session and stops those sessions.
void cancel_guest_sessions();

// ---- display matching -------------------------------------------------------------

// What the X11 display-matching back-end reports of the matched display.
struct display_match_state_t {
  std::string identity;
  int width = 0;
  int height = 0;
  int refresh_rate = 0;
};
// Empty while no back-end can be read: every display-match token fails.
std::optional<display_match_state_t> display_match_state();

// ---- the clipboard service ---------------------------------------------------------

bool clipboard_supported();

} // namespace nvhttp::neighbours
