// What the GameStream server asks of subsystems that are not part of the host
// yet (the VM entries and launch forwarding, the handlers of the launch,
// application-list and pairing routes). Each answers with the neutral value
// its subsystem gives when it has nothing to offer; each later subsystem
// replaces its entry here with the real call.
#pragma once

#include "src/gamestream/identity.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nvhttp {
class VantorelHTTPSServer;
}

namespace nvhttp::neighbours {

// A route whose handler belongs to a subsystem not built yet: the same 404
// document an unknown path gets.
void route_unavailable(response_ptr response, request_ptr request);

// ---- the VM subsystem ------------------------------------------------------------

// The VM entries of the application list: none.
std::vector<boost::property_tree::ptree> vm_app_entries();
// Forwards a launch or resume of a VM application to its guest; never reached
// while no VM exists, but it answers the request all the same.
void forward_vm_launch(bool &host_audio, response_ptr response, request_ptr request);
// Sends /cancel to every guest with a proxy session and stops those sessions.
void cancel_guest_sessions();

} // namespace nvhttp::neighbours
