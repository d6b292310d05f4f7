// The host's HTTP/1.1 server layer over Boost.Asio and Boost.Beast.
//
// One server object listens on one address and port and runs its io_context on
// the thread that calls start(); start() returns after stop(). Three kinds of
// users stand on it: the GameStream HTTP and HTTPS servers, the web
// configuration server (HTTPS) and the file-transfer engine, which streams
// bodies through the two request-reading hooks of the GameStream HTTPS server.
//
//   http_server::server_t server;
//   server.config().port = 0;
//   server.resource("^/ping$", "GET", [](auto res, auto req) { res->write(200, "pong"); });
//   std::thread t([&] { server.start(); });
//   ...
//   server.stop(); t.join();
//
// Request life on a connection:
//   1. (TLS) handshake under the header time-out, then on_connected();
//   2. the request line and header fields are read under the header time-out;
//   3. on_request_headers(): false = the hook took the connection over;
//   4. framing checks (one Content-Length, Transfer-Encoding only where the
//      route takes it) and, with a Content-Length, on_request_content(): true =
//      the hook consumes the body and answers;
//   5. the route (or the method's default resource) is chosen; none = the
//      connection closes without a reply. A body sent to a route that takes
//      none is refused (413) unread; a default resource runs without reading
//      the body, and the connection closes after its reply;
//   6. the route's admission (start-up gate, login, content type) runs on the
//      header alone: a refusal is answered and the body is never read;
//   7. the body is read into memory up to the route's limit under the content
//      time-out, then the handler runs with (response, request).
// The content time-out runs from step 7 until the reply is written, so a reply
// that never comes cuts the connection too; a body that stops flowing for the
// idle time-out ends the connection earlier. After the reply the connection
// reads the next request (keep-alive) unless the client or the response asked
// to close, or a hook took the connection over; a reply after which the
// connection closes says "Connection: close" (unless its header names
// "Connection" itself), so that no client sends another request into it.
//
// Outside input never reaches a backtracking matcher: route patterns are RE2
// expressions (linear time, no recursion), and a request line longer than
// max_request_line_bytes is answered 414 before any route is looked at.
// Connections are bounded per listener and, more tightly, per peer address. A
// connection above its address's share is closed as soon as it is accepted; at
// the listener's bound the connection that has shown least of itself makes
// room (net/admission.h), so that a peer with few connections that completes
// its requests is served beside a flood. A connection counts as served once a
// reply of it was written, and as verified once a hook or handler says so
// (mark_verified: a paired client's certificate, a web login).
//
// Threads: every handler, hook and completion of one connection runs on that
// connection's strand (the server's io_context thread). A response may be
// written from any thread; the write is posted to the connection's strand.
#pragma once

#include "src/core/thread_annotations.h"
#include "src/net/admission.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
namespace re2 {
class RE2;
}

namespace http_server {

// Orders names without regard to ASCII letter case.
struct ci_less_t {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields and query arguments: names compared without regard to case;
// equal names keep the order in which they arrived.
using header_map_t = std::multimap<std::string, std::string, ci_less_t>;
using query_map_t = std::multimap<std::string, std::string, ci_less_t>;

// %XX sequences decoded (a malformed one is kept as it is); with plus_is_space a
// '+' becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=x+y&c" -> {a:"1", b:"x y", c:""}; names and values decoded.
query_map_t parse_query(std::string_view query);

// The reason phrase of a status code ("Service Unavailable"), "Unknown" otherwise.
std::string_view reason_phrase(int status);

struct config_t {
  // Bind address text; "::" listens on IPv6 and IPv4 (IPV6_V6ONLY off).
  std::string address = "0.0.0.0";
  // 0 lets the system choose; server_base_t::port() tells the bound port.
  std::uint16_t port = 0;
  bool reuse_address = true;
  // From accept (TLS: including the handshake) or the end of the previous reply
  // until the request's header fields are read.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  // From the start of the body until the reply is written.
  std::chrono::milliseconds content_timeout{std::chrono::seconds(300)};
  // Request line plus header fields; more is answered 431.
  std::size_t max_header_bytes = 32 * 1024;
  // The request line alone; more is answered 414.
  std::size_t max_request_line_bytes = 8 * 1024;
  // A body (or a reply being written) that makes no progress for this long
  // ends the connection, whatever is left of the content time-out.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Connections open at once on this listener, and from one peer address.
  // A connection above its address's share is closed at once; at the
  // listener's bound one that has shown less makes room, or the newcomer is
  // closed. The listener bound is lowered at start when the descriptor limit
  // could not hold it.
  // VANTOREL_HTTP_LIMITS="idle_ms=N,connections=N,per_peer=N" in the
  // environment replaces these three at start.
  std::size_t max_connections = 1000;
  std::size_t max_connections_per_peer = 100;
  // Bodies the framework reads into memory, for routes without their own limit;
  // more is answered 413. Hooks that stream a body are not bound by it.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

class connection_t;
class server_base_t;
template <class Stream>
class basic_connection_t;

class request_t;
// A request as a connection hands it to its handler, for code that calls a
// handler directly (fuzz targets): the target is split at its first '?' into
// path and query string, as the parser does.
std::shared_ptr<request_t> make_request(std::string method, std::string_view target, header_map_t header,
                                        std::string content, boost::asio::ip::tcp::endpoint remote,
                                        std::weak_ptr<connection_t> connection);

class request_t {
public:
  request_t() = default;
  request_t(const request_t &) = delete;
  request_t &operator=(const request_t &) = delete;

  const std::string &method() const { return method_; }
  // The request target up to '?', not decoded.
  const std::string &path() const { return path_; }
  // The text after '?', not decoded; empty without one.
  const std::string &query_string() const { return query_string_; }
  // "1.1" or "1.0".
  const std::string &http_version() const { return http_version_; }
  const header_map_t &header() const { return header_; }
  // The body the framework read (empty when a hook reads it, or none was sent).
  const std::string &content() const { return content_; }
  // The whole path, then the groups the route's pattern captured from path()
  // (an unmatched optional group is empty).
  const std::vector<std::string> &path_match() const { return path_match_; }
  const boost::asio::ip::tcp::endpoint &remote_endpoint() const { return remote_endpoint_; }
  const boost::asio::ip::tcp::endpoint &local_endpoint() const { return local_endpoint_; }

  // The decoded query arguments.
  query_map_t parse_query() const { return http_server::parse_query(query_string_); }

  // The first value of a header field, or nullptr.
  const std::string *find_header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const { return header_.count(std::string(name)); }

  // The connection's TLS object (peer certificate, ex-data), nullptr on a plain
  // connection or once the connection is gone. Valid while a response of this
  // request is held.
  ssl_st *tls() const;

  // The connection belongs to a peer the host knows (a login passed): a full
  // listener sheds it last. Any thread.
  void mark_peer_verified() const;

private:
  template <class Stream>
  friend class basic_connection_t;
  friend class server_base_t;
  friend std::shared_ptr<request_t> make_request(std::string, std::string_view, header_map_t, std::string,
                                                 boost::asio::ip::tcp::endpoint, std::weak_ptr<connection_t>);

  std::string method_, path_, query_string_, http_version_;
  header_map_t header_;
  std::string content_;
  std::vector<std::string> path_match_;
  boost::asio::ip::tcp::endpoint remote_endpoint_, local_endpoint_;
  std::weak_ptr<connection_t> connection_;
};

// One reply. Shared: a handler may keep it and write from another thread later.
// The first write wins; later writes are ignored. A response dropped without a
// write closes its connection without a reply.
class response_t {
public:
  using sent_t = std::function<void(const boost::system::error_code &)>;

  explicit response_t(std::shared_ptr<connection_t> connection);
  ~response_t();
  response_t(const response_t &) = delete;
  response_t &operator=(const response_t &) = delete;

  // The whole reply. A "Content-Length" is added unless the header has one or
  // the connection closes after this reply (the body then ends with the
  // connection). on_sent runs on the connection's strand once it is written.
  void write(int status, std::string body = {}, header_map_t header = {}, sent_t on_sent = {});
  void write(int status, header_map_t header) { write(status, {}, std::move(header)); }

  // A streamed reply: the status and header first, then parts, then end().
  // With a "Content-Length" in the header the parts must add up to it; without
  // one the body is chunked, or ends with the connection when it closes after
  // this reply. Each on_sent runs once its bytes are written (for flow control);
  // an error means the connection is gone and later parts are dropped.
  void write_head(int status, header_map_t header, sent_t on_sent = {});
  void write_part(std::string data, sent_t on_sent = {});
  void end(sent_t on_sent = {});

  // Close the connection once this reply is written.
  void close_connection_after_response(bool close = true) { close_after_ = close; }
  bool close_connection_after_response() const { return close_after_; }

  // True once write() or write_head() was called.
  bool written() const { return state_.load() != state_e::none; }

  const std::shared_ptr<connection_t> &connection() const { return connection_; }

private:
  enum class state_e { none, streaming, done };
  std::string head_text(int status, const header_map_t &header, bool streamed);

  std::shared_ptr<connection_t> connection_;
  std::uint64_t generation_;
  std::atomic<bool> close_after_{false};
  std::atomic<state_e> state_{state_e::none};
  bool chunked_ = false;
};

using handler_t = std::function<void(std::shared_ptr<response_t>, std::shared_ptr<request_t>)>;
// Admission of a request on its header alone, before its body is read: false =
// it has answered (the connection closes after that reply).
using admit_t = std::function<bool(const std::shared_ptr<response_t> &, const std::shared_ptr<request_t> &)>;

struct route_options_t {
  // Largest body the framework reads for this route; 0 = the server's
  // max_body_bytes.
  std::size_t body_limit = 0;
  // Whether a chunked body is taken; otherwise Transfer-Encoding gets 411.
  bool accepts_chunked = false;
  // Whether the route takes a body at all; unset = POST, PUT and PATCH do.
  std::optional<bool> takes_body;
  // Runs before the body is read; empty = admitted.
  admit_t admit;
};

// Whole-path matching of route patterns (RE2 syntax, which reads the route
// tables' patterns as written). Linear in the path's length.
class route_pattern_t {
public:
  // Throws std::invalid_argument for a pattern RE2 does not accept.
  explicit route_pattern_t(const std::string &pattern);
  // True when the whole path matches; then groups holds the path and each
  // captured group.
  bool match(std::string_view path, std::vector<std::string> &groups) const;
  const std::string &text() const { return text_; }

private:
  std::string text_;
  std::shared_ptr<const re2::RE2> re_;
};

struct route_t {
  std::string pattern;  // the pattern's text as registered
  route_pattern_t matcher;
  std::string method;
  handler_t handler;
  route_options_t options;
};

// Shared between a server and its connections, so that a response written
// after the server stopped neither posts to a dead io_context nor keeps one
// alive through a cycle.
struct core_t {
  explicit core_t(config_t c) : config(std::move(c)) {}
  boost::asio::io_context io;
  config_t config;
  // Guards the slots and orders the setting of stopped with every post to
  // the io_context.
  vt_sync::mutex_t mutex;
  std::atomic<bool> stopped{false};  // set once the server stopped: no more posts
  // The open connections' slots, in all and per peer address.
  net::admission_t admission VT_GUARDED_BY(mutex) =
    net::admission_t(config.max_connections, config.max_connections_per_peer);
  std::unordered_map<net::admission_t::id_t, std::weak_ptr<connection_t>> slots VT_GUARDED_BY(mutex);
  std::size_t burst_peak VT_GUARDED_BY(mutex) = 0;  // most open at once since the last return of memory
  net::refusal_log_t refusals VT_GUARDED_BY(mutex);
  // Test instrumentation: the largest receive buffer any connection held.
  std::atomic<std::size_t> peak_buffer_bytes{0};
};

// A connection as its hooks and handlers see it. Call its operations on its
// strand (from a hook, a handler, or a completion), except make_response().
class connection_t : public std::enable_shared_from_this<connection_t> {
public:
  using read_t = std::function<void(const boost::system::error_code &, std::size_t)>;

  virtual ~connection_t() = default;

  const std::shared_ptr<request_t> &request() const { return request_; }
  // A response to the current request.
  std::shared_ptr<response_t> make_response() { return std::make_shared<response_t>(shared_from_this()); }
  std::uint64_t generation() const { return generation_; }

  // Reads bytes the client sent after the header fields into buffer: first
  // those the framework already buffered, then from the socket. At the end of
  // the stream the handler gets an error. A pending "Expect: 100-continue" is
  // answered before the first read.
  virtual void read_some(boost::asio::mutable_buffer buffer, read_t handler) = 0;

  // Re-arms the connection's deadline from now (0: none); when it passes, the
  // connection is closed.
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;

  // Closes the socket at once; pending operations end with errors.
  virtual void close() = 0;

  // The connection belongs to a peer the host knows (a paired client's
  // certificate, a login): a full listener sheds it last. Any thread.
  virtual void mark_verified() = 0;

  virtual ssl_st *tls() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;

  // Runs work on the connection's strand, from any thread (for example when a
  // worker pool has finished its part). False, and work dropped, once the
  // server has stopped.
  virtual bool post(std::function<void()> work) = 0;

  // Bytes received but not handed out yet.
  virtual std::size_t buffered_bytes() const = 0;

  // For a reply that waits (a request parked until something happens): once
  // the client closes its side before the reply is written, the connection
  // closes; whenever the connection closes before the reply (the client left,
  // a time-out, the server stopping), on_closed runs on the strand, or on the
  // stopping server's thread. Call on the strand.
  virtual void watch_close(std::function<void()> on_closed) = 0;

protected:
  friend class response_t;
  // Queues bytes for the socket; last ends the reply. Runs on any thread.
  // head_end, for the bytes that begin a reply whose header names no
  // "Connection", is where its header fields end: when the connection is to
  // close after this reply, "Connection: close" goes there, so that the client
  // neither reuses the connection nor sends it another request that would go
  // unanswered. npos otherwise.
  virtual void post_send(std::string bytes, bool last, bool close_after, response_t::sent_t on_sent,
                         std::size_t head_end = std::string::npos) = 0;
  // A response of request `generation` was dropped without a (complete)
  // reply: close unless that request was answered (always with force).
  virtual void post_abandon(std::uint64_t generation, bool force) = 0;

  // One reply per request: false when request `generation` was answered.
  bool claim_reply(std::uint64_t generation) {
    auto expected = generation - 1;
    return replied_generation_.compare_exchange_strong(expected, generation);
  }

  std::shared_ptr<request_t> request_;
  // The number of the current request (strand only) and of the last one
  // answered; a response belongs to the request current at its creation.
  std::uint64_t generation_ = 1;
  std::atomic<std::uint64_t> replied_generation_{0};
};

class server_base_t {
public:
  server_base_t(const server_base_t &) = delete;
  server_base_t &operator=(const server_base_t &) = delete;
  virtual ~server_base_t();

  // Settings; change them before start().
  config_t &config() { return core_->config; }

  // Adds a route; routes are tried in the order they were added. Throws
  // std::invalid_argument for a bad pattern.
  void resource(const std::string &pattern, const std::string &method, handler_t handler, route_options_t options = {});
  // The handler for a method when no route matches.
  void default_resource(const std::string &method, handler_t handler);

  // The tables themselves, for wrapping handlers before start().
  std::vector<route_t> &routes() { return routes_; }
  std::map<std::string, handler_t> &default_resources() { return default_resources_; }

  // Binds, listens and serves on the calling thread until stop(). on_listening
  // runs on the server's thread with the bound port once it listens. Throws
  // boost::system::system_error when the address cannot be bound.
  void start(std::function<void(std::uint16_t)> on_listening = {});
  // Closes the acceptor and every connection and ends start(). Any thread.
  void stop();

  // The bound port once bound, else the configured one.
  std::uint16_t port() const;

  boost::asio::io_context &io_context() { return core_->io; }
  boost::asio::ip::tcp::acceptor &acceptor() { return acceptor_; }

  // The largest receive buffer any connection held so far (for tests).
  std::size_t peak_buffer_bytes_for_test() const { return core_->peak_buffer_bytes.load(); }

  // The handler for a request, nullptr when neither a route nor a default
  // resource fits. Fills the request's path match.
  const route_t *find_route(request_t &request) const;
  const handler_t *find_default(const std::string &method) const;

  // Hooks, called on the connection's strand.
  //
  // After the TCP accept, or the TLS handshake: false = the hook answered the
  // connection itself (through make_response()); it closes after that reply.
  virtual bool on_connected(const std::shared_ptr<connection_t> &connection);
  // Right after the request line and header fields: false = the hook took the
  // connection over (it answers; the connection closes after that reply).
  virtual bool on_request_headers(const std::shared_ptr<connection_t> &connection);
  // Once the Content-Length is known, before the body is read: true = the hook
  // reads the body through read_some() and answers; the connection closes after
  // that reply.
  virtual bool on_request_content(const std::shared_ptr<connection_t> &connection, std::size_t content_length);

protected:
  explicit server_base_t(config_t config);

  // Right after the acceptor is bound, before it listens. An exception ends
  // start() before the server listens.
  virtual void after_bind() {}
  // Starts one asynchronous accept; called once when the server listens and
  // again (through this slot) after each accepted connection.
  virtual void accept();
  // Starts serving an accepted socket.
  virtual void serve(boost::asio::ip::tcp::socket socket) = 0;

  std::shared_ptr<core_t> core_;

private:
  void bind();
  void shut_down();
  void fit_connection_bound();
  void apply_limits_from_environment();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::steady_timer> accept_retry_;
  std::vector<route_t> routes_;
  std::map<std::string, handler_t> default_resources_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accept_failing_{false};  // logged once until an accept succeeds
};

// HTTP over plain TCP.
class server_t : public server_base_t {
public:
  explicit server_t(config_t config = {});

protected:
  void serve(boost::asio::ip::tcp::socket socket) override;
};

// HTTP over TLS on TCP: TLS 1.2 and 1.3, no compression.
class tls_server_t : public server_base_t {
public:
  // Loads a PEM certificate chain and PEM private key. Throws
  // boost::system::system_error ("use_certificate_chain_file",
  // "use_private_key_file") when either cannot be used.
  tls_server_t(const std::string &certificate_chain_file, const std::string &private_key_file, config_t config = {});

  // The TLS context, for client-certificate settings (verify mode and verify
  // callback) before start().
  boost::asio::ssl::context &tls_context() { return *tls_context_; }

protected:
  // Sets the TLS session id context from the address and port, so that session
  // resumption works when client certificates are asked for.
  void after_bind() override;
  void serve(boost::asio::ip::tcp::socket socket) override;

private:
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
};

} // namespace http_server
