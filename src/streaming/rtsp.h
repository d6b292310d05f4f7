// The RTSP server on TCP base port + 21, where a launched client negotiates
// its stream: OPTIONS, DESCRIBE, SETUP, ANNOUNCE (which starts the streaming
// session) and PLAY, each request on a connection of its own, in plain text or
// in encrypted frames when the launch asked for them.
//
// The GameStream server hands each launch session over as the pending one;
// every connection accepted while it is pending uses it. It stays pending
// until the client's control stream takes it, /cancel drops it, or
// `ping_timeout` passes.
//
// Threads: start() runs on its own core-listener thread ("vt-rtsp") and runs
// the server thread ("vt-rtsp-io"), on which every connection, command and
// timer of the server runs. Everything else may be called from any thread.
#pragma once

#include "src/streaming/launch_session.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace rtsp_stream {

// Binds the port, serves until the process shutdown event is raised, then
// stops every session and returns. A failed bind reports the listener as
// failed, logs it and raises the shutdown event.
void start();

// Makes the session the pending one and arms its expiry. False (the new one
// dropped, the pending one and its expiry unchanged) while another is pending.
bool raise_launch_session(std::shared_ptr<launch_session_t> launch_session);
// Whether a launch session waits for its client.
bool launch_session_pending();
// The client of launch session `id` has connected its control stream: the
// session is no longer pending. Another id changes nothing (logged).
void clear_launch_session(std::uint32_t id);
// /cancel: whatever is pending is dropped.
void cancel_launch_session();

// The number of streaming sessions, after stopping and removing those that
// are ending.
int session_count();
// Stops and joins every streaming session; returns when all are gone.
void stop_all_sessions();

// Tests: the pending launch session, left pending.
std::shared_ptr<launch_session_t> pending_launch_session_for_test();
// Tests: runs on the clearing thread after a clear or cancel has emptied the
// slot and before that session's expiry is cancelled (empty: nothing).
void set_after_slot_emptied_for_test(std::function<void()> step);

} // namespace rtsp_stream
