// The GameStream HTTPS server: TLS 1.2 and 1.3, a client certificate asked
// for on every handshake and checked against the paired clients once the
// handshake is done. The result is kept with the connection
// (connection_verified) for the identity gate and the request hooks.
//
// With enable_https_pair_pre_auth on, a client without a paired certificate
// still gets its requests read (it may pair); off, such a client must present
// a certificate and, when it is not a paired one, gets on_verify_failed's
// reply before any request is read.
//
// File transfer and the clipboard's size gate live in the two request-reading
// hooks (transfer_hooks.cc): a transfer request is admitted or refused from
// its header fields before its body is read, and the body of a one-shot
// upload streams through one 64 KiB buffer into a hidden file below the
// transfer root while a digest runs over it. Every file step runs on
// transfer_pool, never on the network thread; at most two transfer requests
// are in progress at once (slots). A maintenance timer hands the transfer
// engine's sweep to the same pool once a period.
//
// Threads: the hooks, the body reads, the replies and the timer run on the
// server's thread; the file steps on transfer_pool's two threads. One
// request's steps form a chain (each queues the next), so its upload_state
// needs no lock.
#pragma once

#include "src/crypto/crypto.h"
#include "src/gamestream/transfer_admission.h"
#include "src/http/http_server.h"
#include "src/transfer/download_store.h"
#include "src/transfer/journal.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nvhttp {

class VantorelHTTPSServer : public http_server::tls_server_t {
public:
  using session_ptr = std::shared_ptr<http_server::connection_t>;

  // The server's two transfer slots, shared with every request in progress
  // and with the maintenance timer's handler.
  struct upload_slots {
    std::atomic<int> active{0};         // slots in use
    std::atomic<bool> closing{false};   // set first when the server is destroyed
  };
  struct upload_state;

  // Throws boost::system::system_error when the certificate chain or the key
  // cannot be used, or the key does not belong to the certificate.
  VantorelHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file);
  // Marks the slots closing, stops the server, lets the queued file steps run
  // out, then lets go of the timer and the journal. Stop the server's thread
  // (stop(), join) before destroying it.
  ~VantorelHTTPSServer() override;

  // The client-certificate check: non-zero = accepted. Install before start().
  std::function<int(ssl_st *)> verify;
  // The refusal for an unaccepted client when pre-authentication is off.
  http_server::handler_t on_verify_failed;

  // From one maintenance sweep to the next; change it before start().
  std::chrono::milliseconds maintenance_period{std::chrono::seconds(60)};
  // Runs in place of the transfer engine's sweep when set (tests).
  std::function<void()> maintenance_sweep_for_test;

  bool on_connected(const std::shared_ptr<http_server::connection_t> &connection) override;
  bool on_request_headers(const session_ptr &session) override;
  bool on_request_content(const session_ptr &session, std::size_t content_length) override;

  // One JSON reply (compact, UTF-8, "Cache-Control: no-store"); the connection
  // closes after it. A body that is not valid UTF-8 closes the connection
  // without a reply.
  static void transfer_response(const session_ptr &session, int status, const nlohmann::json &body);
  // {"error": message, "status": false}; returns false for the hook to return.
  static bool transfer_error(const session_ptr &session, int status, const std::string &message);
  // An empty reply with "Connection: close" (the clipboard gate's refusal).
  static void close_reply(const session_ptr &session, int status);

  std::shared_ptr<upload_slots> slots = std::make_shared<upload_slots>();
  boost::asio::thread_pool transfer_pool{2};
  file_transfer::transfer_journal journal;
  file_transfer::download_store downloads;
  std::unique_ptr<boost::asio::steady_timer> maintenance_timer;

protected:
  // The maintenance timer, the session id context, then the
  // client-certificate request.
  void after_bind() override;

private:
  void name_transfer_threads();
  bool start_command(const session_ptr &session, transfer::decision_t decision);
  void start_upload(const std::shared_ptr<upload_state> &state, const std::string &root, const std::string &name,
                    const std::string &sha256);
  void read_upload_body(const std::shared_ptr<upload_state> &state);
  void read_piece(const std::shared_ptr<upload_state> &state, std::size_t want);
  void take_piece(const std::shared_ptr<upload_state> &state, std::size_t n);
  void write_upload_chunk(const std::shared_ptr<upload_state> &state, std::size_t n);
  void finish_upload(const std::shared_ptr<upload_state> &state);
  // Queues a step of the state on its connection's thread; dropped when the
  // server is closing or stopped.
  static void on_network(const std::shared_ptr<upload_state> &state, std::function<void()> step);
  void on_pool(std::function<void()> step);
  // Closes and removes the temporary file of an upload that ended unfinished.
  void drop_file_on_pool(std::shared_ptr<upload_state> state);

  void arm_maintenance_timer();
  void on_maintenance_tick(const boost::system::error_code &ec, const std::shared_ptr<upload_slots> &held);
};

// The check of a peer against nvhttp::client_cert_store (a newly paired
// client's certificate is there as soon as pairing ends). 1 or 0. A refused
// certificate is logged with its reason, once a minute per peer address.
std::function<int(ssl_st *)> make_cert_check();

} // namespace nvhttp
