// The GameStream HTTPS server: TLS 1.2 and 1.3, a client certificate asked
// for on every handshake and checked against the paired clients once the
// handshake is done. The result is kept with the connection
// (connection_verified) for the identity gate and the request hooks.
//
// With enable_https_pair_pre_auth on, a client without a paired certificate
// still gets its requests read (it may pair); off, such a client must present
// a certificate and, when it is not a paired one, gets on_verify_failed's
// reply before any request is read.
#pragma once

#include "src/crypto.h"
#include "src/http_server.h"

#include <functional>
#include <memory>
#include <string>

namespace nvhttp {

class VantorelHTTPSServer : public http_server::tls_server_t {
public:
  // Throws boost::system::system_error when the certificate chain or the key
  // cannot be used, or the key does not belong to the certificate.
  VantorelHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file);

  // The client-certificate check: non-zero = accepted. Install before start().
  std::function<int(ssl_st *)> verify;
  // The refusal for an unaccepted client when pre-authentication is off.
  http_server::handler_t on_verify_failed;

  bool on_connected(const std::shared_ptr<http_server::connection_t> &connection) override;

protected:
  // The session id context, then the client-certificate request.
  void after_bind() override;
};

// The check of a peer against nvhttp::client_cert_store (a newly paired
// client's certificate is there as soon as pairing ends). 1 or 0. A refused
// certificate is logged with its reason, once a minute per peer address.
std::function<int(ssl_st *)> make_cert_check();

} // namespace nvhttp
