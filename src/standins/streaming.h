// What RTSP negotiation asks of subsystems that are not built yet: the
// streaming session that ANNOUNCE starts. Each later subsystem replaces its
// entry here with the real call.
#pragma once

#include "src/streaming/launch_session.h"
#include "src/streaming/session_config.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace clipboard {
class session;
}

namespace standins {

// ---- the streaming session ---------------------------------------------------------

namespace stream_session {

enum class state_e { stopped, starting, running, stopping };

// Holds what the client asked for and does nothing with it: no video, audio
// or control stream runs. It runs until it is stopped.
//
// It does carry the launch's clipboard session: opened at alloc when the
// launch has a clipboard session id and keyboard input is on, made active at
// start (there is no control stream to wait for, so the client counts as
// connected once its stream started), closed at stop.
class session_t {
public:
  stream::session_config_t config;
  std::shared_ptr<rtsp_stream::launch_session_t> launch_session;
  std::string address;
  std::atomic<state_e> state{state_e::stopped};
  std::shared_ptr<clipboard::session> clipboard;  // empty without one
};

std::shared_ptr<session_t> alloc(const stream::session_config_t &config,
                                 std::shared_ptr<rtsp_stream::launch_session_t> launch_session);
// 0 when started. Logs "Streaming session stand-in started for " address ": "
// and the configuration as name=value words, which tests of the built host read.
int start(session_t &session, const std::string &address);
// From any thread, more than once.
void stop(session_t &session);
// Once, by the thread that reaps the session.
void join(session_t &session);

// The configuration as "width=1920 height=1080 ..." words.
std::string config_text(const stream::session_config_t &config);

// Tests: what each started session was given, and the result of the next starts.
struct started_t {
  stream::session_config_t config;
  std::string address;
  std::uint32_t launch_session_id = 0;
};
std::vector<started_t> started_for_test();
void clear_started_for_test();
void set_start_result_for_test(int result);

} // namespace stream_session

} // namespace standins
