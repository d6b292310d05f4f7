// Test helpers shared by the tests of the HTTP server layer and of the
// supervised servers: a server on its own thread, raw plain and TLS clients,
// curl, and test certificates made with the openssl program.
#pragma once

#include "src/http/http_server.h"

#include "support/certs.h"
#include "support/curl.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http_server::testing {

using namespace std::chrono_literals;
using response_ptr = std::shared_ptr<response_t>;
using request_ptr = std::shared_ptr<request_t>;

// ---- test certificates ------------------------------------------------------

struct certs_t {
  // The paths below name files inside this directory, so the two are kept in one object.
  vt::test::temp_dir_t dir;
  std::string cert, key, client_cert, client_key;
};

// Failure comes back as a text, empty on success. It is turned into an exception because certs()
// calls this while it initialises a static, where a gtest assertion could not return.
inline void make_cert(const std::string &cert, const std::string &key, const std::string &cn) {
  if (const auto error = vt::test::make_self_signed({cert, key}, cn); !error.empty()) {
    throw std::runtime_error("openssl req failed: " + error);
  }
}

// The certificates are made on the first call and shared by the whole test program. Initialising a
// static is thread-safe, and if it throws, the next call tries again.
inline const certs_t &certs() {
  static const auto made = [] {
    auto c = std::make_unique<certs_t>();
    c->cert = (c->dir / "cert.pem").string();
    c->key = (c->dir / "key.pem").string();
    c->client_cert = (c->dir / "client.pem").string();
    c->client_key = (c->dir / "client-key.pem").string();
    make_cert(c->cert, c->key, "localhost");
    make_cert(c->client_cert, c->client_key, "test-client");
    return c;
  }();
  return *made;
}

// ---- a server on its own thread ---------------------------------------------

template <class S>
class running_t {
public:
  template <class... A>
  explicit running_t(A &&...args) : server(std::forward<A>(args)...) {
    // Loopback only, and port 0 lets the kernel choose a free port, so servers running side by
    // side do not collide. The test learns the number from port() after start().
    server.config().address = "127.0.0.1";
    server.config().port = 0;
  }
  ~running_t() { stop(); }

  // Returns only once the server listens, so a client may connect right away. A failure before
  // that, such as a port in use, is rethrown here by get(). An object can be started once, since
  // its promise gives out a single future.
  void start() {
    auto listening = listening_.get_future();
    thread_ = std::thread([this] {
      try {
        // This call blocks for the server's whole life. The callback passes the bound port to the
        // waiting start(), and returned_ is set only after a normal end.
        server.start([this](std::uint16_t port) { listening_.set_value(port); });
        returned_ = true;
      } catch (...) {
        listening_.set_exception(std::current_exception());
      }
    });
    port_ = listening.get();
  }

  // May be called again, as the destructor does after a test has stopped the server itself;
  // joinable() keeps the thread from being joined twice.
  void stop() {
    server.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::uint16_t port() const { return port_; }
  bool returned() const { return returned_; }

  // Public so that tests can add routes, hooks and settings, which belongs before start().
  S server;

private:
  std::promise<std::uint16_t> listening_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> returned_{false};
};

// ---- a raw client, plain or TLS ----------------------------------------------

struct reply_t {
  int status = 0;
  header_map_t header;
  std::string head;  // status line and header fields as received
  std::string body;
};

// A blocking client whose reading methods share the buffer in_. A read may bring more than one
// reply; what read_reply() does not use stays there for the next call, which is what makes
// pipelined requests testable.
class client_t {
public:
  // From 127.0.0.`source`: every 127/8 address is this machine's, and each
  // counts as a peer of its own.
  explicit client_t(std::uint16_t port, bool tls = false, std::chrono::milliseconds receive_timeout = 10s,
                    int source = 1) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500 * 1000 =
    // 500000 us.
    timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
               static_cast<suseconds_t>(receive_timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(source));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) {
      throw std::runtime_error("bind failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~client_t() {
    // SSL_set_fd() does not make the TLS object the owner of the socket, so the descriptor still
    // has to be closed below.
    if (ssl_) {
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    close(fd_);
  }

  // One call may take only a part, so it loops until all is sent. False means an error, a time-out
  // or a closed peer. On a plain socket MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a signal that would end the tests.
  bool send(std::string_view data) {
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

  // Everything until the server ends the stream; throws on a receive time-out.
  std::string read_all() {
    while (fill()) {
    }
    return std::exchange(in_, {});
  }

  // True when the server closed the connection (after any bytes still sent).
  bool closed() {
    // A reset counts as closed too, since fill() returns false for it. On a plain socket that
    // stays open, fill() throws at its time-out instead.
    while (fill()) {
    }
    return true;
  }

  // One reply: by Content-Length, chunked, or up to the end of the stream.
  std::optional<reply_t> read_reply() {
    std::size_t end;
    // The head may arrive in several reads. If the stream ends before the blank line, there is no
    // reply to return.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    reply_t reply;
    // The line end of the last field is kept, so the loop below finds one for each line; the blank
    // line is dropped with the rest.
    reply.head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    // "HTTP/1.1 " takes up nine characters, so the three digits of the status start at index 9.
    reply.status = std::stoi(reply.head.substr(9, 3));
    for (auto pos = reply.head.find("\r\n") + 2; pos < reply.head.size();) {
      const auto eol = reply.head.find("\r\n", pos);
      const auto line = reply.head.substr(pos, eol - pos);
      const auto colon = line.find(':');
      reply.header.emplace(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 2;
    }
    if (const auto it = reply.header.find("Content-Length"); it != reply.header.end()) {
      reply.body = take(std::stoul(it->second));
    } else if (reply.header.count("Transfer-Encoding")) {
      for (;;) {
        const auto size_line = line();
        // Chunk sizes are hexadecimal: "a" announces ten bytes. The two bytes after each chunk are
        // its line end, taken for the final empty chunk as well, so that the next reply starts
        // cleanly.
        const auto size = std::stoul(size_line, nullptr, 16);
        reply.body += take(size);
        take(2);
        if (size == 0) {
          break;
        }
      }
    } else {
      reply.body = read_all();
    }
    return reply;
  }

  int fd() const { return fd_; }

private:
  // Reads more; false at the end of the stream. A time-out throws.
  bool fill() {
    char buf[65536];
    const auto n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // On a plain socket an expired receive time-out shows as one of these codes. Throwing keeps a
    // server that hangs apart from one that closes, which the tests must tell apart.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (!ssl_ || SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_SYSCALL)) {
      throw std::runtime_error("receive timed out");
    }
    return false;
  }

  // Gives fewer than n bytes if the stream ends first, so a body cut short shows up as a mismatch
  // in the test.
  std::string take(std::size_t n) {
    while (in_.size() < n && fill()) {
    }
    auto out = in_.substr(0, n);
    in_.erase(0, std::min(n, in_.size()));
    return out;
  }

  std::string line() {
    std::size_t eol;
    while ((eol = in_.find("\r\n")) == std::string::npos && fill()) {
    }
    auto out = in_.substr(0, eol);
    in_.erase(0, eol + 2);
    return out;
  }

  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  std::string in_;
};

// `extra` must be made of whole header lines, each with its own line end, because the text added
// after it is the blank line that closes the head.
inline std::string get(const std::string &target, const std::string &extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// ---- curl ------------------------------------------------------------------

struct curl_result_t {
  int code = -1;
  std::string out, err;
};

inline curl_result_t curl(std::vector<std::string> args) {
  // Put in front of the caller's arguments: -sS hides the progress meter but keeps error messages,
  // and the time limit ends a transfer that hangs after 20 s.
  args.insert(args.begin(), {"-sS", "--max-time", "20"});
  const auto run = vt::test::run_curl(args, {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                             {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt}});
  return {run.code, run.out, run.err};
}

inline std::string url(std::uint16_t port, const std::string &path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

inline void reply_text(const response_ptr &response, const std::string &text) {
  response->write(200, text, {{"Content-Type", "text/plain"}});
}

// A server whose hooks the test sets.
template <class Base>
class hooked_t : public Base {
public:
  using Base::Base;
  // An unset hook leaves the server's normal course: the first two then answer true, to go on, and
  // the last answers false, so the body is read by the layer.
  std::function<bool(const std::shared_ptr<connection_t> &)> connected_hook;
  std::function<bool(const std::shared_ptr<connection_t> &)> headers_hook;
  std::function<bool(const std::shared_ptr<connection_t> &, std::size_t)> content_hook;

  bool on_connected(const std::shared_ptr<connection_t> &c) override { return connected_hook ? connected_hook(c) : true; }
  bool on_request_headers(const std::shared_ptr<connection_t> &c) override {
    return headers_hook ? headers_hook(c) : true;
  }
  bool on_request_content(const std::shared_ptr<connection_t> &c, std::size_t n) override {
    return content_hook ? content_hook(c, n) : false;
  }
};

using plain_t = running_t<hooked_t<http_server::server_t>>;

} // namespace http_server::testing
