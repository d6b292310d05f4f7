// The guest proxy on loopback: sessions and their port blocks, and through a
// running session the RTSP, UDP and TCP relays between a client on 127.0.0.1
// and a fake guest on 127.0.0.2, with a stranger on 127.0.0.3. The relay's
// deadlines follow a clock the tests move; every relay cycle reads it once,
// which is how a test knows that the relay has looked at what it sent.
#include "src/testing/log_capture.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/testing/fake_guest.h"
#include "src/vm/testing/loopback.h"

#include "support/ports.h"
#include "support/sim_clock.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vm::testing;
using vm::GuestEndpoint;
using vm::GuestProxyManager;

// A clock for the manager that counts how often it is read.
class counted_clock_t {
public:
  GuestProxyManager::clock_fn fn() {
    return [this] {
      ++reads_;
      return clock_.now();
    };
  }
  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
  std::uint64_t reads() const { return reads_; }
  // Waits until the clock was read `n` more times. A relay cycle reads it
  // right after its poll and then serves what the poll found, so after three
  // reads the relay has served everything that reached it before the call.
  bool wait_reads(std::uint64_t n, std::chrono::seconds timeout = 20s) const {
    const auto target = reads_ + n;
    for (const auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (reads_ >= target) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

private:
  vt::test::sim_clock_t clock_;
  std::atomic<std::uint64_t> reads_{0};
};

// The reply of a connection until the peer closes it or a whole RTSP message arrived.
std::string read_rtsp_reply(int fd, std::chrono::milliseconds timeout = 20s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const auto header = got.find("\r\n\r\n");
    if (header != std::string::npos) {
      std::size_t length = 0;
      if (const auto at = got.find("Content-Length: "); at != std::string::npos && at < header) {
        length = std::stoul(got.substr(at + 16));
      }
      if (got.size() >= header + 4 + length) {
        return got;
      }
    }
    if (!wait_readable(fd, 100ms)) {
      continue;
    }
    char bytes[4096];
    const auto n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) {
      break;
    }
    got.append(bytes, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer closed the connection (end of stream or reset) within the time-out.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!wait_readable(fd, 100ms)) {
      continue;
    }
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return true;
    }
  }
  return false;
}

bool still_open(int fd) {
  char byte;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Binding the port now succeeds for TCP and UDP on every address.
bool port_free(int port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    if (!bound_socket(type, "0.0.0.0", static_cast<std::uint16_t>(port))) {
      return false;
    }
  }
  return true;
}

class GuestProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    const int base = vt::test::free_base_port();
    start_ = base - 5;
    end_ = base + 18;  // four blocks of six
    manager_.init(start_, end_);
  }

  // A session of VM 0 in front of the fake guest; its base port is start_.
  std::int32_t start_guest_session() {
    const auto id = manager_.start_session(0, guest_.endpoint());
    EXPECT_GE(id, 1);
    return id;
  }

  int start_ = 0;
  int end_ = 0;
  counted_clock_t clock_;
  fake_guest_t guest_;
  GuestProxyManager manager_{clock_.fn()};
};

TEST_F(GuestProxyTest, EachVmGetsItsOwnBlockWhileItFitsElseTheLowestFreeOne) {
  const auto endpoint = guest_.endpoint();
  struct case_t {
    std::int32_t vm_id;
    int base;  // offset from start_, -1: refused
  };
  // Blocks at +0, +6, +12, +18; VM 7's own block lies beyond the range.
  const case_t cases[] = {{0, 0}, {3, 18}, {7, 6}, {-1, -1}, {2, 12}, {9, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.vm_id);
    const auto id = manager_.create_session(c.vm_id, endpoint, false);
    if (c.base < 0) {
      EXPECT_EQ(id, -1);
      continue;
    }
    ASSERT_GE(id, 1);
    EXPECT_EQ(manager_.https_port(id), start_ + c.base + 4);
    EXPECT_EQ(manager_.http_port(id), start_ + c.base + 5);
    EXPECT_EQ(manager_.session_for_vm(c.vm_id), -1);  // not running
  }
  // A freed block goes to the next VM that needs one.
  ASSERT_TRUE(manager_.stop_vm(3));
  const auto id = manager_.create_session(9, endpoint, false);
  EXPECT_EQ(manager_.https_port(id), start_ + 18 + 4);
  EXPECT_FALSE(manager_.stop_vm(3));
  EXPECT_EQ(manager_.https_port(12345), -1);
  EXPECT_EQ(manager_.http_port(12345), -1);
}

TEST_F(GuestProxyTest, RefusesEndpointsItCannotRelayTo) {
  const auto good = guest_.endpoint();
  const std::vector<std::pair<const char *, std::function<void(GuestEndpoint &)>>> cases = {
    {"port 0", [](GuestEndpoint &e) { e.video_port = 0; }},
    {"port 65536", [](GuestEndpoint &e) { e.https_port = 65536; }},
    {"negative port", [](GuestEndpoint &e) { e.control_port = -1; }},
    {"IPv6", [](GuestEndpoint &e) { e.address = "::1"; }},
    {"a NUL", [](GuestEndpoint &e) { e.address = std::string("127.0.0.2\0.9", 11); }},
    {"three parts", [](GuestEndpoint &e) { e.address = "127.0.2"; }},
    {"a name", [](GuestEndpoint &e) { e.address = "localhost"; }},
    {"empty", [](GuestEndpoint &e) { e.address.clear(); }},
  };
  for (const auto &[name, change] : cases) {
    SCOPED_TRACE(name);
    auto endpoint = good;
    change(endpoint);
    EXPECT_EQ(manager_.create_session(1, endpoint, false), -1);
  }
  EXPECT_GE(manager_.create_session(1, good, false), 1);
}

TEST_F(GuestProxyTest, InitTakesOnlyARangeOfPorts) {
  const auto endpoint = guest_.endpoint();
  GuestProxyManager fresh(clock_.fn());
  EXPECT_EQ(fresh.create_session(0, endpoint, false), -1);  // not initialised
  for (const auto &[first, last] : std::vector<std::pair<int, int>>{{0, 100}, {-6, 100}, {1000, 65536}, {2000, 1999}}) {
    fresh.init(first, last);
    EXPECT_EQ(fresh.create_session(0, endpoint, false), -1) << first << ".." << last;
  }
  fresh.init(start_, start_);  // accepted, but no block fits
  EXPECT_EQ(fresh.create_session(0, endpoint, false), -1);
  fresh.init(start_, end_);
  const auto id = fresh.create_session(0, endpoint, false);
  ASSERT_GE(id, 1);
  fresh.init(start_, end_);  // the same range keeps the sessions
  EXPECT_EQ(fresh.https_port(id), start_ + 4);
  fresh.init(start_, end_ - 6);  // another range stops them
  EXPECT_EQ(fresh.https_port(id), -1);
  fresh.stop_all();
  EXPECT_EQ(fresh.create_session(0, endpoint, false), -1);
  fresh.stop_all();  // twice is fine
}

TEST_F(GuestProxyTest, SessionsRestartOnlyForAnotherGuest) {
  auto endpoint = guest_.endpoint();
  const auto id = manager_.create_session(0, endpoint, false);
  ASSERT_GE(id, 1);
  EXPECT_EQ(manager_.create_session(0, endpoint, false), id);
  EXPECT_TRUE(manager_.session_stop_flag(id).expired());  // not running
  EXPECT_TRUE(manager_.list_sessions().empty());
  EXPECT_FALSE(manager_.ensure_session(id + 100));
  ASSERT_TRUE(manager_.ensure_session(id));
  EXPECT_EQ(manager_.session_for_vm(0), id);
  EXPECT_TRUE(manager_.ensure_session(id));
  const auto flag = manager_.session_stop_flag(id).lock();
  ASSERT_TRUE(flag);

  endpoint.token = "another token";
  EXPECT_EQ(manager_.start_session(0, endpoint), id);
  EXPECT_EQ(manager_.session_stop_flag(id).lock(), flag);  // not restarted

  const auto sessions = manager_.list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, id);
  EXPECT_EQ(sessions[0].vm_id, 0);
  EXPECT_EQ(sessions[0].guest_address, guest_ip);
  EXPECT_EQ(sessions[0].guest_rtsp_port, endpoint.rtsp_port);
  EXPECT_EQ(sessions[0].host_rtsp_port, start_);
  EXPECT_EQ(sessions[0].host_video_port, start_ + 1);
  EXPECT_EQ(sessions[0].host_audio_port, start_ + 2);
  EXPECT_EQ(sessions[0].host_control_port, start_ + 3);
  EXPECT_EQ(sessions[0].host_https_port, start_ + 4);
  EXPECT_EQ(sessions[0].host_http_port, start_ + 5);
  EXPECT_TRUE(sessions[0].active);

  const auto url = "rtspenc://" + endpoint.address + ":" + std::to_string(endpoint.rtsp_port) + "/x";
  EXPECT_EQ(manager_.rewrite_session_url(id, url), "rtsp://0.0.0.0:" + std::to_string(start_) + "/x");
  EXPECT_EQ(manager_.rewrite_session_url(id + 100, url), url);

  // Another domain behind the same address is another guest: a new session on the same ports.
  endpoint.domain_uuid = "another";
  const auto replaced = manager_.start_session(0, endpoint);
  ASSERT_GE(replaced, 1);
  EXPECT_NE(replaced, id);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(manager_.https_port(id), -1);
  EXPECT_EQ(manager_.https_port(replaced), start_ + 4);
  EXPECT_EQ(manager_.session_for_vm(0), replaced);
  EXPECT_TRUE(manager_.stop_session(replaced));
  EXPECT_FALSE(manager_.stop_session(replaced));
  EXPECT_EQ(manager_.session_for_vm(0), -1);
}

TEST_F(GuestProxyTest, APortHeldElsewhereFailsTheStartAndFreesTheOthers) {
  auto blocker = tcp_listener(client_ip, static_cast<std::uint16_t>(start_ + 4));
  ASSERT_TRUE(blocker);
  vt::test::log_capture_t log;
  EXPECT_EQ(manager_.start_session(0, guest_.endpoint()), -1);
  bool logged = false;
  for (const auto &e : log.entries()) {
    if (e.severity == 4 && e.message.starts_with("Failed to start VM proxy session ") &&
        e.message.ends_with(": bind/listen failed")) {
      const auto number = e.message.substr(33, e.message.size() - 33 - 20);
      logged = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
  blocker.reset();
  for (int port = start_; port < start_ + 6; ++port) {
    EXPECT_TRUE(port_free(port)) << port;
  }
  EXPECT_EQ(manager_.session_for_vm(0), -1);
  // Once the port is free the same call succeeds.
  EXPECT_GE(manager_.start_session(0, guest_.endpoint()), 1);
}

TEST_F(GuestProxyTest, RtspRepliesAnnounceTheRelayPortsHoweverTheyArrive) {
  start_guest_session();
  const auto e = guest_.endpoint();
  const auto v = std::to_string(e.video_port);
  const auto a = std::to_string(e.audio_port);
  const auto c = std::to_string(e.control_port);
  const auto hv = std::to_string(start_ + 1);
  const auto ha = std::to_string(start_ + 2);
  const auto hc = std::to_string(start_ + 3);
  const std::string body = "a=fmtp:97 server_port=" + c + "\r\n";
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nTransport: server_port=" + v + "-" + a +
                            ";client_port=" + a + "\r\nX-Other: server_port=" + c + ";server_port=" + v +
                            "1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string expected_body = "a=fmtp:97 server_port=" + hc + "\r\n";
  const std::string expected = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nTransport: server_port=" + hv + "-" + a +
                               ";client_port=" + ha + "\r\nX-Other: server_port=" + hc + ";server_port=" + v +
                               "1\r\nContent-Length: " + std::to_string(expected_body.size()) + "\r\n\r\n" +
                               expected_body;
  ASSERT_EQ(body.size(), expected_body.size());  // equal port lengths keep the Content-Length right

  const auto split_at = [&](std::vector<std::size_t> cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const auto cut : cuts) {
      pieces.push_back(reply.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(reply.substr(from));
    return pieces;
  };
  const auto first_port = reply.find("server_port=") + 12;
  const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
    {"whole", {reply}},
    {"inside a port number", split_at({first_port + 2})},
    {"inside the prefix", split_at({first_port - 5})},
    {"inside the empty line", split_at({reply.find("\r\n\r\n") + 3})},
    {"inside the body", split_at({reply.size() - 5, reply.size() - 2})},
  };
  auto client = tcp_connect(client_ip, static_cast<std::uint16_t>(start_));
  ASSERT_TRUE(client);
  std::string requests;
  int cseq = 0;
  const auto exchange = [&](std::vector<std::string> pieces, std::function<void()> between) {
    guest_.script_reply(std::move(pieces), std::move(between));
    // The client's own ports, and a guest port too, reach the guest as they were sent.
    const auto request = "SETUP rtsp://host/video RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                         "\r\nTransport: client_port=" + v + "-" + a + ";server_port=" + c + "\r\n\r\n";
    requests += request;
    ASSERT_TRUE(send_all(client.get(), request));
    EXPECT_EQ(read_rtsp_reply(client.get()), expected);
  };
  for (const auto &[name, pieces] : cases) {
    SCOPED_TRACE(name);
    // Each piece waits until the relay has read the one before.
    exchange(pieces, [&] { ASSERT_TRUE(clock_.wait_reads(3)); });
  }
  {
    SCOPED_TRACE("one byte per segment");
    std::vector<std::string> bytes;
    for (const char ch : reply) {
      bytes.emplace_back(1, ch);
    }
    exchange(bytes, {});
  }
  EXPECT_TRUE(guest_.wait([&](const fake_guest_t &g) { return g.rtsp_received_locked().size() >= requests.size(); }));
  EXPECT_EQ(guest_.rtsp_received(), requests);
}

TEST_F(GuestProxyTest, AnRtspReplyBeyond64KiBClosesItsConnection) {
  start_guest_session();
  // Two replies back to back: the first arrives; the second never ends its header.
  const std::string first = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  guest_.script_reply({first + "RTSP/1.0 200 OK\r\nX-Pad: " + std::string(70000, 'x')});
  auto client = tcp_connect(client_ip, static_cast<std::uint16_t>(start_));
  ASSERT_TRUE(send_all(client.get(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_EQ(read_rtsp_reply(client.get()), first);
  EXPECT_TRUE(closed_by_peer(client.get()));

  // A Content-Length beyond the limit is refused at once.
  guest_.script_reply({"RTSP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n"});
  auto second = tcp_connect(client_ip, static_cast<std::uint16_t>(start_));
  ASSERT_TRUE(send_all(second.get(), "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_TRUE(closed_by_peer(second.get()));
}

TEST_F(GuestProxyTest, DatagramsFlowBetweenTheRtspClientAndTheGuestOnly) {
  start_guest_session();
  auto client = udp_socket(client_ip);
  auto stranger = udp_socket(stranger_ip);
  ASSERT_TRUE(client && stranger);
  const auto video = static_cast<std::uint16_t>(start_ + 1);

  // No RTSP client yet: nobody's datagrams reach the guest.
  ASSERT_TRUE(send_to(client.get(), "too early", client_ip, video));
  ASSERT_TRUE(clock_.wait_reads(3));
  auto rtsp = tcp_connect(client_ip, static_cast<std::uint16_t>(start_));
  ASSERT_TRUE(guest_.wait([](const fake_guest_t &g) { return g.rtsp_accepted_locked() == 1; }));

  // Every length goes both ways unchanged, on each of the three ports.
  const std::size_t lengths[] = {0, 1, 1392, 65507};
  std::size_t expected_records = 0;
  for (int index = 0; index < 3; ++index) {
    const auto port = static_cast<std::uint16_t>(start_ + 1 + index);
    for (const auto length : lengths) {
      SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(length));
      const std::string payload(length, static_cast<char>('a' + index));
      ASSERT_TRUE(send_to(client.get(), payload, client_ip, port));
      const auto echo = receive(client.get(), 20s);
      ASSERT_TRUE(echo.received);
      EXPECT_EQ(echo.bytes, payload);
      EXPECT_EQ(ntohs(echo.from.sin_port), port);
      ++expected_records;
    }
  }
  auto records = guest_.datagrams();
  ASSERT_EQ(records.size(), expected_records);
  EXPECT_EQ(records[0].index, 0);
  EXPECT_EQ(records[0].bytes, "");  // "too early" was dropped, not delayed
  EXPECT_EQ(ntohs(records[0].from.sin_port), video);

  // A stranger cannot take the stream over: its datagram goes nowhere, and
  // the guest's next one still reaches the client.
  ASSERT_TRUE(send_to(stranger.get(), "stranger", client_ip, video));
  ASSERT_TRUE(send_to(client.get(), "mine", client_ip, video));
  const auto echo = receive(client.get(), 20s);
  ASSERT_TRUE(echo.received);
  EXPECT_EQ(echo.bytes, "mine");
  records = guest_.datagrams();
  ASSERT_EQ(records.size(), expected_records + 1);
  EXPECT_EQ(records.back().bytes, "mine");
  EXPECT_FALSE(receive(stranger.get(), 0ms).received);

  // The same client from another source port becomes the port's client.
  auto moved = udp_socket(client_ip);
  ASSERT_TRUE(send_to(moved.get(), "moved", client_ip, video));
  const auto moved_echo = receive(moved.get(), 20s);
  ASSERT_TRUE(moved_echo.received);
  EXPECT_EQ(moved_echo.bytes, "moved");
  // What the guest sends by itself goes there too.
  ASSERT_TRUE(send_to(guest_.udp_fd(0), "from the guest", client_ip, video));
  EXPECT_EQ(receive(moved.get(), 20s).bytes, "from the guest");
}

TEST_F(GuestProxyTest, The257thConnectionIsClosedAtOnce) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048) {
    GTEST_SKIP() << "needs 2048 open files, the limit is " << files.rlim_cur;
  }
  start_guest_session();
  const auto http = static_cast<std::uint16_t>(start_ + 5);
  std::vector<fd_t> clients;
  // In small groups, so that the relay's listen backlog never overflows.
  while (clients.size() < 256) {
    for (int i = 0; i < 16; ++i) {
      clients.push_back(tcp_connect(client_ip, http));
      ASSERT_TRUE(clients.back());
    }
    const int count = static_cast<int>(clients.size());
    ASSERT_TRUE(guest_.wait([count](const fake_guest_t &g) { return g.http_accepted_locked() == count; }));
  }
  auto extra = tcp_connect(client_ip, http);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_by_peer(extra.get()));
  // The others still carry bytes.
  for (const auto *fd : {&clients.front(), &clients.back()}) {
    ASSERT_TRUE(send_all(fd->get(), "ping"));
    ASSERT_TRUE(wait_readable(fd->get(), 20s));
    char bytes[8];
    EXPECT_EQ(::recv(fd->get(), bytes, sizeof bytes, 0), 4);
  }
  // A closed connection frees its place.
  clients.pop_back();
  auto another = tcp_connect(client_ip, http);
  ASSERT_TRUE(guest_.wait([](const fake_guest_t &g) { return g.http_accepted_locked() == 257; }));
  ASSERT_TRUE(send_all(another.get(), "pong"));
  ASSERT_TRUE(wait_readable(another.get(), 20s));
}

TEST_F(GuestProxyTest, AGuestPortThatNeverAnswersClosesTheClientAfterFiveSeconds) {
  // A listener whose queue is full drops new connection requests unanswered.
  auto silent = tcp_listener(guest_ip, 0, 1);
  ASSERT_TRUE(silent);
  const auto silent_port = local_port(silent.get());
  auto filler1 = tcp_connect(guest_ip, silent_port);
  auto filler2 = tcp_connect(guest_ip, silent_port);
  ASSERT_TRUE(filler1 && filler2);
  auto endpoint = guest_.endpoint();
  endpoint.https_port = silent_port;
  ASSERT_GE(manager_.start_session(0, endpoint), 1);

  auto client = tcp_connect(client_ip, static_cast<std::uint16_t>(start_ + 4));
  ASSERT_TRUE(client);
  ASSERT_TRUE(clock_.wait_reads(3));
  clock_.advance(4999ms);
  ASSERT_TRUE(clock_.wait_reads(3));
  EXPECT_TRUE(still_open(client.get()));
  clock_.advance(1ms);
  EXPECT_TRUE(closed_by_peer(client.get()));
}

TEST_F(GuestProxyTest, AChunkTheClientDoesNotTakeWithin15SecondsClosesTheConnection) {
  auto listener = tcp_listener(guest_ip);
  auto endpoint = guest_.endpoint();
  endpoint.http_port = local_port(listener.get());
  ASSERT_GE(manager_.start_session(0, endpoint), 1);
  // A client that reads nothing, with a small window so that the relay soon holds a chunk it cannot send.
  auto client = bound_socket(SOCK_STREAM, client_ip, 0);
  const int small = 4096;
  setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto relay = address(client_ip, static_cast<std::uint16_t>(start_ + 5));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&relay), sizeof relay), 0);
  ASSERT_TRUE(wait_readable(listener.get(), 20s));
  fd_t guest_side(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  ASSERT_TRUE(guest_side);
  const auto unsent = [&] {
    int bytes = 0;
    ioctl(guest_side.get(), SIOCOUTQ, &bytes);
    return bytes;
  };
  // The guest writes until nothing moves: its unsent bytes stay the same over
  // several relay cycles, so the relay holds a chunk the client does not take.
  const std::string block(65536, 'z');
  for (int stable = 0, last = -1; stable < 6;) {
    while (::send(guest_side.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_TRUE(clock_.wait_reads(3));
    const int now_unsent = unsent();
    stable = now_unsent == last ? stable + 1 : 0;
    last = now_unsent;
  }
  // Every chunk so far was read before the clock moved, so 14 s keep it open.
  clock_.advance(14s);
  ASSERT_TRUE(clock_.wait_reads(3));
  EXPECT_TRUE(still_open(guest_side.get()));
  // The relay's send buffer to the client may still grow now and then (the
  // kernel enlarges it on a window probe's answer) and let the relay finish
  // its chunk and read the next after the clock moved; a read freeing little
  // of a large receive buffer changes no window the guest sees. Such a chunk
  // has its own 15 s, so the close is awaited over a few more of them.
  clock_.advance(1s);
  for (int extra = 0;; ++extra) {
    ASSERT_TRUE(clock_.wait_reads(3));
    if (closed_by_peer(guest_side.get(), 2s)) {
      break;
    }
    ASSERT_LT(extra, 5) << "the relay kept a chunk the client never took";
    clock_.advance(15s);
  }
}

TEST_F(GuestProxyTest, AStopEndsTheRelayPromptly) {
  const auto id = start_guest_session();
  auto client = tcp_connect(client_ip, static_cast<std::uint16_t>(start_ + 5));
  ASSERT_TRUE(guest_.wait([](const fake_guest_t &g) { return g.http_accepted_locked() == 1; }));

  // Raising the run's flag alone ends the relay thread, which closes its sockets.
  const auto flag = manager_.session_stop_flag(id).lock();
  ASSERT_TRUE(flag);
  flag->store(true);
  EXPECT_TRUE(closed_by_peer(client.get(), 2s));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_.stop_session(id));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_FALSE(static_cast<bool>(tcp_connect(client_ip, static_cast<std::uint16_t>(start_))));

  // A stop of a busy relay joins it as quickly.
  const auto again = start_guest_session();
  auto busy = tcp_connect(client_ip, static_cast<std::uint16_t>(start_ + 5));
  ASSERT_TRUE(busy);
  ASSERT_TRUE(clock_.wait_reads(2));
  const auto stopping = std::chrono::steady_clock::now();
  manager_.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(manager_.https_port(again), -1);
  EXPECT_TRUE(closed_by_peer(busy.get(), 2s));
}

} // namespace
