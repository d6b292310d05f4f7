// HTTP forwarding to a guest: one request over TLS straight to the guest's
// HTTPS port, tied to the life of the guest's proxy session. Nothing is
// logged and no exception leaves; failures are the JSON error texts.
#include "src/crypto/crypto.h"
#include "src/vm/guest_http.h"
#include "src/vm/guest_session.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace vm {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- request and response --------------------------------------------------

namespace {

// Sends one HTTP request to a guest over TLS and hands back the answer's status and body, blocking
// the calling thread meanwhile. forward_http copies what it needs from the session under the lock,
// has the request bytes built and checked, then runs an io_context of its own until exchange_t has
// ended. exchange_t passes what it reads to guest_response_reader_t, which tells whether a
// response is whole, malformed or too large. The session's stop flag is looked at before, during
// and after the exchange, so an answer that arrives together with a stop is dropped.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Zero or more lines, each "name: value" CR LF, with no other CR or LF.
bool complete_header_lines(std::string_view lines) {
  // Takes one line off the front per turn: in "X-A: 1\r\nX-B: 2\r\n" the first CR LF is at 6, so 8
  // bytes go and the second line comes next.
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    // An end of 0 is an empty line, which would close the header section early and turn what
    // follows into body. The line itself is searched too, because a lone CR or LF can stand before
    // the first CR LF.
    if (end == std::string_view::npos || end == 0 || has_line_break(lines.substr(0, end)) ||
        lines.substr(0, end).find(':') == std::string_view::npos) {
      return false;
    }
    lines.remove_prefix(end + 2);
  }
  return true;
}

} // namespace

std::optional<std::string> guest_request_bytes(std::string_view method, std::string_view path,
                                               std::string_view address, int port, std::string_view body,
                                               std::string_view extra_headers) {
  // The space test keeps the parts of the request line in place: method "GET /x" with path "/"
  // would read as a request for /x. The address is not checked here; forward_http has it parsed as
  // IPv4 before it uses these bytes.
  if (method.empty() || path.empty() || has_line_break(method) || has_line_break(path) ||
      method.find(' ') != std::string_view::npos || !complete_header_lines(extra_headers)) {
    return std::nullopt;
  }
  std::string request;
  request.reserve(method.size() + path.size() + address.size() + extra_headers.size() + body.size() + 96);
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(address).append(":").append(std::to_string(port)).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append(extra_headers);
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  return request;
}

// Keeps Beast's parser type out of the header; the destructor is therefore defined in this file,
// where the type is complete.
struct guest_response_reader_t::parser_t {
  http::response_parser<http::string_body> parser;
};

guest_response_reader_t::guest_response_reader_t(bool head_request, std::uint64_t body_limit)
    : parser_(std::make_unique<parser_t>()) {
  auto &parser = parser_->parser;
  parser.header_limit(static_cast<std::uint32_t>(guest_header_limit));
  parser.body_limit(body_limit);
  // Not eager: this Beast lets an eager parse past a Content-Length over the body limit.
  parser.skip(head_request);
}

guest_response_reader_t::~guest_response_reader_t() = default;

// The verdict is final: after done or failed, further bytes are ignored and the same state comes
// back.
guest_response_reader_t::state_e guest_response_reader_t::feed(std::string_view bytes) {
  if (state_ != state_e::more) {
    return state_;
  }
  unread_.append(bytes);
  auto &parser = parser_->parser;
  // Without eager parsing one put takes one part of the message, the header first and then the
  // body, so the loop goes on until the parser is done or can use no more.
  while (!unread_.empty() && !parser.is_done()) {
    boost::system::error_code ec;
    const auto used = parser.put(asio::buffer(unread_.data(), unread_.size()), ec);
    unread_.erase(0, used);
    // Not a failure: the incomplete part stays in unread_ and is offered again together with the
    // next bytes.
    if (ec == http::error::need_more) {
      break;
    }
    if (ec) {
      return state_ = state_e::failed;
    }
    // A put that takes nothing and reports no error would otherwise repeat forever on the same
    // bytes.
    if (used == 0) {
      break;
    }
  }
  if (parser.is_done()) {
    state_ = state_e::done;
  }
  return state_;
}

// Tells a body that ends with the connection from one cut short: with no length announced put_eof
// completes the message, while 5 bytes of an announced 10 give an error and so failed.
guest_response_reader_t::state_e guest_response_reader_t::end_of_stream() {
  if (state_ != state_e::more) {
    return state_;
  }
  auto &parser = parser_->parser;
  if (!parser.got_some()) {
    return state_ = state_e::failed;  // a close before any byte is no answer (put_eof would make it an empty 200)
  }
  boost::system::error_code ec;
  parser.put_eof(ec);
  return state_ = !ec && parser.is_done() ? state_e::done : state_e::failed;
}

int guest_response_reader_t::status() const {
  return static_cast<int>(parser_->parser.get().result_int());
}

// Moves the body out of the parser, so it can be taken once.
std::string guest_response_reader_t::take_body() {
  return std::move(parser_->parser.get().body());
}

// ---- the exchange ----------------------------------------------------------

namespace {

using namespace std::chrono_literals;

constexpr std::string_view clipboard_path = "/api/clipboard/v1";
constexpr std::size_t clipboard_body_limit = 256;
// Sets how late a stop or a passed deadline may be noticed: about 50 ms.
constexpr auto watchdog_period = 50ms;

// The text goes into the JSON unescaped, so it must hold no quote, backslash or control character;
// the callers here pass fixed words.
std::string error_text(std::string_view what) {
  return std::string(R"({"error":")").append(what).append(R"("})");
}

// Compares the SHA-256 of the certificate's whole DER encoding with the pin. A missing certificate
// or a failed encoding counts as a mismatch.
bool certificate_matches(SSL *ssl, const cert_pin_t &pin) {
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (!cert) {
    return false;
  }
  crypto::x509_t owned(cert);
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) {
    return false;
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, hence a separate variable.
  auto *out = der.data();
  if (i2d_X509(cert, &out) != length) {
    return false;
  }
  const auto digest = crypto::sha256(der);
  return CRYPTO_memcmp(digest.data(), pin.data(), pin.size()) == 0;
}

// Connect, handshake, write, read, each step started by the one before; a
// watchdog closes the socket when the session stops or the deadline passes,
// which makes the pending step fail.
template <class Stream>
class exchange_t {
public:
  // Stream, reader, stop flag, clock and pin are held by reference and must outlive io.run(). The
  // request is moved in because async_write still reads it after start() has returned.
  exchange_t(asio::io_context &io, Stream &stream, tcp::endpoint guest, std::string request,
             guest_response_reader_t &reader, const std::atomic<bool> &stop,
             const GuestProxyManager::clock_fn &clock, std::chrono::steady_clock::time_point deadline,
             const std::optional<cert_pin_t> &pin)
      : stream_(stream), timer_(io), guest_(guest), request_(std::move(request)), reader_(reader), stop_(stop),
        clock_(clock), deadline_(deadline), pin_(pin) {}

  // Starts the first step and the watchdog; the io_context then runs until both have ended.
  void start() {
    // Armed before the connect, so that a connect that hangs is covered too.
    watch();
    stream_.lowest_layer().async_connect(guest_, [this](const boost::system::error_code &ec) {
      if (!step_ok(ec)) {
        return;
      }
      stream_.async_handshake(asio::ssl::stream_base::client, [this](const boost::system::error_code &ec) {
        if (!step_ok(ec)) {
          return;
        }
        // Checked between handshake and write, so a peer with another certificate never receives
        // the request.
        if (pin_ && !certificate_matches(stream_.native_handle(), *pin_)) {
          finish(false);
          return;
        }
        asio::async_write(stream_, asio::buffer(request_), [this](const boost::system::error_code &ec, std::size_t) {
          if (step_ok(ec)) {
            read();
          }
        });
      });
    });
  }

  bool succeeded() const { return succeeded_; }

private:
  // The flag is looked at as well as the error, since a step can complete normally just after a
  // stop. On false the exchange is already finished and the handler must only return.
  bool step_ok(const boost::system::error_code &ec) {
    if (ec || stop_) {
      finish(false);
      return false;
    }
    return true;
  }

  // Each read starts the next, so one at a time uses chunk_; feed() has copied the bytes by then.
  void read() {
    stream_.async_read_some(asio::buffer(chunk_), [this](const boost::system::error_code &ec, std::size_t n) {
      if (stop_) {
        finish(false);
        return;
      }
      // Fed before the error is judged, because these bytes may complete the response; n may also
      // be 0.
      auto state = reader_.feed(std::string_view(chunk_.data(), n));
      if (state == guest_response_reader_t::state_e::more && ec) {
        // A server that ends the body by closing may skip TLS's closing message.
        const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        // A close by the watchdog reports a different error, so a half-read body is not taken for
        // a whole one when time runs out.
        state = closed ? reader_.end_of_stream() : guest_response_reader_t::state_e::failed;
      }
      if (state != guest_response_reader_t::state_e::more) {
        finish(state == guest_response_reader_t::state_e::done);
        return;
      }
      read();
    });
  }

  // The first call decides the result and later ones do nothing. Cancelling the timer lets
  // io.run() return without waiting out the period.
  void finish(bool succeeded) {
    if (finished_) {
      return;
    }
    finished_ = true;
    succeeded_ = succeeded;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    timer_.cancel();
  }

  // Arms itself again until finished_ is set. The period runs in real time while the deadline is
  // measured on clock_, so a clock that stands still does not stop the checks.
  void watch() {
    timer_.expires_after(watchdog_period);
    timer_.async_wait([this](const boost::system::error_code &) {
      if (finished_) {
        return;
      }
      // Leaves the result to finish(), which the pending step's handler calls once its operation
      // fails.
      if (stop_ || clock_() >= deadline_) {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
      }
      watch();
    });
  }

  Stream &stream_;
  asio::steady_timer timer_;
  tcp::endpoint guest_;
  std::string request_;
  guest_response_reader_t &reader_;
  const std::atomic<bool> &stop_;
  const GuestProxyManager::clock_fn &clock_;
  std::chrono::steady_clock::time_point deadline_;
  const std::optional<cert_pin_t> &pin_;
  std::array<char, 16384> chunk_{};
  bool finished_ = false;
  bool succeeded_ = false;
};

// A weak reference that was never given a flag (as opposed to one whose flag is gone).
bool never_set(const stop_flag_ref_t &ref) {
  // owner_before compares control blocks, not pointers: an expired reference still has its block
  // and so differs from an empty one.
  const stop_flag_ref_t empty;
  return !ref.owner_before(empty) && !empty.owner_before(ref);
}

} // namespace

std::string GuestProxyManager::forward_http(std::int32_t session_id, std::string_view method, std::string_view path,
                                            std::string_view body, std::string_view extra_headers, int &status,
                                            const stop_flag_ref_t &stop_ref, const std::optional<cert_pin_t> &pin) {
  // Stays -1 on every path that returns an error text; a guest's 404 or 500 counts as an answer
  // and is passed on.
  status = -1;
  std::string address;
  std::int32_t port = 0;
  stop_flag_t stop;
  std::optional<cert_pin_t> session_pin;
  {
    // Held only for the copying, so a slow guest does not keep the sessions locked. The copied
    // stop flag stays alive even if the session is removed during the exchange.
    vt_sync::lock_t state(state_mutex_);
    const auto it = sessions_.find(session_id);
    // A given reference must be the flag of the current run; an expired one locks to null and so
    // does not match.
    if (it == sessions_.end() || it->second->stop_flag->load() ||
        (!never_set(stop_ref) && stop_ref.lock() != it->second->stop_flag)) {
      return error_text("session not found");
    }
    address = it->second->endpoint.address;
    port = it->second->endpoint.https_port;
    stop = it->second->stop_flag;
    // A pin given by the caller takes the place of the session's own.
    session_pin = pin ? pin : it->second->endpoint.cert_pin;
  }
  try {
    std::uint32_t guest_ip = 0;
    const auto request = guest_request_bytes(method, path, address, port, body, extra_headers);
    if (stop->load() || port < 1 || port > 65535 || !parse_ipv4(address, &guest_ip) || body.size() > guest_body_limit ||
        !request) {
      return error_text("invalid proxy request");
    }
    const bool clipboard = path == clipboard_path;
    guest_response_reader_t reader(method == "HEAD", clipboard ? clipboard_body_limit : guest_body_limit);
    // Fixed before the connect, so the limit covers connect, handshake, write and read together.
    const auto deadline = clock_() + (clipboard ? std::chrono::seconds(5) : std::chrono::seconds(15));

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The guest's certificate is its own self-signed one; a pin, where the
    // caller has one, is what ties the connection to that guest.
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, tls);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return error_text("proxy socket failed");
    }
    boost::system::error_code ec;
    // Once assigned, the descriptor belongs to the stream; if assigning fails it must be closed
    // here.
    stream.lowest_layer().assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return error_text("proxy socket failed");
    }
    const tcp::endpoint guest(asio::ip::address_v4(ntohl(guest_ip)), static_cast<unsigned short>(port));
    exchange_t exchange(io, stream, guest, *request, reader, *stop, clock_, deadline, session_pin);
    exchange.start();
    io.run();
    if (!exchange.succeeded() || stop->load()) {
      return error_text("proxy request failed or cancelled");
    }
    status = reader.status();
    return reader.take_body();
  } catch (const std::exception &) {
    status = -1;
    return error_text("proxy request failed");
  }
}

} // namespace vm
