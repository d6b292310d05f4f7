// The supervisor channel: descriptor checks, framing, sends under deadlines,
// the start handshake, the host singleton, the watch thread and the readiness
// state the start-up gate reads.
#include "src/supervision/host_supervision.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/net/net.h"

#include <boost/asio/ip/v6_only.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace host_supervision {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

namespace {

// Serves as the poll timeout and as the pause between rounds once the channel is lost, so a stop
// request or a lost channel is noticed after about 100 ms.
constexpr auto watch_poll = std::chrono::milliseconds(100);
constexpr auto forced_exit_grace = std::chrono::seconds(10);
constexpr auto listener_wait = std::chrono::seconds(10);
constexpr auto listener_wait_step = std::chrono::milliseconds(25);
// Upper limit of one wait for a writable socket; after it the send is tried again, as long as the
// deadline allows.
constexpr auto max_send_poll_ms = 50;

// The port is the base port plus offset. Each listener owns one bit of the ready mask.
struct core_listener_t {
  const char *name;
  int offset;
  std::uint32_t bit;
};

constexpr core_listener_t core_listeners[] = {
    {"nvhttp_https", net::offset_https, 1},
    {"nvhttp_http", net::offset_http, 2},
    {"confighttp_https", net::offset_web_config, 4},
    {"rtsp", net::offset_rtsp, 8},
};

// Descriptors change only under channel_mutex; the watch thread reads the
// channel without it, which is safe because end() joins it before closing.
std::atomic<int> channel_fd{-1};
std::atomic<int> singleton_fd{-1};
std::mutex channel_mutex;

// True from the adoption of a channel until end(). Without it, sends are refused and a failed
// channel does not count as a stop request.
std::atomic<bool> supervised_flag{false};
// Stays set once a send or the watch thread has seen a failure; begin() is the one place that
// clears it.
std::atomic<bool> channel_failed{false};
std::atomic<bool> watch_stop{false};
std::atomic<bool> app_ready{false};
std::atomic<bool> listener_failed_flag{false};
std::atomic<std::uint32_t> mask{0};
// 0 while no intent has been given, otherwise the exit status of the first one.
std::atomic<int> intent_status{0};
std::thread watch_thread;

std::string errno_text(int error) { return std::strerror(error); }

// Takes the channel mutex, waiting no later than deadline on the steady clock
// (a deadline already passed means one attempt). Polls try_lock rather than
// using a timed mutex: the sends it serialises are short and non-blocking,
// and ThreadSanitizer cannot follow pthread_mutex_clocklock.
bool lock_until(std::unique_lock<std::mutex> &lock, steady::time_point deadline) {
  while (!lock.try_lock()) {
    if (steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

int base_port() { return config::core.port; }

// Returns 0 for a port that is not a core listener, which leaves the mask unchanged in both
// callers.
std::uint32_t port_bit(int port) {
  for (const auto &listener : core_listeners) {
    if (port == base_port() + listener.offset) {
      return listener.bit;
    }
  }
  return 0;
}

void raise_shutdown() {
  if (const auto hub = mail::hub) {
    hub->event(mail::shutdown)->raise(true);
  }
}

// ---- configuration checks -------------------------------------------------------

// The text of the "port" option must spell the base port in use: "0x" and
// hexadecimal digits, or an optional "-" and decimal digits, optionally in one
// pair of double quotes, fitting a signed 32-bit integer. Blanks around it
// (a trailing comment leaves some) are ignored, as the number reader ignores
// them: the check reads the value the configuration read.
bool port_text_matches(std::string_view text, int port) {
  // Accepted for port 48005 are 48005, "48005" in quotes and 0xBB85. Blanks just inside the quotes
  // are dropped as well.
  text = config::trimmed(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = config::trimmed(text.substr(1, text.size() - 2));
  }
  int base = 10;
  if (text.size() > 2 && text.substr(0, 2) == "0x") {
    text.remove_prefix(2);
    base = 16;
    // from_chars takes a minus sign in base 16 too, so 0x-5 would otherwise be read as a number.
    if (text.front() == '-' || text.front() == '+') {
      return false;
    }
  } else if (text.empty() || text.front() == '+') {
    return false;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up, so 47989x fails, and a number too large for 32 bits fails
  // through ec.
  return ec == std::errc() && end == text.data() + text.size() && value == port;
}

bool check_configuration() {
  const auto it = config::modified_config_settings.find("port");
  // Compared only when the option was set; without it the base port in use just has to pass the
  // range check below.
  if (it != config::modified_config_settings.end() && !port_text_matches(it->second, base_port())) {
    BOOST_LOG(logging::fatal) << "Invalid base port configuration; refusing a default or truncated port";
    return false;
  }
  const auto &family = config::core.address_family;
  // The limits apply to the base port itself, before the listeners' offsets are added.
  if (base_port() < 6 || base_port() > 65514 || (family != "ipv4" && family != "both")) {
    BOOST_LOG(logging::fatal) << "Invalid core listener port family or address family";
    return false;
  }
  return true;
}

// ---- the channel descriptor -------------------------------------------------------

std::optional<int> parse_descriptor(std::string_view text) {
  std::int32_t value = -1;
  if (!text.empty() && text.front() == '+') {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, even a blank, are refused. A minus sign does parse, so negative values
  // need their own test.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// getpeername fails on a socket without a peer, so an unconnected or listening socket is refused
// here. length is set again before each call because the calls overwrite it with the size of the
// address they return.
bool is_connected_seqpacket(int fd) {
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
    return false;
  }
  sockaddr_storage address{};
  length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_UNIX) {
    return false;
  }
  address = {};
  length = sizeof(address);
  return getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// Close-on-exec keeps the channel out of programs the host starts; a copy held there would keep
// the connection open after the host is gone.
bool secure_descriptor(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  // Skipped when the first call failed, so that the logged errno is still the one from that call.
  const int status_flags = fd_flags < 0 ? -1 : fcntl(fd, F_GETFL);
  if (status_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    BOOST_LOG(logging::fatal) << "Could not secure supervisor descriptor: " << errno_text(errno);
    return false;
  }
  return true;
}

// -1: failure (already logged); 0: no supervisor named; 1: channel adopted.
int adopt_channel() {
  const char *value = std::getenv(fd_variable);
  if (!value) {
    return 0;
  }
  const auto fd = parse_descriptor(value);
  if (!fd || !is_connected_seqpacket(*fd)) {
    BOOST_LOG(logging::fatal) << "QUELLARIS_SUPERVISOR_FD must be a connected Unix SOCK_SEQPACKET socket";
    return -1;
  }
  {
    // Stored before it is secured: if securing fails, begin() calls end(), which closes it.
    std::lock_guard lock(channel_mutex);
    channel_fd = *fd;
  }
  return secure_descriptor(*fd) ? 1 : -1;
}

// Lists the ports the host is going to use, computed from the same table that port_bit() reads, so
// what is announced and what counts as ready agree.
json configuration_message() {
  json ports = json::array();
  for (const auto &listener : core_listeners) {
    ports.push_back({{"name", listener.name}, {"port", base_port() + listener.offset}, {"protocol", "tcp"}});
  }
  return {{"event", "configuration"},
          {"schema", 1},
          {"base_port", base_port()},
          {"address_family", config::core.address_family},
          {"ports", ports}};
}

// Waits without a time limit for {"command":"start"}; false ends start-up.
bool wait_for_start() {
  for (;;) {
    if (stop_requested()) {
      return false;
    }
    // The wait is cut into 100 ms slices so that stop_requested() is asked again even when the
    // supervisor stays silent.
    pollfd p{channel_fd.load(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(watch_poll.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A hang-up counts even when the start command is still waiting behind it.
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      BOOST_LOG(logging::error) << "Supervisor disconnected before start";
      return false;
    }
    json message;
    const int received = receive_message(message);
    if (received < 0) {
      BOOST_LOG(logging::error) << "Invalid or closed supervisor channel before start";
      return false;
    }
    // Nothing to read: the poll timed out or the read was interrupted.
    if (received == 0) {
      continue;
    }
    // The first message has to be the start command; any other valid object ends start-up too.
    if (!is_start_command(message)) {
      BOOST_LOG(logging::error) << "Expected supervisor start command";
      return false;
    }
    return !stop_requested();
  }
}

// Holding the name is the whole purpose: a second host with the same base port
// on this machine cannot bind it.
bool claim_singleton() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const auto name = singleton_name(static_cast<std::uint16_t>(base_port()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero byte left at sun_path[0] puts the name in Linux's abstract namespace: no file is
  // created, and the name is free again once the socket is closed.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length must end with the name, because further zero bytes would count as part of an
  // abstract name. For base port 47989 it is 2 + 1 + 25 = 28.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    // Saved first, as close() may overwrite errno.
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    BOOST_LOG(logging::fatal) << "Cannot acquire host singleton for base port " << base_port() << ": "
                              << errno_text(error);
    return false;
  }
  std::lock_guard lock(channel_mutex);
  // Kept open until end(); closing it gives up the name.
  singleton_fd = fd;
  return true;
}

// ---- the watch thread -----------------------------------------------------------

void poll_channel() {
  // Waits up to 100 ms, which also sets the pace of watch() while the channel is healthy. An
  // interrupted poll is not a failure.
  pollfd p{channel_fd.load(), POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(watch_poll.count()));
  if (ready < 0) {
    if (errno != EINTR) {
      channel_failed = true;
    }
    return;
  }
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    channel_failed = true;
  } else if (p.revents & POLLIN) {
    json ignored;
    // After the start command the supervisor has nothing more to say.
    if (receive_message(ignored) != 0) {
      channel_failed = true;
    }
  }
}

// Works in two stages: the first round that sees channel_failed asks for an orderly shutdown and
// sets a deadline, and later rounds end the process once that has passed. The failure may come
// from a send on another thread. If end() sets watch_stop within the 10 seconds, the forced exit
// does not happen.
void watch() {
  host_threads::name_this_thread("vt-supervise");
  std::optional<steady::time_point> deadline;
  while (!watch_stop) {
    poll_channel();
    if (!channel_failed) {
      continue;
    }
    if (!deadline) {
      raise_shutdown();
      BOOST_LOG(logging::error) << "Supervisor channel lost; shutting down managed host";
      deadline = steady::now() + forced_exit_grace;
    } else if (steady::now() >= *deadline) {
      const int status = intent_status.load();
      // _Exit runs no destructors or exit handlers, so a thread that hangs during shutdown cannot
      // hold it up. An intent given earlier still decides the status.
      std::_Exit(status != 0 ? status : 1);
    }
    // After a hang-up poll() returns at once, so without this pause the loop would spin.
    std::this_thread::sleep_for(watch_poll);
  }
}

// ---- listener events ------------------------------------------------------------

std::string address_text(const boost::asio::ip::address &address) {
  if (address.is_v4()) {
    return address.to_string();
  }
  // The IPv6 text is made from the bare address bytes, and the scope is added separately. A
  // link-local address on eth0 becomes fe80::1%eth0; if the interface has no name any more, or the
  // address is not link-local, the scope's number is used.
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  std::string out = text;
  if (const auto scope = v6.scope_id()) {
    char name[IF_NAMESIZE] = {};
    const bool by_name = (v6.is_link_local() || v6.is_multicast_link_local()) && if_indextoname(scope, name);
    out += '%' + (by_name ? std::string(name) : std::to_string(scope));
  }
  return out;
}

// Throws when the descriptor cannot be examined or is not a socket, so a listener event is never
// sent with a made-up inode.
std::string inode_text(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    throw boost::system::system_error(errno, boost::system::generic_category(), "listener fstat");
  }
  if (!S_ISSOCK(status.st_mode) || status.st_ino == 0) {
    throw boost::system::system_error(EBADF, boost::system::generic_category(), "listener inode");
  }
  return std::to_string(status.st_ino);
}

} // namespace

std::string singleton_name(std::uint16_t base) { return "quellaris-host-core:" + std::to_string(base); }

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string timestamp_text(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Rounding down keeps the milliseconds from going negative before 1970: -0.25 s becomes second
  // -1 plus 750 ms, written 1969-12-31T23:59:59.750Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = seconds.count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  const auto n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

// The order matters: configuration check, channel, handshake, singleton, watch thread. Each
// failure goes through end(), which releases whatever was acquired by then.
bool begin() {
  app_ready = false;
  mask = 0;
  listener_failed_flag = false;
  intent_status = 0;
  // Left from an earlier supervised run of begin() in this process; a channel
  // that failed before cannot fail a run without one.
  channel_failed = false;
  if (!check_configuration()) {
    end();
    return false;
  }
  const int adopted = adopt_channel();
  if (adopted < 0) {
    end();
    return false;
  }
  if (adopted > 0) {
    // Has to be set before the configuration is sent, because send_message() refuses to work
    // without it.
    supervised_flag = true;
    app_ready = false;
    channel_failed = false;
    watch_stop = false;
    mask = 0;
    if (!send_message(configuration_message(), 2000)) {
      BOOST_LOG(logging::fatal) << "Could not deliver supervisor configuration within 2 seconds";
      end();
      return false;
    }
    if (!wait_for_start()) {
      end();
      return false;
    }
  }
  if (!claim_singleton()) {
    end();
    return false;
  }
  // Started only after the handshake, since the watch thread takes any message, even a start
  // command, for a failure.
  if (supervised_flag) {
    watch_thread = std::thread(watch);
  }
  return true;
}

// Can be called repeatedly and after a partial begin(): the thread is joined only if it runs, and
// descriptors are closed only if open. It must not run on the watch thread, which cannot join
// itself.
void end() {
  watch_stop = true;
  if (watch_thread.joinable()) {
    watch_thread.join();
  }
  {
    // A send holds this mutex while it uses the descriptor, so the channel is not closed in the
    // middle of one.
    std::lock_guard lock(channel_mutex);
    for (auto *fd : {&channel_fd, &singleton_fd}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }
  // The intent and the listener failure are left as they are, so exit_status() still gives the
  // right answer after end().
  supervised_flag = false;
  app_ready = false;
}

bool supervised() { return supervised_flag; }
bool enabled() { return true; }
bool application_ready() { return app_ready; }
std::uint32_t ready_mask() { return mask; }

// Readiness the supervisor could not be told about is withdrawn, and the channel counts as lost,
// which makes the watch thread shut the host down. Without a supervisor just the local flag
// changes.
void set_application_ready(bool ready) noexcept {
  app_ready = ready;
  if (!supervised_flag) {
    return;
  }
  bool sent = false;
  try {
    sent = send_message({{"event", "application_ready"}, {"ready", ready}}, 2000);
  } catch (...) {
  }
  if (!sent) {
    app_ready = false;
    channel_failed = true;
  }
}

// A lost channel counts as a stop at once, even before the watch thread has raised the shutdown
// event.
bool stop_requested() {
  if (supervised_flag && channel_failed) {
    return true;
  }
  const auto hub = mail::hub;
  return hub && hub->event(mail::shutdown)->peek();
}

bool listeners_ready() { return mask.load() == all_listeners && !stop_requested(); }

// Polls every 25 ms until all core listeners are up. A stop request returns false quietly, while a
// timeout also records a listener failure, so the exit status is not 0, and shuts down the rest of
// the host.
bool wait_core_listeners() {
  const auto start = steady::now();
  for (;;) {
    if (mask.load() == all_listeners && !stop_requested()) {
      return !stop_requested();
    }
    if (stop_requested() || channel_failed) {
      return false;
    }
    if (steady::now() - start >= listener_wait) {
      BOOST_LOG(logging::error) << "Core listeners did not become ready within 10 seconds";
      listener_failed_flag = true;
      raise_shutdown();
      return false;
    }
    std::this_thread::sleep_for(listener_wait_step);
  }
}

// An intent outranks the given code, and the code outranks a listener failure. With no intent and
// code 0, a failed listener gives 1.
int exit_status(int code) {
  if (const int intent = intent_status.load()) {
    return intent;
  }
  if (code != 0) {
    return code;
  }
  return listener_failed_flag ? 1 : 0;
}

// False does not always mean a lost channel: an oversized message or a missed deadline leaves
// channel_failed alone, and the caller decides what that means.
bool send_message(const json &message, long long deadline_ms) {
  if (!supervised_flag || channel_failed) {
    return false;
  }
  const auto start = steady::now();
  // Invalid UTF-8 is replaced instead of making dump() throw.
  const auto text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > max_message_bytes) {
    return false;
  }
  // One deadline covers both the wait for the mutex and the send, counted from before the message
  // was serialised.
  const auto deadline = start + std::chrono::milliseconds(deadline_ms);
  std::unique_lock lock(channel_mutex, std::defer_lock);
  if (!lock_until(lock, deadline)) {
    return false;
  }
  const int fd = channel_fd.load();
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    const auto sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(text.size())) {
      return true;
    }
    // A full socket buffer or an interruption is worth another try until the deadline.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, max_send_poll_ms)));
      if (steady::now() >= deadline) {
        return false;
      }
      continue;
    }
    // A hard error, or a datagram that did not go out whole.
    channel_failed = true;
    return false;
  }
}

void send_intent(const std::string &action) noexcept {
  try {
    if (!supervised_flag) {
      return;
    }
    const int status = action == "stop" ? stop_status : action == "restart" ? restart_status : 0;
    if (status == 0) {
      return;
    }
    // The status is recorded before the message is sent, so the exit status carries the intent
    // even if the message is lost. The first intent wins: a restart after a stop is neither
    // recorded nor sent.
    int expected = 0;
    if (!intent_status.compare_exchange_strong(expected, status)) {
      return;
    }
    if (!send_message({{"event", "intent"}, {"action", action}}, 250)) {
      BOOST_LOG(logging::warning) << "Could not flush supervisor " << action << " intent; using exit status "
                                  << status;
    }
  } catch (...) {
  }
}

// Any failing port marks the run as failed, but only a core listener's port has a bit to clear.
// The result of the send is not needed, as send_message() records a hard channel error itself.
void listener_failed(int port, const std::string &error) {
  listener_failed_flag = true;
  mask &= ~port_bit(port);
  if (supervised_flag) {
    // The cut counts bytes and may split a UTF-8 character; send_message() replaces the broken
    // remainder.
    send_message({{"event", "listener_failed"}, {"port", port}, {"error", error.substr(0, max_error_bytes)}}, 100);
  }
}

void send_listener_event(const std::string &event, boost::asio::ip::tcp::acceptor &acceptor) {
  // Taken first, so that the lookups, logging and sending below do not shift the time reported for
  // the event.
  const double monotonic = monotonic_seconds();
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) {
    throw boost::system::system_error(ec, "local_endpoint");
  }
  bool ipv6_only = false;
  if (endpoint.address().is_v6()) {
    boost::asio::ip::v6_only option;
    acceptor.get_option(option, ec);
    if (ec) {
      throw boost::system::system_error(ec, "get_option");
    }
    ipv6_only = option.value();
  }
  const auto timestamp = timestamp_text(std::chrono::system_clock::now());
  const auto address = address_text(endpoint.address());
  BOOST_LOG(logging::info) << "TCP " << event << " [" << address << "]:" << endpoint.port()
                           << " ipv6_only=" << (ipv6_only ? 1 : 0) << " timestamp=" << timestamp;
  if (supervised_flag) {
    const json message{{"event", event},         {"port", endpoint.port()},   {"address", address},
                       {"ipv6_only", ipv6_only}, {"inode", inode_text(acceptor.native_handle())},
                       {"monotonic", monotonic}, {"timestamp", timestamp}};
    // Stricter than listener_failed(): even a missed 100 ms deadline counts as a lost channel
    // here.
    if (!send_message(message, 100)) {
      channel_failed = true;
    }
  }
  // The bit is set only after the supervisor has been told, and an event such as "bound" does not
  // make the listener ready.
  if (event == "listening") {
    mask |= port_bit(endpoint.port());
  }
}

// Sets close-on-exec before reporting, so a program the host starts does not inherit the listening
// socket and keep its port in use.
void on_bound(boost::asio::ip::tcp::acceptor &acceptor) {
  const int fd = acceptor.native_handle();
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    throw boost::system::system_error(errno, boost::system::generic_category(), "listener CLOEXEC");
  }
  send_listener_event("bound", acceptor);
}

// Returns 1 with a message, 0 when there is nothing to read yet, and -1 when the channel is closed
// or broken or the message is not acceptable.
int receive_message(json &message) {
  char buffer[max_message_bytes];
  iovec io{buffer, sizeof(buffer)};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  const auto n = recvmsg(channel_fd.load(), &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  // A read of 0 bytes means the peer has closed. A datagram larger than the buffer is flagged
  // MSG_TRUNC, and since no control buffer is supplied, one that carries descriptors is flagged
  // MSG_CTRUNC; both are refused.
  if (n == 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    return -1;
  }
  return parse_message({buffer, static_cast<std::size_t>(n)}, message);
}

int parse_message(std::string_view datagram, json &message) {
  // Exceptions are turned off, so malformed text gives a discarded value. message is assigned only
  // on success and keeps its old content otherwise.
  auto parsed = json::parse(datagram.begin(), datagram.end(), nullptr, false, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return -1;
  }
  message = std::move(parsed);
  return 1;
}

bool is_start_command(const json &message) {
  // Other keys are ignored, and a command that is not a string simply compares unequal.
  const auto command = message.find("command");
  return command != message.end() && *command == "start";
}

} // namespace host_supervision
