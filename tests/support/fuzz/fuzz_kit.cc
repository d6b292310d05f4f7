/*
 * Prepares a fuzz process and gives its targets three ways into the HTTP layer: a server on its
 * own thread, a server driven on the calling thread, and a memory connection without a socket.
 * Both exchange() methods send the input, half-close, and collect the reply until the server ends
 * it. They then make sure that open_connections() is zero and flush the log, so one input's work
 * doesn't run into the next. A failed check aborts the process, as does a missed deadline.
 */
#include "fuzz_kit.h"

#include "src/config/config.h"
#include "src/core/logging.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <future>

namespace vt::fuzz {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t max_reply_bytes = 64 * 1024 * 1024;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

struct scratch_t {
  scratch_t() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the writable buffer, and pattern holds
    // the real path afterwards.
    if (!mkdtemp(pattern.data())) {
      fail("mkdtemp");
    }
    path = pattern;
    fs::create_directories(path / "home/.config");
    setenv("HOME", (path / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path / "home/.config").c_str(), 1);
    unsetenv("CONFIGURATION_DIRECTORY");
    unsetenv("VANTOREL_MIGRATE_CONFIG");
    // The records' default paths were computed before main, from the real home.
    config::reset_for_test();
  }
  ~scratch_t() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

} // namespace

const fs::path &scratch_dir() {
  static scratch_t scratch;
  return scratch.path;
}

void quiet_logging() {
  static auto guard = logging::init(1, "/dev/null", nullptr);
}

void default_flags(int *argc, char ***argv, std::initializer_list<const char *> flags) {
  // Static because *argv points into this vector after the function has returned.
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  // The program name stays first: {"fuzz", "-runs=5"} with the flag "-x=0" becomes {"fuzz",
  // "-x=0", "-runs=5"} and argc becomes 3.
  std::size_t i = args.empty() ? 0 : 1;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), flags.size(), nullptr);
  for (const char *flag : flags) {
    args[i++] = const_cast<char *>(flag);
  }
  *argc = static_cast<int>(args.size());
  // Added after argc is taken, so argv[argc] is the null pointer that C programs expect.
  args.push_back(nullptr);
  *argv = args.data();
}

// The parts are views into the input, which must outlive them. There is at least one part, and
// empty ones are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty part.
std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = input.find(separator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    input.remove_prefix(at + 1);
  }
}

void check(bool condition, const char *what) {
  if (!condition) {
    fail(what);
  }
}

bool begins_like_http_reply(std::string_view reply) {
  if (reply.empty()) {
    return true;
  }
  constexpr std::string_view prefix = "HTTP/1.1 ";
  // The shortest accepted reply is 9 + 4 = 13 bytes: the prefix, three digits and a blank. This
  // also keeps the indexing below in range.
  if (reply.size() < prefix.size() + 4 || reply.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < prefix.size() + 3; ++i) {
    if (reply[i] < '0' || reply[i] > '9') {
      return false;
    }
  }
  return reply[prefix.size() + 3] == ' ';
}

// An entry can outlast its connection, so this counts the slots that haven't expired instead of
// taking the map's size. The lock is needed because a server on its own thread can change the
// slots meanwhile.
std::size_t plain_server_t::open_connections() const {
  vt_sync::lock_t lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->slots.begin(), core_->slots.end(),
                                                [](const auto &slot) { return !slot.second.expired(); }));
}

loopback_server_t::loopback_server_t(std::unique_ptr<plain_server_t> server) : server_(std::move(server)) {
  server_->config().address = "127.0.0.1";
  server_->config().port = 0;
  // The thread uses this promise by reference. That holds because the constructor doesn't return
  // before the port has arrived; the other way out is an abort.
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  thread_ = std::thread([this, &listening] {
    try {
      server_->start([&listening](std::uint16_t p) { listening.set_value(p); });
    } catch (const std::exception &e) {
      std::fprintf(stderr, "fuzz server failed: %s\n", e.what());
      std::abort();
    }
  });
  if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fail("the server did not listen within 10 seconds");
  }
  port_ = port.get();
}

loopback_server_t::~loopback_server_t() {
  // join() waits for start() to return on the server's thread, so the stop has to come first.
  server_->stop();
  thread_.join();
}

std::string loopback_server_t::exchange(std::string_view bytes, std::chrono::milliseconds deadline) {
  const auto end = steady::now() + deadline;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS only means that the connection isn't complete yet. The
  // poll below reports the outcome.
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    fail("connect to the fuzz server");
  }
  std::string reply;
  std::size_t sent = 0;
  bool sending = true;
  if (bytes.empty()) {
    shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    // Worked out anew each round, so the deadline bounds the whole exchange and not each single
    // poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    if (left <= 0) {
      fail("the server neither finished nor closed the connection in time");
    }
    // POLLOUT is asked for only while bytes remain. An idle socket is nearly always writable, and
    // poll would return at once and spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server closed its side early: read what it said
      } else if (sent == bytes.size()) {
        shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      const auto n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        break;  // closed, or reset
      }
      if (n > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
        check(reply.size() <= max_reply_bytes, "a reply of more than 64 MiB");
      }
    }
  }
  close(fd);
  // The server's thread may drop its connection a little after the client closes. The wait shares
  // the exchange's deadline.
  while (server_->open_connections() != 0) {
    check(steady::now() < end, "the server kept a connection after its client closed");
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  logging::flush();
  return reply;
}

namespace {

// Nothing here runs this context. It gives executor() something to return, while post() bypasses
// it.
boost::asio::io_context &memory_io() {
  static boost::asio::io_context io;
  return io;
}

} // namespace

std::shared_ptr<memory_connection_t> memory_connection_t::with_request(std::string method, std::string_view target) {
  auto connection = std::make_shared<memory_connection_t>();
  connection->request_ = http_server::make_request(
    std::move(method), target, {{"Host", "127.0.0.1"}}, {},
    {boost::asio::ip::make_address_v4("127.0.0.1"), 40000}, connection);
  return connection;
}

// The handler runs before read_some returns, so a caller must be ready for that.
void memory_connection_t::read_some(boost::asio::mutable_buffer, read_t handler) {
  handler(boost::asio::error::eof, 0);
}

boost::asio::any_io_executor memory_connection_t::executor() const {
  return memory_io().get_executor();
}

// There is no queue: the work is done on the caller's stack by the time this returns.
bool memory_connection_t::post(std::function<void()> work) {
  work();
  return true;
}

void memory_connection_t::post_send(std::string bytes, bool, bool, http_server::response_t::sent_t on_sent,
                                    std::size_t) {
  sent_ += bytes;
  // Success is reported at once, so a response that sends its next piece from this callback goes
  // on within the same call.
  if (on_sent) {
    on_sent({});
  }
}

direct_server_t::direct_server_t(std::unique_ptr<plain_server_t> server) : server_(std::move(server)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a port and getsockname writes it back into address.
  socklen_t length = sizeof address;
  check(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
          listen(listener_, 16) == 0 && getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0,
        "a loopback listener");
  port_ = ntohs(address.sin_port);
}

direct_server_t::~direct_server_t() {
  close(listener_);
}

std::string direct_server_t::exchange(std::string_view bytes, std::chrono::milliseconds deadline) {
  const auto end = steady::now() + deadline;
  auto &io = server_->io_context();
  // The client's end; the kernel completes a loopback connect at once.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
        "connect to the loopback listener");
  const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  check(accepted >= 0, "accept on the loopback listener");
  // Switched only after connect, whose result is thus final. From here client and server share one
  // thread, and a blocking send or recv would keep the server from running.
  check(fcntl(client, F_SETFL, O_NONBLOCK) == 0, "a non-blocking client");
  boost::asio::ip::tcp::socket served(io);
  served.assign(boost::asio::ip::tcp::v4(), accepted);
  // An io_context that ran out of work counts as stopped and runs nothing until restart(). The
  // previous exchange can leave it so.
  if (io.stopped()) {
    io.restart();
  }
  server_->serve_accepted(std::move(served));

  std::string reply;
  std::size_t sent = 0;
  bool sending = true, reading = true;
  if (bytes.empty()) {
    shutdown(client, SHUT_WR);
    sending = false;
  }
  const auto pump = [&] {
    if (sending) {
      const auto n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      }
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == bytes.size()) {
        shutdown(client, SHUT_WR);  // all sent, or the server closed its side early
        sending = false;
      }
    }
    while (reading) {
      char buffer[65536];
      const auto n = recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
        check(reply.size() <= max_reply_bytes, "a reply of more than 64 MiB");
        continue;
      }
      // EAGAIN leaves reading true and only ends this round, so that the server gets its turn to
      // produce more.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reading = false;  // closed, or reset
      }
      break;
    }
  };
  // The server's work and the client's bytes, in turn, until the server has
  // let the connection go and the client has read its end.
  while (reading || sending || server_->open_connections() != 0) {
    check(steady::now() < end, "the server neither finished nor closed the connection in time");
    pump();
    if (io.stopped()) {
      io.restart();
    }
    // At most one handler runs before the next pump, so a long reply is drained while the server
    // is still writing it.
    if (io.poll_one() == 0) {
      // Nothing ready: wait a little for the sockets or the server's timers.
      io.run_one_for(std::chrono::milliseconds(1));
    }
  }
  // Unlike in loopback_server_t, the client's socket stays open until the server has let its
  // connection go.
  close(client);
  logging::flush();
  return reply;
}

} // namespace vt::fuzz
