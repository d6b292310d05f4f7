// The HTTP server layer on loopback, driven by curl and by raw (TLS) sockets.
//
// Time-outs are set to a few hundred milliseconds so that the tests see a
// slow client cut; they assert that the cut happens, not how fast.

#include "src/http_server.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http_server::connection_t;
using http_server::header_map_t;
using http_server::request_t;
using http_server::response_t;
using response_ptr = std::shared_ptr<response_t>;
using request_ptr = std::shared_ptr<request_t>;

// ---- test certificates ------------------------------------------------------

struct certs_t {
  // The paths below point into this directory, so it sits in the same object and lives as long as
  // they do.
  vt::test::temp_dir_t dir;
  std::string cert, key, client_cert, client_key;
};

// Runs openssl to write a self-signed certificate and its unencrypted key (-nodes), so the server
// and curl can load the key without a passphrase. No result within the wait counts as a failure,
// just like a non-zero exit code. Both throw with openssl's own error text.
void make_cert(const std::string &cert, const std::string &key, const std::string &cn) {
  vt::test::child_process_t openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
                                     "-keyout", key, "-out", cert});
  const auto end = openssl.wait(30s);
  if (!end || end->code != 0) {
    throw std::runtime_error("openssl req failed: " + openssl.err());
  }
}

// Makes both key pairs on the first call and hands out the same ones afterwards. If make_cert()
// throws, the static stays uninitialised and the next caller tries again.
const certs_t &certs() {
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
  // The arguments go straight to the server's constructor: none for the plain server, certificate
  // and key paths for the TLS one. Port 0 lets the kernel pick a free port, so tests running side
  // by side do not collide; start() learns the real number.
  template <class... A>
  explicit running_t(A &&...args) : server(std::forward<A>(args)...) {
    server.config().address = "127.0.0.1";
    server.config().port = 0;
  }
  // Needed even when a test fails early: destroying a std::thread that is still joinable ends the
  // whole process.
  ~running_t() { stop(); }

  // Returns once the server is listening, so port() is valid from then on; if the server fails
  // before that, its exception is rethrown here. Set routes, hooks and time-outs before this call,
  // because the server thread reads them afterwards. It can run once per object, since a promise
  // gives out its future just once.
  void start() {
    auto listening = listening_.get_future();
    thread_ = std::thread([this] {
      try {
        // The callback passes the port out while start() is still running. returned_ is set when
        // start() comes back normally, not when it throws.
        server.start([this](std::uint16_t port) { listening_.set_value(port); });
        returned_ = true;
      } catch (...) {
        listening_.set_exception(std::current_exception());
      }
    });
    // Blocks until the thread has stored either the port or an exception.
    port_ = listening.get();
  }

  // May be called again: the destructor repeats it after a test's own call, and the joinable()
  // check skips the second join. After the join the server thread is gone, so data written by
  // handlers and hooks can be read without a lock.
  void stop() {
    server.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::uint16_t port() const { return port_; }
  bool returned() const { return returned_; }

  S server;

private:
  std::promise<std::uint16_t> listening_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Atomic because the server thread writes it and the test thread reads it.
  std::atomic<bool> returned_{false};
};

// ---- a raw client, plain or TLS ----------------------------------------------

struct reply_t {
  int status = 0;
  header_map_t header;
  std::string head;  // status line and header fields as received
  std::string body;
};

// A blocking client. Received bytes collect in in_ and the readers take off just what they need,
// so a second pipelined reply that arrives with the first is kept for the next read_reply().
class client_t {
public:
  explicit client_t(std::uint16_t port, bool tls = false, std::chrono::milliseconds receive_timeout = 10s) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
               static_cast<suseconds_t>(receive_timeout.count() % 1000 * 1000)};
    // With these limits a server that fails to answer or to close cannot block a plain-socket test
    // for ever. They are set before connect() and the handshake so that those are bounded too.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (tls) {
      // A fresh client context does not verify the peer by default, which is why the self-signed
      // test certificate is accepted without further setup.
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~client_t() {
    if (ssl_) {
      // SSL_free() leaves a descriptor given through SSL_set_fd() open, so the close() below is
      // needed with TLS as well.
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    close(fd_);
  }

  // Loops because one call may take just part of the data. False means the connection failed
  // before everything was sent. MSG_NOSIGNAL turns a write to a closed plain socket into an error
  // return instead of a SIGPIPE that would kill the test program.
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
    // Hands over the collected bytes and leaves in_ empty, ready for another read.
    return std::exchange(in_, {});
  }

  // True when the server closed the connection (after any bytes still sent).
  bool closed() {
    // The result is never false: on a plain socket, a connection that stays open shows up as the
    // time-out exception from fill(), which fails the test.
    while (fill()) {
    }
    return true;
  }

  // One reply: by Content-Length, chunked, or up to the end of the stream.
  std::optional<reply_t> read_reply() {
    // Looks at bytes already in in_ before reading more. A stream that ends before the blank line
    // after the header gives nullopt, which is how a caller tells "closed" from "answered".
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    reply_t reply;
    // Keeps the CRLF of the last header line, so the loop below finds a line end for each field;
    // the erase also drops the blank line, leaving in_ at the start of the body.
    reply.head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the version and its space fill positions 0 to 8, so the three status
    // digits start at 9.
    reply.status = std::stoi(reply.head.substr(9, 3));
    // Starts behind the status line. For "Content-Length: 6" the colon is at 14 and the value
    // starts at 16, so the server must write exactly one space after the colon. With no fields,
    // pos already equals the size and the loop does not run.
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
        // The chunk "3\r\nabc\r\n" gives size 3, then take(3) yields "abc" and take(2) drops its
        // CRLF. For the final "0\r\n\r\n" the same take(2) removes the closing blank line, so the
        // next reply on the connection starts cleanly. Trailer fields are not expected.
        const auto size_line = line();
        const auto size = std::stoul(size_line, nullptr, 16);
        reply.body += take(size);
        take(2);
        if (size == 0) {
          break;
        }
      }
    } else {
      // With neither length nor chunks the body ends with the connection, so nothing can follow
      // it.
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (!ssl_ || SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_SYSCALL)) {
      throw std::runtime_error("receive timed out");
    }
    // A reset counts as the end of the stream just like an orderly close. A server that closes
    // while request bytes are still unread can cause one, and the tests want to see that as
    // "closed".
    return false;
  }

  // Returns fewer than n bytes when the stream ends first, so a truncated body shows up as a
  // failed comparison in the test.
  std::string take(std::size_t n) {
    while (in_.size() < n && fill()) {
    }
    auto out = in_.substr(0, n);
    in_.erase(0, std::min(n, in_.size()));
    return out;
  }

  // Takes one line off in_ without its CRLF, for chunk sizes: "3\r\nabc" returns "3" and leaves
  // "abc".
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

// Each field in extra must bring its own CRLF, as in "Connection: close\r\n"; the last "\r\n" here
// is the blank line that ends the header.
std::string get(const std::string &target, const std::string &extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// ---- curl ------------------------------------------------------------------

struct curl_result_t {
  // Stays -1 when curl has not ended within the wait, which no real exit code can be.
  int code = -1;
  std::string out, err;
};

// -sS drops the progress meter but keeps error messages, so err is worth printing on a failure.
// The 20 s limit is below the 30 s wait, so a stuck transfer normally ends with curl's own error
// code. The proxy variables are overridden to keep the loopback requests direct.
curl_result_t curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20"});
  vt::test::child_process_t process(args, {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                           {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt}});
  const auto end = process.wait(30s);
  return {end ? end->code : -1, process.out(), process.err()};
}

std::string url(std::uint16_t port, const std::string &path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

void reply_text(const response_ptr &response, const std::string &text) {
  response->write(200, text, {{"Content-Type", "text/plain"}});
}

// A server whose hooks the test sets.
template <class Base>
class hooked_t : public Base {
public:
  using Base::Base;
  // The hooks run on the server thread, so set them before start(). An unset hook lets the request
  // take its normal course: true for the first two goes on, while false from the content hook
  // leaves reading the body to the server.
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

// ---- small pure helpers ------------------------------------------------------

TEST(HttpServerQuery, DecodesNamesAndValues) {
  // Several names are looked up in another case than they were sent, so the test also pins
  // case-insensitive lookup. In "n%20m=v%3D1" the split at "=" comes before decoding, which is why
  // the value is "v=1" and not "v".
  struct case_t {
    std::string query, name, value;
  } cases[] = {
      {"a=1", "A", "1"},
      {"b=x+y%21", "b", "x y!"},
      {"c", "c", ""},
      {"c=", "C", ""},
      {"%41b=%2", "ab", "%2"},     // a truncated escape stays as it is
      {"k=%zz%4", "k", "%zz%4"},   // not hex digits
      {"n%20m=v%3D1", "N M", "v=1"},
      {"&&x=1&", "x", "1"},
  };
  for (const auto &c : cases) {
    const auto query = http_server::parse_query(c.query);
    const auto it = query.find(c.name);
    ASSERT_NE(it, query.end()) << c.query;
    EXPECT_EQ(it->second, c.value) << c.query;
  }
  const auto repeated = http_server::parse_query("id=1&ID=2");
  EXPECT_EQ(repeated.count("Id"), 2u);
  EXPECT_EQ(repeated.find("id")->second, "1");  // arrival order among equal names
}

TEST(HttpServerQuery, ReasonPhrases) {
  EXPECT_EQ(http_server::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_server::reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(http_server::reason_phrase(799), "Unknown");
}

// ---- routing -----------------------------------------------------------------

class HttpServer : public ::testing::Test {
protected:
  void SetUp() override {
    auto &s = server_.server;
    // Both this route and the next match /item/42, so their order decides the answer.
    // path_match()[1] is the text of the first group, here the digits.
    s.resource("^/item/(\\d+)$", "GET", [](auto res, auto req) { reply_text(res, "item " + req->path_match()[1].str()); });
    s.resource("^/item/.*$", "GET", [](auto res, auto) { reply_text(res, "any item"); });
    s.resource("^/echo$", "GET", [](auto res, auto req) {
      const auto query = req->parse_query();
      std::string text;
      for (const auto &[name, value] : query) {
        text += name + "=" + value + ";";
      }
      // The pointer is null when the header is absent. It is asked for in lower case while the
      // curl test sends "X-TEST".
      const auto *h = req->find_header("x-test");
      text += "h=" + (h ? *h : std::string("none"));
      reply_text(res, text);
    });
    s.resource("^/echo$", "POST", [](auto res, auto req) { reply_text(res, std::to_string(req->content().size())); });
    // The number is the largest body this route takes: BodyLimitsPerRoute sends exactly 1048632
    // bytes and then one more, which must give 413.
    s.resource("^/clip$", "POST", [](auto res, auto req) { reply_text(res, std::to_string(req->content().size())); },
               {1048632, false});
    // true admits chunked bodies, which /echo above refuses with 411. The 0 does not mean an empty
    // body: 12 chunked bytes are expected to get through.
    s.resource("^/chunked$", "POST", [](auto res, auto req) { reply_text(res, req->content()); }, {0, true});
    s.resource("^/close$", "GET", [](auto res, auto) {
      res->close_connection_after_response();
      res->write(200, "closing body");
    });
    s.resource("^/throw$", "GET", [](auto, auto) -> void { throw std::runtime_error("handler failure"); });
    s.resource("^/silent$", "GET", [](auto, auto) {});  // drops the response: no reply
    // With "length" the handler announces 9 bytes, which is what the three parts add up to.
    // Without it no length is known when the head goes out, and the parts must arrive chunked.
    s.resource("^/stream$", "GET", [](auto res, auto req) {
      header_map_t header;
      if (req->query_string() == "length") {
        header.emplace("Content-Length", "9");
      }
      res->write_head(200, header);
      res->write_part("abc");
      res->write_part("def");
      res->write_part("ghi");
      res->end();
    });
    // Covers GET alone, which is what lets the routing test show that an unmatched DELETE gets no
    // reply.
    s.default_resource("GET", [](auto res, auto) { res->write(404, "not found"); });
    // Both limits are far below the client's 10 s receive time-out, so a slow client sees the
    // server close before its own wait runs out. They must be set before start().
    server_.server.config().header_timeout = 300ms;
    server_.server.config().content_timeout = 500ms;
    server_.start();
  }

  std::uint16_t port() const { return server_.port(); }

  plain_t server_;
};

TEST_F(HttpServer, RoutesInOrderWithDefaultsPerMethod) {
  struct case_t {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/item/42"), 200, "item 42"},              // the first route that matches wins
      {get("/item/x"), 200, "any item"},
      {get("/item/42?q=1"), 200, "item 42"},          // the query is not part of the path
      {get("/item"), 404, "not found"},               // whole-path match only
      {get("/nothing/item/42"), 404, "not found"},
  };
  for (const auto &c : cases) {
    client_t client(port());
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }
  // A method with neither a route nor a default resource gets no reply.
  client_t client(port());
  client.send("DELETE /item/42 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(HttpServer, RouteTableKeepsPatternTextInOrder) {
  const auto &routes = server_.server.routes();
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[0].pattern, "^/item/(\\d+)$");
  EXPECT_EQ(routes[1].pattern, "^/item/.*$");
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(server_.server.default_resources().count("GET"), 1u);
}

TEST_F(HttpServer, QueryAndHeadersThroughCurl) {
  // The query is split at "&" before decoding, so "%26" ends up as a literal "&" inside the first
  // value, and the bare "x" gets an empty one.
  const auto r = curl({"-H", "X-TEST: Value", url(port(), "/echo?Name=a+b%26c&x")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Name=a b&c;x=;h=Value");
}

TEST_F(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  client_t client(port());
  // Two requests sent at once (pipelined), then one more after the replies.
  client.send(get("/item/1") + get("/item/2"));
  // Replies to pipelined requests must come back in request order.
  for (const auto *expected : {"item 1", "item 2"}) {
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
    EXPECT_EQ(reply->header.find("Content-Length")->second, std::to_string(std::strlen(expected)));
  }
  client.send(get("/item/3", "Connection: close\r\n"));
  const auto last = client.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "item 3");
  EXPECT_TRUE(client.closed());

  // Two URLs in one curl run give it the chance to keep the connection. It reports the reuse in
  // its verbose text on stderr, so the last check depends on curl's wording.
  const auto r = curl({"-v", url(port(), "/item/1"), url(port(), "/item/2")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "item 1item 2");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
}

TEST_F(HttpServer, CloseSemanticsAndContentLength) {
  {
    // Close after the reply: no Content-Length, the body ends with the connection.
    client_t client(port());
    client.send(get("/close"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.count("Content-Length"), 0u);
    EXPECT_EQ(reply->body, "closing body");
  }
  {
    // HTTP/1.0 without keep-alive closes after its reply.
    client_t client(port());
    client.send("GET /item/7 HTTP/1.0\r\n\r\n");
    const auto all = client.read_all();
    EXPECT_NE(all.find("Content-Length: 6\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("item 7"), std::string::npos);
  }
  const auto r = curl({"-i", url(port(), "/close")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("closing body"), std::string::npos);
}

TEST_F(HttpServer, StreamedRepliesChunkedOrWithLength) {
  // The empty case sends "/stream?", a query with nothing in it, and takes the chunked path;
  // "length" takes the Content-Length path. The body must be the same either way.
  for (const std::string query : {"", "length"}) {
    client_t client(port());
    client.send(get("/stream?" + query));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "abcdefghi");
    EXPECT_EQ(reply->header.count("Transfer-Encoding"), query.empty() ? 1u : 0u);
    // The connection stays usable after a streamed reply.
    client.send(get("/item/5"));
    EXPECT_EQ(client.read_reply()->body, "item 5");
  }
  const auto r = curl({url(port(), "/stream")});
  EXPECT_EQ(r.out, "abcdefghi");
}

TEST_F(HttpServer, BadRequestsAreRefusedAndTheServerGoesOn) {
  const std::string big_header = "X-Big: " + std::string(40 * 1024, 'a') + "\r\n";
  // The name is just for failure messages. Two equal Content-Length fields are refused like two
  // different ones, and so is a length next to chunks: in these cases the end of the body is
  // ambiguous, so the connection must not carry another request.
  struct case_t {
    std::string name, request;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"absolute target", "GET http://t/item/1 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unsupported version", "GET /item/1 HTTP/1.2\r\nHost: t\r\n\r\n", 400},
      {"header flood", get("/item/1", big_header), 431},
      {"duplicate Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400},
      {"listed Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400},
      {"length and chunks", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab", 400},
      {"chunks where not taken", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 411},
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk", "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"handler throws", get("/throw"), 500},
  };
  for (const auto &c : cases) {
    client_t client(port());
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_TRUE(client.closed()) << c.name;
  }
  // A new connection after the whole list, including the throwing handler, shows that the server
  // thread is still serving.
  client_t client(port());
  client.send(get("/item/9"));
  EXPECT_EQ(client.read_reply()->body, "item 9");
}

TEST_F(HttpServer, BodyLimitsPerRoute) {
  const auto post = [&](const std::string &path, std::size_t size) {
    client_t client(port());
    client.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    // The result is not checked: with 413 the server may answer and close before the whole body
    // has gone out.
    client.send(std::string(size, 'x'));
    return client.read_reply();
  };
  EXPECT_EQ(post("/clip", 1048632)->body, "1048632");
  EXPECT_EQ(post("/clip", 1048633)->status, 413);
  EXPECT_EQ(post("/echo", 3)->body, "3");

  const auto r = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body", url(port(), "/chunked")});
  EXPECT_EQ(r.out, "chunked body") << r.err;
  // curl asks "Expect: 100-continue" for a large body and waits for it.
  const auto big = curl({"-H", "Expect: 100-continue", "--expect100-timeout", "10", "--data-binary", "0123456789",
                         url(port(), "/echo")});
  EXPECT_EQ(big.out, "10") << big.err;
}

TEST_F(HttpServer, SilentHandlerClosesWithoutReply) {
  client_t client(port());
  client.send(get("/silent"));
  // An empty string means that the server closed without sending a byte; had it kept the
  // connection open, read_all() would have thrown instead.
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(HttpServer, HeaderTimeoutCutsSlowClients) {
  {
    client_t client(port());
    client.send("GET /item/1 HTTP/1.1\r\nHost:");  // never finishes the header
    EXPECT_EQ(client.read_all(), "");
  }
  {
    // An idle keep-alive connection is cut the same way.
    client_t client(port());
    client.send(get("/item/1"));
    ASSERT_TRUE(client.read_reply());
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(HttpServer, ContentTimeoutCutsSlowBodies) {
  client_t client(port());
  // The header is complete, so the content time-out applies here: 13 of the 100 announced bytes
  // arrive and the rest never does.
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly a little");
  EXPECT_EQ(client.read_all(), "");
}

TEST(HttpServerThreads, ReplyWrittenLaterFromAnotherThread) {
  plain_t server;
  std::mutex mutex;
  std::vector<std::thread> writers;
  // Runs on the server thread, while the test thread joins the same vector at the end; the mutex
  // guards it. The new thread holds its own copy of res, which keeps the response alive after the
  // handler returns, and a copy of the number, so it does not need the request.
  server.server.resource("^/later/(\\d+)$", "GET", [&](auto res, auto req) {
    std::lock_guard lock(mutex);
    writers.emplace_back([res, n = req->path_match()[1].str()] {
      std::this_thread::sleep_for(20ms);
      res->write(200, "later " + n);
      res->write(500, "ignored");  // the first write wins
    });
  });
  server.server.resource("^/never$", "GET", [&](auto res, auto) {
    std::lock_guard lock(mutex);
    writers.emplace_back([res] { std::this_thread::sleep_for(50ms); });  // keeps it, then drops it unwritten
  });
  server.start();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      client_t client(server.port());
      for (int j = 0; j < 3; ++j) {
        // i * 10 + j is different for each request (client 2, round 1 asks for 21), so a reply
        // delivered to the wrong connection would be noticed.
        client.send(get("/later/" + std::to_string(i * 10 + j)));
        const auto reply = client.read_reply();
        // Counts instead of asserting inside the threads: 8 clients with 3 requests each must add
        // up to 24.
        good += reply && reply->body == "later " + std::to_string(i * 10 + j);
      }
    });
  }
  for (auto &c : clients) {
    c.join();
  }
  EXPECT_EQ(good, 24);
  client_t client(server.port());
  client.send(get("/never"));
  EXPECT_EQ(client.read_all(), "");
  // Stop first: once the server thread has been joined, no handler can add another writer while
  // the loop below joins them.
  server.stop();
  std::lock_guard lock(mutex);
  for (auto &w : writers) {
    w.join();
  }
}

TEST(HttpServerThreads, StopClosesOpenConnectionsAndReturns) {
  plain_t server;
  server.server.resource("^/$", "GET", [](auto res, auto) { res->write(200, "ok"); });
  server.start();
  client_t idle(server.port());
  idle.send(get("/"));
  // Reading the reply first makes sure that the connection is idle in keep-alive when stop() is
  // called.
  ASSERT_TRUE(idle.read_reply());
  server.stop();
  // stop() has joined the server thread, so this value is final.
  EXPECT_TRUE(server.returned());
  EXPECT_TRUE(idle.closed());
}

TEST(HttpServerThreads, BindFailureThrows) {
  plain_t first;
  first.start();
  http_server::server_t second;
  second.config().address = "127.0.0.1";
  second.config().port = first.port();
  // The port is held by the first server, and with address reuse off the bind must fail. start()
  // is called directly on the test thread, so the exception reaches EXPECT_THROW without a promise
  // in between.
  second.config().reuse_address = false;
  EXPECT_THROW(second.start(), boost::system::system_error);
}

// ---- hooks -------------------------------------------------------------------

TEST(HttpServerHooks, HeaderHookRefusesBeforeTheBodyIsSent) {
  plain_t server;
  std::atomic<bool> handler_ran{false};
  std::string seen_length;
  server.server.resource("^/upload$", "POST", [&](auto res, auto) {
    handler_ran = true;
    res->write(200);
  });
  // Writing a reply and returning false ends the request here, before its body is read and before
  // the route's handler. Other paths return true and go on as usual.
  server.server.headers_hook = [&](const std::shared_ptr<connection_t> &c) {
    if (c->request()->path() != "/upload") {
      return true;
    }
    seen_length = *c->request()->find_header("Content-Length");
    auto res = c->make_response();
    res->write(413, "too big", {{"Connection", "close"}});
    return false;
  };
  server.start();
  client_t client(server.port());
  // No body byte follows, so an answer can arrive just because the decision is made on the header
  // alone. The length does not fit in 32 bits, and the hook must still see it digit for digit.
  client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n");
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "too big");
  EXPECT_TRUE(client.closed());
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(seen_length, "10000000000");

  // curl sending a real body (that the server never reads) still sees the reply.
  vt::test::temp_dir_t dir;
  const auto body = dir.write("body", std::string(200000, 'x'));
  // -o discards the reply body and -w prints the status, so out is just "413". The exit code goes
  // into the message but is not checked, since curl may report the interrupted upload as an error
  // although it got the reply.
  const auto r = curl({"-w", "%{http_code}", "-o", "/dev/null", "--data-binary", "@" + body.string(),
                       url(server.port(), "/upload")});
  EXPECT_EQ(r.out, "413") << r.err << " code " << r.code;
}

// Reads a body of known length through the connection in small pieces and
// answers with the count, like an upload streamed to disk.
struct sink_t : std::enable_shared_from_this<sink_t> {
  // Holding the connection keeps it alive between reads, after the hook that handed it over has
  // returned.
  std::shared_ptr<connection_t> connection;
  // remaining and total always add up to the announced length between reads.
  std::size_t remaining = 0, total = 0, largest_read = 0, largest_buffered = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  // Starts one read, and its completion calls next() again, so there is a single read outstanding
  // and the shared buffer is not overwritten while in use. An empty body is answered at once with
  // "0".
  void next() {
    largest_buffered = std::max(largest_buffered, connection->buffered_bytes());
    if (remaining == 0) {
      connection->make_response()->write(200, std::to_string(total));
      return;
    }
    // Never asks for more than the body still holds: with 100 bytes left, it reads at most 100
    // even though the buffer has 64 KiB. The callback's shared_ptr keeps this object alive until
    // the read completes; on an error the chain ends without a reply.
    connection->read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), remaining)),
                          [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
                            if (ec) {
                              return;
                            }
                            self->total += n;
                            self->remaining -= n;
                            self->largest_read = std::max(self->largest_read, n);
                            self->next();
                          });
  }
};

// Uploads size bytes to a server whose content hook takes over the connection, then checks the
// count and how much was buffered on the way. tls must match the kind of server passed in, and the
// server must not be started yet.
template <class S>
void stream_through_content_hook(S &server, bool tls, std::size_t size) {
  // Filled on the server thread and read here after stop(), whose join makes that sound.
  std::shared_ptr<sink_t> sink;
  // Counts runs of the ordinary route handler; it must stay 0, because a hook that returns true
  // has taken over both the body and the reply.
  std::atomic<int> framework_bodies{0};
  server.server.resource("^/upload$", "POST", [&](auto res, auto) {
    ++framework_bodies;
    res->write(400);
  });
  server.server.content_hook = [&](const std::shared_ptr<connection_t> &c, std::size_t length) {
    if (c->request()->path() != "/upload") {
      return false;
    }
    sink = std::make_shared<sink_t>();
    sink->connection = c;
    sink->remaining = length;
    sink->next();
    return true;
  };
  // Generous, so that a large upload on a slow machine is not cut by the server.
  server.server.config().content_timeout = 600s;
  server.start();

  client_t client(server.port(), tls, 120s);
  client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string block(256 * 1024, '\0');
  // The same 256 KiB block is sent again and again, so the client needs little memory too. The
  // last piece is shortened to what is left: 1 GiB takes 4096 full blocks.
  for (std::size_t sent = 0; sent < size; sent += block.size()) {
    ASSERT_TRUE(client.send(std::string_view(block).substr(0, std::min(block.size(), size - sent))));
  }
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(size));
  EXPECT_TRUE(client.closed());  // a taken-over connection ends with its reply
  EXPECT_EQ(framework_bodies, 0);
  server.stop();
  // These checks follow stop() because the sink belongs to the server thread until then.
  EXPECT_EQ(sink->total, size);
  EXPECT_LE(sink->largest_read, 64u * 1024);
  // Memory stays flat: the framework never held more than its header buffer
  // plus one read ahead, whatever the body's size.
  const auto limit = server.server.config().max_header_bytes + 64 * 1024;
  EXPECT_LE(server.server.peak_buffer_bytes_for_test(), limit);
  EXPECT_LE(sink->largest_buffered, limit);
}

TEST(HttpServerHooks, ContentHookStreamsAGigabyteWithoutBuffering) {
  plain_t server;
  stream_through_content_hook(server, false, std::size_t{1} << 30);
}

TEST(HttpServerHooks, HookFailureAnswers500AndServingGoesOn) {
  plain_t server;
  server.server.resource("^/$", "GET", [](auto res, auto) { res->write(200, "fine"); });
  server.server.headers_hook = [](const std::shared_ptr<connection_t> &c) -> bool {
    if (c->request()->query_string() == "boom") {
      throw std::runtime_error("hook failure");
    }
    return true;
  };
  server.start();
  client_t bad(server.port());
  // A query without "=" is still passed on as it stands, so query_string() is "boom".
  bad.send(get("/?boom"));
  EXPECT_EQ(bad.read_reply()->status, 500);
  client_t good(server.port());
  good.send(get("/"));
  EXPECT_EQ(good.read_reply()->body, "fine");
}

// ---- TLS -----------------------------------------------------------------------

using tls_running_t = running_t<hooked_t<http_server::tls_server_t>>;

TEST(HttpServerTls, ServesOverTlsWithCurlAndRawSockets) {
  tls_running_t server(certs().cert, certs().key);
  server.server.resource("^/hello$", "GET", [](auto res, auto req) {
    reply_text(res, std::string("tls ") + (req->tls() ? "yes" : "no"));
  });
  server.start();
  // -k accepts the self-signed certificate. curl writes both bodies to one output with nothing
  // between them, hence "tls yestls yes".
  const auto r = curl({"-k", "--tlsv1.2", url(server.port(), "/hello", true), url(server.port(), "/hello", true)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tls yestls yes");
  // TLS 1.1 is refused.
  const auto old = curl({"-k", "--tlsv1.1", "--tls-max", "1.1", url(server.port(), "/hello", true)});
  EXPECT_NE(old.code, 0);

  client_t client(server.port(), true);
  client.send(get("/hello"));
  EXPECT_EQ(client.read_reply()->body, "tls yes");
}

TEST(HttpServerTls, AcceptsAnyClientCertificateAndChecksItAfterTheHandshake) {
  tls_running_t server(certs().cert, certs().key);
  auto &ctx = server.server.tls_context();
  // verify_peer makes the server ask for a client certificate, but without the fail-if-missing
  // flag a client that has none still completes the handshake. The callback accepts whatever is
  // presented, so the decision falls to connected_hook, which can answer with a readable 401
  // instead of a handshake failure.
  ctx.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_client_once);
  ctx.set_verify_callback([](bool, boost::asio::ssl::verify_context &) { return true; });
  std::atomic<int> refused{0};
  server.server.connected_hook = [&](const std::shared_ptr<connection_t> &c) {
    // The get1 form returns a reference of our own, hence the X509_free() below. It is null when
    // the client sent no certificate; name then stays empty and the client is refused.
    X509 *peer = SSL_get1_peer_certificate(c->tls());
    char name[256] = {};
    if (peer) {
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof(name));
      X509_free(peer);
    }
    if (std::string(name).find("test-client") != std::string::npos) {
      return true;
    }
    ++refused;
    // Answer without reading the request, then close.
    c->make_response()->write(401, "who are you", {{"Connection", "close"}});
    return false;
  };
  server.server.resource("^/who$", "GET", [](auto res, auto) { reply_text(res, "paired"); });
  server.start();

  const auto with_cert = curl({"-k", "--cert", certs().client_cert, "--key", certs().client_key,
                               url(server.port(), "/who", true)});
  EXPECT_EQ(with_cert.out, "paired") << with_cert.err;
  // -w appends the status after the body, so one comparison covers both: "who are you" followed by
  // " 401".
  const auto without = curl({"-k", "-w", " %{http_code}", url(server.port(), "/who", true)});
  EXPECT_EQ(without.out, "who are you 401") << without.err;
  // Exactly one refusal: the client with the certificate passed the hook.
  EXPECT_EQ(refused, 1);
}

TEST(HttpServerTls, ContentHookStreamsAnUpload) {
  tls_running_t server(certs().cert, certs().key);
  // 64 MiB through TLS, with the same buffer limits as the plain upload.
  stream_through_content_hook(server, true, std::size_t{64} << 20);
}

TEST(HttpServerTls, SilentTcpClientIsCutByTheHandshakeTimeout) {
  tls_running_t server(certs().cert, certs().key);
  // The header time-out also covers the handshake. The client's own limit stays at 10 s, so an
  // empty result means that the server closed first.
  server.server.config().header_timeout = 300ms;
  server.start();
  client_t raw(server.port());  // plain TCP: never sends a ClientHello
  EXPECT_EQ(raw.read_all(), "");
}

} // namespace
