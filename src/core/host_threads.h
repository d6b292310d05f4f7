// Every long-lived thread of the host: who starts it, what it does, what it
// may block on, and how it stops. A new thread gets a line here and in
// `threads` below, and names itself with name_this_thread() when it starts.
//
// | name        | owner / started by            | purpose                                   | blocks on                  | stops by                                  |
// |-------------|-------------------------------|-------------------------------------------|----------------------------|-------------------------------------------|
// | vantorel    | the process (the main thread keeps the program's name) | start-up, main loop (with the tray's GTK events and notifications), shutdown | 50 ms sleeps of the loop; the tray's calls to the notification server | the shutdown event            |
// | vt-signals  | main (lifecycle dispatcher)   | runs the SIGINT/SIGTERM operations        | poll on the signal pipe    | destructor writes the stop pipe, joins    |
// | vt-taskpool | main (task_pool.start(1))     | immediate and delayed tasks               | condition variable         | task_pool.stop(), join()                  |
// | vt-watchdog | main (watchdog_pool.start(1)) | the forced shutdown, session join watchdogs | condition variable       | watchdog_pool.stop(), join(), last        |
// | vt-log      | logging::init (Boost.Log sink)| writes log records to console and file    | the record queue           | logging::deinit() flushes and joins       |
// | vt-log      | logging::init (Boost.Log sink)| writes log records to the file, hands them to the console's writer | the record queue; a console in step (2 s at most) | logging::deinit() flushes and joins |
// | vt-log-console | logging::init (with a console) | writes the console's lines from their bounded queue | the queue; a write to standard output | logging::deinit(): joined, or let go after 2 s in a write nobody reads |
// | vt-gamestream | main (core listener 1)      | nvhttp::start: builds, waits, stops       | the shutdown event         | shutdown event raised; joined by main     |
// | vt-webui    | main (core listener 2)        | the web configuration server              | the shutdown event         | shutdown event raised; joined by main     |
// | vt-rtsp     | main (core listener 3)        | the RTSP server                           | the shutdown event         | shutdown event raised; joined by main     |
// | vt-rtsp-io  | rtsp_stream::start            | RTSP connections, commands, expiry timer  | the server's io_context    | io stopped; joined by rtsp_stream::start  |
// | vt-https, vt-http | nvhttp::start           | each runs one GameStream server's I/O     | the server's io_context    | server stop(); joined by nvhttp::start    |
// | vt-transfer (2) | nvhttp::VantorelHTTPSServer (its transfer_pool) | file steps of uploads, transfer commands, the maintenance sweep | the pool's queue; file I/O | the server's destructor joins the pool |
// | vt-webui-io | confighttp::start             | runs the web server's I/O and handlers    | the server's io_context    | server stop(); joined by confighttp::start|
// | vt-clipboard | clipboard::service (started by nvhttp::start) | opens clipboard frames, runs the helper program, seals replies; reaps helpers every 25 ms | condition variable (25 ms); the helper's answer (2.5 s at most) | clipboard::service::shutdown sets stopping, joins |
// | vt-supervise | host_supervision::begin      | watches the supervisor channel (100 ms)   | poll with 100 ms time-out  | host_supervision::end()                   |
// | vt-mdns, vt-upnp | main (services stage)    | start mDNS publishing and UPnP mapping    | their start calls          | return; joined when main drops the futures|
// | vt-avahi    | platf::publish::start (when an Avahi daemon takes the client) | Avahi's event loop: publishes the "_nvstream._tcp" service, renames on collisions | poll on the daemon's bus connection | the handle's destructor quits the loop, joins it; or a failure ends the loop |
// | vt-upnp-map | upnp::start (with upnp on or the audio bridge's port mapping) | a UPnP pass every 120 s: forwardings, renewals, pinholes; removes the forwardings at shutdown | discovery (2 s), gateway requests, the shutdown event | shutdown event raised; joined by the guard's destructor |
// | vt-pulse    | platf::audio_control (one per audio context) | the PulseAudio control's threaded main loop: replies and state changes | poll on the server connection | the control's destructor stops and joins it |
// | vt-aencode  | audio::capture (one per session) | Opus multistream encoding into "audio_packets" | the session's sample queue | capture stops the sample queue, joins it |
// | threaded-ml | libpulse, one per recorder    | the recorder's own server connection      | poll on that connection    | the recorder's destruction (pa_simple_free) |
// | vt-vbcast   | the broadcast context (first session) | stream::videoBroadcastThread: packetises, protects, sends every session's frames | "video_packets" pop; pacing sleeps | queue stopped or "broadcast_shutdown"; joined by the context's end |
// | vt-abcast   | the broadcast context (first session) | stream::audioBroadcastThread: encrypts and sends every session's Opus packets with their parity | "audio_packets" pop | queue stopped or "broadcast_shutdown"; joined by the context's end |
// | vt-recv     | the broadcast context (first session) | stream::recvThread: the clients' pings on the video and audio sockets | the context's io_context | io stopped by the context's end; joined by it |
// | vt-control  | the broadcast context (first session) | stream::controlBroadcastThread: the ENet control stream of every session | ENet service, 150 ms at most | "shutdown", "broadcast_shutdown" or nothing left to serve; joined by the context's end |
// | vt-svideo   | stream::session::start (one per session) | stream::videoThread: waits for the video ping, runs the session's encode loop | the ping queue; the encode loop | the session's "shutdown"; joined by session join |
// | vt-saudio   | stream::session::start (one per session) | stream::audioThread: waits for the audio ping, runs the session's audio capture | the ping queue; the capture | the session's "shutdown"; joined by session join |
// | vt-keyrepeat | the virtual keyboard (platf::uinput::keyboard_t, one per process) | re-sends held keys every 50 ms | the keyboard's condition variable | the keyboard's destructor sets stop, joins it |
// | vt-vm-worker | main (the VM stage, with vm_enabled) | every 5 s the host mode's settling after a VM stop and the guests' heartbeats, from the second tick a guest discovery pass | its stop token's wait (5 s); libvirt calls | stop token raised, joined by main at shutdown |
// | vt-vm-relay | vm::GuestProxyManager (one per running guest proxy session) | relays the session's six host ports (RTSP, video, audio, control, HTTPS, HTTP) to the guest | poll, 50 ms at most | the session's stop flag; joined by the session's stop |
// | vt-pad-ff   | each Xbox One or Switch Pro pad on uinput (up to 16) | a game's rumble effects: answers uploads and erasures, mixes what plays | poll on the uinput descriptor, until the next effect change | the device's destructor wakes it through an eventfd, joins it |
// | vt-pad-hid  | each DualSense on uhid (up to 16) | answers the kernel driver's feature reports, takes its output reports (rumble, light bar, trigger effects) | poll on the uhid descriptor | the device's destructor wakes it through an eventfd, joins it |
// | vt-generic  | a session's generic devices (platf::generic, with its first frame) | creates and feeds the client's joysticks and wheels, forwards programs' force feedback, ends late requests | condition variable, 4 ms | input::reset stops the devices, joins it |
// | vt-sconvert | video::encode_run (one per session with a software encoder) | converts the next captured image while the encoder encodes the current one, keeping those captured while the encoder has not taken the last one in | the image event; the encoder taking the converted frame (a look at the event four times a frame meanwhile) | encode_run's end stops and joins it |
// | vt-capture  | video::capture_thread_async (first session's video) | captures the display for every session, re-creates it on reinit | the back-end's capture loop; the context queue | the last session's reference stops the queue, joins it |
// | gmain, gdbus | GLib, once the tray exists (system_tray::create_tray) | GLib's worker context and the session-bus connection's I/O of the tray's indicator and notifications; they hand messages to the main thread's context | poll on their own contexts | never: GLib keeps them to the process's end |
// | pool-vantorel | GLib's shared thread pool, with the tray | GLib's own blocking steps (GTask); named after the program | the pool's queue | GLib ends it when idle |
// | vt-sonobus  | sonobus::start_session (the first session, with sonobus_enable) | the audio bridge's session starts, one after another: route, settings file, instance, default source | the bridge lock; pactl; the instance's first second | sonobus::shutdown() at exit runs what is queued, joins it |
// | vt-sb-mover | the bridge's session start (one per start) | moves the desktop's playback streams onto the virtual stereo sink | pactl; 250 ms pauses, 120 cycles at most | a pass that finds its moves made, a newer generation or its last cycle; sonobus::shutdown() waits for it |
// | vt-testmic  | sonobus::test_mic_start (the web interface) | the microphone test's level, every 10 ms of audio | its record stream's main loop | test_mic_stop() clears its flag, wakes and joins it |
// | vt-testmic-pa | the microphone test's recording | libpulse's threaded main loop of that record stream | poll on its server connection | the recording's close stops it |
//
// vt-log is started inside Boost.Log; its record queue names the thread on
// its first wait for records. threaded-ml is libpulse's own thread, and gmain,
// gdbus and pool-vantorel are GLib's, under the names their libraries give
// them.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace host_threads {

// The kernel keeps at most 15 characters of a thread's name.
inline constexpr std::size_t max_name_length = 15;

// When a thread of the table runs in a host that has finished starting.
enum class presence_e {
  always,      // for the host's whole life
  supervised,  // only with a supervisor channel
  transient,   // briefly during start-up
  session,     // while an audio context, a streaming session, the virtual keyboard, a pad or generic devices exist
  publishing,  // while an Avahi daemon takes the host's service
  port_mapping,  // with the `upnp` setting or the audio bridge's port mapping on
  vm,            // with `vm_enabled` on
  tray,          // while the tray exists (`system_tray` on, on a desktop)
  audio_bridge,  // from the audio bridge's first session start on; movers and the microphone test while they run
};

struct thread_t {
  std::string_view name;
  int count;  // threads of that name
  presence_e presence;
};

// The program's name, which the main thread keeps (renaming it would rename
// the process in ps and top).
inline constexpr std::string_view main_thread_name = "vantorel";

inline constexpr thread_t threads[] = {
    {main_thread_name, 1, presence_e::always},
    {"vt-signals", 1, presence_e::always},
    {"vt-taskpool", 1, presence_e::always},
    {"vt-watchdog", 1, presence_e::always},
    {"vt-log", 1, presence_e::always},
    {"vt-log-console", 1, presence_e::always},
    {"vt-gamestream", 1, presence_e::always},
    {"vt-webui", 1, presence_e::always},
    {"vt-rtsp", 1, presence_e::always},
    {"vt-rtsp-io", 1, presence_e::always},
    {"vt-https", 1, presence_e::always},
    {"vt-http", 1, presence_e::always},
    {"vt-transfer", 2, presence_e::always},
    {"vt-webui-io", 1, presence_e::always},
    {"vt-clipboard", 1, presence_e::always},
    {"vt-supervise", 1, presence_e::supervised},
    {"vt-mdns", 1, presence_e::transient},
    {"vt-upnp", 1, presence_e::transient},
    {"vt-avahi", 1, presence_e::publishing},
    {"vt-upnp-map", 1, presence_e::port_mapping},
    {"vt-pulse", 1, presence_e::session},
    {"vt-aencode", 1, presence_e::session},
    {"threaded-ml", 1, presence_e::session},
    {"vt-vbcast", 1, presence_e::session},
    {"vt-abcast", 1, presence_e::session},
    {"vt-recv", 1, presence_e::session},
    {"vt-control", 1, presence_e::session},
    {"vt-svideo", 1, presence_e::session},
    {"vt-saudio", 1, presence_e::session},
    {"vt-keyrepeat", 1, presence_e::session},
    {"vt-pad-ff", 16, presence_e::session},
    {"vt-pad-hid", 16, presence_e::session},
    {"vt-generic", 1, presence_e::session},
    {"vt-capture", 1, presence_e::session},
    {"vt-vm-worker", 1, presence_e::vm},
    {"gmain", 1, presence_e::tray},
    {"gdbus", 1, presence_e::tray},
    {"pool-vantorel", 1, presence_e::tray},
    {"vt-sonobus", 1, presence_e::audio_bridge},
    {"vt-sb-mover", 1, presence_e::audio_bridge},
    {"vt-testmic", 1, presence_e::audio_bridge},
    {"vt-testmic-pa", 1, presence_e::audio_bridge},
    {"vt-vm-relay", 16, presence_e::vm},  // one per guest session: 16 in the default port range
    {"vt-sconvert", 1, presence_e::session},
};

static_assert(std::all_of(std::begin(threads), std::end(threads),
                          [](const thread_t &t) { return !t.name.empty() && t.name.size() <= max_name_length; }),
              "thread names hold 1 to 15 characters");

// Names the calling thread; a longer name is cut to 15 characters.
inline void name_this_thread(std::string_view name) {
  const std::string text(name.substr(0, max_name_length));
  pthread_setname_np(pthread_self(), text.c_str());
}

} // namespace host_threads
