// A raw HTTP client over plain TCP or TLS on loopback, for tests that send
// exactly the bytes they mean (malformed framing, a body held half-way) and
// see whether the server closes the stream after its reply.
#pragma once

#include "src/crypto/crypto.h"

#include "support/certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvhttp::testing {

// How a stream ended: over TLS with the server's close_notify, with a plain
// end of the TCP stream, by a reset (which can lose bytes the client had not
// read yet), or not within the receive time-out.
enum class end_e { open, close_notify, eof, reset, timed_out };

struct reply_t {
  bool answered = false;
  std::string head, body;
  bool closed = false;  // the server ended the stream after the reply
  end_e end = end_e::open;  // how, once closed

  // The status code of the status line, 0 without a reply.
  int status() const { return answered && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0; }
};

class client_t {
public:
  struct options_t {
    bool tls = false;
    const vt::test::key_pair_t *cert = nullptr;
    int max_version = 0;  // TLS1_2_VERSION etc.; 0: the library's choice
  };

  client_t(std::uint16_t port, options_t options) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (!connected_ || !options.tls) {
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.max_version) {
      SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    }
    if (options.cert) {
      SSL_CTX_use_certificate_file(ctx_, options.cert->cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, options.cert->key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  client_t(const client_t &) = delete;
  client_t &operator=(const client_t &) = delete;
  ~client_t() {
    if (ssl_) {
      SSL_free(ssl_);
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
    }
    close(fd_);
  }

  bool connected() const { return connected_; }

  // The server's certificate as PEM.
  std::string peer_pem() const {
    crypto::x509_t cert{SSL_get1_peer_certificate(ssl_)};
    return cert ? crypto::cert_to_pem(cert.get()) : std::string();
  }

  // Sends the request and reads one reply.
  reply_t exchange(const std::string &request) {
    if (!send_all(request)) {
      return {};
    }
    return read_reply();
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const auto n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply by its Content-Length (without one: up to the end of the
  // stream), then whether the server ends the stream.
  reply_t read_reply() {
    reply_t reply;
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(in)) {
        reply.closed = true;
        return reply;
      }
    }
    reply.answered = true;
    reply.head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    if (const auto length = content_length(reply.head)) {
      while (in.size() < *length && fill(in)) {
      }
      reply.body = in.substr(0, *length);
    } else {
      while (fill(in)) {
      }
      reply.body = in;
    }
    std::string rest;
    reply.closed = !fill(rest);
    reply.end = end_;
    return reply;
  }

private:
  static std::optional<std::size_t> content_length(const std::string &head) {
    constexpr std::string_view name = "\r\nContent-Length: ";
    const auto at = head.find(name);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::stoul(head.substr(at + name.size()));
  }

  // False at the end of the stream (or a receive time-out, which fails the test).
  bool fill(std::string &in) {
    char buf[16384];
    errno = 0;
    const auto n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    const int error = errno;
    if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN) {
      end_ = end_e::close_notify;
    } else if (ssl_ ? error == 0 : n == 0) {
      end_ = end_e::eof;
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      end_ = end_e::timed_out;
      ADD_FAILURE() << "receive timed out";
    } else {
      end_ = end_e::reset;
    }
    return false;
  }

  int fd_ = -1;
  end_e end_ = end_e::open;
  bool connected_ = false;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
};

} // namespace nvhttp::testing
