#include "standins/standins.h"

#include "config.h"
#include "host_supervision_server.h"
#include "http_server.h"
#include "logging.h"
#include "mail.h"
#include "net.h"
#include "platform/deinit.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace standins {

namespace {

void not_available(const char *what) {
  BOOST_LOG(logging::info) << what << " is not available in this build";
}

// A listener that binds its core port, reports to supervision and answers
// every request with the start-up gate or 404, until the host shuts down.
void placeholder_listener(const char *name, int port_offset) {
  auto shutdown = mail::hub->event(mail::shutdown);
  if (host_supervision::stop_requested()) {
    return;
  }
  http_server::config_t settings;
  settings.address = net::any_address_text(net::family_from_name(config::core.address_family));
  settings.port = net::port_from_offset(port_offset);
  host_supervision::server<http_server::server_t> server(settings);
  server.default_resource("GET", [](auto response, auto) {
    response->close_connection_after_response();
    response->write(404, "Not available in this build\n");
  });
  host_supervision::guard_routes(server, {});
  not_available(name);
  // The server runs on this thread, so a failure to bind reaches the core
  // listener's handler; a small waiter stops it when the host shuts down.
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    while (!ended && !shutdown->view(std::chrono::milliseconds(100))) {
    }
    server.stop();
  });
  struct join_t {
    std::atomic<bool> &ended;
    std::thread &waiter;
    ~join_t() {
      ended = true;
      waiter.join();
    }
  } join{ended, waiter};
  server.start();
}

} // namespace

void rtsp_stream_start() {
  placeholder_listener("Streaming", 21);
}

void fec_init() {}

std::unique_ptr<platf::deinit_t> platf_init() {
  not_available("Display capture");
  return std::make_unique<platf::deinit_t>();
}

std::unique_ptr<platf::deinit_t> input_init() {
  not_available("Virtual input");
  return std::make_unique<platf::deinit_t>();
}

bool input_gamepads_unavailable() {
  return true;
}

int video_run_encoder_probe() {
  return -1;
}

std::unique_ptr<platf::deinit_t> publish_start() {
  return {};
}

std::unique_ptr<platf::deinit_t> upnp_start() {
  return {};
}

void tray_create() {
  not_available("The system tray");
}

void tray_process_events() {}

void tray_end() {}

void vm_init() {
  not_available("The VM subsystem");
}

void vm_stop_all_guest_sessions() {}

} // namespace standins
