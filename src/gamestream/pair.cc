#include "src/gamestream/pair.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/core/uuid.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/state.h"
#include "src/platform/linux/system_tray.h"
#include "src/webui/auth_db/auth_db.h"

#include <boost/property_tree/ptree.hpp>

#include <openssl/crypto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace nvhttp {

namespace pt = boost::property_tree;
using steady_t = std::chrono::steady_clock;
using bytes_t = std::vector<std::uint8_t>;

namespace {

// One client's way through the exchange, from its first request to its last.
struct pair_session_t {
  std::string uniqueid;
  std::string cert;  // PEM
  std::string name;  // device name typed with a web-interface PIN
  std::optional<std::int32_t> user_id;  // set when paired by user name and password
  bytes_t cipher_key;  // empty until phase 1
  bytes_t client_hash;
  bytes_t server_secret;
  bytes_t server_challenge;
  response_ptr parked_reply;  // a phase-1 request waiting for its PIN
  std::string salt;
  int phase = 0;
  steady_t::time_point touched;
  std::string peer;  // the address the exchange began from
};

vt_sync::mutex_t sessions_mutex;
std::unordered_map<std::string, pair_session_t> pair_sessions VT_GUARDED_BY(sessions_mutex);

// The PIN typed on the console (flag 0). Standard input is read directly,
// beside a wake-up descriptor, so that the shutdown can end a wait that no
// one will ever answer.
class console_pin_t {
public:
  console_pin_t() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // One line, without its line end; nothing at the end of input or once ended.
  std::optional<std::string> read_line() {
    // Two server threads may want a PIN at once: one prompt at a time.
    std::lock_guard lock(reader_mutex_);
    std::cout << "Please insert pin: " << std::flush;
    for (;;) {
      if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
        auto line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      if (ended_) {
        return std::nullopt;
      }
      pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, wake_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::nullopt;
      }
      if (fds[1].revents & POLLIN) {
        return std::nullopt;
      }
      char buffer[256];
      const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        // The end of input ends a last line without a line end.
        return pending_.empty() ? std::nullopt : std::optional(std::exchange(pending_, {}));
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Ends the wait now and every later one, until begin().
  void end() {
    ended_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }
  }

  void begin() {
    std::uint64_t count = 0;
    if (wake_ >= 0) {
      [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
    }
    ended_ = false;
  }

private:
  std::mutex reader_mutex_;
  std::string pending_;  // read past the last line; reader_mutex_
  std::atomic<bool> ended_{false};
  const int wake_;
};

console_pin_t &console_pin() {
  static console_pin_t pin;
  return pin;
}

// The reply written when the handler leaves, unless the request was parked.
class direct_reply_t {
public:
  explicit direct_reply_t(response_ptr response) : response_(std::move(response)) {}
  ~direct_reply_t() {
    if (response_) {
      respond_xml(*response_, tree_);
    }
  }
  direct_reply_t(const direct_reply_t &) = delete;
  direct_reply_t &operator=(const direct_reply_t &) = delete;

  pt::ptree &tree() { return tree_; }
  // Hands the response over; nothing is written by this guard any more.
  response_ptr release() { return std::move(response_); }

private:
  response_ptr response_;
  pt::ptree tree_;
};

void put_status(pt::ptree &tree, int code, const std::string &message = {}) {
  tree.put("root.<xmlattr>.status_code", code);
  if (!message.empty()) {
    tree.put("root.<xmlattr>.status_message", message);
  }
}

// A reply to a request that waited (or a credential request): the connection
// stays open for the client's next phase.
void send_keep_open(const response_ptr &response, const pt::ptree &tree) {
  auto body = xml_text(tree);
  http_server::header_map_t header{{"Content-Length", std::to_string(body.size())}};
  response->write(200, std::move(body), std::move(header));
}

std::optional<std::string> find_arg(const http_server::query_map_t &args, const char *name) {
  const auto it = args.lower_bound(name);
  if (it == args.end() || args.key_comp()(name, it->first)) {
    return std::nullopt;
  }
  return it->second;
}

bytes_t to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

void append(bytes_t &to, crypto::bytes_view_t bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

bytes_t hex_bytes(const std::string &hex) { return to_bytes(util::from_hex(hex)); }

// The salt's first 32 characters as 16 bytes; too few usable digits leave
// zero bytes at the front.
bytes_t salt_bytes(const std::string &salt) {
  auto bytes = hex_bytes(salt.substr(0, 32));
  if (bytes.size() < 16) {
    bytes.insert(bytes.begin(), 16 - bytes.size(), 0);
  }
  return bytes;
}

// Whole blocks only: a ciphertext of another length gives shorter, wrong
// bytes, which the last phase then refuses like those of a wrong PIN.
bytes_t ecb_decrypt(const bytes_t &key, const bytes_t &cipher) {
  const auto whole = cipher.size() - cipher.size() % crypto::aes_block_size;
  bytes_t plain;
  if (whole == 0) {
    return plain;
  }
  crypto::aes_ecb_t ecb(key, false);
  if (ecb.decrypt(crypto::bytes_view_t(cipher.data(), whole), plain) != 0) {
    BOOST_LOG(logging::warning) << "pair: aes_ecb_t::decrypt failed";
    plain.clear();
  }
  return plain;
}

void drop_locked(const std::string &uniqueid) VT_REQUIRES(sessions_mutex) {
  const std::string key = uniqueid;  // the caller's text may live in the session
  pair_sessions.erase(key);
}

std::size_t prune_locked(steady_t::time_point now) VT_REQUIRES(sessions_mutex) {
  return std::erase_if(pair_sessions, [now](const auto &entry) {
    return now - entry.second.touched >= pair_session_lifetime;
  });
}

// Makes room for one more waiting request from `peer`: that address's oldest
// waiting session goes when it has max_waiting_per_peer, and the least
// recently used of all when the table is full.
void make_room_locked(const std::string &peer) VT_REQUIRES(sessions_mutex) {
  const auto older = [](const auto &a, const auto &b) { return a.second.touched < b.second.touched; };
  std::vector<std::unordered_map<std::string, pair_session_t>::iterator> waiting;
  for (auto it = pair_sessions.begin(); it != pair_sessions.end(); ++it) {
    if (it->second.parked_reply && it->second.peer == peer) {
      waiting.push_back(it);
    }
  }
  if (waiting.size() >= max_waiting_per_peer) {
    const auto oldest = *std::min_element(waiting.begin(), waiting.end(),
                                          [&](const auto &a, const auto &b) { return older(*a, *b); });
    BOOST_LOG(logging::info) << "pair: " << peer << " has " << waiting.size()
                             << " requests waiting for a PIN; releasing its oldest";
    pair_sessions.erase(oldest);
  }
  if (pair_sessions.size() >= max_pair_sessions) {
    BOOST_LOG(logging::debug) << "pair: " << max_pair_sessions << " sessions open; releasing the oldest";
    pair_sessions.erase(std::min_element(pair_sessions.begin(), pair_sessions.end(), older));
  }
}

// A new exchange for this uniqueid. Nothing of an earlier one carries over
// (its key, challenges or certificate): whoever sent the earlier phase 1, it
// cannot steer this one. Its waiting request, if any, is released unanswered.
pair_session_t &fresh_session(const std::string &uniqueid, const std::string &cert_pem,
                              std::optional<std::int32_t> user_id, const std::string &peer)
  VT_REQUIRES(sessions_mutex) {
  const auto now = steady_t::now();
  prune_locked(now);
  pair_sessions.erase(uniqueid);
  make_room_locked(peer);
  pair_session_t session;
  session.uniqueid = uniqueid;
  session.cert = cert_pem;
  session.user_id = user_id;
  session.peer = peer;
  session.touched = now;
  return pair_sessions.insert_or_assign(uniqueid, std::move(session)).first->second;
}

// A waiting request whose client hangs up takes its session with it, so that
// it neither holds a socket nor counts as a client waiting for the PIN.
void drop_when_closed(const response_ptr &response) {
  std::weak_ptr<http_server::response_t> weak = response;
  response->connection()->watch_close([weak] {
    response_ptr gone;  // released after the lock: its connection is closing
    vt_sync::lock_t lock(sessions_mutex);
    const auto parked = weak.lock();
    if (!parked) {
      return;
    }
    const auto it = std::find_if(pair_sessions.begin(), pair_sessions.end(),
                                 [&](const auto &entry) { return entry.second.parked_reply == parked; });
    if (it != pair_sessions.end()) {
      BOOST_LOG(logging::info) << "pair: client " << it->second.uniqueid << " left while waiting for a PIN";
      gone = std::move(it->second.parked_reply);
      pair_sessions.erase(it);
    }
  });
}

std::string peer_of(const http_server::request_t &request) {
  auto address = request.remote_endpoint().address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Ends the exchange with a failure: the client has to start again.
void fail_pair(pair_session_t &session, pt::ptree &tree, const std::string &message) VT_REQUIRES(sessions_mutex) {
  tree.put("root.paired", 0);
  put_status(tree, 400, message);
  drop_locked(session.uniqueid);
}

// Phase 1: the AES key from the salt and the PIN; the host certificate goes out.
void getservercert(pair_session_t &session, pt::ptree &tree, const std::string &pin) VT_REQUIRES(sessions_mutex) {
  if (session.phase != 0) {
    fail_pair(session, tree, "Out of order call to getservercert");
    return;
  }
  session.phase = 1;
  if (session.salt.size() < 32) {
    fail_pair(session, tree, "Salt too short");
    return;
  }
  session.cipher_key = crypto::derive_pairing_key(salt_bytes(session.salt), pin);
  tree.put("root.paired", 1);
  tree.put("root.plaincert", util::hex_text(host_pem.cert_pem));
  put_status(tree, 200);
}

// Phase 2: answers the client's challenge with proof of the host certificate
// and a challenge of our own.
void clientchallenge(pair_session_t &session, pt::ptree &tree, const bytes_t &argument) VT_REQUIRES(sessions_mutex) {
  if (session.phase != 1) {
    fail_pair(session, tree, "Out of order call to clientchallenge");
    return;
  }
  session.phase = 2;
  if (session.cipher_key.empty()) {
    fail_pair(session, tree, "Cipher key not set");
    return;
  }
  const auto host_cert = crypto::read_cert(host_pem.cert_pem);
  if (!host_cert) {
    fail_pair(session, tree, "Host certificate unusable");
    return;
  }
  auto material = ecb_decrypt(session.cipher_key, argument);
  session.server_secret = to_bytes(crypto::random_bytes(16));
  session.server_challenge = to_bytes(crypto::random_bytes(16));
  append(material, crypto::cert_signature(host_cert.get()));
  append(material, session.server_secret);
  const auto digest = crypto::sha256(material);

  bytes_t plain(digest.begin(), digest.end());
  append(plain, session.server_challenge);
  bytes_t response;
  if (crypto::aes_ecb_t(session.cipher_key, false).encrypt(plain, response) != 0) {
    fail_pair(session, tree, "Cipher key not set");
    return;
  }
  tree.put("root.paired", 1);
  tree.put("root.challengeresponse", util::hex_text(response));
  put_status(tree, 200);
}

// Phase 3: keeps the client's hash for phase 4 and proves we hold the host key.
void serverchallengeresp(pair_session_t &session, pt::ptree &tree, const bytes_t &argument)
  VT_REQUIRES(sessions_mutex) {
  if (session.phase != 2) {
    fail_pair(session, tree, "Out of order call to serverchallengeresp");
    return;
  }
  session.phase = 3;
  if (session.cipher_key.empty() || session.server_secret.empty()) {
    fail_pair(session, tree, "Cipher key or serversecret not set");
    return;
  }
  session.client_hash = ecb_decrypt(session.cipher_key, argument);
  const auto key = crypto::read_key(host_pem.key_pem);
  const auto signature = key ? crypto::sign_sha256(key.get(), session.server_secret) : bytes_t{};
  if (signature.empty()) {
    fail_pair(session, tree, "Host key unusable");
    return;
  }
  auto secret = session.server_secret;
  append(secret, signature);
  tree.put("root.pairingsecret", util::hex_text(secret));
  tree.put("root.paired", 1);
  put_status(tree, 200);
}

// A bearer token for a client paired by user name and password. Only its hash
// is stored; the token itself travels only in this reply, and only when it
// was stored (a token the host cannot check would be useless to the client).
void issue_token(const pair_session_t &session, pt::ptree &tree) {
  const auto token = crypto::random_hex32();
  const auto expiry = crypto::expiry_time_text(config::core.token_lifetime_days);
  auth_db::db_t db;
  if (!db.open(config::core.auth_db_path) || !db.init_schema()) {
    BOOST_LOG(logging::warning) << "Failed to open auth DB for bearer token issuance";
    return;
  }
  if (!db.store_pairing_token(session.uniqueid, *session.user_id, crypto::sha256_hex(token), expiry)) {
    BOOST_LOG(logging::warning) << "auth_db::db_t::store_pairing_token failed for device_id=" << session.uniqueid
                                << "; paired without a bearer token";
    return;
  }
  tree.put("root.pairingtoken", token);
  BOOST_LOG(logging::info) << "Issued bearer token for user_id=" << *session.user_id
                           << " device_id=" << session.uniqueid << " expires=" << (expiry.empty() ? "never" : expiry);
}

// Phase 4: the client proves it knew the PIN (its hash) and holds the key of
// its certificate (its signature). Paired or not, the session ends here.
void clientpairingsecret(pair_session_t &session, pt::ptree &tree, const bytes_t &argument)
  VT_REQUIRES(sessions_mutex) {
  if (session.phase != 3) {
    fail_pair(session, tree, "Out of order call to clientpairingsecret");
    return;
  }
  session.phase = 4;
  if (argument.size() <= 16) {
    fail_pair(session, tree, "Client pairing secret too short");
    return;
  }
  auto client_cert = crypto::read_cert(session.cert);
  if (!client_cert) {
    fail_pair(session, tree, "Invalid client certificate");
    return;
  }
  const crypto::bytes_view_t secret(argument.data(), 16);
  const crypto::bytes_view_t signature(argument.data() + 16, argument.size() - 16);

  bytes_t material = session.server_challenge;
  append(material, crypto::cert_signature(client_cert.get()));
  append(material, secret);
  const auto expected = crypto::sha256(material);
  const bool hash_ok = session.client_hash.size() == expected.size() &&
                       CRYPTO_memcmp(session.client_hash.data(), expected.data(), expected.size()) == 0;
  const bool signature_ok = crypto::verify_sha256(client_cert.get(), secret, signature);

  if (hash_ok && signature_ok) {
    tree.put("root.paired", 1);
    add_named_device(session.name, session.uniqueid, session.cert);
    if (session.user_id) {
      issue_token(session, tree);
    }
    BOOST_LOG(logging::info) << "pair: client " << session.uniqueid << " paired";
  } else {
    tree.put("root.paired", 0);
    BOOST_LOG(logging::info) << "pair: client " << session.uniqueid << " failed the last phase";
  }
  drop_locked(session.uniqueid);
  put_status(tree, 200);
}

// The two arguments every phase-1 request needs, or the reply naming the missing one.
struct phase1_args_t {
  std::string cert_pem;
  std::string salt;
};
std::optional<phase1_args_t> phase1_args(const http_server::query_map_t &args, pt::ptree &tree) {
  const auto cert = find_arg(args, "clientcert");
  if (!cert) {
    put_status(tree, 400, "Missing clientcert parameter");
    return std::nullopt;
  }
  const auto salt = find_arg(args, "salt");
  if (!salt) {
    put_status(tree, 400, "Missing salt parameter");
    return std::nullopt;
  }
  return phase1_args_t{util::from_hex(*cert), *salt};
}

std::optional<std::string> pin_from_stdin() {
  auto line = console_pin().read_line();
  if (line && !line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return line;
}

void phase1_request(const std::string &uniqueid, const http_server::request_t &request,
                    const http_server::query_map_t &args, direct_reply_t &reply) {
  const auto given = phase1_args(args, reply.tree());
  if (!given) {
    return;
  }
  BOOST_LOG(logging::debug) << "pair: client certificate of " << uniqueid << ":\n" << given->cert_pem;
  response_ptr released;  // an earlier waiting request, released after the lock
  bool parked = false;
  {
    vt_sync::lock_t lock(sessions_mutex);
    if (const auto it = pair_sessions.find(uniqueid); it != pair_sessions.end()) {
      released = std::move(it->second.parked_reply);
    }
    auto &session = fresh_session(uniqueid, given->cert_pem, std::nullopt, peer_of(request));
    session.salt = given->salt;
    if (!config::core.has_flag(config::pin_from_stdin)) {
      // Waits for pin().
      session.parked_reply = reply.release();
      drop_when_closed(session.parked_reply);
      BOOST_LOG(logging::info) << "pair: client " << uniqueid << " waits for a PIN";
      parked = true;
    }
  }
  if (parked) {
    // The desktop hears of it once the table's lock is released.
    system_tray::notify_pairing_request();
    return;
  }
  // The server thread waits for the console, without holding the table.
  const auto pin = pin_from_stdin();
  vt_sync::lock_t lock(sessions_mutex);
  const auto it = pair_sessions.find(uniqueid);
  if (it == pair_sessions.end()) {
    put_status(reply.tree(), 400, "Invalid uniqueid");
  } else if (!pin) {
    fail_pair(it->second, reply.tree(), "No PIN was entered");
  } else {
    getservercert(it->second, reply.tree(), *pin);
  }
}

struct credentials_t {
  std::string user;
  std::string password;
};
std::optional<credentials_t> split_credentials(const std::string &encoded) {
  auto text = decode_base64(encoded);
  const auto colon = text.find(':');
  if (text.empty() || colon == std::string::npos) {
    return std::nullopt;
  }
  return credentials_t{text.substr(0, colon), text.substr(colon + 1)};
}

// phrase=userpass:<base64>: a user of the users database stands for the
// credential PIN, and the client gets a bearer token at the end.
void credential_request(tunnel_e tunnel, const std::string &uniqueid, const std::string &phrase,
                        const http_server::request_t &request, const http_server::query_map_t &args,
                        direct_reply_t &reply) {
  auto &tree = reply.tree();
  if (config::core.auth_method == "pin") {
    put_status(tree, 400, "Password auth disabled");
    return;
  }
  // A password in a plain-HTTP URL has already crossed the network in the clear.
  if (tunnel != tunnel_e::https) {
    put_status(tree, 400, "Password pairing requires HTTPS");
    return;
  }
  const auto credentials = split_credentials(phrase.substr(std::string_view("userpass:").size()));
  if (!credentials) {
    put_status(tree, 400, "Malformed credentials");
    return;
  }
  const auto given = phase1_args(args, tree);
  if (!given) {
    return;
  }
  auth_db::db_t db;
  if (!db.open(config::core.auth_db_path) || !db.init_schema()) {
    BOOST_LOG(logging::error) << "pair: auth_db::db_t::open failed for " << config::core.auth_db_path;
    put_status(tree, 500, "Auth DB error");
    return;
  }
  const auto hash = db.get_password_hash(credentials->user);
  if (!hash || !auth_db::verify_password(credentials->password, *hash)) {
    BOOST_LOG(logging::info) << "pair: credentials of user '" << credentials->user << "' refused";
    put_status(tree, 401, "Invalid credentials");
    return;
  }
  db.touch_last_login(credentials->user);
  const auto user_id = db.find_user_id(credentials->user);

  response_ptr released;  // an earlier waiting request, released unanswered after the lock
  {
    vt_sync::lock_t lock(sessions_mutex);
    if (const auto it = pair_sessions.find(uniqueid); it != pair_sessions.end()) {
      released = std::move(it->second.parked_reply);
    }
    auto &session = fresh_session(uniqueid, given->cert_pem, user_id, peer_of(request));
    session.salt = given->salt;
    getservercert(session, tree, config::core.credential_pin);
  }
  send_keep_open(reply.release(), tree);
}

void phase_request(const std::string &uniqueid, const http_server::query_map_t &args, pt::ptree &tree) {
  vt_sync::lock_t lock(sessions_mutex);
  prune_locked(steady_t::now());
  const auto it = pair_sessions.find(uniqueid);
  if (it == pair_sessions.end()) {
    put_status(tree, 400, "Invalid uniqueid");
    return;
  }
  auto &session = it->second;
  session.touched = steady_t::now();
  if (const auto arg = find_arg(args, "clientchallenge")) {
    clientchallenge(session, tree, hex_bytes(*arg));
  } else if (const auto arg = find_arg(args, "serverchallengeresp")) {
    serverchallengeresp(session, tree, hex_bytes(*arg));
  } else if (const auto arg = find_arg(args, "clientpairingsecret")) {
    clientpairingsecret(session, tree, hex_bytes(*arg));
  } else {
    put_status(tree, 404, "Invalid pairing request");
  }
}

} // namespace

void pair(tunnel_e tunnel, response_ptr response, request_ptr request) {
  log_request(tunnel, *request);
  direct_reply_t reply(std::move(response));
  const auto args = request->parse_query();
  const auto uniqueid = find_arg(args, "uniqueid");
  if (!uniqueid) {
    put_status(reply.tree(), 400, "Missing uniqueid parameter");
    return;
  }
  if (const auto phrase = find_arg(args, "phrase")) {
    if (*phrase == "getservercert") {
      phase1_request(*uniqueid, *request, args, reply);
      return;
    }
    if (phrase->rfind("userpass:", 0) == 0) {
      credential_request(tunnel, *uniqueid, *phrase, *request, args, reply);
      return;
    }
    if (*phrase == "pairchallenge") {
      // Over HTTPS the answer is whether this connection's certificate is a
      // paired one, so a client learns when its pairing did not take.
      const bool paired = tunnel != tunnel_e::https || connection_verified(request->tls());
      reply.tree().put("root.paired", paired ? 1 : 0);
      put_status(reply.tree(), 200);
      return;
    }
  }
  phase_request(*uniqueid, args, reply.tree());
}

http_server::handler_t make_pair_handler(tunnel_e tunnel) {
  return [tunnel](response_ptr response, request_ptr request) {
    pair(tunnel, std::move(response), std::move(request));
  };
}

bool pin(std::string pin, std::string name) {
  // Every waiting client gets its phase-1 reply under this PIN: the PIN names
  // no client, and only the one that knows it can finish the exchange.
  std::vector<std::pair<response_ptr, pt::ptree>> replies;
  {
    vt_sync::lock_t lock(sessions_mutex);
    prune_locked(steady_t::now());
    if (pair_sessions.empty()) {
      return false;
    }
    if (pin.size() != 4 || !std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      BOOST_LOG(logging::info) << "pair: a PIN must be four digits";
      return false;
    }
    std::vector<std::string> waiting;
    for (const auto &[uniqueid, session] : pair_sessions) {
      if (session.parked_reply) {
        waiting.push_back(uniqueid);
      }
    }
    for (const auto &uniqueid : waiting) {
      auto &session = pair_sessions.at(uniqueid);
      pt::ptree tree;
      auto response = std::move(session.parked_reply);
      getservercert(session, tree, pin);  // may remove the session
      if (const auto it = pair_sessions.find(uniqueid); it != pair_sessions.end()) {
        it->second.name = name;
        it->second.touched = steady_t::now();
      }
      replies.emplace_back(std::move(response), std::move(tree));
    }
    if (waiting.size() > 1) {
      BOOST_LOG(logging::info) << "pair: the PIN went to the " << waiting.size() << " clients waiting for one";
    }
  }
  for (const auto &[response, tree] : replies) {
    send_keep_open(response, tree);
  }
  return !replies.empty();
}

std::string decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::size_t pair_session_count() {
  vt_sync::lock_t lock(sessions_mutex);
  return pair_sessions.size();
}

std::size_t waiting_pair_session_count() {
  vt_sync::lock_t lock(sessions_mutex);
  return static_cast<std::size_t>(std::count_if(pair_sessions.begin(), pair_sessions.end(),
                                                [](const auto &entry) { return entry.second.parked_reply != nullptr; }));
}

std::size_t expire_pair_sessions(steady_t::time_point now) {
  vt_sync::lock_t lock(sessions_mutex);
  return prune_locked(now);
}

void clear_pair_sessions() {
  vt_sync::lock_t lock(sessions_mutex);
  pair_sessions.clear();
}

void begin_console_pin_waits() {
  console_pin().begin();
}

void end_console_pin_waits() {
  console_pin().end();
}

} // namespace nvhttp
