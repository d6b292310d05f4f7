/*
 * Answers guest discovery with nothing and hands child reaping to the platform layer.
 */
#include "src/standins/standins.h"

#include "src/platform/linux/process.h"

namespace standins {

void vm_probe_and_register_running_vms(std::stop_token) {}

void vm_reap_children() {
  platf::reap_released_children();
}

} // namespace standins
