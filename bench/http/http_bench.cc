// Requests per second and p99 latency of the HTTP server layer on loopback,
// for a trivial route: plain and TLS, on kept-alive connections and with a
// full TLS handshake per request, with 1 and 16 concurrent clients. Each server
// runs on one thread, as the host's core listeners do.
//
//   build/default/bench/vt_bench_http
//
// "p99_us" is the mean over the clients of each client's 99th-percentile
// latency; "req_per_s" counts every client's requests.

#include "src/http/http_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Measures a small HTTP exchange from blocking clients against two in-process servers. Each
// benchmark goes through keep_alive or per_request, which take a port from servers() and hand
// measure() a closure that ends in client_t::exchange. measure() times each call, and report()
// turns the samples into counters. The server pair is shared by all benchmark threads, while
// clients and latency vectors belong to one thread each.
const std::string request_text = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string closing_request_text = "GET /ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

// A throw-away certificate for the TLS server.
struct certificate_t {
  certificate_t() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and dir is
    // copied from it only afterwards.
    char pattern[] = "/tmp/vt-http-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("openssl req failed");
    }
  }
  ~certificate_t() { std::filesystem::remove_all(dir); }
  std::string dir, cert, key;
};

template <class S>
class bench_server_t {
public:
  template <class... A>
  explicit bench_server_t(A &&...args) : server_(std::forward<A>(args)...) {
    server_.config().address = "127.0.0.1";
    server_.resource("^/ping$", "GET", [](auto res, auto) { res->write(200, "pong"); });
    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    // start() runs on the new thread and reports its listening port through the promise. The
    // constructor waits for that value, so port() is usable as soon as the object exists.
    thread_ = std::thread([&] { server_.start([&](std::uint16_t p) { listening.set_value(p); }); });
    port_ = port.get();
  }
  ~bench_server_t() {
    // Stop comes before join, because the thread ends only when start() returns.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  S server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

struct servers_t {
  // Declared first so that the key and certificate files exist before tls is built from their
  // paths; reverse destruction removes them after both servers have stopped.
  certificate_t certificate;
  bench_server_t<http_server::server_t> plain;
  bench_server_t<http_server::tls_server_t> tls{certificate.cert, certificate.key};
};

servers_t &servers() {
  // Built on the first call; benchmark threads arriving together wait for that one construction.
  static servers_t instance;
  return instance;
}

// A blocking client; one request at a time.
class client_t {
public:
  client_t(std::uint16_t port, SSL_CTX *tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Without Nagle's algorithm small writes leave at once instead of waiting for an
    // acknowledgement.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~client_t() {
    // The shutdown notice is sent over fd_, so the TLS side ends before the socket closes.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  // Sends the request and reads one reply by its Content-Length.
  bool exchange(const std::string &request) {
    if (write(request) <= 0) {
      return false;
    }
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return false;
      }
    }
    const auto length_at = in_.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A missing header gives npos, which is not below end,
    // so the length is 0; a match inside the body is ignored likewise.
    const auto length = length_at < end ? std::stoul(in_.substr(length_at + 16)) : 0;
    while (in_.size() < end + 4 + length) {
      if (!fill()) {
        return false;
      }
    }
    // With end at 60 and the body "pong", 60 + 4 + 4 = 68 bytes go. Bytes beyond that stay for the
    // next call.
    in_.erase(0, end + 4 + length);
    return true;
  }

private:
  long write(const std::string &data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    return ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  bool fill() {
    char buffer[4096];
    // One blocking read of whatever has arrived; callers loop because a reply may come in pieces.
    // End of stream and errors both give false.
    const long n = ssl_ ? SSL_read(ssl_, buffer, sizeof(buffer)) : recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      return false;
    }
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL *ssl_ = nullptr;
  std::string in_;
};

SSL_CTX *client_context() {
  static SSL_CTX *context = [] {
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    // A full handshake every time: no session resumption.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    return c;
  }();
  return context;
}

double p99_microseconds(std::vector<double> &latencies) {
  if (latencies.empty()) {
    return 0;
  }
  // 1000 samples give index 990 and a single one gives 0, so the index stays below the size.
  // nth_element places only that element, reordering the caller's vector.
  const auto at = latencies.begin() + static_cast<long>(latencies.size() * 99 / 100);
  std::nth_element(latencies.begin(), at, latencies.end());
  return *at;
}

void report(benchmark::State &state, std::vector<double> &latencies) {
  // Iterations are summed over the threads and divided by the elapsed time: 16 threads with 500
  // each in 2 s give 4000.
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = benchmark::Counter(p99_microseconds(latencies), benchmark::Counter::kAvgThreads);
}

template <class F>
void measure(benchmark::State &state, F &&one_request) {
  std::vector<double> latencies;
  // Room for 65536 samples up front keeps reallocation out of the loop until then.
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = clock_type::now();
    if (!one_request()) {
      state.SkipWithError("request failed");
      break;
    }
    // The clock is read before the sample is stored, so push_back is not part of the latency.
    latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
  }
  report(state, latencies);
}

// Kept-alive connection: one per client, many requests.
void keep_alive(benchmark::State &state, bool tls) {
  auto &s = servers();
  // Connecting here, before the timed loop, keeps connection setup and the handshake out of the
  // samples.
  client_t client(tls ? s.tls.port() : s.plain.port(), tls ? client_context() : nullptr);
  measure(state, [&] { return client.exchange(request_text); });
}

// A new connection per request (for TLS: a full handshake).
void per_request(benchmark::State &state, bool tls) {
  auto &s = servers();
  const auto port = tls ? s.tls.port() : s.plain.port();
  measure(state, [&] {
    // The client lives inside the closure, so connect, handshake, exchange and closing all fall
    // within one sample.
    client_t client(port, tls ? client_context() : nullptr);
    return client.exchange(closing_request_text);
  });
}

void BM_HttpPlainKeepAlive(benchmark::State &state) { keep_alive(state, false); }
void BM_HttpTlsKeepAlive(benchmark::State &state) { keep_alive(state, true); }
void BM_HttpPlainConnectionPerRequest(benchmark::State &state) { per_request(state, false); }
void BM_HttpTlsFullHandshake(benchmark::State &state) { per_request(state, true); }

// Real time is the base for the rate because a client spends much of each request blocked on the
// server, which its own CPU time would miss.
BENCHMARK(BM_HttpPlainKeepAlive)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HttpTlsKeepAlive)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HttpPlainConnectionPerRequest)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HttpTlsFullHandshake)->Threads(1)->Threads(16)->UseRealTime();

} // namespace
