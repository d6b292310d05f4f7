// GET /api/readiness: how far start-up has come, polled by the web interface
// while the host starts. Every reply is a fresh snapshot and never cached.
#include "src/webui/handlers.h"

#include "src/config/config.h"
#include "src/core/startup.h"
#include "src/supervision/host_supervision.h"
#include "src/video/probe.h"
#include "src/webui/admission.h"
#include "src/webui/confighttp.h"

#include <chrono>

namespace confighttp {

namespace {

// Past this the page says start-up is taking longer than expected.
constexpr std::int64_t probe_patience_ms = 29999;
constexpr int probing = 1;
constexpr int succeeded = 2;

const char *probe_state_name(int state) {
  switch (state) {
  case 1:
    return "probing";
  case 2:
    return "succeeded";
  case 3:
    return "failed";
  case 4:
    return "paused_for_vm";
  default:
    return "not_started";
  }
}

probe_status_t from_video(const video::probe_status_t &status) {
  return {static_cast<int>(status.state), status.elapsed_ms, status.display_found};
}

nlohmann::json capture_document(const probe_status_t &probe) {
  return {
    {"target", "local_host"},
    {"last_probe", probe_state_name(probe.state)},
    {"elapsed_since_probe_ms", probe.elapsed_ms},
    {"taking_longer_than_expected", probe.state == probing && probe.elapsed_ms > probe_patience_ms},
    {"configured_backend", config::video.capture},
    {"configured_output", config::video.output_name},
    // What the home page needs to say whether the host can stream: a display
    // to capture from and an encoder that took its frames.
    {"display_found", probe.display_found},
    {"encoder_found", probe.state == succeeded},
  };
}

} // namespace

void api_readiness(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  // One read of each source, so each object of the reply is consistent.
  const auto stage = startup::tracker.snapshot(std::chrono::steady_clock::now());
  const auto &probe_hook = hooks().probe_status;
  const auto probe = probe_hook ? probe_hook() : from_video(video::get_probe_status());

  const nlohmann::json document = {
    {"status", true},
    {"schema", 1},
    {"application_ready", host_supervision::application_ready() && !host_supervision::stop_requested()},
    {"listeners_ready", host_supervision::listeners_ready()},
    {"startup",
     {
       {"stage", std::string(startup::stage_name(stage.stage))},
       {"elapsed_ms", stage.elapsed_ms},
       {"taking_longer_than_expected", stage.stalled},
     }},
    {"capture", capture_document(probe)},
  };
  response->write(200, json_text(document), {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

} // namespace confighttp
