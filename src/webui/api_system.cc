// The host's log, whether and how it can power the machine off, the audio
// bridge's controls and the reset of the display-device state.
#include "src/webui/handlers.h"

#include "src/apps/display_device_session.h"
#include "src/audio/bridge/bridge.h"
#include "src/audio/bridge/test_mic.h"
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/platform/linux/power.h"
#include "src/webui/admission.h"
#include "src/webui/confighttp.h"

namespace confighttp {

namespace {

constexpr const char *json_type = "application/json";

// Gate of the handlers that act on the host. The content type is tested first, so a request of
// another type never reaches the login check. On false the handlers return without writing
// anything, which leaves the reply to the check that failed.
bool admit_typed(const response_ptr &response, const request_ptr &request) {
  if (!require_content_type(response, request, json_type) || !check_web_auth(response, request)) {
    return false;
  }
  log_request(request);
  return true;
}

// Gate of the handlers that only report: they read no body, so no content type is asked for.
bool admit(const response_ptr &response, const request_ptr &request) {
  if (!check_web_auth(response, request)) {
    return false;
  }
  log_request(request);
  return true;
}

// A member left unset means the real platform call is used. Nothing locks this object, so replace
// it only while no handler can be running.
power_hooks_t installed_power;

platf::os_release_t os_release() {
  return installed_power.os_release ? installed_power.os_release() : platf::os_release_info();
}

bool power_off() { return installed_power.power_off ? installed_power.power_off() : platf::shutdown_host(); }

// The status is the caller's verdict, while activity and level are read afresh here. After a
// failed start the reply can therefore hold a false status beside whatever the bridge reports.
nlohmann::json test_mic_state(bool status) {
  return {{"status", status},
          {"active", sonobus::test_mic_active()},
          {"level", static_cast<double>(sonobus::test_mic_level())}};
}

} // namespace

void set_power_hooks(power_hooks_t hooks) { installed_power = std::move(hooks); }

void api_logs(response_ptr response, request_ptr request) {
  if (!admit(response, request)) {
    return;
  }
  http_server::header_map_t header{{"Content-Type", "text/plain"}};
  // The log is served as plain text, and nosniff keeps a browser from treating markup inside it as
  // a page.
  add_frame_deny_header(header);
  add_csp_header(header);
  add_nosniff_header(header);
  response->write(200, files::read_text(config::core.log_path.c_str()), std::move(header));
}

void api_system_capabilities(response_ptr response, request_ptr request) {
  if (!admit(response, request)) {
    return;
  }
  // Kept in one variable so that both fields below come from the same answer.
  const auto release = os_release();
  reply_json(response, {{"status", true},
                        {"shutdown_supported", release.automated_shutdown_supported},
                        {"shutdown_distribution", release.distribution_id}});
}

void api_system_shutdown(response_ptr response, request_ptr request) {
  if (!admit_typed(response, request)) {
    return;
  }
  // Tested again here because a client can post without having asked for the capabilities first.
  if (!os_release().automated_shutdown_supported) {
    reply_error(response, request, "Host shutdown is only supported on Linux Mint or Ubuntu Vantorel hosts");
    return;
  }
  // The reply is written only after this call returns, so a hook must start the shutdown and not
  // wait for its end.
  if (!power_off()) {
    BOOST_LOG(logging::warning) << "Web UI: shutdown request failed";
    reply_json(response, {{"status", false}, {"error", "Failed to initiate system shutdown. Check Vantorel permissions."}});
    return;
  }
  BOOST_LOG(logging::info) << "Web UI: shutdown request accepted";
  reply_json(response, {{"status", true}, {"message", "Shutdown initiated"}});
}

void api_sonobus_open_ui(response_ptr response, request_ptr request) {
  if (!admit_typed(response, request)) {
    return;
  }
  const bool opened = sonobus::open_ui();
  nlohmann::json reply = {{"status", opened}};
  if (!opened) {
    reply["error"] = "Failed to launch Sonobus UI";
  }
  reply_json(response, reply);
}

void api_sonobus_test_mic_start(response_ptr response, request_ptr request) {
  if (!admit_typed(response, request)) {
    return;
  }
  const bool started = sonobus::test_mic_start();
  // Taken after the start attempt, so the reply shows its effect.
  auto reply = test_mic_state(started);
  if (!started) {
    reply["error"] = "Failed to start test mic";
  }
  reply_json(response, reply);
}

void api_sonobus_test_mic_stop(response_ptr response, request_ptr request) {
  if (!admit_typed(response, request)) {
    return;
  }
  sonobus::test_mic_stop();
  // Fixed values, not a fresh reading: stopping reports success even when no test was running.
  reply_json(response, {{"status", true}, {"active", false}, {"level", 0.0}});
}

void api_sonobus_test_mic_status(response_ptr response, request_ptr request) {
  if (!admit(response, request)) {
    return;
  }
  // True says only that the query was answered; whether the test runs is in the active field.
  reply_json(response, test_mic_state(true));
}

void api_reset_display_persistence(response_ptr response, request_ptr request) {
  if (!admit_typed(response, request)) {
    return;
  }
  // A failed reset shows only as a false status, with no error text.
  reply_json(response, {{"status", display_device::reset_persistence()}});
}

} // namespace confighttp
