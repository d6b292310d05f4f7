#include "src/gamestream/https_server.h"

#include "src/config.h"
#include "src/gamestream/identity.h"
#include "src/gamestream/state.h"
#include "src/logging.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>

namespace nvhttp {

namespace {

// The TLS library's own verification accepts every certificate: paired
// clients' certificates are self-signed, so the real check runs after the
// handshake against the paired clients.
int accept_any(int, X509_STORE_CTX *) { return 1; }

std::string subject_of(X509 *cert) {
  char text[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
  return text;
}

[[noreturn]] void throw_openssl(const char *what) {
  const auto code = static_cast<int>(ERR_get_error());
  throw boost::system::system_error(boost::system::error_code(code, boost::asio::error::get_ssl_category()), what);
}

} // namespace

VantorelHTTPSServer::VantorelHTTPSServer(const std::string &certificate_chain_file,
                                         const std::string &private_key_file)
    : http_server::tls_server_t(certificate_chain_file, private_key_file) {
  auto *ctx = tls_context().native_handle();
  // A key that does not match the certificate would fail every handshake;
  // better to fail at start with a clear reason.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw_openssl("check_private_key");
  }
  // The check result belongs to the handshake; a renegotiation must not swap
  // the certificate under it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  auto &c = config();
  c.reuse_address = true;
  c.header_timeout = std::chrono::seconds(5);
  c.content_timeout = std::chrono::seconds(300);
}

void VantorelHTTPSServer::after_bind() {
  http_server::tls_server_t::after_bind();
  if (!verify) {
    return;
  }
  int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
  if (!config::core.enable_https_pair_pre_auth) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(tls_context().native_handle(), mode, accept_any);
}

bool VantorelHTTPSServer::on_connected(const std::shared_ptr<http_server::connection_t> &connection) {
  if (!verify) {
    return true;
  }
  auto *tls = connection->tls();
  const bool accepted = tls && verify(tls) != 0;
  set_connection_verified(tls, accepted);
  if (accepted || config::core.enable_https_pair_pre_auth || !on_verify_failed) {
    return true;
  }
  // Refused before its request is read; the connection closes after the reply.
  on_verify_failed(connection->make_response(), connection->request());
  return false;
}

std::function<int(ssl_st *)> make_cert_check(std::shared_ptr<added_certs_t> added_certs) {
  return [added_certs = std::move(added_certs)](ssl_st *tls) -> int {
    crypto::x509_t peer{SSL_get1_peer_certificate(tls)};
    if (!peer) {
      BOOST_LOG(logging::info) << "unknown -- denied";
      return 0;
    }
    int result = 0;
    {
      vt_sync::lock_t lock(clients_mutex);
      while (added_certs->peek()) {
        auto cert = added_certs->pop(std::chrono::milliseconds(0));
        if (!cert) {
          break;
        }
        BOOST_LOG(logging::debug) << "Added cert [" << subject_of(cert.get()) << "]";
        client_cert_store.add(std::move(cert));
      }
      if (const char *error = client_cert_store.verify(peer.get())) {
        BOOST_LOG(logging::warning) << "SSL Verification error :: " << error;
      } else {
        result = 1;
      }
    }
    BOOST_LOG(logging::debug) << subject_of(peer.get()) << " -- " << (result ? "verified" : "denied");
    return result;
  };
}

} // namespace nvhttp
