// Every long-lived thread of the host: who starts it, what it does, what it
// may block on, and how it stops. A new thread gets a line here.
//
// | name        | owner / started by            | purpose                                   | blocks on                  | stops by                                  |
// |-------------|-------------------------------|-------------------------------------------|----------------------------|-------------------------------------------|
// | main        | the process                   | start-up, main loop, shutdown             | 50 ms sleeps of the loop   | the shutdown event                        |
// | vt-signals  | main (lifecycle dispatcher)   | runs the SIGINT/SIGTERM operations        | poll on the signal pipe    | destructor writes the stop pipe, joins    |
// | vt-taskpool | main (task_pool.start(1))     | immediate and delayed tasks               | condition variable         | task_pool.stop(), join()                  |
// | vt-log      | logging::init (Boost.Log sink)| writes log records to console and file    | the record queue           | logging::deinit() flushes and joins       |
// | vt-gamestream | main (core listener 1)      | nvhttp::start: builds, waits, stops       | the shutdown event         | shutdown event raised; joined by main     |
// | vt-webui    | main (core listener 2)        | the web configuration server              | the shutdown event         | shutdown event raised; joined by main     |
// | vt-rtsp     | main (core listener 3)        | the RTSP server                           | the shutdown event         | shutdown event raised; joined by main     |
// | vt-rtsp-io  | rtsp_stream::start            | RTSP connections, commands, expiry timer  | the server's io_context    | io stopped; joined by rtsp_stream::start  |
// | vt-https, vt-http | nvhttp::start           | each runs one GameStream server's I/O     | the server's io_context    | server stop(); joined by nvhttp::start    |
// | vt-webui-io | confighttp::start             | runs the web server's I/O and handlers    | the server's io_context    | server stop(); joined by confighttp::start|
// | vt-supervise | host_supervision::begin      | watches the supervisor channel (100 ms)   | poll with 100 ms time-out  | host_supervision::end()                   |
// | vt-mdns, vt-upnp | main (services stage)    | start mDNS publishing and UPnP mapping    | their start calls          | return; joined when main drops the futures|
// | vt-pulse    | platf::audio_control (one per audio context) | the PulseAudio control's threaded main loop: replies and state changes | poll on the server connection | the control's destructor stops and joins it |
// | vt-aencode  | audio::capture (one per session) | Opus multistream encoding into "audio_packets" | the session's sample queue | capture stops the sample queue, joins it |
// | threaded-ml | libpulse, one per recorder    | the recorder's own server connection      | poll on that connection    | the recorder's destruction (pa_simple_free) |
// | vt-vbcast   | the broadcast context (first session) | stream::videoBroadcastThread: packetises, protects, sends every session's frames | "video_packets" pop; pacing sleeps | queue stopped or "broadcast_shutdown"; joined by the context's end |
// | vt-abcast   | the broadcast context (first session) | stream::audioBroadcastThread: encrypts and sends every session's Opus packets with their parity | "audio_packets" pop | queue stopped or "broadcast_shutdown"; joined by the context's end |
// | vt-keyrepeat | the virtual keyboard (platf::uinput::keyboard_t, one per process) | re-sends held keys every 50 ms | the keyboard's condition variable | the keyboard's destructor sets stop, joins it |
#pragma once
