#include "src/gamestream/identity.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/state.h"
#include "src/gamestream/vm_launch.h"
#include "src/webui/auth_db/auth_db.h"

#include <boost/property_tree/xml_parser.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace nvhttp {

namespace pt = boost::property_tree;

namespace {

// One ex-data slot per process for the check's result; obtained on first use.
int verified_flag_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The slot holds nothing when the check failed; when it passed, one more than
// the unpairing count at the time, so that an unpairing since then sends the
// connection's certificate through the check again.
void *verified_value(std::uint64_t revocations) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(revocations + 1)); }

// The connection's certificate against the paired clients as they are now.
bool still_paired(ssl_st *tls) {
  X509 *peer = SSL_get0_peer_certificate(tls);
  if (!peer) {
    return false;
  }
  vt_sync::lock_t lock(clients_mutex);
  return client_cert_store.verify(peer) == nullptr;
}

constexpr std::string_view bearer_prefix = "Bearer ";

} // namespace

std::string xml_text(const pt::ptree &tree) {
  std::ostringstream out;
  pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
  return out.str();
}

void respond_xml(http_server::response_t &response, const pt::ptree &tree) {
  auto body = xml_text(tree);
  // An explicit length: a reply after which the connection closes would
  // otherwise go out without one, and clients want it.
  http_server::header_map_t header{{"Content-Length", std::to_string(body.size())},
                                    {"Connection", "close"}};
  response.close_connection_after_response();
  response.write(200, std::move(body), std::move(header));
}

xml_reply_t::xml_reply_t(response_ptr response, std::function<void()> after)
    : response_(std::move(response)), after_(std::move(after)) {}

xml_reply_t::~xml_reply_t() {
  try {
    respond_xml(*response_, tree_);
    if (after_) {
      after_();
    }
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "GameStream reply failed: " << e.what();
  }
}

void set_connection_verified(ssl_st *tls, bool verified) {
  const int index = verified_flag_index();
  if (tls && index >= 0) {
    SSL_set_ex_data(tls, index, verified ? verified_value(revocations()) : nullptr);
  }
}

bool connection_verified(ssl_st *tls) {
  const int index = verified_flag_index();
  if (!tls || index < 0) {
    return false;
  }
  void *value = SSL_get_ex_data(tls, index);
  if (!value) {
    return false;
  }
  // Read the count before checking, so that an unpairing during the check
  // makes the next request check again.
  const auto now = revocations();
  if (value == verified_value(now)) {
    return true;
  }
  const bool paired = still_paired(tls);
  SSL_set_ex_data(tls, index, paired ? verified_value(now) : nullptr);
  return paired;
}

bool bearer_token_valid(const http_server::request_t &request) {
  const auto *authorization = request.find_header("Authorization");
  if (!authorization || authorization->size() <= bearer_prefix.size() ||
      authorization->compare(0, bearer_prefix.size(), bearer_prefix) != 0) {
    return false;
  }
  const auto args = request.parse_query();
  const auto uniqueid = args.lower_bound("uniqueid");
  if (uniqueid == args.end() || args.key_comp()("uniqueid", uniqueid->first)) {
    return false;
  }
  const auto token_hash = crypto::sha256_hex(authorization->substr(bearer_prefix.size()));
  auth_db::db_t db;
  if (!db.open(config::core.auth_db_path) || !db.init_schema()) {
    return false;
  }
  return db.find_user_by_token(uniqueid->second, token_hash).has_value();
}

bool identity_exempt(const std::string &path) {
  // Pairing and server information are how an unpaired client gets started;
  // everything else needs a paired identity.
  return path == "/serverinfo" || path == "/pair";
}

bool admit_client_identity(const response_ptr &response, const request_ptr &request) {
  if (identity_exempt(request->path()) || connection_verified(request->tls()) || bearer_token_valid(*request)) {
    return true;
  }
  // A guest serves the requests its host forwards: the host checked the
  // client's pairing.
  if (guest_admits_forwarded(*request)) {
    return true;
  }
  xml_reply_t reply(response);
  reply.tree().put("root.<xmlattr>.status_code", 401);
  reply.tree().put("root.<xmlattr>.status_message", "Client certificate required");
  return false;
}

http_server::handler_t require_client_identity(http_server::handler_t handler) {
  return [handler = std::move(handler)](response_ptr response, request_ptr request) {
    if (admit_client_identity(response, request)) {
      handler(std::move(response), std::move(request));
    }
  };
}

void reject_unverified_client(response_ptr response, request_ptr request) {
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 401);
  reply.tree().put("root.<xmlattr>.query", request ? request->path() : std::string());
  reply.tree().put("root.<xmlattr>.status_message", "The client is not authorized. Certificate verification failed.");
}

std::string get_arg(const http_server::query_map_t &args, const std::string &name,
                    const std::optional<std::string> &default_value) {
  // lower_bound: the first of several equal names, in arrival order.
  const auto it = args.lower_bound(name);
  if (it != args.end() && !args.key_comp()(name, it->first)) {
    return it->second;
  }
  if (default_value) {
    return *default_value;
  }
  throw std::out_of_range(name);
}

} // namespace nvhttp
