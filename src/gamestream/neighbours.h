// What the GameStream server asks of subsystems that are not part of the host
// yet (encoder probing, the VM manager and guest registry, the clipboard
// service, the handlers of the launch, application-list, pairing, transfer and
// display-matching routes). Each answers with the neutral value its subsystem
// gives when it has nothing to offer; each later subsystem replaces its entry
// here with the real call.
#pragma once

#include "src/gamestream/identity.h"

#include <cstddef>
#include <memory>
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

} // namespace nvhttp::neighbours
