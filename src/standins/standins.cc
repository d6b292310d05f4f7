#include "src/standins/standins.h"

namespace standins {

void vm_probe_and_register_running_vms(std::stop_token) {}

} // namespace standins
