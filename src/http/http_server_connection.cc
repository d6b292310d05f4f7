// One connection of the HTTP server layer: TLS handshake, request reading with
// the two hooks, routing, the reply queue and the closing of the connection.
#include "src/http/http_server.h"

#include "src/core/logging.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/ssl.h>

#include <malloc.h>
#include <poll.h>

#include <deque>
#include <limits>
#include <optional>
#include <type_traits>

namespace http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using tls_stream_t = asio::ssl::stream<tcp::socket>;

namespace {

// How long a closing connection waits for the client to finish sending (and,
// over TLS, for its close_notify). Closing with unread data would reset the
// connection and could make the client lose the reply it has not read yet.
constexpr std::chrono::seconds linger_timeout{2};
constexpr std::size_t drain_chunk = 4096;
// The receive buffer holds the header fields and at most one read beyond them.
constexpr std::size_t read_ahead = 64 * 1024;
// While a reply is pending, how often a peer that sent more bytes is looked at
// again for having closed.
constexpr std::chrono::milliseconds close_watch_interval{250};
// Once this many connections were open at once, the allocator is asked to give
// the freed memory back when the last of them closes.
constexpr std::size_t burst_connections = 64;

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, tls_stream_t>;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_parse_error(const error_code &ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The headers of the layer's own error replies: no body to sniff, nothing to
// frame, and the connection ends with it.
header_map_t error_header() {
  return {{"Connection", "close"},
          {"Content-Length", "0"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Content-Security-Policy", "frame-ancestors 'none';"},
          {"Cache-Control", "no-store"}};
}

// Gives a connection's slot back (nothing happens for a slot already handed
// to a newcomer). After a burst the allocator keeps the freed memory of its
// buffers and TLS sessions in its arenas; once the last of the connections is
// gone it is handed back to the system.
void release_slot(core_t &core, net::admission_t::id_t slot) {
  bool trim = false;
  {
    vt_sync::lock_t lock(core.mutex);
    core.admission.release(slot);
    core.slots.erase(slot);
    if (core.admission.size() == 0 && core.burst_peak >= burst_connections) {
      core.burst_peak = 0;
      trim = true;
    }
  }
  if (trim) {
    malloc_trim(0);
  }
}

void set_standing(core_t &core, net::admission_t::id_t slot, net::standing_e standing) {
  vt_sync::lock_t lock(core.mutex);
  core.admission.set_standing(slot, standing);
}

template <class F>
std::optional<bool> guarded(const char *what, F &&f) {
  try {
    return f();
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "HTTP server: " << what << " failed: " << e.what();
  } catch (...) {
    BOOST_LOG(logging::error) << "HTTP server: " << what << " failed";
  }
  return std::nullopt;
}

} // namespace

template <class Stream>
class basic_connection_t final : public connection_t {
public:
  template <class... Extra>
  basic_connection_t(server_base_t &server, std::shared_ptr<core_t> core, std::shared_ptr<void> keep,
                     net::admission_t::id_t slot, tcp::socket socket, Extra &...extra)
      : server_(&server),
        core_(std::move(core)),
        keep_(std::move(keep)),
        slot_(slot),
        stream_(std::move(socket), extra...),
        buffer_(core_->config.max_header_bytes + read_ahead),
        timer_(stream_.get_executor()),
        watch_timer_(stream_.get_executor()) {}

  ~basic_connection_t() override { release_slot(*core_, slot_); }

  void start() {
    if constexpr (is_tls<Stream>) {
      set_timeout(core_->config.header_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = self()](const error_code &ec) { self->on_handshake(ec); });
    } else {
      connected();
    }
  }

  void read_some(asio::mutable_buffer buffer, read_t handler) override {
    if (expect_continue_) {
      expect_continue_ = false;
      enqueue({"HTTP/1.1 100 Continue\r\n\r\n", false, false,
               [self = self(), buffer, handler](const error_code &ec) {
                 if (ec) {
                   handler(ec, 0);
                 } else {
                   self->read_some(buffer, handler);
                 }
               }});
      return;
    }
    if (buffer_.size() > 0) {
      const auto n = asio::buffer_copy(buffer, buffer_.data());
      buffer_.consume(n);
      asio::post(stream_.get_executor(), [handler = std::move(handler), n] { handler({}, n); });
      return;
    }
    stream_.async_read_some(buffer, [self = self(), handler = std::move(handler)](const error_code &ec,
                                                                                  std::size_t n) { handler(ec, n); });
  }

  void set_timeout(std::chrono::milliseconds timeout) override {
    const auto generation = ++timer_generation_;
    timer_.cancel();
    if (timeout.count() <= 0) {
      return;
    }
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this(), generation](const error_code &ec) {
      const auto strong = weak.lock();
      if (ec || !strong) {
        return;
      }
      auto *self = static_cast<basic_connection_t *>(strong.get());
      if (self->timer_generation_ == generation) {
        self->close();
      }
    });
  }

  void close() override {
    admitted_response_.reset();
    closing_ = true;
    ++timer_generation_;
    timer_.cancel();
    watch_timer_.cancel();
    error_code ignored;
    socket().close(ignored);
    // However it ends (the client left, a time-out, the server stopping), a
    // reply still pending can no longer be sent: its watcher hears of it.
    if (on_closed_) {
      auto on_closed = std::move(on_closed_);
      on_closed_ = nullptr;
      if (replied_generation_.load() < watched_generation_) {
        on_closed();
      }
    }
  }

  void mark_verified() override { set_standing(*core_, slot_, net::standing_e::verified); }

  ssl_st *tls() const override {
    if constexpr (is_tls<Stream>) {
      return const_cast<Stream &>(stream_).native_handle();
    } else {
      return nullptr;
    }
  }

  asio::any_io_executor executor() const override { return const_cast<Stream &>(stream_).get_executor(); }
  std::size_t buffered_bytes() const override { return buffer_.size(); }

  void watch_close(std::function<void()> on_closed) override {
    if (closing_) {
      // Gone already: tell the watcher, but not from inside its own call.
      asio::post(stream_.get_executor(), std::move(on_closed));
      return;
    }
    on_closed_ = std::move(on_closed);
    watched_generation_ = generation_;
    socket().async_wait(tcp::socket::wait_read, [self = self()](const error_code &ec) {
      if (!ec) {
        self->look_for_close();
      }
    });
  }

  bool post(std::function<void()> work) override {
    vt_sync::lock_t lock(core_->mutex);
    if (core_->stopped) {
      return false;
    }
    asio::post(stream_.get_executor(), [self = self(), work = std::move(work)] { work(); });
    return true;
  }

protected:
  void post_send(std::string bytes, bool last, bool close_after, response_t::sent_t on_sent,
                 std::size_t head_end) override {
    vt_sync::lock_t lock(core_->mutex);
    if (core_->stopped) {
      return;
    }
    asio::post(stream_.get_executor(), [self = self(), item = outgoing_t{std::move(bytes), last, close_after,
                                                                          std::move(on_sent), head_end}]() mutable {
      self->enqueue(std::move(item));
    });
  }

  void post_abandon(std::uint64_t generation, bool force) override {
    vt_sync::lock_t lock(core_->mutex);
    if (core_->stopped) {
      return;
    }
    asio::post(stream_.get_executor(), [self = self(), generation, force] {
      if (force || self->replied_generation_.load() < generation) {
        self->close();
      }
    });
  }

private:
  struct outgoing_t {
    std::string bytes;
    bool last;
    bool close_after;
    response_t::sent_t on_sent;
    std::size_t head_end = std::string::npos;  // see post_send
  };

  std::shared_ptr<basic_connection_t> self() {
    return std::static_pointer_cast<basic_connection_t>(shared_from_this());
  }
  tcp::socket &socket() { return beast::get_lowest_layer(stream_); }
  bool stopped() const { return core_->stopped.load(); }

  // A pending reply whose client has gone: the watcher hears of it and the
  // connection closes. A peer that sent more bytes instead (a pipelined
  // request, a TLS record) is looked at again shortly.
  void look_for_close() {
    if (!on_closed_ || closing_ || stopped() || replied_generation_.load() >= watched_generation_) {
      on_closed_ = nullptr;
      return;
    }
    pollfd peer{socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      close();  // tells the watcher
      return;
    }
    watch_timer_.expires_after(close_watch_interval);
    watch_timer_.async_wait([weak = weak_from_this()](const error_code &ec) {
      const auto strong = weak.lock();
      if (!ec && strong) {
        static_cast<basic_connection_t *>(strong.get())->look_for_close();
      }
    });
  }

  void on_handshake(const error_code &ec) {
    set_timeout({});
    if (stopped()) {
      return;
    }
    if (ec) {
      close();
      return;
    }
    connected();
  }

  void new_request() {
    if (replied_generation_.load() == generation_) {
      ++generation_;
    }
    request_ = std::make_shared<request_t>();
    request_->connection_ = weak_from_this();
    error_code ignored;
    request_->remote_endpoint_ = socket().remote_endpoint(ignored);
    request_->local_endpoint_ = socket().local_endpoint(ignored);
  }

  void connected() {
    new_request();
    const auto go_on = guarded("connection hook", [&] { return server_->on_connected(self()); });
    if (!go_on) {
      reply_error(500);
    } else if (!*go_on) {
      take_over();
    } else {
      read_request();
    }
  }

  void read_request() {
    new_request();
    body_parser_.reset();
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(core_->config.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The length limit of a body is decided per route once the header is read.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    keep_alive_ = false;
    expect_continue_ = false;
    close_announced_ = false;
    set_timeout(core_->config.header_timeout);
    http::async_read_header(stream_, buffer_, *header_parser_,
                            [self = self()](const error_code &ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(const error_code &ec) {
    note_buffer();
    if (stopped()) {
      return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      reply_error(request_line_too_long() ? 414 : 431);
      return;
    }
    if (ec) {
      is_parse_error(ec) ? reply_error(400) : close();
      return;
    }
    set_timeout({});
    if (!fill_request()) {
      return;
    }
    const auto go_on = guarded("request-header hook", [&] { return server_->on_request_headers(self()); });
    if (!go_on) {
      reply_error(500);
      return;
    }
    if (!*go_on) {
      take_over();
      return;
    }
    route_request();
  }

  // The request line is longer than its bound. Once the parser has read the
  // line it has taken it from the buffer; before, the line is still there.
  bool request_line_too_long() const {
    const auto &message = header_parser_->get();
    if (!message.target().empty()) {
      return message.method_string().size() + message.target().size() + 10 > core_->config.max_request_line_bytes;
    }
    const auto data = buffer_.cdata();
    const std::string_view received(static_cast<const char *>(data.data()), data.size());
    const auto end = received.find('\n');
    return (end == std::string_view::npos ? received.size() : end) > core_->config.max_request_line_bytes;
  }

  // Copies the parsed request line and header fields into the request.
  bool fill_request() {
    const auto &message = header_parser_->get();
    if (message.version() != 10 && message.version() != 11) {
      reply_error(505);
      return false;
    }
    const auto target = message.target();
    // Method, blank, target, blank, "HTTP/1.1".
    if (message.method_string().size() + target.size() + 10 > core_->config.max_request_line_bytes) {
      reply_error(414);
      return false;
    }
    if (target.empty() || target.front() != '/') {
      reply_error(400);
      return false;
    }
    const auto question = target.find('?');
    auto &request = *request_;
    request.method_ = std::string(message.method_string());
    request.path_ = std::string(target.substr(0, question));
    request.query_string_ = question == beast::string_view::npos ? std::string() : std::string(target.substr(question + 1));
    request.http_version_ = message.version() == 11 ? "1.1" : "1.0";
    for (const auto &field : message) {
      request.header_.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    keep_alive_ = message.keep_alive();
    const auto *expect = request.find_header("Expect");
    expect_continue_ = expect && message.version() == 11 && beast::iequals(*expect, "100-continue");
    return true;
  }

  void route_request() {
    // One Content-Length of decimal digits: repeated or listed lengths are how
    // requests get smuggled past a proxy.
    const auto lengths = request_->header_count("Content-Length");
    if (lengths > 1 || (lengths == 1 && !all_digits(*request_->find_header("Content-Length")))) {
      reply_error(400);
      return;
    }
    const auto length = header_parser_->content_length();
    if (length) {
      const auto took = guarded("request-content hook",
                                [&] { return server_->on_request_content(self(), static_cast<std::size_t>(*length)); });
      if (!took) {
        reply_error(500);
        return;
      }
      if (*took) {
        take_over();
        return;
      }
    }
    const route_t *route = server_->find_route(*request_);
    const handler_t *handler = route ? &route->handler : server_->find_default(request_->method());
    if (!handler) {
      linger();  // neither a route nor a default resource: no reply
      return;
    }
    const bool has_body = !header_parser_->is_done();
    if (!route) {
      // A default resource answers without the body; the connection ends
      // with that reply, so the unread body cannot be taken for a request.
      taken_ = taken_ || has_body;
      dispatch(*handler);
      return;
    }
    const auto &options = route->options;
    if (has_body && !options.takes_body.value_or(false)) {
      reply_error(413);
      return;
    }
    if (request_->header_count("Transfer-Encoding") > 0) {
      if (!header_parser_->chunked()) {
        reply_error(501);
        return;
      }
      if (!options.accepts_chunked) {
        reply_error(411);
        return;
      }
    }
    if (options.admit && !admitted(options.admit, has_body)) {
      return;
    }
    if (!has_body) {
      dispatch(*handler);
      return;
    }
    read_body(*handler, options.body_limit ? options.body_limit : core_->config.max_body_bytes);
  }

  // The route's admission on the header alone. A refusal has answered; the
  // connection closes after it when a body is left unread.
  bool admitted(const admit_t &admit, bool has_body) {
    set_timeout(core_->config.content_timeout);
    auto response = make_response();
    const auto ok = guarded("admission", [&] { return admit(response, request_); });
    if (ok && *ok) {
      // The handler answers through this response: dropped unwritten, it
      // would close the connection.
      admitted_response_ = std::move(response);
      return true;
    }
    if (!ok && !response->written()) {
      reply_error(500);
      return false;
    }
    taken_ = taken_ || has_body;
    return false;
  }

  void read_body(const handler_t &handler, std::size_t limit) {
    const auto length = header_parser_->content_length();
    if (length && *length > limit) {
      reply_error(413);
      return;
    }
    content_deadline_ = std::chrono::steady_clock::now() + core_->config.content_timeout;
    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(limit);
    auto read = [self = self(), &handler] { self->read_body_part(handler); };
    if (expect_continue_) {
      expect_continue_ = false;
      enqueue({"HTTP/1.1 100 Continue\r\n\r\n", false, false, [read](const error_code &ec) {
                 if (!ec) {
                   read();
                 }
               }});
    } else {
      read();
    }
  }

  // One read of the body at a time, so that each one that brings bytes
  // re-arms the idle time-out; the content time-out still bounds the whole.
  void read_body_part(const handler_t &handler) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(content_deadline_ -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close();
      return;
    }
    set_timeout(std::min(left, core_->config.idle_timeout));
    http::async_read_some(stream_, buffer_, *body_parser_, [self = self(), &handler](const error_code &ec, std::size_t) {
      if (!ec && !self->stopped() && !self->body_parser_->is_done()) {
        self->read_body_part(handler);
      } else {
        self->on_body(ec, handler);
      }
    });
  }

  void on_body(const error_code &ec, const handler_t &handler) {
    note_buffer();
    if (stopped()) {
      admitted_response_.reset();
      return;
    }
    if (ec) {
      admitted_response_.reset();  // a refusal of the body answers instead
    }
    if (ec == http::error::body_limit) {
      reply_error(413);
      return;
    }
    if (ec) {
      is_parse_error(ec) ? reply_error(400) : close();
      return;
    }
    request_->content_ = std::move(body_parser_->get().body());
    body_parser_.reset();
    dispatch(handler);
  }

  void dispatch(const handler_t &handler) {
    set_timeout(core_->config.content_timeout);
    auto response = admitted_response_ ? std::move(admitted_response_) : make_response();
    admitted_response_.reset();
    const auto ran = guarded("request handler", [&] {
      handler(response, request_);
      return true;
    });
    if (!ran) {
      if (response->written()) {
        close();
      } else {
        reply_error(500);
      }
    }
  }

  // A hook owns the request from here; the connection ends with its reply.
  void take_over() {
    taken_ = true;
    set_timeout(core_->config.content_timeout);
  }

  void reply_error(int status) {
    // The reply needs a deadline too, for a client that does not read.
    set_timeout(core_->config.content_timeout);
    taken_ = true;  // whichever reply goes out, the connection ends with it
    auto response = make_response();
    response->close_connection_after_response();
    response->write(status, {}, error_header());
  }

  void enqueue(outgoing_t item) {
    if (closing_) {
      if (item.on_sent) {
        item.on_sent(asio::error::operation_aborted);
      }
      return;
    }
    announce_close(item);
    out_.push_back(std::move(item));
    if (!writing_) {
      write_next();
    }
  }

  // A reply after which the connection closes says so in its header: a client
  // that took the connection for kept alive would send its next request on
  // it, and that request would go unanswered when the connection closes.
  // Every reply is queued on the strand after the hook or handler that wrote
  // it has returned, so the connection's fate is known here; once announced,
  // the connection closes after the reply whatever else happens.
  void announce_close(outgoing_t &item) {
    if (item.head_end == std::string::npos || item.head_end > item.bytes.size()) {
      return;
    }
    if (item.close_after || !keep_alive_ || taken_ || stopped()) {
      item.bytes.insert(item.head_end, "Connection: close\r\n");
      close_announced_ = true;
    }
  }

  void write_next() {
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_.front().bytes),
                      [self = self()](const error_code &ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(const error_code &ec) {
    writing_ = false;
    auto item = std::move(out_.front());
    out_.pop_front();
    if (ec) {
      auto rest = std::move(out_);
      out_.clear();
      close();
      if (item.on_sent) {
        item.on_sent(ec);
      }
      for (auto &queued : rest) {
        if (queued.on_sent) {
          queued.on_sent(ec);
        }
      }
      return;
    }
    if (item.on_sent) {
      item.on_sent(ec);
    }
    if (item.last) {
      reply_finished(item.close_after);
    } else if (!writing_ && !out_.empty()) {
      write_next();
    }
  }

  void reply_finished(bool close_after) {
    set_timeout({});
    set_standing(*core_, slot_, net::standing_e::served);
    if (close_after || close_announced_ || !keep_alive_ || taken_ || stopped()) {
      linger();
    } else {
      read_request();
    }
  }

  // Ends the connection without losing the reply: TLS close_notify, then our
  // half of TCP, then read and drop whatever the client still sends until it
  // closes or the linger time ends.
  void linger() {
    if (closing_) {
      return;
    }
    closing_ = true;
    set_timeout(linger_timeout);
    if constexpr (is_tls<Stream>) {
      stream_.async_shutdown([self = self()](const error_code &) { self->shutdown_send(); });
    } else {
      shutdown_send();
    }
  }

  void shutdown_send() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    drain_buffer_.resize(drain_chunk);
    socket().async_read_some(asio::buffer(drain_buffer_), [self = self()](const error_code &ec, std::size_t) {
      if (ec || self->stopped()) {
        self->close();
      } else {
        self->drain();
      }
    });
  }

  void note_buffer() {
    const auto capacity = buffer_.capacity();
    auto peak = core_->peak_buffer_bytes.load();
    while (capacity > peak && !core_->peak_buffer_bytes.compare_exchange_weak(peak, capacity)) {
    }
  }

  server_base_t *server_;  // used only while the server runs
  std::shared_ptr<core_t> core_;
  std::shared_ptr<void> keep_;     // the TLS context the stream's SSL object refers to
  net::admission_t::id_t slot_;  // the connection's place in the listener's admission
  Stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  asio::steady_timer watch_timer_;
  std::uint64_t timer_generation_ = 0;
  std::chrono::steady_clock::time_point content_deadline_;
  std::function<void()> on_closed_;  // told when the peer of a pending reply leaves
  std::shared_ptr<response_t> admitted_response_;  // from admission until the handler runs
  std::uint64_t watched_generation_ = 0;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::deque<outgoing_t> out_;
  std::string drain_buffer_;
  bool writing_ = false;
  bool keep_alive_ = false;
  bool taken_ = false;
  bool expect_continue_ = false;
  bool closing_ = false;
  bool close_announced_ = false;  // the reply being written says "Connection: close"
};

namespace {

// The peer's address as its share is counted: an IPv4 peer on an IPv6
// listener counts as itself.
std::string peer_key(const tcp::socket &socket) {
  error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) {
    return {};
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// One line per address and minute at most, with the count since the line
// before: a flood must not flood the log too.
void log_refusal(core_t &core, const std::string &peer, const char *why) VT_REQUIRES(core.mutex) {
  if (const auto line = core.refusals.note(peer)) {
    BOOST_LOG(logging::warning) << "HTTP server: port " << core.config.port << ": connection from "
                                << (line.folded ? "other addresses" : peer) << " closed: " << why << " ("
                                << line.count << " since the last line; logged once a minute per address)";
  }
}

void log_shed(core_t &core, const std::string &victim, const std::string &peer) VT_REQUIRES(core.mutex) {
  if (const auto line = core.refusals.note("shed " + victim)) {
    BOOST_LOG(logging::info) << "HTTP server: port " << core.config.port << ": " << core.admission.max_total()
                             << " connections open: the one of " << (line.folded ? "other addresses" : victim)
                             << " that had done least closed for a connection from " << peer << " (" << line.count
                             << " since the last line; logged once a minute per address)";
  }
}

// A slot for a newcomer from `peer`: its own, or one a connection that has
// shown less gave up (`shed`, to be closed). Nothing when it is refused.
std::optional<net::admission_t::id_t> take_slot(core_t &core, const std::string &peer,
                                                std::weak_ptr<connection_t> &shed) VT_REQUIRES(core.mutex) {
  const auto decision = core.admission.admit(peer, net::standing_e::fresh);
  if (decision.id == 0) {
    log_refusal(core, peer, decision.peer_full ? "too many connections from that address" : "too many connections");
    return std::nullopt;
  }
  if (decision.shed != 0) {
    log_shed(core, decision.shed_peer, peer);
    if (const auto it = core.slots.find(decision.shed); it != core.slots.end()) {
      shed = it->second;
      core.slots.erase(it);
    }
  }
  core.burst_peak = std::max(core.burst_peak, core.admission.size());
  return decision.id;
}

template <class Stream, class... Extra>
void launch(server_base_t &server, const std::shared_ptr<core_t> &core, std::shared_ptr<void> keep,
            tcp::socket socket, Extra &...extra) {
  const auto peer = peer_key(socket);
  std::optional<net::admission_t::id_t> slot;
  std::weak_ptr<connection_t> shed;
  {
    vt_sync::lock_t lock(core->mutex);
    if (core->stopped) {
      return;
    }
    slot = take_slot(*core, peer, shed);
  }
  if (const auto victim = shed.lock()) {
    victim->post([raw = victim.get()] { raw->close(); });
  }
  if (!slot) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  std::shared_ptr<basic_connection_t<Stream>> connection;
  try {
    connection = std::make_shared<basic_connection_t<Stream>>(server, core, std::move(keep), *slot, std::move(socket),
                                                              extra...);
  } catch (...) {
    release_slot(*core, *slot);
    throw;
  }
  {
    vt_sync::lock_t lock(core->mutex);
    core->slots.emplace(*slot, connection);
  }
  connection->start();
}

} // namespace

server_t::server_t(config_t config) : server_base_t(std::move(config)) {}

void server_t::serve(tcp::socket socket) { launch<tcp::socket>(*this, core_, nullptr, std::move(socket)); }

tls_server_t::tls_server_t(const std::string &certificate_chain_file, const std::string &private_key_file,
                           config_t config)
    : server_base_t(std::move(config)),
      tls_context_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
  tls_context_->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                            asio::ssl::context::no_compression);
  tls_context_->use_certificate_chain_file(certificate_chain_file);
  tls_context_->use_private_key_file(private_key_file, asio::ssl::context::pem);
}

void tls_server_t::after_bind() {
  const auto id = config().address + ':' + std::to_string(port());
  const auto length = std::min<std::size_t>(id.size(), SSL_MAX_SID_CTX_LENGTH);
  SSL_CTX_set_session_id_context(tls_context_->native_handle(), reinterpret_cast<const unsigned char *>(id.data()),
                                 static_cast<unsigned int>(length));
}

void tls_server_t::serve(tcp::socket socket) {
  launch<tls_stream_t>(*this, core_, tls_context_, std::move(socket), *tls_context_);
}

} // namespace http_server
