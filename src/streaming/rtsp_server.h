// Inside the RTSP server: the parsed request's owner, the reply path and the
// command handlers, which all run on the server thread.
#pragma once

#include "src/core/utility.h"
#include "src/streaming/launch_session.h"
#include "src/streaming/rtsp_message.h"
#include "src/streaming/session.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rtsp_stream {

using tcp = boost::asio::ip::tcp;

// Frees what the record owns, then the record (made with new).
void free_msg(_RTSP_MESSAGE *msg);
using msg_t = util::uniq_ptr<_RTSP_MESSAGE, free_msg>;

using session_ptr = std::shared_ptr<stream::session_t>;

// The streaming sessions ANNOUNCE started, until they are stopped and joined.
// The lock is held across each stop and join.
class session_table_t {
public:
  // The number of sessions afterwards.
  std::size_t insert(session_ptr session);
  void remove(const session_ptr &session);
  std::size_t size();
  // Stops, joins and removes those that are ending.
  void reap_stopping();
  void stop_all();

private:
  std::mutex lock_;
  std::set<session_ptr> sessions_;
};

class rtsp_server_t;

// A command handler: the server, the connection's socket, its launch session
// and the request, which the handler now owns.
using launch_session_ptr = std::shared_ptr<launch_session_t>;
using command_fn = std::function<void(rtsp_server_t *server, tcp::socket &socket,
                                      const launch_session_ptr &launch_session, msg_t &&request)>;

// The commands by their exact (case-sensitive) names.
using command_table_t = std::unordered_map<std::string, command_fn>;

class rtsp_server_t {
public:
  session_table_t &sessions() { return sessions_; }

private:
  session_table_t sessions_;
};

// Hands a whole parsed message to the handler its request line names. Only a
// request names one: a status line, whatever its text says, and a command the
// table lacks are answered 404 "NOT FOUND", and so is every message without a
// launch session (a peer the session does not belong to). A handler that
// throws is answered 500.
void dispatch(const command_table_t &commands, rtsp_server_t *server, tcp::socket &socket,
              const launch_session_ptr &launch_session, msg_t &&message);

// Writes every byte (blocking the server thread, at most a few seconds when
// the peer reads nothing). 0 when all went out, -1 (logged) otherwise.
int send(tcp::socket &socket, std::string_view bytes);

// Writes the reply as text, or as one encrypted frame when the launch session
// has an RTSP cipher, and logs it at debug level. A null launch session (a
// peer the session does not belong to) gets plain text.
void respond_msg(tcp::socket &socket, launch_session_t *launch_session, msg_t &reply);

// A reply with the options (a "CSeq" header of the sequence number when there
// are none, since clients expect a header line in every reply) and payload.
void respond(tcp::socket &socket, launch_session_t *launch_session, _RTSP_OPTION *options, int status_code,
             const char *status_text, int sequence_number, std::string_view payload);

// Tests: how long a connection may take to deliver its request (10 s).
void set_request_deadline_for_test(std::chrono::milliseconds deadline);

// Logs a parsed request at debug level.
void print_msg(const _RTSP_MESSAGE *msg);

void cmd_option(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
                msg_t &&request);
void cmd_describe(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
                  msg_t &&request);
void cmd_setup(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
               msg_t &&request);
void cmd_announce(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
                  msg_t &&request);
void cmd_play(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
              msg_t &&request);

} // namespace rtsp_stream
