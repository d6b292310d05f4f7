#include "src/standins/standins.h"

#include "src/core/logging.h"
#include "src/platform/deinit.h"
#include "src/platform/linux/process.h"

namespace standins {

namespace {

void not_available(const char *what) {
  BOOST_LOG(logging::info) << what << " is not available in this build";
}

} // namespace

void vm_mark_all_guests_stale() {}

void vm_guest_proxy_init(int, int) {}

void vm_sweep_guest_heartbeats() {}

void vm_probe_and_register_running_vms(std::stop_token) {}

void vm_stop_all_guest_sessions() {}

void vm_reap_children() {
  platf::reap_released_children();
}

} // namespace standins
