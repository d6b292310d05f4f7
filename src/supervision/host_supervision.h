// Supervision of the host by an outside supervisor process.
//
// The supervisor starts the host with one end of a connected Unix
// SOCK_SEQPACKET pair inherited across exec and names it in
// QUELLARIS_SUPERVISOR_FD. Over it the host sends its port layout, waits for
// {"command":"start"}, and then reports its core listeners, its readiness and
// its stop or restart intent; losing the channel shuts the host down.
//
// Without a supervisor the port checks, the per-port host singleton, the ready
// mask, the application-ready flag and the listener-failure mark still work;
// every send is then a no-op that reports failure.
//
// One message is one datagram holding one compact JSON object (members in key
// order), at most max_message_bytes long.
//
// Threads: begin, end, wait_core_listeners and exit_status run on the main
// thread; everything else may be called from any thread. The watch thread
// (only while supervised) is the only reader of the channel after begin.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host_supervision {

inline constexpr const char *fd_variable = "QUELLARIS_SUPERVISOR_FD";
inline constexpr std::size_t max_message_bytes = 16384;
inline constexpr std::size_t max_error_bytes = 2048;
inline constexpr int stop_status = 90;
inline constexpr int restart_status = 91;
// The ready mask once every core listener listens.
inline constexpr std::uint32_t all_listeners = 15;

// Checks the port configuration, adopts the supervisor channel when one is
// named, performs the start handshake, claims the host singleton and starts the
// watch thread. False: start-up must stop (everything set up is undone).
[[nodiscard]] bool begin();
// Stops and joins the watch thread, closes the channel and the singleton,
// clears supervised and application ready. Safe when nothing was set up.
void end();

bool supervised();
// Always true: the supervised start-up order is in force in every run.
bool enabled();
bool application_ready();
// Stores the flag; when supervised sends "application_ready". A failed send
// clears the flag and marks the channel failed.
void set_application_ready(bool ready) noexcept;
// Supervised with a failed channel, or the mail hub's shutdown event raised.
bool stop_requested();
// Every core listener listens and no stop is requested.
bool listeners_ready();
// Waits (25 ms steps, 10 s at most) until every core listener listens.
bool wait_core_listeners();
// The intent's status when one was recorded, else code when not 0, else 1 when
// a core listener failed, else 0.
int exit_status(int code);

// Sends one message within deadline_ms (0: one attempt, skipped when the
// channel is busy). True when the whole message went out.
bool send_message(const nlohmann::json &message, long long deadline_ms);
// "stop" (90) or "restart" (91); the first intent wins.
void send_intent(const std::string &action) noexcept;
// Records a failed core listener and reports it (error cut to 2048 bytes).
void listener_failed(int port, const std::string &error);
// "bound" or "listening" for a core listener's acceptor: logs, sends when
// supervised, and on "listening" sets the port's ready bit. Throws
// boost::system::system_error ("local_endpoint", "get_option",
// "listener fstat", "listener inode").
void send_listener_event(const std::string &event, boost::asio::ip::tcp::acceptor &acceptor);
// Sets close-on-exec on the acceptor (throws system_error "listener CLOEXEC"),
// then sends "bound".
void on_bound(boost::asio::ip::tcp::acceptor &acceptor);
// 1: an object was received into message; 0: nothing waiting; -1: the channel
// is closed or broken, or delivered something that is not one JSON object.
int receive_message(nlohmann::json &message);
// One whole datagram read as a message: 1 with the object in message, -1 when
// it is not one JSON object (no comments allowed).
int parse_message(std::string_view datagram, nlohmann::json &message);
// The supervisor's start command: an object whose "command" is "start".
bool is_start_command(const nlohmann::json &message);

// The ready mask (one bit per core listener that listens).
std::uint32_t ready_mask();
// CLOCK_MONOTONIC in seconds.
double monotonic_seconds();
// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string timestamp_text(std::chrono::system_clock::time_point when);
// The abstract-namespace name that claims a base port.
std::string singleton_name(std::uint16_t base_port);

} // namespace host_supervision
