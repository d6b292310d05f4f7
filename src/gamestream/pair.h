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
// number (the oldest is released when more arrive) and expire, so clients
// that never finish cannot pile up connections.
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
// A session nobody touched for this long is dropped (its waiting request released).
inline constexpr std::chrono::minutes pair_session_lifetime{3};

// GET /pair on one server. Newly paired certificates go to added_certs (the
// HTTPS server's check moves them into the store). Every reply is HTTP 200
// with the outcome in root.<xmlattr>.status_code.
void pair(tunnel_e tunnel, const std::shared_ptr<added_certs_t> &added_certs, response_ptr response,
          request_ptr request);
// pair() bound to its server, for a route table.
http_server::handler_t make_pair_handler(tunnel_e tunnel, std::shared_ptr<added_certs_t> added_certs);

// The PIN typed in the web interface, with the device name typed beside it.
// True when the one waiting client received its phase-1 reply. False, and
// nothing changes, when the PIN is not four digits or when no client, or more
// than one, is waiting (the PIN carries no client identity, so we never guess).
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

} // namespace nvhttp
