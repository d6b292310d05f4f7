// Routing, replies and the listening side of the HTTP server layer. The
// per-connection request reading lives in http_server_connection.cc.
#include "src/http/http_server.h"

#include "src/core/logging.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/status.hpp>

#include <re2/re2.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace http_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = lower(c);
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// Header text must not end its line early: a CR or LF inside a name or value
// would let a value copied from a request inject header fields.
std::string header_safe(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Where the connection may add its "Connection: close": at the end of the
// header fields, unless the reply names its connection's fate itself.
std::size_t connection_field_at(const header_map_t &header, std::size_t end) {
  return header.count("Connection") == 0 ? end : std::string::npos;
}

} // namespace

bool ci_less_t::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

query_map_t parse_query(std::string_view query) {
  query_map_t out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string_view reason_phrase(int status) {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text.empty() || text.front() == '<') {
    return "Unknown";
  }
  return {text.data(), text.size()};
}

const std::string *request_t::find_header(std::string_view name) const {
  const auto it = header_.find(name);
  return it == header_.end() ? nullptr : &it->second;
}

std::shared_ptr<request_t> make_request(std::string method, std::string_view target, header_map_t header,
                                        std::string content, boost::asio::ip::tcp::endpoint remote,
                                        std::weak_ptr<connection_t> connection) {
  auto request = std::make_shared<request_t>();
  request->method_ = std::move(method);
  const auto query = target.find('?');
  request->path_ = std::string(target.substr(0, query));
  request->query_string_ = query == std::string_view::npos ? std::string() : std::string(target.substr(query + 1));
  request->http_version_ = "1.1";
  request->header_ = std::move(header);
  request->content_ = std::move(content);
  request->path_match_ = {request->path_};
  request->remote_endpoint_ = remote;
  request->connection_ = std::move(connection);
  return request;
}

ssl_st *request_t::tls() const {
  const auto connection = connection_.lock();
  return connection ? connection->tls() : nullptr;
}

void request_t::mark_peer_verified() const {
  if (const auto connection = connection_.lock()) {
    connection->mark_verified();
  }
}

// ---- response_t ------------------------------------------------------------

response_t::response_t(std::shared_ptr<connection_t> connection)
    : connection_(std::move(connection)), generation_(connection_->generation()) {}

response_t::~response_t() {
  if (state_.load() == state_e::none) {
    connection_->post_abandon(generation_, false);
  } else if (state_.load() == state_e::streaming) {
    // A streamed reply that never ended cannot be completed: the client must
    // not wait for the rest.
    connection_->post_abandon(generation_, true);
  }
}

std::string response_t::head_text(int status, const header_map_t &header, bool streamed) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + ' ' + std::string(reason_phrase(status)) + "\r\n";
  for (const auto &[name, value] : header) {
    text += header_safe(name) + ": " + header_safe(value) + "\r\n";
  }
  if (streamed && header.count("Content-Length") == 0 && !close_after_) {
    const auto &request = connection_->request();
    if (request && request->http_version() == "1.0") {
      close_after_ = true;  // HTTP/1.0 knows no chunks: the body ends with the connection
    } else {
      text += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    }
  }
  return text;
}

void response_t::write(int status, std::string body, header_map_t header, sent_t on_sent) {
  auto expected = state_e::none;
  if (!state_.compare_exchange_strong(expected, state_e::done) || !connection_->claim_reply(generation_)) {
    return;
  }
  std::string text = head_text(status, header, false);
  if (header.count("Content-Length") == 0 && !close_after_) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  const auto head_end = connection_field_at(header, text.size());
  text += "\r\n";
  text += body;
  connection_->post_send(std::move(text), true, close_after_, std::move(on_sent), head_end);
}

void response_t::write_head(int status, header_map_t header, sent_t on_sent) {
  auto expected = state_e::none;
  if (!state_.compare_exchange_strong(expected, state_e::streaming)) {
    return;
  }
  if (!connection_->claim_reply(generation_)) {
    state_ = state_e::done;
    return;
  }
  std::string text = head_text(status, header, true);
  const auto head_end = connection_field_at(header, text.size());
  text += "\r\n";
  connection_->post_send(std::move(text), false, close_after_, std::move(on_sent), head_end);
}

void response_t::write_part(std::string data, sent_t on_sent) {
  if (state_.load() != state_e::streaming || data.empty()) {
    if (on_sent) {
      // Nothing to send: report at once so a producer loop goes on (or ends).
      connection_->post_send({}, false, close_after_, std::move(on_sent));
    }
    return;
  }
  if (chunked_) {
    char size[24];
    const int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    data.insert(0, size, static_cast<std::size_t>(n));
    data += "\r\n";
  }
  connection_->post_send(std::move(data), false, close_after_, std::move(on_sent));
}

void response_t::end(sent_t on_sent) {
  auto expected = state_e::streaming;
  if (!state_.compare_exchange_strong(expected, state_e::done)) {
    return;
  }
  connection_->post_send(chunked_ ? "0\r\n\r\n" : "", true, close_after_, std::move(on_sent));
}

// ---- route_pattern_t -------------------------------------------------------

namespace {

std::shared_ptr<const re2::RE2> compile(const std::string &pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  // A route pattern is small; its match cache needs far less than RE2's
  // default, and one server holds dozens of patterns. Past the cache RE2 still
  // matches in linear time.
  options.set_max_mem(1 << 20);
  // Paths are bytes: a path that is not UTF-8 must match byte for byte, not fail.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    throw std::invalid_argument("route pattern " + pattern + ": " + re->error());
  }
  return re;
}

} // namespace

route_pattern_t::route_pattern_t(const std::string &pattern) : text_(pattern), re_(compile(pattern)) {}

bool route_pattern_t::match(std::string_view path, std::vector<std::string> &groups) const {
  const int count = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count) + 1);
  if (!re_->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), re2::RE2::ANCHOR_BOTH, pieces.data(),
                  count + 1)) {
    return false;
  }
  groups.clear();
  for (const auto &piece : pieces) {
    groups.emplace_back(piece.data() ? std::string(piece.data(), piece.size()) : std::string());
  }
  return true;
}

// ---- server_base_t ---------------------------------------------------------

server_base_t::server_base_t(config_t config)
    : core_(std::make_shared<core_t>(std::move(config))), acceptor_(core_->io) {}

server_base_t::~server_base_t() = default;

void server_base_t::resource(const std::string &pattern, const std::string &method, handler_t handler,
                             route_options_t options) {
  if (!options.takes_body) {
    options.takes_body = method == "POST" || method == "PUT" || method == "PATCH";
  }
  routes_.push_back(route_t{pattern, route_pattern_t(pattern), method, std::move(handler), std::move(options)});
}

void server_base_t::default_resource(const std::string &method, handler_t handler) {
  default_resources_[method] = std::move(handler);
}

const route_t *server_base_t::find_route(request_t &request) const {
  for (const auto &route : routes_) {
    if (route.method == request.method_ && route.matcher.match(request.path_, request.path_match_)) {
      return &route;
    }
  }
  return nullptr;
}

const handler_t *server_base_t::find_default(const std::string &method) const {
  const auto it = default_resources_.find(method);
  return it == default_resources_.end() ? nullptr : &it->second;
}

bool server_base_t::on_connected(const std::shared_ptr<connection_t> &) { return true; }
bool server_base_t::on_request_headers(const std::shared_ptr<connection_t> &) { return true; }
bool server_base_t::on_request_content(const std::shared_ptr<connection_t> &, std::size_t) { return false; }

std::uint16_t server_base_t::port() const {
  error_code ec;
  if (acceptor_.is_open()) {
    const auto endpoint = acceptor_.local_endpoint(ec);
    if (!ec) {
      return endpoint.port();
    }
  }
  return core_->config.port;
}

void server_base_t::bind() {
  const auto &config = core_->config;
  const auto address = asio::ip::make_address(config.address);
  const tcp::endpoint endpoint(address, config.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(config.reuse_address));
  if (address.is_v6() && address.to_v6().is_unspecified()) {
    acceptor_.set_option(asio::ip::v6_only(false));
  }
  acceptor_.bind(endpoint);
}

// Every connection holds a descriptor: a listener bound that the process's
// descriptor limit cannot hold would end in failing accepts on every listener.
// A quarter of the limit each leaves room for the other listeners and files.
void server_base_t::fit_connection_bound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return;
  }
  auto &config = core_->config;
  const auto room = static_cast<std::size_t>(limit.rlim_cur > 256 ? (limit.rlim_cur - 128) / 4 : 32);
  if (config.max_connections > room) {
    BOOST_LOG(logging::info) << "HTTP server: at most " << room << " connections on port " << config.port
                             << " (descriptor limit " << limit.rlim_cur << ')';
    config.max_connections = room;
  }
  config.max_connections_per_peer = std::min(config.max_connections_per_peer, config.max_connections);
}

// VANTOREL_HTTP_LIMITS="idle_ms=N,connections=N,per_peer=N" replaces the
// defaults: for tests that show a bound without waiting for it, and for
// operators who want other bounds. Unknown names and bad numbers are ignored.
void server_base_t::apply_limits_from_environment() {
  const char *text = std::getenv("VANTOREL_HTTP_LIMITS");
  if (!text) {
    return;
  }
  auto &config = core_->config;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::size_t value = 0;
    const auto digits = item.substr(eq + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) {
      continue;
    }
    const auto name = item.substr(0, eq);
    if (name == "idle_ms") {
      config.idle_timeout = std::chrono::milliseconds(value);
    } else if (name == "connections") {
      config.max_connections = value;
    } else if (name == "per_peer") {
      config.max_connections_per_peer = value;
    }
  }
}

void server_base_t::start(std::function<void(std::uint16_t)> on_listening) {
  if (stopping_) {
    return;
  }
  apply_limits_from_environment();
  fit_connection_bound();
  {
    vt_sync::lock_t lock(core_->mutex);
    core_->admission.set_bounds(core_->config.max_connections, core_->config.max_connections_per_peer);
  }
  try {
    bind();
    after_bind();
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
  } catch (...) {
    error_code ignored;
    acceptor_.close(ignored);
    throw;
  }
  if (on_listening) {
    asio::post(core_->io, [on_listening = std::move(on_listening), port = port()] { on_listening(port); });
  }
  // A completion handler that throws (a user callback) must not end the
  // listener: log it and go on serving.
  for (;;) {
    try {
      core_->io.run();
      break;
    } catch (const std::exception &e) {
      BOOST_LOG(logging::error) << "HTTP server: handler failed: " << e.what();
    } catch (...) {
      BOOST_LOG(logging::error) << "HTTP server: handler failed";
    }
  }
  shut_down();
}

void server_base_t::stop() {
  stopping_ = true;
  core_->io.stop();
}

// Runs on the thread that ran the io_context, once it no longer runs: close
// everything, then let the aborted operations complete so that they release
// their connections.
void server_base_t::shut_down() {
  error_code ignored;
  acceptor_.close(ignored);
  if (accept_retry_) {
    accept_retry_->cancel();
  }
  std::vector<std::weak_ptr<connection_t>> connections;
  {
    vt_sync::lock_t lock(core_->mutex);
    core_->stopped = true;
    for (const auto &[id, weak] : core_->slots) {
      connections.push_back(weak);
    }
  }
  for (const auto &weak : connections) {
    if (const auto connection = weak.lock()) {
      connection->close();
    }
  }
  core_->io.restart();
  for (;;) {
    try {
      core_->io.poll();
      break;
    } catch (...) {
    }
  }
}

void server_base_t::accept() {
  acceptor_.async_accept(asio::make_strand(core_->io), [this](const error_code &ec, tcp::socket socket) {
    if (stopping_ || !acceptor_.is_open() || ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      // Out of descriptors or a similar transient error: retrying at once
      // would spin, so wait a little before the next accept.
      if (!accept_failing_.exchange(true)) {
        BOOST_LOG(logging::warning) << "HTTP server: accept failed: " << ec.message();
      }
      if (!accept_retry_) {
        accept_retry_ = std::make_unique<asio::steady_timer>(core_->io);
      }
      accept_retry_->expires_after(std::chrono::milliseconds(100));
      accept_retry_->async_wait([this](const error_code &wait_ec) {
        if (!wait_ec && !stopping_) {
          accept();
        }
      });
      return;
    }
    accept_failing_ = false;
    accept();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    serve(std::move(socket));
  });
}

} // namespace http_server
