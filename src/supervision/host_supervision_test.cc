// Host supervision: a harness plays the supervisor over a socketpair in this
// process; the supervised servers and the start-up gate run on loopback.
//
// The supervision state is process-wide: each test starts from begin() or a
// cleared state and ends with end().

#include "src/http/http_server_testing.h"
#include "src/supervision/host_supervision.h"
#include "src/supervision/host_supervision_server.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/mail.h"

#include "support/ports.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace hs = host_supervision;
using http_server::testing::client_t;
using http_server::testing::get;
using http_server::testing::running_t;

// Collects every log record's message while it lives.
class log_capture_t {
public:
  using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

  log_capture_t() : stream_(boost::make_shared<std::ostringstream>()), sink_(boost::make_shared<sink_t>()) {
    // The backend writes into the same stream that text() copies, and flushing after each record
    // makes a line visible to has() as soon as it is logged.
    sink_->locked_backend()->add_stream(stream_);
    sink_->locked_backend()->auto_flush(true);
    boost::log::core::get()->add_sink(sink_);
    // Whoever adds a sink lowers the gate to what it accepts: everything.
    logging::detail::record_gate = 0;
  }
  ~log_capture_t() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::record_gate = saved_gate_;
  }

  std::string text() {
    // The locked backend is held during the copy, so a record logged by the watch thread cannot
    // change the stream halfway through.
    auto backend = sink_->locked_backend();
    return stream_->str();
  }
  bool has(const std::string &line) { return text().find(line) != std::string::npos; }
  // For lines written by another thread.
  bool wait_for(const std::string &line, std::chrono::milliseconds timeout = 60s) {
    // The text is looked at before the deadline is tested, so even a zero timeout gets one look.
    // The steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!has(line)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  boost::shared_ptr<std::ostringstream> stream_;
  boost::shared_ptr<sink_t> sink_;
  // Initialised before the constructor's body sets the gate to 0, so it holds the earlier value
  // that the destructor puts back.
  int saved_gate_ = logging::detail::record_gate.load();
};

// The supervisor's end of the channel; the host's end is named in the
// environment.
class supervisor_t {
public:
  supervisor_t() {
    int fds[2];
    // Created without flags on purpose for the tests: close-on-exec and non-blocking mode, checked
    // after the handshake, can then only have been set by begin().
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    host_fd_ = fds[0];
    peer_fd_ = fds[1];
    setenv(hs::fd_variable, std::to_string(host_fd_).c_str(), 1);
  }
  // Closes only the supervisor's end. The host's end belongs to begin() once adopted, and closing
  // its number here could hit a descriptor that has since been reused.
  ~supervisor_t() {
    hang_up();
    unsetenv(hs::fd_variable);
  }

  int host_fd() const { return host_fd_; }

  // One datagram as sent; nullopt after the time-out; "" at the end of the
  // stream (the host closed its end).
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 60s) {
    // A closed host end also wakes poll, and recv then returns 0, which gives "". After hang_up()
    // the descriptor is -1, which poll ignores, so a call would sit out the whole timeout and give
    // nullopt.
    pollfd p{peer_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    // One byte more than the limit: a datagram of 16385 bytes or more shows up as 16385 bytes
    // instead of being cut to a length that looks allowed.
    char buffer[hs::max_message_bytes + 1];
    const auto n = recv(peer_fd_, buffer, sizeof(buffer), 0);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

  // The next message that is not a heartbeat, parsed.
  json receive_event(std::chrono::milliseconds timeout = 60s) {
    // The timeout starts anew after each skipped heartbeat, so it bounds the silence and not the
    // whole call. A timeout and a closed channel both give a null value.
    for (;;) {
      const auto raw = receive(timeout);
      if (!raw || raw->empty()) {
        return nullptr;
      }
      auto message = json::parse(*raw);
      if (message["event"] != "heartbeat") {
        return message;
      }
    }
  }

  // MSG_NOSIGNAL turns a send to a closed host end into an ignored error; a SIGPIPE would end the
  // whole test process.
  void send(const std::string &raw) { ::send(peer_fd_, raw.data(), raw.size(), MSG_NOSIGNAL); }

  void hang_up() {
    if (peer_fd_ >= 0) {
      close(peer_fd_);
      // Marks the end as closed, so that the destructor does not close the same number a second
      // time after a test has hung up.
      peer_fd_ = -1;
    }
  }

private:
  int host_fd_ = -1;
  int peer_fd_ = -1;
};

// Spelled out by hand, members in key order and without blanks, so that tests compare the exact
// bytes and not just equal JSON. Base 1000 gives the ports 995, 1000, 1001 and 1021, in that
// order.
std::string expected_configuration(int base, const std::string &family = "ipv4") {
  std::string ports;
  const std::pair<const char *, int> listeners[] = {
      {"nvhttp_https", base - 5}, {"nvhttp_http", base}, {"confighttp_https", base + 1}, {"rtsp", base + 21}};
  for (const auto &[name, port] : listeners) {
    ports += std::string(ports.empty() ? "" : ",") + R"({"name":")" + name + R"(","port":)" + std::to_string(port) +
             R"(,"protocol":"tcp"})";
  }
  return R"({"address_family":")" + family + R"(","base_port":)" + std::to_string(base) +
         R"(,"event":"configuration","ports":[)" + ports + R"(],"schema":1})";
}

// Binds the singleton's abstract name; -1 with errno set when it is taken.
int claim_name(std::uint16_t base) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto name = hs::singleton_name(base);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name starts after a zero byte, which puts it in the abstract namespace: no file is made,
  // and the name is free again once the socket closes.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length must end with the name's last byte. In an abstract address every byte counts, so
  // passing the full structure size would bind a different, zero-padded name.
  if (bind(fd, reinterpret_cast<sockaddr *>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    // Kept across close(), which may overwrite errno; callers compare it with EADDRINUSE.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool name_free(std::uint16_t base) {
  // The probe holds the name for a moment itself, so it must not run while a begin() may be
  // claiming the same port. Any failure to bind counts as not free.
  const int fd = claim_name(base);
  if (fd >= 0) {
    close(fd);
  }
  return fd >= 0;
}

// Four acceptors on the core listeners' ports of a base port.
struct core_ports_t {
  explicit core_ports_t(int base) {
    // The order matches the bits of the ready mask: the acceptor at index i sets bit i. They
    // listen from here on, but the mask changes only when a test reports them with
    // send_listener_event().
    for (int offset : {-5, 0, 1, 21}) {
      auto &acceptor = acceptors.emplace_back(io);
      const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                    static_cast<std::uint16_t>(base + offset));
      acceptor.open(endpoint.protocol());
      acceptor.bind(endpoint);
      acceptor.listen();
    }
  }
  // Declared before the acceptors so that it is destroyed after them; they must not outlive their
  // context.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
};

class Supervision : public ::testing::Test {
protected:
  void SetUp() override {
    saved_port_ = config::core.port;
    saved_family_ = config::core.address_family;
    saved_settings_ = config::modified_config_settings;
    // begin() also compares the raw text of the port option with the base port, so a leftover
    // option would make it refuse the port chosen below.
    config::modified_config_settings.clear();
    config::core.port = vt::test::free_base_port();
    config::core.address_family = "ipv4";
    unsetenv(hs::fd_variable);
    if (!mail::hub) {
      mail::hub = mail::make_hub();
    }
    // The event that stop_requested() looks at. Raising it is how a test asks for a stop without a
    // supervisor.
    shutdown_ = mail::hub->event(mail::shutdown);
  }
  void TearDown() override {
    // First, so that the watch thread is joined before the configuration changes back. It also
    // covers tests whose begin() failed or never ran.
    hs::end();
    unsetenv(hs::fd_variable);
    config::core.port = saved_port_;
    config::core.address_family = saved_family_;
    config::modified_config_settings = saved_settings_;
  }

  int base() const { return config::core.port; }

  // begin() on its own thread, since it waits for the start command.
  static std::future<bool> begin_async() { return std::async(std::launch::async, [] { return hs::begin(); }); }

  // A supervised host past the start command.
  void handshake(supervisor_t &supervisor) {
    // A failed ASSERT leaves only this helper, not the calling test. The configuration arrives
    // before begin() waits for the command, so receiving it shows that the host got that far.
    auto started = begin_async();
    ASSERT_EQ(supervisor.receive(), expected_configuration(base()));
    supervisor.send(R"({"command":"start"})");
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(hs::supervised());
  }

  std::uint16_t saved_port_ = 0;
  std::string saved_family_;
  config::option_table_t saved_settings_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  // A member, so it records from before SetUp until after TearDown. It is never emptied within a
  // test: has() also finds lines from earlier cases of the same loop.
  log_capture_t log_;
};

// ---- the start handshake and the messages ------------------------------------

TEST_F(Supervision, HandshakeThenEveryHostMessageByteForByte) {
  supervisor_t supervisor;
  auto started = begin_async();
  ASSERT_EQ(supervisor.receive(), expected_configuration(base()));
  // The singleton is taken only after the start command.
  EXPECT_TRUE(name_free(base()));
  // The extra member is accepted, as only "command" decides.
  supervisor.send(R"({"command":"start","extra":1})");
  ASSERT_TRUE(started.get());
  EXPECT_TRUE(hs::supervised());
  // The adopted descriptor keeps its number, so the harness can read its flags from the same
  // process.
  EXPECT_EQ(fcntl(supervisor.host_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(supervisor.host_fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);

  // A second host on the same base port cannot claim it.
  EXPECT_EQ(claim_name(base()), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // Nothing has set the flag in this test, yet false is still sent: each call reports, not just a
  // change.
  hs::set_application_ready(false);
  EXPECT_EQ(supervisor.receive(), R"({"event":"application_ready","ready":false})");
  hs::set_application_ready(true);
  EXPECT_EQ(supervisor.receive(), R"({"event":"application_ready","ready":true})");
  EXPECT_TRUE(hs::application_ready());

  hs::listener_failed(base() + 1, std::string(3000, 'e'));
  const auto failed = json::parse(*supervisor.receive());
  EXPECT_EQ(failed, (json{{"event", "listener_failed"}, {"port", base() + 1}, {"error", std::string(2048, 'e')}}));
  // Checked before any intent is sent; from then on the intent's status would hide the failed
  // listener's 1.
  EXPECT_EQ(hs::exit_status(0), 1);

  // Text that is not UTF-8 goes out as U+FFFD.
  EXPECT_TRUE(hs::send_message({{"event", "note"}, {"text", "a\xff"}}, 100));
  EXPECT_EQ(supervisor.receive(), "{\"event\":\"note\",\"text\":\"a\xef\xbf\xbd\"}");
  // Too long: not sent, and the channel stays usable.
  EXPECT_FALSE(hs::send_message({{"event", "note"}, {"text", std::string(hs::max_message_bytes, 'x')}}, 100));
  // The text alone has 16384 bytes, so the JSON around it takes the message over the limit. Such a
  // refusal must not count as a lost channel.
  EXPECT_FALSE(hs::stop_requested());

  // The first intent wins; a second sends nothing.
  hs::send_intent("stop");
  EXPECT_EQ(supervisor.receive(), R"({"action":"stop","event":"intent"})");
  hs::send_intent("restart");
  hs::send_intent("bogus");
  // No listener_watch runs in this test, so no heartbeat can break the silence and plain receive()
  // will do. The unknown action must be as silent as the second intent.
  EXPECT_EQ(supervisor.receive(300ms), std::nullopt);
  EXPECT_EQ(hs::exit_status(0), hs::stop_status);
  // The recorded intent outranks a non-zero code too, not just 0.
  EXPECT_EQ(hs::exit_status(-1), hs::stop_status);

  hs::end();
  EXPECT_FALSE(hs::supervised());
  EXPECT_FALSE(hs::application_ready());
  EXPECT_EQ(supervisor.receive(), "");  // the host closed the channel
  EXPECT_TRUE(name_free(base()));
  EXPECT_EQ(hs::exit_status(0), hs::stop_status);  // kept after end()
}

TEST_F(Supervision, BadStartCommandsEndStartUp) {
  // A valid start command apart from its length, so only the size limit can be the reason for
  // refusing it.
  const std::string oversized = R"({"command":"start","pad":")" + std::string(hs::max_message_bytes, 'x') + "\"}";
  struct case_t {
    std::string datagram, message;
  } cases[] = {
      {R"({"command":"Start"})", "Expected supervisor start command"},
      {R"({"cmd":"start"})", "Expected supervisor start command"},
      {R"({"command":1})", "Expected supervisor start command"},
      {R"([{"command":"start"}])", "Invalid or closed supervisor channel before start"},
      {R"({"command":"start")", "Invalid or closed supervisor channel before start"},
      {R"({"command":"start"} // note)", "Invalid or closed supervisor channel before start"},
      {oversized, "Invalid or closed supervisor channel before start"},
      {"", "Supervisor disconnected before start"},  // hangs up instead
  };
  for (const auto &c : cases) {
    // A new pair for each case, because begin() closes the host's end when the handshake fails.
    supervisor_t supervisor;
    auto started = begin_async();
    ASSERT_TRUE(supervisor.receive()) << c.message;
    if (c.datagram.empty()) {
      supervisor.hang_up();
    } else {
      supervisor.send(c.datagram);
    }
    // get() waits until begin() has returned, so the checks below see its finished clean-up.
    EXPECT_FALSE(started.get()) << c.datagram;
    EXPECT_TRUE(log_.has(c.message)) << c.datagram;
    EXPECT_FALSE(hs::supervised());
    EXPECT_EQ(hs::exit_status(-1), -1);
    // The name is claimed only after a valid start command, so a failed handshake must leave it
    // free.
    EXPECT_TRUE(name_free(base()));
    // Skipped after a hang-up: the harness has no end left to read, and receive() would wait for
    // its full 60 seconds.
    if (!c.datagram.empty()) {
      EXPECT_EQ(supervisor.receive(), "") << "the host closes its end";
    }
  }
}

TEST_F(Supervision, LargestMessageIsAccepted) {
  std::string start = R"({"command":"start","pad":")";
  // The 2 is for the closing quote and brace. The opening text has 26 bytes, so 16356 letters
  // bring the datagram to exactly 16384.
  start += std::string(hs::max_message_bytes - start.size() - 2, 'x') + "\"}";
  ASSERT_EQ(start.size(), hs::max_message_bytes);
  supervisor_t supervisor;
  auto started = begin_async();
  ASSERT_TRUE(supervisor.receive());
  supervisor.send(start);
  EXPECT_TRUE(started.get());
}

TEST_F(Supervision, StopWhileWaitingForStartEndsQuietly) {
  supervisor_t supervisor;
  auto started = begin_async();
  ASSERT_TRUE(supervisor.receive());
  // begin() is still waiting for the command here, so it has to notice the shutdown event as well
  // as the channel.
  shutdown_->raise(true);
  EXPECT_FALSE(started.get());
  // Part of the text logged for a wrong command. A requested stop is no supervisor error and must
  // not be logged as one.
  EXPECT_FALSE(log_.has("supervisor start"));
  EXPECT_EQ(supervisor.receive(), "");
}

TEST_F(Supervision, BadDescriptorsAreRefusedAndLeftOpen) {
  // One descriptor for each way to miss the requirement: wrong socket type twice, no socket at
  // all, right type without a peer, and wrong address family.
  int stream[2], dgram[2], pipe_fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int unconnected = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  // fd is -1 where the text itself must be refused. "3x" and "+3" are there because a lenient
  // number reader would take both as 3, and the last value does not fit an int.
  struct case_t {
    std::string value;
    int fd;
  } cases[] = {
      {"", -1},           {"abc", -1}, {"3x", -1},
      {"-1", -1},         {"+3", -1},  {"99999999999", -1},
      {std::to_string(stream[0]), stream[0]},
      {std::to_string(dgram[0]), dgram[0]},
      {std::to_string(pipe_fds[0]), pipe_fds[0]},
      {std::to_string(unconnected), unconnected},
      {std::to_string(tcp), tcp},
  };
  for (const auto &c : cases) {
    // An empty value still counts as naming a supervisor: begin() must fail and not fall back to
    // an unsupervised run.
    setenv(hs::fd_variable, c.value.c_str(), 1);
    // Called directly, unlike in the handshake tests: the descriptor is refused before there is
    // anything to wait for.
    EXPECT_FALSE(hs::begin()) << c.value;
    EXPECT_TRUE(log_.has("QUELLARIS_SUPERVISOR_FD must be a connected Unix SOCK_SEQPACKET socket")) << c.value;
    EXPECT_EQ(hs::exit_status(-1), -1);
    EXPECT_TRUE(name_free(base()));
    if (c.fd >= 0) {
      EXPECT_NE(fcntl(c.fd, F_GETFD), -1) << "not adopted, so left open: " << c.value;
    }
  }
  for (int fd : {stream[0], stream[1], dgram[0], dgram[1], pipe_fds[0], pipe_fds[1], unconnected, tcp}) {
    close(fd);
  }
}

// ---- configuration checks and the singleton -------------------------------------

TEST_F(Supervision, BasePortAndFamilyChecks) {
  // The edge ports 6 and 65514 that pass are in the next test.
  struct case_t {
    // The listeners span base - 5 to base + 21. Port 5 would give port 0 and 65515 would give
    // 65536, while 6 gives 1 and 65514 gives 65535, the two ends of the valid range.
    int port;
    std::string family;
    bool ok;
  } cases[] = {
      {base(), "ipv4", true}, {base(), "both", true},   {5, "ipv4", false},      {65515, "ipv4", false},
      {0, "ipv4", false},     {base(), "ipv6", false}, {base(), "IPv4", false}, {base(), "", false},
  };
  for (const auto &c : cases) {
    config::core.port = static_cast<std::uint16_t>(c.port);
    config::core.address_family = c.family;
    EXPECT_EQ(hs::begin(), c.ok) << c.port << " " << c.family;
    // The passing cases must stay first in the table. The log is not cleared between cases, so
    // after the first refusal has() stays true and a later passing case would fail here.
    EXPECT_EQ(log_.has("Invalid core listener port family or address family"), !c.ok) << c.port;
    // Gives up the singleton, since the next case may claim the same base port again.
    hs::end();
  }
}

TEST_F(Supervision, EdgeBasePortsGiveTheirListenerPorts) {
  for (int port : {6, 65514}) {
    config::core.port = static_cast<std::uint16_t>(port);
    // Another process on the machine may hold one of these fixed ports' names, which would fail
    // begin() for a reason this test is not about.
    if (!name_free(static_cast<std::uint16_t>(port))) {
      continue;
    }
    supervisor_t supervisor;
    auto started = begin_async();
    EXPECT_EQ(supervisor.receive(), expected_configuration(port));
    supervisor.send(R"({"command":"start"})");
    EXPECT_TRUE(started.get());
    hs::end();
  }
}

TEST_F(Supervision, PortOptionTextMustSpellTheBasePort) {
  const int p = base();
  char hex_lower[16], hex_upper[16];
  std::snprintf(hex_lower, sizeof(hex_lower), "0x%x", p);
  std::snprintf(hex_upper, sizeof(hex_upper), "0x%X", p);
  // Accepted are decimal digits, also with leading zeros (not read as octal) or in double quotes,
  // and hex after a small "0x" with digits of either case. A sign, "0X", single quotes, a second
  // number or a lone quote is refused.
  struct case_t {
    std::string text;
    bool ok;
  } cases[] = {
      {std::to_string(p), true},
      {"\"" + std::to_string(p) + "\"", true},
      {"000" + std::to_string(p), true},
      {hex_lower, true},
      {hex_upper, true},
      // Blanks around the number are what the number reader ignores too,
      // such as those a trailing comment leaves in the file's raw text.
      {" " + std::to_string(p), true},
      {config::parse_config("port = " + std::to_string(p) + "  # note")["port"], true},
      {"\" " + std::to_string(p) + "\t\" ", true},
      {"0X" + std::string(hex_lower + 2), false},
      {"+" + std::to_string(p), false},
      {std::to_string(p) + " 1", false},
      {std::to_string(p + 1), false},
      {std::to_string(p + 65536), false},  // would be the same port in 16 bits
      {"-" + std::to_string(p), false},
      {"0x", false},
      {"", false},
      {"\"", false},
      {"99999999999", false},
      {"'" + std::to_string(p) + "'", false},
  };
  for (const auto &c : cases) {
    // Only the option's text changes; config::core.port stays p. The check is whether the text
    // still spells the port in use.
    config::modified_config_settings["port"] = c.text;
    EXPECT_EQ(hs::begin(), c.ok) << c.text;
    // As in the table of base ports, the accepted spellings have to come before the refused ones.
    EXPECT_EQ(log_.has("Invalid base port configuration; refusing a default or truncated port"), !c.ok) << c.text;
    hs::end();
  }
}

TEST_F(Supervision, SingletonRefusesASecondHostWithoutSupervisor) {
  // Without the variable there is no command to wait for, so begin() can run on this thread.
  ASSERT_TRUE(hs::begin());
  EXPECT_FALSE(hs::supervised());
  EXPECT_EQ(claim_name(base()), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // Sends are no-ops without a supervisor and do not mark anything failed.
  EXPECT_FALSE(hs::send_message({{"event", "x"}}, 10));
  EXPECT_FALSE(hs::stop_requested());
  hs::send_intent("stop");
  // Without a supervisor the intent is not recorded either; otherwise the status would be 90.
  EXPECT_EQ(hs::exit_status(0), 0);
  // Releases the name, which the test then claims for itself to play the other host.
  hs::end();

  // The other way round: the name is held elsewhere, so start-up stops.
  const int other = claim_name(base());
  ASSERT_GE(other, 0);
  EXPECT_FALSE(hs::begin());
  EXPECT_TRUE(log_.has("Cannot acquire host singleton for base port " + std::to_string(base()) + ": " +
                       std::strerror(EADDRINUSE)));
  EXPECT_EQ(hs::exit_status(-1), -1);
  close(other);
}

// ---- channel loss and intents ----------------------------------------------------

TEST_F(Supervision, AnyDatagramOrHangUpAfterStartLosesTheChannel) {
  for (const bool hang_up : {false, true}) {
    supervisor_t supervisor;
    handshake(supervisor);
    EXPECT_FALSE(hs::stop_requested());
    if (hang_up) {
      supervisor.hang_up();
    } else {
      // The very command that started the host is no longer allowed: after the handshake the
      // supervisor has nothing more to say, so any datagram counts as a lost channel.
      supervisor.send(R"({"command":"start"})");
    }
    // The watch thread raises the event, so the test waits for it. view() leaves it raised for the
    // checks below, and pop() takes it down at the end of the turn.
    EXPECT_TRUE(shutdown_->view(60s)) << "shutdown raised";
    EXPECT_TRUE(hs::stop_requested());
    // Returns at once because of the stop, without using up its 10 seconds.
    EXPECT_FALSE(hs::wait_core_listeners());
    EXPECT_FALSE(hs::send_message({{"event", "x"}}, 10));
    // Waited for, since the watch thread may write the line only after raising the event.
    EXPECT_TRUE(log_.wait_for("Supervisor channel lost; shutting down managed host"));
    hs::end();  // well within the grace period of the forced exit
    // The fixture keeps this event for both turns; still raised, it would make the next turn start
    // with a stop requested.
    shutdown_->pop();
  }
}

TEST_F(Supervision, RestartIntentGives91) {
  supervisor_t supervisor;
  handshake(supervisor);
  hs::send_intent("restart");
  EXPECT_EQ(supervisor.receive(), R"({"action":"restart","event":"intent"})");
  // Comes too late to change the status: the first intent stays at 91.
  hs::send_intent("stop");
  EXPECT_EQ(hs::exit_status(0), hs::restart_status);
}

// ---- listener events, the ready mask and the start-up wait ----------------------

TEST_F(Supervision, ListenerEventsCarryEveryMember) {
  supervisor_t supervisor;
  handshake(supervisor);
  boost::asio::io_context io;
  for (const std::string address : {"127.0.0.1", "::1"}) {
    boost::asio::ip::tcp::acceptor acceptor(io);
    // Port 0 lets the system choose a free port, which lies off the base layout, so the events are
    // sent without touching the ready mask.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    if (endpoint.address().is_v6()) {
      // Set explicitly, because the default for IPv6 sockets is a system setting and the test
      // expects ipv6_only to be true.
      acceptor.set_option(boost::asio::ip::v6_only(true));
    }
    acceptor.bind(endpoint);
    // Taken before the event is sent and compared again afterwards, so the reported time must lie
    // between two readings of the same clock.
    const double before = hs::monotonic_seconds();
    hs::on_bound(acceptor);
    EXPECT_EQ(fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const auto bound = supervisor.receive_event();
    struct stat status {};
    // The inode identifies the socket itself. It travels as decimal text, so the number is turned
    // into a string for the comparison.
    fstat(acceptor.native_handle(), &status);
    EXPECT_EQ(bound["event"], "bound");
    EXPECT_EQ(bound["port"], acceptor.local_endpoint().port());
    EXPECT_EQ(bound["address"], address);
    EXPECT_EQ(bound["ipv6_only"], address == "::1");
    EXPECT_EQ(bound["inode"], std::to_string(status.st_ino));
    EXPECT_TRUE(bound["monotonic"].is_number_float());
    EXPECT_GE(bound["monotonic"].get<double>(), before);
    EXPECT_LE(bound["monotonic"].get<double>(), hs::monotonic_seconds());
    EXPECT_TRUE(std::regex_match(bound["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // The seven members are event, port, address, ipv6_only, inode, monotonic and timestamp; the
    // count catches one that is added unnoticed.
    EXPECT_EQ(bound.size(), 7u);
    acceptor.listen();
    hs::send_listener_event("listening", acceptor);
    const auto listening = supervisor.receive_event();
    EXPECT_EQ(listening["event"], "listening");
    EXPECT_EQ(listening.size(), 7u);
    EXPECT_TRUE(log_.has("TCP listening [" + address + "]:" + std::to_string(acceptor.local_endpoint().port()) +
                         " ipv6_only=" + (address == "::1" ? "1" : "0") + " timestamp="))
        << log_.text();
  }
  EXPECT_EQ(hs::ready_mask(), 0u) << "ports off the base layout touch no bit";
}

TEST_F(Supervision, TimestampFormat) {
  using namespace std::chrono;
  // Midnight UTC of that day. The 89 ms must come out as "089": without the padding, ".89" would
  // read as 890 ms.
  const sys_days day = year(2021) / 3 / 4;
  EXPECT_EQ(hs::timestamp_text(day + 5h + 6min + 7s + 89ms), "2021-03-04T05:06:07.089Z");
  EXPECT_EQ(hs::timestamp_text(day), "2021-03-04T00:00:00.000Z");
}

TEST_F(Supervision, ReadyMaskAndTheStartUpWaitWithoutSupervisor) {
  ASSERT_TRUE(hs::begin());
  core_ports_t ports(base());
  for (std::size_t i = 0; i < ports.acceptors.size(); ++i) {
    EXPECT_FALSE(hs::listeners_ready());
    hs::send_listener_event("listening", ports.acceptors[i]);
    // Each listener adds the next bit, so the mask grows through 1, 3, 7 and 15, and only 15 makes
    // listeners_ready() true.
    EXPECT_EQ(hs::ready_mask(), (2u << i) - 1);
  }
  EXPECT_TRUE(hs::listeners_ready());
  EXPECT_TRUE(hs::wait_core_listeners());
  EXPECT_EQ(hs::exit_status(0), 0);

  hs::listener_failed(base(), "gone");
  // The base port is the second listener, with bit value 2, so its failure takes the mask from 15
  // to 13.
  EXPECT_EQ(hs::ready_mask(), 13u);
  EXPECT_EQ(hs::exit_status(0), 1);
  // Sets the bit again, so that the refusals below can only come from the requested stop.
  hs::send_listener_event("listening", ports.acceptors[1]);

  // All four listen but a stop is requested.
  shutdown_->raise(true);
  EXPECT_FALSE(hs::listeners_ready());
  EXPECT_FALSE(hs::wait_core_listeners());
  shutdown_->pop();
}

TEST_F(Supervision, StartUpWaitGivesUpAfterTenSeconds) {
  ASSERT_TRUE(hs::begin());
  // Nothing ever listens, so this call takes the full 10 seconds.
  EXPECT_FALSE(hs::wait_core_listeners());
  EXPECT_TRUE(log_.has("Core listeners did not become ready within 10 seconds"));
  // The wait raised the shutdown event itself when it gave up, and the status below becomes 1
  // although listener_failed() was never called.
  EXPECT_TRUE(shutdown_->peek());
  EXPECT_EQ(hs::exit_status(0), 1);
  shutdown_->pop();
}

// ---- supervised servers ------------------------------------------------------------

using plain_server_t = running_t<hs::server<http_server::server_t>>;

TEST_F(Supervision, SupervisedServerReportsOnceAndBeatsEverySecond) {
  supervisor_t supervisor;
  handshake(supervisor);
  {
    // The inner block destroys the server while the channel is still open. The wait after it is
    // longer than the one-second beat, so a timer that survived would be noticed.
    plain_server_t server;
    server.server.config().port = static_cast<std::uint16_t>(base());
    server.server.resource("^/$", "GET", [](auto res, auto) { res->write(200, "ok"); });
    server.start();
    // The order is fixed: "bound" comes from after_bind(), before the server listens, and
    // "listening" from the first accept().
    EXPECT_EQ(supervisor.receive_event()["event"], "bound");
    const auto listening = supervisor.receive_event();
    EXPECT_EQ(listening["event"], "listening");
    EXPECT_EQ(listening["port"], base());
    // The server runs on the base port, the second core listener, so its bit has the value 2.
    EXPECT_EQ(hs::ready_mask(), 2u);
    // Each connection makes the server call accept() again, and with it the watch's start(), which
    // must then do nothing.
    for (int i = 0; i < 3; ++i) {
      client_t client(server.port());
      client.send(get("/"));
      EXPECT_EQ(client.read_reply()->body, "ok");
    }
    // Read with receive(), because receive_event() would skip the heartbeat this test is after.
    const auto beat = json::parse(*supervisor.receive(60s));
    EXPECT_EQ(beat["event"], "heartbeat");
    EXPECT_EQ(beat["port"], base());
    EXPECT_TRUE(beat["monotonic"].is_number_float());
    EXPECT_EQ(beat.size(), 3u);
    // Accepting more connections sent no second "listening".
    EXPECT_EQ(supervisor.receive_event(100ms), nullptr);
  }
  // Destroyed: no heartbeat follows.
  EXPECT_EQ(supervisor.receive(1500ms), std::nullopt);
}

TEST_F(Supervision, UnsupervisedServerSetsItsBitWithoutHeartbeat) {
  ASSERT_TRUE(hs::begin());
  plain_server_t server;
  server.server.config().port = static_cast<std::uint16_t>(base() + 1);
  server.start();
  client_t client(server.port());  // an accept has run since listening
  // base + 1 belongs to the third listener, bit value 4. Connecting first makes sure that
  // accept(), which reports "listening", has run on the server's thread.
  EXPECT_EQ(hs::ready_mask(), 4u);
  EXPECT_TRUE(log_.has("TCP bound [127.0.0.1]:" + std::to_string(base() + 1)));
  EXPECT_TRUE(log_.has("TCP listening [127.0.0.1]:" + std::to_string(base() + 1)));
  EXPECT_TRUE(server.server.watch().started());
  // started() is true all the same: the watch marks itself and reports before it asks whether
  // there is a supervisor.
  EXPECT_EQ(server.server.watch().heartbeat(), nullptr);
}

TEST_F(Supervision, StopRequestedAtBindKeepsTheServerFromListening) {
  ASSERT_TRUE(hs::begin());
  shutdown_->raise(true);
  // Used without running_t, so that start() runs on this thread and its exception can be caught
  // here.
  hs::server<http_server::server_t> server;
  server.config().address = "127.0.0.1";
  try {
    server.start();
    ADD_FAILURE() << "start() returned";
  } catch (const boost::system::system_error &e) {
    // after_bind() reports "bound" first and only then sees the stop and throws, so accept() never
    // runs. That is why the log has the one line and not the other.
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_TRUE(log_.has("TCP bound [127.0.0.1]:"));
  EXPECT_FALSE(log_.has("TCP listening"));
  EXPECT_FALSE(server.acceptor().is_open());
  shutdown_->pop();
}

// ---- the start-up gate ---------------------------------------------------------------

// The body ends with the connection, and the header says so.
const std::string initializing =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    "Initializing\n";

class Gate : public Supervision {
protected:
  // A template, since the plain and the TLS server are different types. The default resource
  // answers 404 to tell an ungated unknown path from the gate's 503.
  template <class S>
  static void add_routes(S &server) {
    server.resource("^/serverinfo$", "GET", [](auto res, auto) { res->write(200, "info"); });
    server.resource("^/api/readiness$", "GET", [](auto res, auto) { res->write(200, "readiness"); });
    server.resource("^/api/password$", "POST", [](auto res, auto) { res->write(200, "password"); });
    server.resource("^/api/apps$", "GET", [](auto res, auto) { res->write(200, "apps"); });
    server.default_resource("GET", [](auto res, auto) { res->write(404, "none"); });
  }

  static std::string exchange(std::uint16_t port, bool tls, const std::string &request) {
    client_t client(port, tls);
    client.send(request);
    // Reads until the server closes the connection, so this suits the gate's refusals, and
    // comparing the whole text also proves the close.
    return client.read_all();
  }

  static std::string body_of(std::uint16_t port, bool tls, const std::string &request) {
    client_t client(port, tls);
    client.send(request);
    // Reads a single reply, because a served route may leave the connection open and reading to
    // its end might then not return.
    const auto reply = client.read_reply();
    return reply ? reply->body : "";
  }
};

// The explicit zero length tells the server that no body follows, so it has nothing to wait for.
const std::string post_password = "POST /api/password HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";

TEST_F(Gate, GameStreamStyleServersRefuseEveryRouteUntilReady) {
  ASSERT_TRUE(hs::begin());
  running_t<hs::server<http_server::server_t>> plain;
  running_t<hs::server<http_server::tls_server_t>> tls(http_server::testing::certs().cert,
                                                       http_server::testing::certs().key);
  add_routes(plain.server);
  add_routes(tls.server);
  // Comes after add_routes(), because only routes already registered get wrapped. The empty
  // allow-list lets none of them through early.
  hs::guard_routes(plain.server, {});
  hs::guard_routes(tls.server, {});
  plain.start();
  tls.start();
  for (const auto &[port, secure] : {std::pair{plain.port(), false}, std::pair{tls.port(), true}}) {
    // Includes an unknown path and the password route: without an allow-list both get the same
    // 503, as the default resource is gated too and the password route has no early pass.
    for (const auto &request : {get("/serverinfo"), get("/api/readiness"), get("/no/such/route"), post_password}) {
      EXPECT_EQ(exchange(port, secure, request), initializing) << request;
    }
  }
  // There is no supervisor in this test, so the flag is only stored and no send can fail and clear
  // it again.
  hs::set_application_ready(true);
  for (const auto &[port, secure] : {std::pair{plain.port(), false}, std::pair{tls.port(), true}}) {
    EXPECT_EQ(body_of(port, secure, get("/serverinfo")), "info");
    EXPECT_EQ(body_of(port, secure, get("/no/such/route")), "none");
  }
  // A stop requested: refused again, whatever the route.
  shutdown_->raise(true);
  // application_ready() is still true here; the stop outranks it.
  EXPECT_EQ(exchange(plain.port(), false, get("/serverinfo")), initializing);
  EXPECT_EQ(exchange(tls.port(), true, get("/serverinfo")), initializing);
  shutdown_->pop();
}

TEST_F(Gate, WebStyleServerServesItsAllowListEarly) {
  ASSERT_TRUE(hs::begin());
  running_t<hs::server<http_server::server_t>> web;
  add_routes(web.server);
  // Gets the pattern text as registered, not the requested path, so it has to repeat the patterns
  // of add_routes() exactly.
  hs::guard_routes(web.server, [](const std::string &pattern, const std::string &method) {
    return (method == "GET" && pattern == "^/api/readiness$") || (method == "POST" && pattern == "^/api/password$");
  });
  web.start();
  const auto port = web.port();
  // Served although no core listener has reported yet: of the two allowed routes, only the
  // password one waits for them.
  EXPECT_EQ(body_of(port, false, get("/api/readiness")), "readiness");
  EXPECT_EQ(exchange(port, false, get("/api/apps")), initializing);
  EXPECT_EQ(exchange(port, false, get("/nothing")), initializing);  // the default is never early
  // POST /api/password waits for all four core listeners.
  EXPECT_EQ(exchange(port, false, post_password), initializing);
  core_ports_t ports(base());
  for (auto &acceptor : ports.acceptors) {
    // Reporting is what counts; that the four sockets already listen has not opened the route by
    // itself.
    hs::send_listener_event("listening", acceptor);
  }
  EXPECT_EQ(body_of(port, false, post_password), "password");
  // The listeners open only the password route. Routes off the allow-list keep waiting for
  // application_ready().
  EXPECT_EQ(exchange(port, false, get("/api/apps")), initializing);

  hs::set_application_ready(true);
  EXPECT_EQ(body_of(port, false, get("/api/apps")), "apps");

  shutdown_->raise(true);
  // The allow-list is no help once a stop is requested: both early routes are refused like the
  // rest.
  EXPECT_EQ(exchange(port, false, get("/api/readiness")), initializing);
  EXPECT_EQ(exchange(port, false, post_password), initializing);
  shutdown_->pop();
}

} // namespace
