// A guest's HTTPS server for the VM side's tests: a TLS server with a test
// certificate on a loopback address, answering each request, once it has all
// of it, with what the test's handler writes.
#pragma once

#include "src/vm/testing/loopback.h"

#include "support/certs.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vm::testing {

// A listener that binds a fixed port again while the connections of the
// previous one there still linger in TIME_WAIT.
inline fd_t reusable_listener(const char *ip, std::uint16_t port) {
  fd_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const auto addr = address(ip, port);
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
    return fd_t();
  }
  return fd;
}

// The handler may also keep silent until the client goes away.
class tls_guest_t {
public:
  using handler_t = std::function<void(SSL *ssl, int fd)>;

  explicit tls_guest_t(const vt::test::key_pair_t &pair, const char *address = guest_ip, std::uint16_t port = 0)
      : ctx_(SSL_CTX_new(TLS_server_method())), listener_(reusable_listener(address, port)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, pair.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pair.key.c_str(), SSL_FILETYPE_PEM) != 1 || !listener_) {
      throw std::runtime_error("the TLS guest cannot start");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~tls_guest_t() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return local_port(listener_.get()); }

  void set_handler(handler_t handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Writes the bytes and closes the connection.
  void answer(std::string bytes) {
    set_handler([bytes](SSL *ssl, int) { SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); });
  }
  // Reads the request and then says nothing until the client closes.
  void keep_silent() {
    set_handler([this](SSL *, int fd) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      ::poll(p, 2, -1);
    });
  }

  bool wait_requests(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void run() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        continue;
      }
      if (p[1].revents) {
        return;
      }
      fd_t conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        serve(conn.get());
      }
    }
  }

  void serve(int fd) {
    timeval limit{5, 0};  // a client that stops midway does not hold the guest up for long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      std::size_t whole = std::string::npos;  // the request's length, once its header is in
      for (;;) {
        if (whole == std::string::npos) {
          if (const auto header = request.find("\r\n\r\n"); header != std::string::npos) {
            const auto at = request.find("Content-Length: ");
            whole = header + 4 + (at < header ? std::stoul(request.substr(at + 16)) : 0);
          }
        }
        if (request.size() >= whole) {
          break;
        }
        char bytes[65536];
        const int n = SSL_read(ssl, bytes, sizeof bytes);
        if (n <= 0) {
          break;
        }
        request.append(bytes, static_cast<std::size_t>(n));
      }
      handler_t handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
        changed_.notify_all();
      }
      if (handler) {
        handler(ssl, fd);
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX *ctx_;
  fd_t listener_;
  fd_t wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  handler_t handler_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace vm::testing
