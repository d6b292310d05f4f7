// Socket marking and datagram sending on loopback sockets, with a receiver that
// checks every datagram arrives once and in order; the kernel's refusals and
// partial sends are forced at the system-call seam. Also the packet timer.
#include "src/platform/linux/datagram.h"
#include "src/platform/linux/timer.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>

namespace {

using boost::asio::ip::make_address;
// Severity numbers as the captured log entries carry them; logged() compares them for equality, so
// a line written at another level does not count.
constexpr int error_level = 4, warning_level = 3;

// Looks for the prefix at position 0 only, so a caller can leave out the errno that the senders
// append to their messages.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &prefix) {
  for (const auto &e : log.entries()) {
    if (e.severity == severity && e.message.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Owns the descriptor and closes it at the end of the scope. It is built in place and not copied,
// since two copies would close the same descriptor. A marking handle has to be reset before its
// socket_t goes, because it writes its options back through the bare descriptor number.
struct socket_t {
  explicit socket_t(int family) : fd(socket(family, SOCK_DGRAM, 0)) {}
  ~socket_t() { close(fd); }
  int fd;
};

int get_int(int fd, int level, int option) {
  // -2 marks a value that was not read. -1 would not do, as it is a meaningful value for
  // IPV6_TCLASS.
  int value = -2;
  socklen_t len = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
  return value;
}

TEST(sockaddr_to_address_port, ipv4_ipv6_and_others) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(47998);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  inet_pton(AF_INET6, "fd00::1", &v6.sin6_addr);
  // A plain sockaddr is enough here: for a family other than IPv4 and IPv6 the code under test
  // reads nothing but sa_family.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  using result = std::pair<std::uint16_t, std::string>;
  EXPECT_EQ(platf::sockaddr_to_address_port(reinterpret_cast<sockaddr *>(&v4)), (result{47998, "192.0.2.7"}));
  EXPECT_EQ(platf::sockaddr_to_address_port(reinterpret_cast<sockaddr *>(&v6)), (result{9, "fd00::1"}));
  EXPECT_EQ(platf::sockaddr_to_address_port(&other), (result{0, ""}));
  EXPECT_EQ(platf::sockaddr_to_string(reinterpret_cast<sockaddr *>(&v4)), "192.0.2.7");
}

// The expected bytes are the DSCP value shifted past the two low bits: video 40 << 2 = 160, audio
// 48 << 2 = 192. Without dscp_tagging only the priority changes. An unknown type leaves the type
// of service alone, yet still gets priority 5, since everything that is not audio does.
TEST(enable_socket_qos, marks_and_restores_the_kernel_defaults) {
  const auto unknown = static_cast<platf::qos_data_type_e>(7);
  const struct {
    int family;
    const char *peer;
    platf::qos_data_type_e type;
    bool dscp;
    int tos, tclass, priority;  // read back while marked; -2: not asked
    bool unknown_logged;
  } cases[] = {
    {AF_INET, "192.0.2.1", platf::qos_data_type_e::video, true, 160, -2, 5, false},
    {AF_INET, "192.0.2.1", platf::qos_data_type_e::audio, true, 192, -2, 6, false},
    {AF_INET, "192.0.2.1", platf::qos_data_type_e::video, false, 0, -2, 5, false},
    {AF_INET, "192.0.2.1", unknown, true, 0, -2, 5, true},
    {AF_INET6, "fd00::1", platf::qos_data_type_e::video, true, 0, 160, 5, false},
    {AF_INET6, "::ffff:192.0.2.1", platf::qos_data_type_e::audio, true, 192, 0, 6, false},  // IPv4-mapped: IP_TOS
  };
  for (const auto &c : cases) {
    // Each row has a fresh socket and a single live handle, so the reset below takes the
    // process-wide handle count to zero and really writes the defaults back.
    socket_t s(c.family);
    vt::test::log_capture_t log;
    auto qos = platf::enable_socket_qos(s.fd, make_address(c.peer), 0, c.type, c.dscp);
    ASSERT_NE(qos, nullptr);
    // Compared with the expected flag rather than just required, so the known types must also stay
    // free of this error.
    EXPECT_EQ(logged(log, error_level, "Unknown traffic type: 7"), c.unknown_logged);
    EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), c.tos) << c.peer;
    if (c.tclass != -2) {
      EXPECT_EQ(get_int(s.fd, IPPROTO_IPV6, IPV6_TCLASS), c.tclass) << c.peer;
    }
    EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_PRIORITY), c.priority);
    qos.reset();
    // Back to the defaults: never TOS 0xFC from writing -1 into IP_TOS.
    EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 0) << c.peer;
    if (c.family == AF_INET6) {
      EXPECT_EQ(get_int(s.fd, IPPROTO_IPV6, IPV6_TCLASS), 0) << c.peer;
    }
    EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_PRIORITY), 0);
  }
}

// The handle count is per process, not per socket. Resetting the first handle takes it from 2 to 1
// and writes nothing; the second takes it to 0 and writes back its own list of options. Both
// handles mark the same socket, so that list is enough to clear it.
TEST(enable_socket_qos, restores_only_when_the_last_handle_goes) {
  socket_t s(AF_INET);
  auto first = platf::enable_socket_qos(s.fd, make_address("192.0.2.1"), 0, platf::qos_data_type_e::video, true);
  auto second = platf::enable_socket_qos(s.fd, make_address("192.0.2.2"), 0, platf::qos_data_type_e::video, true);
  first.reset();
  EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 160);
  EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_PRIORITY), 5);
  second.reset();
  EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 0);
  EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_PRIORITY), 0);
}

// Borrows the header and payload bytes, which must outlive the send. A null header means payload
// only: send() tests the pointer, not the size, when it decides whether to add a scatter entry for
// it.
platf::send_info_t one_datagram(const char *header, std::size_t header_size, const char *payload,
                                std::size_t payload_size, int fd, const boost::asio::ip::address &target,
                                std::uint16_t port, const boost::asio::ip::address &source) {
  platf::send_info_t info;
  info.header = reinterpret_cast<const std::uint8_t *>(header);
  info.header_size = header_size;
  info.payload = reinterpret_cast<const std::uint8_t *>(payload);
  info.payload_size = payload_size;
  info.native_socket = fd;
  info.target_address = target;
  info.target_port = port;
  info.source_address = source;
  return info;
}

// A bound loopback receiver that reads what arrived, with the sender's address.
struct receiver_t {
  explicit receiver_t(const char *address) : sock(std::strchr(address, ':') ? AF_INET6 : AF_INET) {
    // 4 MiB, because the tests send a whole run of up to 130 datagrams before they read the first,
    // and UDP drops what does not fit in the buffer. Forcing the size needs a privilege; the
    // result is not checked, so without it the socket keeps its default size.
    const int size = 4 << 20;
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    timeval tv{5, 0};  // every read has a deadline
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Zeroed, so the port is 0 and bind() picks a free one; getsockname() then tells which. No two
    // receivers compete for a fixed port.
    sockaddr_storage ss{};
    socklen_t len;
    if (std::strchr(address, ':')) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof(*a);
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof(*a);
    }
    EXPECT_EQ(bind(sock.fd, reinterpret_cast<sockaddr *>(&ss), len), 0);
    EXPECT_EQ(getsockname(sock.fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    // In host order, as the send structures want it; the sender converts it with htons.
    port = platf::sockaddr_to_address_port(reinterpret_cast<sockaddr *>(&ss)).first;
  }

  // The next datagram and who sent it; nullopt after the deadline.
  std::optional<std::pair<std::string, std::string>> next() {
    // Larger than a UDP datagram can be, so nothing is cut off. A run that wrongly arrived as one
    // large datagram would show up whole in the comparison.
    char buf[70000];
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(sock.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
      return std::nullopt;
    }
    return std::pair{std::string(buf, n), platf::sockaddr_to_string(reinterpret_cast<sockaddr *>(&from))};
  }

  // Nothing more is waiting.
  bool drained() {
    char c;
    // Does not block, so it does not wait out the receive deadline. If a datagram is there, this
    // call consumes it, which is why it comes last in a check.
    return recv(sock.fd, &c, 1, MSG_DONTWAIT) < 0;
  }

  socket_t sock;
  std::uint16_t port = 0;
};

TEST(send, one_datagram_leaves_from_the_chosen_source) {
  const struct {
    int family;
    const char *target, *source, *listen, *seen_from;
  } cases[] = {
    {AF_INET, "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"},
    {AF_INET6, "::1", "::1", "::1", "::1"},
  };
  for (const auto &c : cases) {
    receiver_t rx(c.listen);
    socket_t tx(c.family);
    const auto target = make_address(c.target), source = make_address(c.source);
    // With the header the message has two scatter entries that must arrive joined as one datagram
    // of 4 + 13 bytes; with null it has the payload entry alone.
    for (const char *header : {"HDR:", static_cast<const char *>(nullptr)}) {
      const std::string payload = "payload bytes";
      const auto info = one_datagram(header, header ? std::strlen(header) : 0, payload.data(), payload.size(), tx.fd,
                                     target, rx.port, source);
      ASSERT_TRUE(platf::send(info)) << c.target;
      const auto got = rx.next();
      ASSERT_TRUE(got) << c.target;
      EXPECT_EQ(got->first, std::string(header ? header : "") + payload);
      EXPECT_EQ(got->second, c.seen_from);
    }
  }
}

// The system calls as the kernel makes them, with faults added by the test.
struct fault_plan_t {
  // These count attempts, including the ones made to fail. The call positions below are compared
  // with the count before the call, so they start at 0, and -1 switches a fault off.
  int sendmsg_calls = 0, sendmmsg_calls = 0;
  // On a 64-bit system the source takes 32 bytes for IPv4 and 40 for IPv6, and the segment size
  // adds 24. A segmented run thus shows 56 or 64, a single datagram 32 or 40.
  std::vector<std::size_t> controllens;       // of every sendmsg
  int fail_sendmsg_from = -1;                 // this call and later ones fail with sendmsg_errno
  // Any errno but EAGAIN ends the segmented phase at once: as a refusal when nothing has gone out
  // yet, which leads on to sendmmsg, otherwise as a failure of the run.
  int sendmsg_errno = EIO;
  int eagain_sendmsg_at = -1;                 // this call reports EAGAIN once
  int short_sendmmsg_at = -1;                 // this call takes only `short_count` messages
  unsigned short_count = 0;
  int fail_sendmmsg_from = -1;                // this call and later ones fail with sendmmsg_errno
  // EAGAIN makes the sender poll and try again. Since every later call fails too, a plan with this
  // value also needs poll_fails, or the sender would loop for good.
  int sendmmsg_errno = EAGAIN;
  bool poll_fails = false;
};
// Global because the seam takes plain function pointers, which cannot carry state. Each test, and
// each table row, assigns a fresh plan before it sends.
fault_plan_t plan;

ssize_t planned_sendmsg(int fd, const msghdr *msg, int flags) {
  const int call = plan.sendmsg_calls++;
  // Recorded before any fault is applied, so the lengths of refused calls are kept as well.
  plan.controllens.push_back(msg->msg_controllen);
  // Happens once, because the retry arrives with the next call number.
  if (call == plan.eagain_sendmsg_at) {
    errno = EAGAIN;
    return -1;
  }
  if (plan.fail_sendmsg_from >= 0 && call >= plan.fail_sendmsg_from) {
    errno = plan.sendmsg_errno;
    return -1;
  }
  return ::sendmsg(fd, msg, flags);
}

int planned_sendmmsg(int fd, mmsghdr *msgs, unsigned int count, int flags) {
  const int call = plan.sendmmsg_calls++;
  if (plan.fail_sendmmsg_from >= 0 && call >= plan.fail_sendmmsg_from) {
    errno = plan.sendmmsg_errno;
    return -1;
  }
  if (call == plan.short_sendmmsg_at) {
    // The real call below then sends just the first messages and returns their number, so a
    // partial send is genuine: those datagrams do reach the receiver.
    count = std::min(count, plan.short_count);
  }
  return ::sendmmsg(fd, msgs, count, flags);
}

int planned_poll(pollfd *fds, nfds_t count, int timeout) {
  if (plan.poll_fails) {
    // wait_writable() takes any result other than 1 as a failed wait, so an interrupted poll ends
    // the send instead of being repeated.
    errno = EINTR;
    return -1;
  }
  return ::poll(fds, count, timeout);
}

class batch_test : public ::testing::Test {
protected:
  void SetUp() override {
    plan = {};
    platf::set_socket_calls_for_test({planned_sendmsg, planned_sendmmsg, planned_poll});
  }
  // Runs even when an assertion ends the test early, so the tests outside this fixture get the
  // real system calls back.
  void TearDown() override { platf::set_socket_calls_for_test(platf::system_socket_calls()); }

  // Whether this kernel segments UDP runs for us.
  static bool kernel_segments() {
    // The receiver only provides a valid destination and is not read. The probe calls ::sendmsg
    // directly, so it neither suffers the planned faults nor adds to their counts.
    receiver_t rx("127.0.0.1");
    socket_t tx(AF_INET);
    const int size = 10;
    char data[20] = {};
    iovec iov{data, sizeof(data)};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{&to, sizeof(to), &iov, 1, control, sizeof(control), 0};
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t seg = size;
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    return ::sendmsg(tx.fd, &msg, 0) == 20;
  }
};

// A run over payload buffers cut at a byte that is no block boundary.
struct run_t {
  static constexpr std::size_t header_size = 8, payload_size = 100, blocks = 130;
  // Each header is exactly 8 bytes, such as H000003|, and the array has one more for the
  // terminator that snprintf writes and append() leaves out.
  run_t() {
    for (std::size_t i = 0; i < blocks; ++i) {
      char h[header_size + 1];
      std::snprintf(h, sizeof(h), "H%06zu|", i);
      headers.append(h, header_size);
    }
    for (std::size_t i = 0; i < blocks * payload_size; ++i) {
      // The i / payload_size term shifts the pattern from block to block: block 0 starts with a,
      // block 1 with z, block 2 with y. Neighbouring datagrams therefore differ even without
      // headers, and a swap or a loss is noticed.
      payload.push_back(static_cast<char>('a' + (i * 7 + i / payload_size) % 26));
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.data());
    // The cut falls in block 12, which takes 34 bytes from the first buffer and 66 from the
    // second. The spans point into payload, so they are made after it has stopped growing, and it
    // must not change afterwards. As the two buffers are adjacent in memory, entries_t::add()
    // joins the pieces again.
    buffers = {{bytes, 1234}, {bytes + 1234, payload.size() - 1234}};
  }
  // The batch of `count` datagrams from `offset`, with or without the headers.
  platf::batched_send_info_t batch(bool with_headers, std::size_t offset, std::size_t count, int fd,
                                   const boost::asio::ip::address &target, std::uint16_t port) const {
    platf::batched_send_info_t info;
    // Points at the header of block 0 whatever the offset is, because the sender adds block_offset
    // itself when it indexes headers and payload.
    info.prefixes = with_headers ? reinterpret_cast<const std::uint8_t *>(headers.data()) : nullptr;
    info.prefix_size = with_headers ? header_size : 0;
    info.payload_buffers = buffers;
    info.block_size = payload_size;
    info.block_offset = offset;
    info.block_count = count;
    info.native_socket = fd;
    info.target_address = target;
    info.target_port = port;
    info.source_address = target;
    return info;
  }
  std::string datagram(std::size_t block, bool with_header) const {
    // Built from the flat strings, so the expectation does not depend on how the payload is split
    // into buffers.
    return (with_header ? headers.substr(block * header_size, header_size) : "") +
           payload.substr(block * payload_size, payload_size);
  }
  std::string headers, payload;
  std::vector<std::span<const std::uint8_t>> buffers;
};

// Receives `count` datagrams and checks they are blocks first.. of the run, in order.
void expect_delivered(receiver_t &rx, const run_t &run, std::size_t first, std::size_t count, bool headers) {
  for (std::size_t k = 0; k < count; ++k) {
    const auto got = rx.next();
    // Leaves this helper at the first missing datagram, so a loss costs one receive deadline
    // rather than one for each datagram that remains.
    ASSERT_TRUE(got) << "datagram " << k << " of " << count << " missing";
    ASSERT_EQ(got->first, run.datagram(first + k, headers)) << "datagram " << k;
  }
  EXPECT_TRUE(rx.drained()) << "more datagrams than sent";
}

TEST_F(batch_test, every_datagram_arrives_once_in_order) {
  const bool gso = kernel_segments();
  const struct {
    bool headers, refuse_segmentation;
    std::size_t offset, count;
    int sendmsg_calls_with_gso;  // expected when the kernel segments
  } cases[] = {
    {true, false, 0, 1, 1},     // one datagram: no segment-size message
    {true, false, 3, 100, 3},   // 43 + 43 + 14
    {false, false, 5, 100, 3},  // without headers: the chunks' bytes cut at the buffer boundary
    {false, false, 0, 43, 1},
    {true, true, 3, 100, 1},    // segmentation refused: all through sendmmsg (64 + 36)
    {false, true, 0, 130, 1},
  };
  for (const auto &c : cases) {
    for (const char *address : {"127.0.0.1", "::1"}) {
      plan = {};
      // Failing from call 0 means nothing has gone out by segmentation, the one state in which
      // send_batch() turns to sendmmsg.
      plan.fail_sendmsg_from = c.refuse_segmentation ? 0 : -1;
      const bool v6 = std::strchr(address, ':');
      receiver_t rx(address);
      socket_t tx(v6 ? AF_INET6 : AF_INET);
      const run_t run;
      const auto target = make_address(address);
      auto info = run.batch(c.headers, c.offset, c.count, tx.fd, target, rx.port);
      std::size_t sent = 0;
      info.blocks_sent = &sent;
      vt::test::log_capture_t log;
      ASSERT_TRUE(platf::send_batch(info)) << address << " " << c.count;
      EXPECT_EQ(sent, c.count);
      expect_delivered(rx, run, c.offset, c.count, c.headers);
      // Delivery is checked on every kernel; the number of calls is fixed only where segmentation
      // works.
      if (gso && !c.refuse_segmentation) {
        EXPECT_EQ(plan.sendmsg_calls, c.sendmsg_calls_with_gso) << c.count;
        EXPECT_EQ(plan.sendmmsg_calls, 0);
        // A lone datagram carries only the source; a run also the segment size.
        EXPECT_EQ(plan.controllens.front(), c.count == 1 ? (v6 ? 40u : 32u) : (v6 ? 64u : 56u));
      }
      if (c.refuse_segmentation) {
        // One refusal is enough: the segmented path is not tried again within the run.
        EXPECT_EQ(plan.sendmsg_calls, 1);
        // The count divided by 64 messages per call, rounded up: 100 datagrams need 2 calls, 130
        // need 3.
        EXPECT_EQ(plan.sendmmsg_calls, static_cast<int>((c.count + 63) / 64));
      }
    }
  }
}

// Once a segmented chunk has gone out, a later refusal ends the run without trying sendmmsg. In
// the first row call 0 sends 43 datagrams and call 1 fails, which is logged below warning level,
// so no line is expected. The other rows refuse segmentation at once and stop inside the sendmmsg
// phase.
TEST_F(batch_test, a_stopped_run_reports_where_to_resume) {
  const bool gso = kernel_segments();
  const struct {
    const char *what;
    bool needs_gso;
    int fail_sendmsg_from;  // -1: segmentation works
    int short_sendmmsg_at;
    unsigned short_count;
    int fail_sendmmsg_from;
    int sendmmsg_errno;
    bool poll_fails;
    std::size_t sent;
    const char *line;
  } cases[] = {
    {"offload stops after a chunk", true, 1, -1, 0, -1, 0, false, 43, nullptr},
    {"sendmmsg takes part, then the wait fails", false, 0, 0, 17, 1, EAGAIN, true, 17, "poll() failed: "},
    {"sendmmsg takes part, then fails", false, 0, 0, 30, 1, ENOBUFS, false, 30, "sendmmsg() failed: "},
    {"the wait fails before anything went out", false, 0, -1, 0, 0, EAGAIN, true, 0, "poll() failed: "},
  };
  for (const auto &c : cases) {
    if (c.needs_gso && !gso) {
      continue;  // this kernel does not segment
    }
    plan = {};
    plan.fail_sendmsg_from = c.fail_sendmsg_from;
    plan.short_sendmmsg_at = c.short_sendmmsg_at;
    plan.short_count = c.short_count;
    plan.fail_sendmmsg_from = c.fail_sendmmsg_from;
    plan.sendmmsg_errno = c.sendmmsg_errno;
    plan.poll_fails = c.poll_fails;
    receiver_t rx("127.0.0.1");
    socket_t tx(AF_INET);
    const run_t run;
    const auto target = make_address("127.0.0.1");
    constexpr std::size_t offset = 2, count = 100;
    auto info = run.batch(true, offset, count, tx.fd, target, rx.port);
    // A value no run can report, so the row that expects 0 passes only if send_batch() really
    // writes the count.
    std::size_t sent = 999;
    info.blocks_sent = &sent;
    vt::test::log_capture_t log;
    EXPECT_FALSE(platf::send_batch(info)) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
    if (c.line) {
      EXPECT_TRUE(logged(log, warning_level, c.line)) << c.what;
    }
    // The caller's fallback: the rest one by one, from the first unsent datagram.
    plan = {};
    // Blocks are numbered from the start of the buffers, so both offset and sent count: after 43
    // datagrams from block 2 the next one is block 45.
    for (std::size_t k = offset + sent; k < offset + count; ++k) {
      const auto one = one_datagram(run.headers.data() + k * run_t::header_size, run_t::header_size,
                                    run.payload.data() + k * run_t::payload_size, run_t::payload_size, tx.fd, target,
                                    rx.port, target);
      ASSERT_TRUE(platf::send(one));
    }
    // Checks both parts as one sequence: a count that is too low would show as a repeated block,
    // one too high as a gap.
    expect_delivered(rx, run, offset, count, true);
  }
}

TEST_F(batch_test, a_full_socket_is_waited_for) {
  receiver_t rx("127.0.0.1");
  socket_t tx(AF_INET);
  const run_t run;
  const auto target = make_address("127.0.0.1");
  // The first attempt reports EAGAIN, the real poll() finds the socket writable, and the second
  // attempt goes through.
  plan.eagain_sendmsg_at = 0;
  const std::string payload = "x";
  const auto one = one_datagram(nullptr, 0, payload.data(), 1, tx.fd, target, rx.port, target);
  ASSERT_TRUE(platf::send(one));
  ASSERT_EQ(rx.next()->first, "x");

  plan = {};
  // sent does not advance on EAGAIN, so the same chunk is built again. With segmentation the calls
  // are 43, EAGAIN, 43 and 14 datagrams, and the receiver shows that none is doubled or skipped.
  plan.eagain_sendmsg_at = 1;  // the second chunk of the run
  ASSERT_TRUE(platf::send_batch(run.batch(false, 0, 100, tx.fd, target, rx.port)));
  expect_delivered(rx, run, 0, 100, false);

  plan = {};
  plan.eagain_sendmsg_at = 0;
  plan.poll_fails = true;
  vt::test::log_capture_t log;
  EXPECT_FALSE(platf::send(one));
  EXPECT_TRUE(logged(log, warning_level, "poll() failed: "));
  // After a failed wait send() goes on to its general failure message, so both lines appear.
  EXPECT_TRUE(logged(log, warning_level, "sendmsg() failed: "));
}

TEST(high_precision_timer, splits_durations_and_sleeps_through_signals) {
  using namespace std::chrono;
  const struct {
    nanoseconds in;
    time_t sec;
    long nsec;
  } splits[] = {{1500ms, 1, 500'000'000}, {1ns, 0, 1}, {3s, 3, 0}};
  for (const auto &c : splits) {
    const timespec ts = platf::to_timespec(c.in);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
  }

  auto timer = platf::create_high_precision_timer();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->is_valid());
  // Zero and negative durations only have to return.
  timer->sleep_for(0ns);
  timer->sleep_for(-5ms);
  // Interrupted every 2 ms by a signal whose handler does not restart calls:
  // the sleep still lasts its whole duration.
  struct sigaction act {}, old {};
  // The flags stay zero, so SA_RESTART is not set and a signal interrupts a blocking sleep. The
  // empty handler is needed, as the default action of SIGALRM ends the process.
  act.sa_handler = [](int) {};
  sigaction(SIGALRM, &act, &old);
  itimerval every{{0, 2000}, {0, 2000}}, off{};
  setitimer(ITIMER_REAL, &every, nullptr);
  const auto start = steady_clock::now();
  timer->sleep_for(30ms);
  const auto slept = steady_clock::now() - start;
  // The interval timer is stopped before the old handler returns; otherwise a late signal could
  // meet the default action and end the test process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // Only a lower bound, since a busy machine may wake the thread late. About 15 signals fall
  // within the 30 ms, so a sleep that gave up at the first would last only about 2 ms.
  EXPECT_GE(slept, 30ms);
}

} // namespace
