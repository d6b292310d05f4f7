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

void tray_create() {
  not_available("The system tray");
}

void tray_process_events() {}

void tray_end() {}

void tray_notify_app_stopped(const std::string &) {}

void tray_notify_stream_started(const std::string &) {}

void tray_notify_stream_paused(const std::string &) {}

void vm_probe_and_register_running_vms(std::stop_token) {}

void vm_reap_children() {
  platf::reap_released_children();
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
