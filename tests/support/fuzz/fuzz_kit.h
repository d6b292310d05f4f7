// What the fuzz targets share: a private scratch directory that stands in for
// the home and configuration directories, quiet logging, and a server of the
// host's HTTP layer on loopback that a target sends raw bytes to.
//
// The kit links the core library and nothing of the test kit, so the fuzz
// build needs no GoogleTest.
#pragma once

#include "src/http/http_server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::fuzz {

// A fresh directory below TMPDIR (or /tmp), made once per process and removed
// at exit; HOME and XDG_CONFIG_HOME point into it and the configuration
// records start from their defaults there, so nothing a target does reaches
// the real configuration of whoever runs it.
const std::filesystem::path &scratch_dir();

// Logging at debug level into /dev/null: the records (and the redaction of
// what they quote) are built as in the host, but nothing is printed.
void quiet_logging();

// Puts libFuzzer flags right after the program name (so that flags given on
// the command line still win); for LLVMFuzzerInitialize. Targets that drive a
// server on its own thread use it to turn off libFuzzer's leak check after
// every input: what the server allocates ahead for its next connection would
// set it off on almost every input. LeakSanitizer still checks the whole run
// when the process ends (and fails it).
void default_flags(int *argc, char ***argv, std::initializer_list<const char *> flags);

// Splits the input at every `separator` byte.
std::vector<std::string_view> split(std::string_view input, char separator);

// The layer's plain-HTTP server, able to tell how many of its connections are
// still open. Fuzz servers derive from it to add hooks.
class plain_server_t : public http_server::server_t {
public:
  plain_server_t() = default;
  std::size_t open_connections() const;
  // Serves a connected socket as if its listener had accepted it.
  void serve_accepted(boost::asio::ip::tcp::socket socket) { serve(std::move(socket)); }
};

// A server of the HTTP layer driven on the calling thread: each exchange
// connects a fresh loopback socket pair (no listener of the server, no thread),
// hands the server its end as an accepted connection, and runs the server's
// work until that connection is gone. Made once per process.
class direct_server_t {
public:
  explicit direct_server_t(std::unique_ptr<plain_server_t> server);
  ~direct_server_t();
  direct_server_t(const direct_server_t &) = delete;
  direct_server_t &operator=(const direct_server_t &) = delete;

  plain_server_t &server() { return *server_; }

  // As loopback_server_t::exchange: the bytes, the half-close, the whole
  // reply, and the connection gone and every log record written before it
  // returns; a server that does not finish within the deadline is a finding.
  std::string exchange(std::string_view bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
  std::unique_ptr<plain_server_t> server_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// A server of the HTTP layer serving on 127.0.0.1 (a port the system picks) on
// its own thread, from construction to destruction.
class loopback_server_t {
public:
  explicit loopback_server_t(std::unique_ptr<plain_server_t> server);
  ~loopback_server_t();
  loopback_server_t(const loopback_server_t &) = delete;
  loopback_server_t &operator=(const loopback_server_t &) = delete;

  plain_server_t &server() { return *server_; }
  std::uint16_t port() const { return port_; }

  // Sends the bytes on a new connection, half-closes it, reads until the
  // server closes, and waits until the server has let the connection go and
  // every log record is written, so that one input's work ends within its
  // run (libFuzzer's leak check counts allocations per input). Aborts (a
  // finding) when the server does not finish within `deadline`: every request
  // must end once its client has nothing more to send.
  std::string exchange(std::string_view bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
  std::unique_ptr<plain_server_t> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A connection without a socket, for handlers called directly: what a
// response writes is kept in sent(); the handler's reads find the end of the
// stream; a close watch is kept but never fires (nothing closes).
class memory_connection_t : public http_server::connection_t {
public:
  // A fresh connection with its request (method, target with its query, from 127.0.0.1).
  static std::shared_ptr<memory_connection_t> with_request(std::string method, std::string_view target);

  const std::string &sent() const { return sent_; }

  void read_some(boost::asio::mutable_buffer buffer, read_t handler) override;
  void set_timeout(std::chrono::milliseconds) override {}
  void close() override {}
  void mark_verified() override {}
  ssl_st *tls() const override { return nullptr; }
  boost::asio::any_io_executor executor() const override;
  bool post(std::function<void()> work) override;
  std::size_t buffered_bytes() const override { return 0; }
  void watch_close(std::function<void()>) override {}

protected:
  void post_send(std::string bytes, bool, bool, http_server::response_t::sent_t on_sent, std::size_t) override;
  void post_abandon(std::uint64_t, bool) override {}

private:
  std::string sent_;
};

// Aborts with the message when the condition is false: an invariant of the
// code under test did not hold, which libFuzzer reports as a crash.
void check(bool condition, const char *what);

// True when the reply is empty (the server closed without one) or begins with
// an HTTP/1.1 status line: "HTTP/1.1 ", three digits and a blank.
bool begins_like_http_reply(std::string_view reply);

} // namespace vt::fuzz
