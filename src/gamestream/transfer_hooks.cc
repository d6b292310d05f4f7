// The request hooks of the GameStream HTTPS server: transfer admission, the
// one-shot upload's streamed body, the bounded bodies of resumable commands,
// and the maintenance timer.
//
// One request's life (each arrow a queued hand-over, never an inline call):
//   hook (network) -> start_upload (pool) -> read_upload_body (network)
//     -> write_upload_chunk (pool) -> read_upload_body (network) -> ...
//     -> finish_upload (pool) -> transfer_response (network).
// The upload_state travels along; its destruction gives the slot back and
// removes the temporary file of an upload that was not published, so every
// way a request can end (a reply, a read error, the server stopping, a step
// dropped) cleans up the same way.
#include "src/gamestream/https_server.h"

#include "src/config/config.h"
#include "src/gamestream/identity.h"
#include "src/gamestream/transfer_commands.h"
#include "src/supervision/host_supervision.h"
#include "src/transfer/names.h"
#include "src/transfer/upload.h"

#include <boost/asio/post.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace nvhttp {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t piece_bytes = 65536;
// Renewed before every network read of a body: a client that stalls this
// long loses its upload, a slow but steady one does not.
constexpr auto read_timeout = std::chrono::milliseconds(30s);
constexpr auto download_timeout = std::chrono::milliseconds(120s);

constexpr const char *busy_message = "Host is busy receiving files; retry later";
constexpr const char *create_failed = "Cannot create upload file; check destination space and permissions";
constexpr const char *write_failed = "Cannot write upload; check destination space and permissions";
constexpr const char *finish_failed =
  "Upload could not be verified or saved; check source, destination space and permissions";

// The SHA-256 of the connection's client certificate as lower-case hex;
// empty without a certificate or a digest.
std::string certificate_owner(ssl_st *tls) {
  if (!tls) {
    return {};
  }
  crypto::x509_t cert{SSL_get1_peer_certificate(tls)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
    return {};
  }
  return file_transfer::hex_encode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

bool host_gate_closed() {
  return host_supervision::stop_requested() ||
         (host_supervision::enabled() && !host_supervision::application_ready());
}

bool take_slot(VantorelHTTPSServer::upload_slots &slots) {
  if (slots.active.fetch_add(1) >= 2) {
    slots.active.fetch_sub(1);
    return false;
  }
  return true;
}

// Every byte to the descriptor, across short writes and interruptions.
void write_fully(int fd, const char *bytes, std::size_t length) {
  while (length > 0) {
    const auto n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error("Cannot write upload; check destination space and permissions");
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

} // namespace

// One admitted request whose body is being read. Made with its slot taken.
struct VantorelHTTPSServer::upload_state {
  upload_state(session_ptr s, std::shared_ptr<upload_slots> held) : session(std::move(s)), slots(std::move(held)) {}
  ~upload_state() {
    file.reset();  // the temporary file goes before the slot is free again
    slots->active.fetch_sub(1);
  }
  upload_state(const upload_state &) = delete;
  upload_state &operator=(const upload_state &) = delete;

  session_ptr session;
  std::shared_ptr<upload_slots> slots;
  std::unique_ptr<file_transfer::upload_file> file;  // one-shot upload only
  std::vector<char> buffer = std::vector<char>(piece_bytes);
  std::size_t filled = 0;  // bytes of the current piece read so far
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  bool buffered = false;  // a resumable command: the body is collected in `body`
  transfer::command_t command;
  std::string body;  // read: the "count" text instead
};

// ---- replies ---------------------------------------------------------------------

void VantorelHTTPSServer::transfer_response(const session_ptr &session, int status, const nlohmann::json &body) {
  std::string text;
  try {
    text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception &) {
    // A configured text that is not UTF-8 cannot be answered in JSON.
    session->close();
    return;
  }
  auto response = session->make_response();
  response->close_connection_after_response();
  const auto length = std::to_string(text.size());
  response->write(status, std::move(text),
                  {{"Content-Type", "application/json"}, {"Content-Length", length}, {"Cache-Control", "no-store"}});
}

bool VantorelHTTPSServer::transfer_error(const session_ptr &session, int status, const std::string &message) {
  transfer_response(session, status, {{"status", false}, {"error", message}});
  return false;
}

void VantorelHTTPSServer::close_reply(const session_ptr &session, int status) {
  auto response = session->make_response();
  response->close_connection_after_response();
  response->write(status, {}, {{"Content-Length", "0"}, {"Connection", "close"}});
}

// ---- the hooks ---------------------------------------------------------------------

bool VantorelHTTPSServer::on_request_headers(const session_ptr &session) {
  const auto &request = *session->request();
  if (!transfer::is_hooked_path(request.path())) {
    return true;
  }
  const auto query = request.parse_query();
  const transfer::request_view_t view{request.method(), request.path(), query, request.header()};
  const auto settings = transfer::settings_t::from_config();
  transfer::peer_t peer;
  peer.verified = connection_verified(session->tls());
  if (peer.verified && request.path().starts_with(transfer::resumable_prefix)) {
    peer.owner = certificate_owner(session->tls());
  }
  peer.bearer_accepted = [&request] { return bearer_token_valid(request); };
  peer.gate_closed = host_gate_closed();

  auto decision = transfer::admit(view, settings, peer);
  switch (decision.verdict) {
    case transfer::verdict_e::pass:
      return true;
    case transfer::verdict_e::refuse:
      return transfer_error(session, decision.status, decision.message);
    case transfer::verdict_e::refuse_empty:
      close_reply(session, decision.status);
      return false;
    case transfer::verdict_e::capabilities:
      transfer_response(session, 200, transfer::capabilities_document(settings));
      return false;
    case transfer::verdict_e::command:
      return start_command(session, std::move(decision));
  }
  return true;
}

bool VantorelHTTPSServer::start_command(const session_ptr &session, transfer::decision_t decision) {
  if (!take_slot(*slots)) {
    return transfer_error(session, 429, busy_message);
  }
  auto state = std::make_shared<upload_state>(session, slots);
  if (!decision.count_valid) {
    return transfer_error(session, 400, "Invalid download chunk size");  // the state goes, and its slot
  }
  state->buffered = true;
  state->declared = decision.command.length;
  state->command = std::move(decision.command);
  state->body = state->command.count;
  state->body.reserve(static_cast<std::size_t>(state->declared));
  if (state->command.direction == transfer::direction_e::download) {
    session->set_timeout(download_timeout);
  }
  read_upload_body(state);
  return false;
}

bool VantorelHTTPSServer::on_request_content(const session_ptr &session, std::size_t content_length) {
  const auto &request = *session->request();
  if (request.path() != transfer::upload_path) {
    return false;
  }
  if (!take_slot(*slots)) {
    transfer_error(session, 429, busy_message);
    return true;
  }
  auto state = std::make_shared<upload_state>(session, slots);
  state->declared = content_length;
  const auto query = request.parse_query();
  const auto name = query.find("name");
  const auto *sha256 = request.find_header("X-File-SHA256");
  on_pool([this, state, root = config::core.file_transfer_dir, name = name == query.end() ? "" : name->second,
           sha256 = sha256 ? *sha256 : std::string()] { start_upload(state, root, name, sha256); });
  return true;
}

// ---- the body ------------------------------------------------------------------------

void VantorelHTTPSServer::on_network(const std::shared_ptr<upload_state> &state, std::function<void()> step) {
  state->session->post([slots = state->slots, step = std::move(step)] {
    if (!slots->closing) {
      step();
    }
  });
}

void VantorelHTTPSServer::on_pool(std::function<void()> step) { boost::asio::post(transfer_pool, std::move(step)); }

void VantorelHTTPSServer::drop_file_on_pool(std::shared_ptr<upload_state> state) {
  std::shared_ptr<file_transfer::upload_file> file(std::move(state->file));
  state.reset();  // the last reference: the slot is free again
  on_pool([file = std::move(file)] {});
}

void VantorelHTTPSServer::start_upload(const std::shared_ptr<upload_state> &state, const std::string &root,
                                       const std::string &name, const std::string &sha256) {
  bool started = false;
  {
    std::lock_guard lock(journal.mutex);
    try {
      file_transfer::open_transfer_journal(journal, root);
      auto file = std::make_unique<file_transfer::upload_file>();
      file_transfer::create_upload_file(*file, journal.root->path, name, state->declared, sha256,
                                        journal.state->path, journal.lock);
      state->file = std::move(file);
      started = true;
    } catch (const std::exception &) {
      // The next user opens the journal from disk again.
      journal.reset();
    }
  }
  on_network(state, [this, state, started] {
    if (started) {
      read_upload_body(state);
    } else {
      transfer_error(state->session, 507, create_failed);
    }
  });
}

void VantorelHTTPSServer::read_upload_body(const std::shared_ptr<upload_state> &state) {
  if (state->slots->closing) {
    return;
  }
  if (state->received == state->declared) {
    // Publishing a large file (its flush to disk) or a command may take longer
    // than a read may stall; the reply must not be cut off by the read's
    // time-out.
    const bool download = state->command.direction == transfer::direction_e::download && state->buffered;
    state->session->set_timeout(download ? download_timeout : config().content_timeout);
    on_pool([this, state] { finish_upload(state); });
    return;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(state->declared - state->received, piece_bytes));
  state->filled = 0;
  if (state->session->buffered_bytes() == 0) {
    read_piece(state, want);
    return;
  }
  // Bytes that came with the header fields make a piece of their own.
  state->session->read_some(boost::asio::buffer(state->buffer.data(), want),
                            [this, state](const boost::system::error_code &ec, std::size_t n) mutable {
                              if (state->slots->closing) {
                                return;
                              }
                              if (ec || n == 0) {
                                drop_file_on_pool(std::move(state));
                                return;
                              }
                              take_piece(state, n);
                            });
}

// Reads exactly `want` bytes from the network into the state's buffer.
void VantorelHTTPSServer::read_piece(const std::shared_ptr<upload_state> &state, std::size_t want) {
  state->session->set_timeout(read_timeout);
  auto into = boost::asio::buffer(state->buffer.data() + state->filled, want - state->filled);
  state->session->read_some(into, [this, state, want](const boost::system::error_code &ec, std::size_t n) mutable {
    if (state->slots->closing) {
      return;
    }
    if (ec || n == 0) {
      // The client left, a time-out, the server stopping: no reply; the file
      // is removed on the pool.
      drop_file_on_pool(std::move(state));
      return;
    }
    state->filled += n;
    if (state->filled < want) {
      read_piece(state, want);
    } else {
      take_piece(state, want);
    }
  });
}

void VantorelHTTPSServer::take_piece(const std::shared_ptr<upload_state> &state, std::size_t n) {
  if (state->buffered) {
    state->body.append(state->buffer.data(), n);
    state->received += n;
    read_upload_body(state);
    return;
  }
  on_pool([this, state, n] { write_upload_chunk(state, n); });
}

void VantorelHTTPSServer::write_upload_chunk(const std::shared_ptr<upload_state> &state, std::size_t n) {
  bool written = false;
  try {
    if (!state->file) {
      throw std::runtime_error("Upload file is gone");
    }
    auto &file = *state->file;
    if (file.declared - file.received < n) {
      throw std::runtime_error("Upload exceeded declared size");
    }
    write_fully(file.fd, state->buffer.data(), n);
    if (EVP_DigestUpdate(file.digest.get(), state->buffer.data(), n) != 1) {
      throw std::runtime_error("Cannot verify upload checksum");
    }
    file.received += n;
    written = true;
  } catch (const std::exception &) {
    state->file.reset();
  }
  on_network(state, [this, state, n, written] {
    if (!written) {
      transfer_error(state->session, 507, write_failed);
      return;
    }
    state->received += n;
    read_upload_body(state);
  });
}

void VantorelHTTPSServer::finish_upload(const std::shared_ptr<upload_state> &state) {
  int status = 500;
  nlohmann::json body;
  try {
    if (state->buffered) {
      auto reply = run_transfer_command(*this, state->command, state->body);
      status = reply.status;
      body = std::move(reply.body);
    } else {
      if (!state->file) {
        throw std::runtime_error("Upload file is gone");
      }
      body = file_transfer::finalize_upload(*state->file);
      status = 200;
    }
  } catch (const std::exception &) {
    status = 500;
    body = {{"status", false}, {"error", finish_failed}};
  }
  state->file.reset();
  on_network(state, [state, status, body = std::move(body)] { transfer_response(state->session, status, body); });
}

// ---- the maintenance timer -------------------------------------------------------------

void VantorelHTTPSServer::arm_maintenance_timer() {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto period = std::chrono::duration_cast<clock::duration>(maintenance_period);
  const auto expiry = clock::time_point::max() - now < period ? clock::time_point::max() : now + period;
  maintenance_timer->cancel();
  maintenance_timer->expires_at(expiry);
  maintenance_timer->async_wait(
    [this, held = slots](const boost::system::error_code &ec) { on_maintenance_tick(ec, held); });
}

void VantorelHTTPSServer::on_maintenance_tick(const boost::system::error_code &ec,
                                              const std::shared_ptr<upload_slots> &held) {
  if (ec || held->closing) {
    return;  // cancelled by the destructor, or closing: the timer stops for good
  }
  on_pool([this] {
    // A failed sweep must neither end the pool's thread nor the timer.
    try {
      if (maintenance_sweep_for_test) {
        maintenance_sweep_for_test();
      } else {
        transfer_maintenance_sweep(*this);
      }
    } catch (const std::exception &) {
    }
  });
  arm_maintenance_timer();
}

} // namespace nvhttp
