#include "src/gamestream/https_server.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/gamestream/identity.h"
#include "src/gamestream/state.h"
#include "src/gamestream/vm_launch.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <latch>
#include <mutex>
#include <unordered_map>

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

// The peer's address as text, empty when it cannot be read.
std::string peer_address(ssl_st *tls) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int fd = SSL_get_fd(tls);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void *raw = address.ss_family == AF_INET6
                      ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 &>(address).sin6_addr)
                      : static_cast<const void *>(&reinterpret_cast<sockaddr_in &>(address).sin_addr);
  return inet_ntop(address.ss_family, raw, text, sizeof(text)) ? text : "";
}

// Unpaired clients connect again and again (every real client probes before
// it pairs): one warning per address and minute is enough to see them.
bool refusal_log_due(const std::string &address) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  constexpr std::size_t most_addresses = 1024;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (last.size() >= most_addresses) {
    std::erase_if(last, [&](const auto &entry) { return now - entry.second >= std::chrono::minutes(1); });
    if (last.size() >= most_addresses) {
      last.clear();
    }
  }
  auto [it, fresh] = last.try_emplace(address, now);
  if (!fresh && now - it->second < std::chrono::minutes(1)) {
    return false;
  }
  it->second = now;
  return true;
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
  name_transfer_threads();
}

// Each of the pool's threads names itself: two tasks that wait for each other
// cannot both run on one thread.
void VantorelHTTPSServer::name_transfer_threads() {
  const auto both = std::make_shared<std::latch>(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(transfer_pool, [both] {
      host_threads::name_this_thread("vt-transfer");
      both->arrive_and_wait();
    });
  }
  both->wait();
}

VantorelHTTPSServer::~VantorelHTTPSServer() {
  slots->closing = true;
  if (maintenance_timer) {
    maintenance_timer->cancel();
  }
  stop();
  // Steps already queued run to their end; their network halves then do
  // nothing, and each request's state goes with its last step.
  transfer_pool.join();
  maintenance_timer.reset();
}

void VantorelHTTPSServer::after_bind() {
  http_server::tls_server_t::after_bind();
  maintenance_timer = std::make_unique<boost::asio::steady_timer>(io_context());
  arm_maintenance_timer();
  if (!verify) {
    return;
  }
  int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
  // A guest's host forwards its clients' requests without a certificate of
  // its own: a guest lets the handshake through and decides on the peer.
  if (!config::core.enable_https_pair_pre_auth && !in_vm_guest()) {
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
  if (accepted) {
    connection->mark_verified();  // a paired client: a full listener sheds it last
  }
  if (accepted || config::core.enable_https_pair_pre_auth || !on_verify_failed ||
      guest_may_hear_host(peer_address(tls))) {
    return true;
  }
  // Refused before its request is read; the connection closes after the reply.
  on_verify_failed(connection->make_response(), connection->request());
  return false;
}

std::function<int(ssl_st *)> make_cert_check() {
  return [](ssl_st *tls) -> int {
    crypto::x509_t peer{SSL_get1_peer_certificate(tls)};
    if (!peer) {
      BOOST_LOG(logging::info) << "unknown -- denied";
      return 0;
    }
    int result = 0;
    std::string error;
    {
      vt_sync::lock_t lock(clients_mutex);
      if (const char *text = client_cert_store.verify(peer.get())) {
        error = text;
      } else {
        result = 1;
      }
    }
    if (!error.empty() && refusal_log_due(peer_address(tls))) {
      BOOST_LOG(logging::warning) << "SSL Verification error :: " << error << " (" << peer_address(tls)
                                  << "; logged once a minute per address)";
    }
    BOOST_LOG(logging::debug) << subject_of(peer.get()) << " -- " << (result ? "verified" : "denied");
    return result;
  };
}

} // namespace nvhttp
