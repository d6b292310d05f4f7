// Raw bytes from a client into the HTTP server layer: the request line and
// header fields, Content-Length and chunked bodies, Expect: 100-continue,
// pipelined requests, the two request-reading hooks, and routing by patterns
// like the host's own over long and odd paths. The server is made once and
// driven on this thread, one loopback connection per input.
#include "src/http/http_server.h"

#include "fuzz/fuzz_kit.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using http_server::connection_t;
using response_ptr = std::shared_ptr<http_server::response_t>;
using request_ptr = std::shared_ptr<http_server::request_t>;

constexpr std::size_t small_limit = 1024;

// Reads a body of known length through the connection in pieces, as an upload
// streamed to disk does, and answers with the count.
struct sink_t : std::enable_shared_from_this<sink_t> {
  std::shared_ptr<connection_t> connection;
  std::size_t remaining = 0, total = 0;
  std::vector<char> buffer = std::vector<char>(4096);

  void next() {
    if (remaining == 0) {
      connection->make_response()->write(200, std::to_string(total));
      return;
    }
    connection->read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), remaining)),
                          [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
                            if (ec) {
                              self->connection->make_response()->write(400, "short body");
                              return;
                            }
                            vt::fuzz::check(n <= self->remaining, "read_some returned more than asked for");
                            self->total += n;
                            self->remaining -= n;
                            self->next();
                          });
  }
};

class fuzz_server_t final : public vt::fuzz::plain_server_t {
public:
  // "X-Take: headers" makes the header hook take the connection over.
  bool on_request_headers(const std::shared_ptr<connection_t> &connection) override {
    const auto *take = connection->request()->find_header("X-Take");
    if (take && *take == "headers") {
      connection->make_response()->write(202, "taken after the header fields");
      return false;
    }
    return true;
  }

  // Bodies sent to /stream are read by the hook itself.
  bool on_request_content(const std::shared_ptr<connection_t> &connection, std::size_t length) override {
    if (connection->request()->path() != "/stream") {
      return false;
    }
    auto sink = std::make_shared<sink_t>();
    sink->connection = connection;
    sink->remaining = length;
    sink->next();
    return true;
  }
};

// Echoes what the route captured and checks what the layer promises.
http_server::handler_t echo(std::size_t limit) {
  return [limit](response_ptr response, request_ptr request) {
    vt::fuzz::check(!request->path().empty() && request->path().front() == '/', "a path that does not begin with /");
    vt::fuzz::check(request->content().size() <= limit, "a body beyond the route's limit reached its handler");
    std::string body = request->method() + ' ' + std::to_string(request->content().size());
    for (std::size_t i = 1; i < request->path_match().size(); ++i) {
      body += ' ' + request->path_match()[i];
    }
    for (const auto &[name, value] : request->parse_query()) {
      body += ' ' + name + '=' + value;
    }
    response->write(200, body, {{"X-Echo", request->path()}});
  };
}

// A reply in parts, chunked or ending with the connection.
void streamed(response_ptr response, request_ptr request) {
  response->write_head(200, {});
  response->write_part(request->path());
  response->write_part(request->content());
  response->end();
}

std::unique_ptr<vt::fuzz::plain_server_t> make_server() {
  auto server = std::make_unique<fuzz_server_t>();
  constexpr std::size_t limit = 16 * 1024 * 1024;
  server->resource("^/serverinfo$", "GET", echo(limit));
  server->resource("^/pin/?$", "GET", echo(limit));
  server->resource("^/api/pin$", "POST", echo(small_limit), {.body_limit = small_limit});
  server->resource("^/api/auth/users/([A-Za-z0-9_.-]+)$", "DELETE", echo(limit));
  server->resource("^/api/vms/(\\d+)/snapshots/restore/(.+)$", "POST", echo(limit));
  server->resource("^/api/vms/isos/(.+)$", "DELETE", echo(limit));
  server->resource("^/assets\\/.+$", "GET", echo(limit));
  server->resource("^/chunked$", "POST", echo(limit), {.accepts_chunked = true});
  server->resource("^/chunked-small$", "POST", echo(small_limit), {.body_limit = small_limit, .accepts_chunked = true});
  server->resource("^/streamed$", "GET", streamed);
  server->resource("^/streamed$", "POST", streamed, {.accepts_chunked = true});
  server->default_resource("GET", [](response_ptr response, request_ptr) { response->write(404, "not found"); });
  server->default_resource("POST", [](response_ptr response, request_ptr) {
    response->close_connection_after_response();
    response->write(400);
  });
  return server;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  static vt::fuzz::direct_server_t server(make_server());
  (void)ready;
  const auto reply = server.exchange({reinterpret_cast<const char *>(data), size});
  vt::fuzz::check(vt::fuzz::begins_like_http_reply(reply), "a reply that is not HTTP/1.1");
  return 0;
}
