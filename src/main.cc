// The host's entry point and composition root: it starts every part of the
// host in order, runs the main loop and shuts everything down in reverse.
#include "src/apps/display_device/host_log.h"
#include "src/apps/display_device_session.h"
#include "src/apps/proc.h"
#include "src/audio/bridge/bridge.h"
#include "src/config/config.h"
#include "src/config/platf_host.h"
#include "src/core/host_threads.h"
#include "src/core/lifecycle.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/core/startup.h"
#include "src/core/task_pool.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/pair.h"
#include "src/gamestream/state.h"
#include "src/http/http_creds.h"
#include "src/input/input.h"
#include "src/net/net.h"
#include "src/net/upnp.h"
#include "src/platform/deinit.h"
#include "src/platform/linux/datagram.h"
#include "src/platform/linux/desktop.h"
#include "src/platform/linux/platform.h"
#include "src/platform/linux/power.h"
#include "src/platform/linux/publish.h"
#include "src/platform/linux/system_tray.h"
#include "src/platform/linux/timer.h"
#include "src/streaming/broadcast.h"
#include "src/streaming/fec.h"
#include "src/streaming/rtsp.h"
#include "src/streaming/session.h"
#include "src/supervision/host_supervision.h"
#include "src/video/display_source.h"
#include "src/video/probe.h"
#include "src/vm/command_runner.h"
#include "src/vm/vm_manager.h"
#include "src/vm/worker.h"
#include "src/webui/auth_db/auth_db.h"
#include "src/webui/confighttp.h"
#include "src/webui/vm_start_workers.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <codecvt>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <locale>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::literals;

namespace entry {

namespace {

// The broadcast threads send through the platform's datagram calls.
class platform_broadcast_io_t : public stream::broadcast_io_t {
public:
  bool send_batch(const platf::batched_send_info_t &info) override { return platf::send_batch(info); }
  bool send(const platf::send_info_t &info) override { return platf::send(info); }
  std::unique_ptr<platf::high_precision_timer> create_high_precision_timer() override {
    return platf::create_high_precision_timer();
  }
  std::unique_ptr<platf::deinit_t> enable_qos(int native_socket, const boost::asio::ip::address &address,
                                              std::uint16_t port, bool video, bool dscp) override {
    return platf::enable_socket_qos(native_socket, address, port,
                                    video ? platf::qos_data_type_e::video : platf::qos_data_type_e::audio, dscp);
  }
};

} // namespace

int help_command(const char *name, int, char **) {
  logging::print_help(name);
  return 0;
}

int version_command(const char *, int, char **) {
  return 0;
}

// Stores the web interface's credentials; the result is the save's.
int creds_command(const char *name, int argc, char **argv) {
  if (argc < 2 || argv[0] == "help"sv || argv[1] == "help"sv) {
    logging::print_help(name);
    return 0;
  }
  return http::save_user_creds(config::core.credentials_file, argv[0], argv[1]) == 0 ? 0 : 1;
}

using command_t = int (*)(const char *, int, char **);
const std::map<std::string, command_t> command_map{
  {"creds", creds_command},
  {"help", help_command},
  {"version", version_command},
};

// The web interface on this machine, in the desktop's browser; `path` ("" for
// the start page) is appended to its address.
void open_web_ui(const std::string &path = {}) {
  platf::open_url("https://localhost:" + std::to_string(net::port_from_offset(1)) + path);
}

void log_publisher_data() {
  BOOST_LOG(logging::info) << "Package Publisher: " << VT_PUBLISHER_NAME;
  BOOST_LOG(logging::info) << "Publisher Website: " << VT_PUBLISHER_WEBSITE;
  BOOST_LOG(logging::info) << "Get support: " << VT_PUBLISHER_SUPPORT;
}

} // namespace entry

namespace {

using shutdown_event_t = std::shared_ptr<safe::post_t<safe::event_t<bool>>>;

void set_stage(startup::stage_e stage) {
  startup::tracker.set(stage, std::chrono::steady_clock::now());
}

// Runs one core listener; a listener that throws while no stop is requested
// reports its port as failed and shuts the host down.
std::thread start_listener(const char *name, std::function<void()> start, int port_offset, shutdown_event_t shutdown) {
  return std::thread([name, start = std::move(start), port_offset, shutdown] {
    host_threads::name_this_thread(name);
    try {
      start();
    } catch (const std::exception &e) {
      if (host_supervision::stop_requested()) {
        return;
      }
      const auto port = net::port_from_offset(port_offset);
      host_supervision::listener_failed(port, e.what());
      BOOST_LOG(logging::fatal) << "Transport failed on port " << port << ": " << e.what();
      shutdown->raise(true);
    }
  });
}

[[noreturn]] void force_shutdown_task() {
  BOOST_LOG(logging::fatal) << "10 seconds passed, yet Vantorel's still running: Forcing shutdown";
  logging::flush();
  const int status = host_supervision::exit_status(0);
  if (status != 0) {
    std::_Exit(status);
  }
  lifecycle::debug_trap();
  std::_Exit(1);  // SIGTRAP ignored: end all the same
}

// Last of all: a forced shutdown still pending is then dropped unrun.
void stop_watchdogs() {
  watchdog_pool.stop();
  watchdog_pool.join();
}

// Everything main starts, in start-up order; torn down in reverse.
class host_t {
public:
  int run();

private:
  void install_signal_handlers();
  void install_hooks();
  void on_stop_signal(const char *line);
  bool start_core_listeners();
  void run_stages();
  void main_loop();
  void stop_listeners();
  void start_vm_subsystem();
  void stop_vm_worker();
  void stop_services();
  void release_async_starts();
  void final_teardown(bool after_normal_shutdown);

  std::unique_ptr<logging::deinit_t> log_guard_;
  std::atomic<platf::deinit_t *> display_session_{nullptr};
  shutdown_event_t shutdown_;
  std::unique_ptr<lifecycle::signal_dispatcher_t> signals_;
  std::unique_ptr<platf::deinit_t> proc_handle_, platform_handle_, input_handle_;
  std::vector<std::thread> listeners_;
  std::future<void> publish_start_, upnp_start_;
  std::unique_ptr<platf::deinit_t> publish_handle_;
  std::unique_ptr<upnp::deinit_t> upnp_handle_;
  std::jthread vm_worker_;
  bool stop_services_pending_ = false;
};

void host_t::on_stop_signal(const char *line) {
  BOOST_LOG(logging::info) << line;
  // On a worker of its own: a task of the task pool that hangs (input, an X
  // request) must not hold the forced shutdown back.
  watchdog_pool.pushDelayed(force_shutdown_task, 10s);
  shutdown_->raise(true);
  // Give the display configuration back at once; a second signal finds nothing.
  delete display_session_.exchange(nullptr);
}

void host_t::install_signal_handlers() {
  signals_ = std::make_unique<lifecycle::signal_dispatcher_t>();
  signals_->add(SIGINT, [this] { on_stop_signal("Interrupt handler called"); });
  signals_->add(SIGTERM, [this] { on_stop_signal("Terminate handler called"); });
  // The terminal or session that started the host went away: end in order.
  signals_->add(SIGHUP, [this] { on_stop_signal("Hangup handler called"); });
  lifecycle::install_crash_handler();
}

// What other folders call back into: a restart goes through the supervisor
// when there is one; the launcher collects the children it lets go.
void host_t::install_hooks() {
  auto restart = platf::default_restart_hooks();
  restart.supervised = host_supervision::supervised;
  restart.send_intent = host_supervision::send_intent;
  platf::set_restart_hooks(std::move(restart));
  proc::proc.set_hooks({.app_stopped = system_tray::notify_app_stopped,
                        .reap_children = vm::reap_children});
  system_tray::set_up({.donate_links = system_tray::links_from_text(VT_DONATE_LINKS),
                       .open_web_ui = [](const std::string &path) { entry::open_web_ui(path); },
                       .send_intent = host_supervision::send_intent,
                       .restart = platf::restart,
                       .request_exit = lifecycle::request_exit});
  sonobus::set_client_cert_lookup([](const std::string &id) { return nvhttp::find_client_cert(id); });
}

// What the video pipeline asks of the display-device session and the RTSP
// server; set before any listener can ask for a probe.
void wire_video_neighbours() {
  video::set_neighbour_calls({
    .map_output_name = [](const std::string &name) { return display_device::map_output_name(name); },
    .no_active_display =
      [] {
        const auto devices = display_device::enumerate_devices();
        return !devices.empty() && std::none_of(devices.begin(), devices.end(),
                                                [](const auto &device) { return device.info.has_value(); });
      },
    .streaming_busy = [] { return rtsp_stream::session_count() > 0 || rtsp_stream::launch_session_pending(); },
  });
}

bool host_t::start_core_listeners() {
  wire_video_neighbours();
  confighttp::set_hooks({.pin = [](const std::string &pin, const std::string &name) { return nvhttp::pin(pin, name); },
                         .probe_status = {}});  // the encoder probe's own status
  listeners_.push_back(start_listener("vt-gamestream", nvhttp::start, -5, shutdown_));
  listeners_.push_back(start_listener("vt-webui", confighttp::start, 1, shutdown_));
  listeners_.push_back(start_listener("vt-rtsp", rtsp_stream::start, 21, shutdown_));
  return host_supervision::wait_core_listeners();
}

void host_t::run_stages() {
  set_stage(startup::stage_e::applications);
  proc::refresh(config::stream.file_apps);
  proc_handle_ = proc::init();

  if (config::vm.vm_enabled) {
    set_stage(startup::stage_e::virtual_machines);
    BOOST_LOG(logging::info) << "Initializing VM subsystem";
    start_vm_subsystem();
  }

  set_stage(startup::stage_e::platform);
  platf::set_host_calls({
    .bare_metal_available = [] { return vm::VmManager::instance().bare_metal_available(); },
    .synthesize_keypress = input::synthesize_keypress,
    .synthesize_keypress_delayed = input::synthesize_keypress_delayed,
    .synthesize_mouse_move_delayed = input::synthesize_mouse_move_delayed,
  });
  platform_handle_ = platf::init();
  if (!platform_handle_) {
    BOOST_LOG(logging::error) << "Platform failed to initialize";
  }
  // The video pipeline makes its displays through the platform's factory.
  video::set_platform_calls({
    .make_display = platf::make_display,
    .render_device_path = [] { return platf::get_render_device_path(); },
    .discover_capture_sources = platf::discover_capture_sources,
    .display_names = platf::display_names,
  });
  fec_init();
  // The broadcast context's threads send through the platform; its control
  // thread keeps serving while an application runs.
  stream::set_broadcast_io_factory([] { return std::make_unique<entry::platform_broadcast_io_t>(); });
  stream::set_app_running_probe([] { return proc::proc.running(); });
  stream::set_session_hooks({
    .app_running = [] { return proc::proc.running(); },
    .app_name = [] { return proc::proc.get_running_app_name(); },
    .revert_display = [] { display_device::revert_configuration(); },
    .streaming_started = platf::on_streaming_started,
    .streaming_stopped = platf::on_streaming_stopped,
    .notify_stream_started = system_tray::notify_stream_started,
    .notify_stream_paused = system_tray::notify_stream_paused,
    .set_thread_priority = platf::set_thread_priority,
  });

  set_stage(startup::stage_e::input);
  input_handle_ = input::init();
  if (input::gamepads_unavailable()) {
    BOOST_LOG(logging::warning) << "No gamepad input is available";
  }

  set_stage(startup::stage_e::encoders);
  if (video::run_encoder_probe() != 0) {
    if (video::get_probe_status().state == video::probe_state_e::paused_for_vm) {
      BOOST_LOG(logging::info) << "Local capture is inactive while the GPU is reserved for VM use or recovery";
    } else {
      BOOST_LOG(logging::error) << "Video failed to find working encoder";
    }
  }

  set_stage(startup::stage_e::services);
  publish_start_ = std::async(std::launch::async, [this] {
    host_threads::name_this_thread("vt-mdns");
    publish_handle_ = platf::publish::start();
  });
  upnp_start_ = std::async(std::launch::async, [this] {
    host_threads::name_this_thread("vt-upnp");
    upnp_handle_ = upnp::start();
  });
}

void host_t::main_loop() {
  BOOST_LOG(logging::info) << "Starting main loop";
  for (;;) {
    if (shutdown_->peek()) {
      BOOST_LOG(logging::info) << "Shutdown event detected, breaking main loop";
      if (config::core.system_tray) {
        system_tray::end_tray();
      }
      return;
    }
    system_tray::process_events();
    std::this_thread::sleep_for(50ms);
  }
}

void host_t::stop_listeners() {
  for (auto &t : listeners_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

// On the main thread, before the VM worker runs and before the servers take
// VM requests (their routes answer "Initializing" until the host is ready).
void host_t::start_vm_subsystem() {
  auto &manager = vm::VmManager::instance();
  manager.init((platf::config_directory() / "vm_state.json").string());
  manager.log_startup_summary();
  vm::GuestRegistry::instance().mark_all_stale();
  vm::GuestProxyManager::instance().init(config::vm.vm_proxy_port_start, config::vm.vm_proxy_port_end);
  vm_worker_ = std::jthread([](std::stop_token stop) {
    host_threads::name_this_thread("vt-vm-worker");
    vm::run_worker(stop, {.maintain =
                            [] {
                              vm::VmManager::instance().settle_host_mode();
                              vm::VmManager::instance().sweep_guest_heartbeats();
                            },
                          .discover = [](std::stop_token token) { vm::VmManager::instance().probe_and_register_running_vms(token); }});
  });
}

// The worker's stop token reaches every discovery task and command it runs;
// the guest proxy sessions stop once it has ended. The VM manager itself
// closes its libvirt connection at process exit.
void host_t::stop_vm_worker() {
  // A start worker waiting for its VM to stop wakes at once and ends.
  confighttp::stop_vm_start_workers();
  if (vm_worker_.joinable()) {
    vm_worker_.request_stop();
    vm_worker_.join();
  }
  vm::GuestProxyManager::instance().stop_all();
}

void host_t::stop_services() {
  set_stage(startup::stage_e::stopping);
  host_supervision::set_application_ready(false);
  shutdown_->raise(true);
  stop_vm_worker();
  stop_listeners();
}

void host_t::release_async_starts() {
  for (auto *start : {&upnp_start_, &publish_start_}) {
    if (start->valid()) {
      start->wait();
      *start = {};
    }
  }
  // The mapping thread ends only on the shutdown event (then removes its
  // forwardings); every path here has raised it, but a join must never hang.
  if (upnp_handle_ && shutdown_) {
    shutdown_->raise(true);
  }
  upnp_handle_.reset();
  publish_handle_.reset();
}

void host_t::final_teardown(bool after_normal_shutdown) {
  if (stop_services_pending_) {
    stop_services();
    stop_services_pending_ = false;
  }
  if (!after_normal_shutdown) {
    stop_vm_worker();
  }
  // Again on a path that left early; after the normal path nothing is left.
  release_async_starts();
  // The streams have ended: the audio bridge's instance, its microphone link
  // and the microphone test go before the process does.
  sonobus::shutdown();
  // The pool's tasks (delayed key releases, mouse moves) call into input and
  // the platform: on a path that left early its worker stops before those
  // handles go. After the normal shutdown it has stopped already.
  if (!after_normal_shutdown) {
    task_pool.stop();
    task_pool.join();
  }
  input_handle_.reset();
  proc_handle_.reset();
  platform_handle_.reset();
  host_supervision::end();
  http::remove_fresh_state_directory();
  // The signal operations use the shutdown event and the display session:
  // the dispatcher goes (default actions back) before either does.
  signals_.reset();
  shutdown_.reset();
  delete display_session_.exchange(nullptr);
  stop_watchdogs();
}

int host_t::run() {
  log_guard_ = logging::init(config::core.min_log_level, config::core.log_path);
  display_device::route_log_to_host(config::core.min_log_level);
  BOOST_LOG(logging::info) << "Vantorel version: " << VT_VERSION << " commit: " << VT_COMMIT;
  entry::log_publisher_data();
  for (const auto &[name, value] : config::modified_config_settings) {
    BOOST_LOG(logging::info) << "config: '" << name << "' = " << value;
  }

  if (!config::core.cmd.name.empty()) {
    const auto it = entry::command_map.find(config::core.cmd.name);
    if (it == entry::command_map.end()) {
      BOOST_LOG(logging::fatal) << "Unknown command: " << config::core.cmd.name;
      BOOST_LOG(logging::info) << "Possible commands:";
      for (const auto &[name, command] : entry::command_map) {
        BOOST_LOG(logging::info) << '\t' << name;
      }
      return 7;
    }
    return it->second(lifecycle::argv()[0], config::core.cmd.argc, config::core.cmd.argv);
  }

  display_session_ = display_device::init((platf::config_directory() / "display_device.state").string(),
                                          config::video).release();
  task_pool.start(1);
  watchdog_pool.start(1, "vt-watchdog");
  shutdown_ = mail::hub->event(mail::shutdown);
  install_signal_handlers();
  install_hooks();

  if (!host_supervision::begin()) {
    const int status = host_supervision::exit_status(-1);
    signals_.reset();
    shutdown_.reset();
    task_pool.stop();
    task_pool.join();
    delete display_session_.exchange(nullptr);
    stop_watchdogs();
    return status;
  }
  config::modified_config_settings.clear();
  stop_services_pending_ = true;
  host_supervision::set_application_ready(false);

  int status = 0;
  bool normal = false;
  try {
    if (host_supervision::stop_requested()) {
      status = host_supervision::exit_status(lifecycle::exit_code.load());
    } else if (http::init() != 0) {
      BOOST_LOG(logging::fatal) << "HTTP interface failed to initialize";
      status = host_supervision::exit_status(-1);
    } else if (host_supervision::stop_requested() || !start_core_listeners()) {
      status = host_supervision::exit_status(lifecycle::exit_code.load());
    } else {
      run_stages();
      if (!host_supervision::stop_requested()) {
        host_supervision::set_application_ready(true);
        set_stage(startup::stage_e::complete);
      }
      if (!host_supervision::stop_requested()) {
        if (config::core.system_tray) {
          BOOST_LOG(logging::info) << "Starting system tray";
          system_tray::create_tray();
        }
        main_loop();

        host_supervision::set_application_ready(false);
        set_stage(startup::stage_e::stopping);
        stop_vm_worker();
        stop_listeners();
        stop_services_pending_ = false;
        task_pool.stop();
        task_pool.join();
        normal = true;
      }
      status = host_supervision::exit_status(lifecycle::exit_code.load());
      release_async_starts();
    }
  } catch (...) {
    final_teardown(normal);
    throw;
  }
  final_teardown(normal);
  return status;
}

} // namespace

int main(int argc, char *argv[]) {
  lifecycle::save_argv(argv);
  // A peer or a reader that goes away must not end the host: writes to it
  // fail with EPIPE instead, for every thread. Launched programs get the
  // default action back.
  std::signal(SIGPIPE, SIG_IGN);
  // Every stream starts threads of its own (capture, encoder, senders); with
  // glibc's default of eight malloc arenas per core each new stream's threads
  // spread over more arenas, and what they free stays resident: measured,
  // the host grew by about 8 MB per stream over 30 streams. Two arenas keep
  // it flat. A MALLOC_ARENA_MAX the user set is left as it is.
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    mallopt(M_ARENA_MAX, 2);
  }
  // Wide-character text converts as UTF-8 (code points up to U+10FFFF).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::locale::global(std::locale(std::locale(), new std::codecvt_utf8<wchar_t, 0x10FFFF>));
#pragma GCC diagnostic pop
  mail::hub = mail::make_hub();

  // A configuration error is a failed start; --help is not.
  switch (config::parse(argc, argv)) {
    case 0:
      break;
    case 1:
      return 0;
    default:
      return 1;
  }
  if (auth_db::check_users_at_startup(config::core.auth_method, config::core.auth_db_path) != 0) {
    return 1;
  }

  try {
    host_t host;
    return host.run();
  } catch (const std::exception &e) {
    std::cerr << "Vantorel startup or shutdown failed: " << e.what() << std::endl;
    return host_supervision::exit_status(1);
  }
}
