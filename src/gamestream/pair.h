// Pairing: how a game-streaming client becomes a paired client, on GET /pair
// of both GameStream servers.
//
// The exchange proves to each side that the other knows a shared four-digit
// PIN and holds the private key of its certificate:
//   1 phrase=getservercert&salt=..&clientcert=..  -> plaincert (held open until the PIN arrives)
//   2 clientchallenge=..                          -> challengeresponse
//   3 serverchallengeresp=..                      -> pairingsecret
//   4 clientpairingsecret=..                      -> paired 1/0 (+ pairingtoken after credentials)
//   5 phrase=pairchallenge (HTTPS, new cert)      -> paired 1
// The PIN comes from the web interface (pin()), from standard input (flag 0),
// or stands in for a user name and password checked against the users
// database (phrase=userpass:<base64 user:password>, HTTPS only).
//
// Waiting phase-1 requests hold their connection open; they are bounded in
// number, in all and per peer address (the oldest is released when more
// arrive), go the moment their client hangs up, and expire, so clients that
// never finish cannot pile up connections or keep the PIN from a real one.
// A phase-1 request always starts a fresh exchange for its uniqueid.
//
// Threads: both servers' listener threads and the web server's thread (pin())
// reach the session table; one mutex guards it and every session in it.
#pragma once

#include "src/gamestream/https_server.h"
#include "src/gamestream/identity.h"
#include "src/gamestream/nvhttp.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace nvhttp {

// Sessions kept at most; a further one releases the least recently used.
inline constexpr std::size_t max_pair_sessions = 32;
// Requests waiting for a PIN from one peer address at most; a further one
// releases that address's oldest.
inline constexpr std::size_t max_waiting_per_peer = 4;
// A session nobody touched for this long is dropped (its waiting request released).
inline constexpr std::chrono::minutes pair_session_lifetime{3};

// GET /pair on one server. A newly paired certificate joins the store at the
// end of the last phase. Every reply is HTTP 200 with the outcome in
// root.<xmlattr>.status_code.
void pair(tunnel_e tunnel, response_ptr response, request_ptr request);
// pair() bound to its server, for a route table.
http_server::handler_t make_pair_handler(tunnel_e tunnel);

// The PIN typed in the web interface, with the device name typed beside it.
// Every waiting client receives its phase-1 reply under this PIN (the PIN
// carries no client identity; a client that does not know it fails the last
// phase). True when at least one was waiting. False, and nothing changes, when
// the PIN is not four digits or no client waits.
bool pin(std::string pin, std::string name);

// The credentials of phrase=userpass: (standard alphabet, stops at the first
// '=', other characters skipped).
std::string decode_base64(std::string_view text);

// For tests and diagnostics: sessions in the table, and those waiting for a PIN.
std::size_t pair_session_count();
std::size_t waiting_pair_session_count();
// Drops every session untouched since `now - pair_session_lifetime`; pruning
// also runs on every /pair request and pin(). Returns how many were dropped.
std::size_t expire_pair_sessions(std::chrono::steady_clock::time_point now);
// Forgets every session (releasing waiting requests).
void clear_pair_sessions();

// A wait for a PIN typed on the console (flag 0) ends, unanswered, once
// end_console_pin_waits() is called (the shutdown), and so does every later
// one until begin_console_pin_waits() (the server's start).
void begin_console_pin_waits();
void end_console_pin_waits();

} // namespace nvhttp
