// Ports, address origins and texts, and the control stream's ENet host.

#include "src/net/net.h"

#include "src/config/config.h"
#include "src/net/enet_host.h"
#include "src/net/testing/libenet_side.h"
#include "support/ports.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;

// Collects the text of every log record written while it lives.
class log_capture_t {
public:
  // The stream is a member, so the shared pointer gets a deleter that does nothing; a normal one
  // would free memory it does not own. Auto-flush puts each record into the string as it is
  // written, so text() can be read while the sink is still attached.
  log_capture_t() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&text_, [](std::ostream *) {}));
    backend->auto_flush(true);
    sink_ = boost::make_shared<sink_t>(backend);
    boost::log::core::get()->add_sink(sink_);
  }
  ~log_capture_t() {
    // Must run before the members die, since the logging core would otherwise keep a sink that
    // writes to a destroyed stream.
    boost::log::core::get()->remove_sink(sink_);
  }
  std::string text() const { return text_.str(); }

private:
  using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  // Declared before the sink, so it is destroyed after it.
  std::ostringstream text_;
  boost::shared_ptr<sink_t> sink_;
};

// Sets a configuration value for one test.
template <class T>
class scoped_value_t {
public:
  // The old value is saved in the initialiser list, before the body overwrites the target. The
  // destructor puts it back even when a failed ASSERT leaves the test early.
  scoped_value_t(T &target, T value) : target_(target), saved_(target) { target_ = value; }
  ~scoped_value_t() { target_ = saved_; }

private:
  // Held by reference, so the target must outlive this object.
  T &target_;
  T saved_;
};

TEST(NetPorts, ServicePortsFromDefaultBase) {
  // The literal ports below hold only for this base, for example 47989 - 5 = 47984 and 47989 + 21
  // = 48010. A changed default stops the test here instead of failing the whole list.
  ASSERT_EQ(config::core.port, 47989);
  const std::vector<int> offsets{net::offset_https, net::offset_http, net::offset_web_config, net::offset_video, net::offset_control, net::offset_audio, net::offset_rtsp};
  std::vector<int> ports;
  for (const int offset : offsets) {
    ports.push_back(net::port_from_offset(offset));
  }
  EXPECT_EQ(ports, (std::vector<int>{47984, 47989, 47990, 47998, 47999, 48000, 48010}));
}

TEST(NetPorts, PortsBelow1024AreWarnedAboutNotRefused) {
  // The value is spelled as a 16-bit integer because both constructor arguments must deduce the
  // same type.
  scoped_value_t base{config::core.port, std::uint16_t{1020}};
  struct case_t {
    int offset;
    int port;
    bool warned;
  };
  // The cases sit on both sides of the limit: 1020 + 3 = 1023 still warns, 1020 + 4 = 1024 does
  // not.
  for (const auto &c : {case_t{-5, 1015, true}, case_t{0, 1020, true}, case_t{3, 1023, true}, case_t{4, 1024, false}, case_t{21, 1041, false}}) {
    // A new capture for each case keeps an earlier warning from counting for a later port.
    log_capture_t log;
    EXPECT_EQ(net::port_from_offset(c.offset), c.port);
    const std::string line = "Port out of range: " + std::to_string(c.port);
    EXPECT_EQ(log.text().find(line) != std::string::npos, c.warned) << c.offset << ": " << log.text();
  }
}

TEST(NetOrigin, AddressTable) {
  struct case_t {
    const char *address;
    net::origin_e origin;
  };
  const case_t cases[] = {
    // loopback, also IPv4-mapped
    {"127.0.0.1", net::pc},
    {"127.255.255.254", net::pc},
    {"::1", net::pc},
    {"::ffff:127.0.0.1", net::pc},
    // private and link-local IPv4
    {"192.168.1.20", net::lan},
    {"172.16.0.1", net::lan},
    {"172.31.255.254", net::lan},
    {"10.1.2.3", net::lan},
    {"100.64.0.1", net::lan},
    {"100.127.255.254", net::lan},
    {"169.254.10.10", net::lan},
    {"::ffff:192.168.0.7", net::lan},
    // outside the private IPv4 ranges
    {"172.32.0.1", net::wan},
    {"172.15.255.255", net::wan},
    {"100.63.255.255", net::wan},
    {"100.128.0.1", net::wan},
    {"8.8.8.8", net::wan},
    {"::ffff:8.8.8.8", net::wan},
    {"0.0.0.0", net::wan},
    // network and broadcast addresses are no host addresses
    {"10.0.0.0", net::wan},
    {"10.255.255.255", net::wan},
    {"192.168.0.0", net::wan},
    {"192.168.255.255", net::wan},
    {"169.254.255.255", net::wan},
    {"127.0.0.0", net::wan},
    {"127.255.255.255", net::wan},
    // IPv6: unique local and link-local fe80::/64 only
    {"fd00::1", net::lan},
    {"fc00::", net::lan},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", net::lan},
    {"fe80::1", net::lan},
    {"fe80::1%2", net::lan},
    {"fe80::ffff:ffff:ffff:ffff", net::lan},
    {"fe80:0:0:1::1", net::wan},
    {"febf::1", net::wan},
    {"fe00::1", net::wan},
    {"2001:db8::1", net::wan},
    {"::", net::wan},
    {"::2", net::wan},
  };
  for (const auto &c : cases) {
    // Passing text selects the string overload, so parsing is exercised along with the
    // classification.
    EXPECT_EQ(net::origin_of_address(c.address), c.origin) << c.address;
  }
}

TEST(NetOrigin, TextThatIsNoAddressThrows) {
  // The parser wants the bare address: a trailing space or URL brackets are enough to make it
  // throw, as is a host name.
  for (const char *text : {"", "localhost", "192.168.1", "300.1.1.1", "1.2.3.4 ", "::g", "[::1]"}) {
    EXPECT_THROW(net::origin_of_address(text), boost::system::system_error) << '"' << text << '"';
  }
}

TEST(NetOrigin, EncryptionModeFollowsOrigin) {
  // The two modes get different values so that the result shows which setting was read.
  scoped_value_t lan_mode{config::stream.lan_encryption_mode, 1};
  scoped_value_t wan_mode{config::stream.wan_encryption_mode, 2};
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("127.0.0.1")), 1);
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("::ffff:10.0.0.2")), 1);
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("2001:db8::1")), 2);
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("10.255.255.255")), 2);
}

TEST(NetNames, OriginAndFamilyTexts) {
  EXPECT_EQ(net::origin_from_name("wan"), net::wan);
  EXPECT_EQ(net::origin_from_name("lan"), net::lan);
  // Matching is exact in case and length. Even "pc" arrives through the fallback, not through a
  // comparison of its own.
  for (const char *other : {"pc", "", "WAN", "lan "}) {
    EXPECT_EQ(net::origin_from_name(other), net::pc) << other;
  }
  EXPECT_EQ(net::origin_name(net::pc), "pc");
  EXPECT_EQ(net::origin_name(net::lan), "lan");
  EXPECT_EQ(net::origin_name(net::wan), "wan");
  // The enum has int as its fixed underlying type, so 7 is a valid value to cast, and it reaches
  // the default branch.
  EXPECT_EQ(net::origin_name(static_cast<net::origin_e>(7)), "wan");

  EXPECT_EQ(net::family_from_name("ipv4"), net::ipv4);
  for (const char *other : {"both", "", "IPV4", "ipv6"}) {
    EXPECT_EQ(net::family_from_name(other), net::both) << other;
  }
  EXPECT_EQ(net::family_name(net::ipv4), "ipv4");
  EXPECT_EQ(net::family_name(net::both), "both");
  EXPECT_EQ(net::any_address_text(net::ipv4), "0.0.0.0");
  EXPECT_EQ(net::any_address_text(net::both), "::");
}

TEST(NetAddress, NormalisedAndUrlTexts) {
  auto mapped = ip::make_address("::ffff:10.0.0.5");
  // This call takes a const reference and leaves the variable mapped, so the next call still has
  // something to normalise.
  EXPECT_EQ(net::normalized_address_text(mapped), "10.0.0.5");
  EXPECT_EQ(net::address_url_text(mapped), "10.0.0.5");
  EXPECT_TRUE(mapped.is_v4()) << "the caller's address is normalised in place";

  // The scope id of the loopback interface is looked up, not assumed, because the expected text
  // needs an index that resolves to the name "lo".
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto link_local = ip::address_v6::from_string("fe80::1");
  link_local.scope_id(lo);
  ip::address scoped{link_local};
  EXPECT_EQ(net::normalized_address_text(scoped), "fe80::1%lo");
  EXPECT_EQ(net::address_url_text(scoped), "[fe80::1%lo]");

  // With no interface name to find, the zone is printed as the number itself.
  link_local.scope_id(4000000000u);  // no such interface
  ip::address unknown{link_local};
  EXPECT_EQ(net::address_url_text(unknown), "[fe80::1%4000000000]");

  auto global = ip::address_v6::from_string("2001:db8::1");
  // For a global address the zone stays numeric, whether or not an interface with index 5 exists.
  global.scope_id(5);
  EXPECT_EQ(net::normalized_address_text(ip::address{global}), "2001:db8::1%5");
  ip::address plain = ip::make_address("2001:db8::1");
  EXPECT_EQ(net::address_url_text(plain), "[2001:db8::1]");
  // Address equality includes the scope id, so this would fail if normalising dropped it.
  EXPECT_EQ(net::normalize_address(ip::address{global}), ip::address{global}) << "scope id kept";
}

TEST(NetMdns, InstanceNames) {
  const std::string seventy(70, 'a');
  struct case_t {
    std::string host;
    std::string instance;
  };
  // The last case shows that the cut comes first: 62 letters, a space and an x make 64 characters,
  // the x is cut off, and the space left at position 63 turns into "-". In the case before it, the
  // first byte of a two-byte UTF-8 letter ends the name.
  const case_t cases[] = {
    {"my host", "my-host"},
    {"host.local", "host"},
    {"", "Vantorel"},
    {".x", "Vantorel"},
    {seventy, seventy.substr(0, 63)},
    {"Box-2 b_c", "Box-2-b"},
    {"caf\xc3\xa9", "caf"},
    {std::string(62, 'b') + " x", std::string(62, 'b') + "-"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::mdns_instance_name(c.host), c.instance) << c.host;
  }
}

// ---- ENet host ---------------------------------------------------------------

int int_option(int fd, int level, int name) {
  // If the query fails, -1 is returned and the caller's comparison fails too, as none of the
  // expected values is negative.
  int value = -1;
  socklen_t size = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(NetEnet, HostOnLoopbackCarriesQosMarks) {
  const auto port = vt::test::free_port();
  net::enet::address_t address;
  auto host = net::make_enet_host(net::ipv4, address, port, "127.0.0.1");
  ASSERT_TRUE(host);
  EXPECT_EQ(address.port, port);
  // The record must hold what was bound, which here is the bind_ip argument and not the
  // any-address.
  EXPECT_EQ(address.host, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(host->peers().size(), 128u);

  const int fd = host->native_socket();
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_INET);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0xB9);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_PRIORITY), 6);
  // Asks the kernel for the bound port, independently of what the host reported in its address
  // record.
  sockaddr_in bound{};
  socklen_t size = sizeof(bound);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size), 0);
  EXPECT_EQ(ntohs(bound.sin_port), port);
}

// With `both` the socket is IPv6 and takes IPv4 as well, marked for either.
TEST(NetEnet, BothFamilyIsOneDualStackSocketOnTheIpv6AnyAddress) {
  const auto port = vt::test::free_port();
  net::enet::address_t address;
  auto host = net::make_enet_host(net::both, address, port);
  ASSERT_TRUE(host);
  EXPECT_EQ(address.host, boost::asio::ip::make_address("::"));
  EXPECT_EQ(address.port, port);
  const int fd = host->native_socket();
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_INET6);
  // Zero means the IPv6 socket also takes IPv4 traffic, which arrives with mapped addresses.
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_TCLASS), 0xB9);
  // The IPv4 type of service is a separate option from the IPv6 traffic class, so a dual-stack
  // socket needs both for its packets to be marked in either family.
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0xB9);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_PRIORITY), 6);

  net::enet::address_t bad;
  // Unusable bind texts must end in an empty handle, not an exception: first text that is no
  // address, then an address of the wrong family.
  EXPECT_FALSE(net::make_enet_host(net::both, bad, vt::test::free_port(), "not an address"));
  EXPECT_FALSE(net::make_enet_host(net::ipv4, bad, vt::test::free_port(), "::1")) << "no IPv6 on an IPv4 socket";
}

TEST(NetEnet, TakenPortGivesEmptyHandle) {
  const auto port = vt::test::free_port();
  // A plain UDP socket holds the port on the same loopback address, so the host's own bind has to
  // fail.
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
  net::enet::address_t address;
  EXPECT_FALSE(net::make_enet_host(net::ipv4, address, port, "127.0.0.1"));
  close(taken);
  // Succeeding with the same arguments shows that the occupied port alone caused the failure
  // above. The temporary handle frees the host at the end of the statement.
  EXPECT_TRUE(net::make_enet_host(net::ipv4, address, port, "127.0.0.1")) << "free again";
}

// Freeing the host tells every connected client at once.
TEST(NetEnet, FreeDisconnectsConnectedPeers) {
  const auto port = vt::test::free_port();
  net::enet::address_t address;
  auto server = net::make_enet_host(net::ipv4, address, port, "127.0.0.1");
  ASSERT_TRUE(server);
  vt::test::libenet_side_t client(port, 1, 0);

  // One deadline covers both waits, so connecting and disconnecting together get ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The flag is taken by reference because servicing the client changes it while the loop runs; a
  // copy would never turn true.
  const auto wait_for = [&](const bool &flag) {
    while (!flag && std::chrono::steady_clock::now() < deadline) {
      net::enet::event_t event;
      // Both ends live on this thread and must be serviced in turn for the handshake to progress.
      // The null check matters in the second wait, when the server is already gone and only the
      // client is serviced.
      if (server && server->service(event, 5) < 0) {
        return false;
      }
      client.service(5);
    }
    return flag;
  };
  ASSERT_TRUE(wait_for(client.connected));
  // Runs the handle's deleter, enet_host_free, which calls disconnect_now on each peer before
  // deleting the host.
  server.reset();
  EXPECT_TRUE(wait_for(client.disconnected));
  net::enet_host_free(nullptr);
}

TEST(Net, RouteSourceAddressIsTheSideTheRoutesPick) {
  struct case_t {
    const char *peer, *expected;
  };
  const std::vector<case_t> cases = {
    {"127.0.0.1", "127.0.0.1"},
    {"127.0.0.5", "127.0.0.1"},
    {"not an address", ""},
    {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::route_source_address(c.peer), c.expected) << c.peer;
  }
}

} // namespace
