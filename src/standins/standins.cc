#include "src/standins/standins.h"

#include "src/core/logging.h"
#include "src/platform/deinit.h"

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

void vm_forget_guest(int, bool, const std::string &) {}

bool vm_guest_registered(int) {
  return false;
}

bool sonobus_open_ui() {
  not_available("The SonoBus audio bridge");
  return false;
}

bool sonobus_test_mic_start() {
  not_available("The SonoBus audio bridge");
  return false;
}

void sonobus_test_mic_stop() {}

bool sonobus_test_mic_active() {
  return false;
}

float sonobus_test_mic_level() {
  return 0.0F;
}

bool sonobus_start_session(const std::string &) {
  return false;
}

void sonobus_stop() {}

} // namespace standins
