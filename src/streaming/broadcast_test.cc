// The broadcast context on loopback: its sockets bound on the base port's
// offsets, the clients' pings from real UDP sockets, the context's end and a
// second start on the same ports.
#include "src/streaming/broadcast.h"

#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/streaming/fec.h"
#include "src/testing/log_capture.h"
#include "tests/support/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Sends nothing; without a timer the video broadcast thread ends at once,
// which these tests do not need.
class null_io_t : public stream::broadcast_io_t {
public:
  bool send_batch(const platf::batched_send_info_t &) override { return true; }
  bool send(const platf::send_info_t &) override { return true; }
  std::unique_ptr<platf::high_precision_timer> create_high_precision_timer() override { return nullptr; }
};

class Broadcast : public ::testing::Test {
protected:
  void SetUp() override {
    fec_init();  // start-up does it once before any session
    mail::hub = mail::make_hub();
    config::core.port = vt::test::free_base_port();
    stream::set_broadcast_bind_address_for_test("127.0.0.1");
    stream::set_broadcast_io_factory([] { return std::make_unique<null_io_t>(); });
    stream::set_app_running_probe([] { return 1; });  // keeps the control thread serving
  }
  void TearDown() override {
    stream::set_broadcast_io_factory({});
    stream::set_app_running_probe({});
    stream::set_broadcast_bind_address_for_test({});
  }

  // A client socket on loopback.
  struct client_t {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t port() const { return socket.local_endpoint().port(); }
    void send(std::uint16_t to, std::string_view bytes) {
      socket.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(asio::ip::make_address("127.0.0.1"), to));
    }
  };

  // Waits for the ping on another thread while `client` pings every few
  // milliseconds (as a client pings every 500 ms) until the wait returns.
  int wait_while_pinging(stream::broadcast_ctx_t &ctx, stream::socket_e kind, const std::string &payload, bool v2,
                         udp::endpoint &peer, const std::function<void()> &ping) {
    auto result = std::async(std::launch::async, [&] {
      return stream::wait_for_initial_ping(ctx, kind, payload, v2, peer, 20s);
    });
    while (result.wait_for(5ms) != std::future_status::ready) {
      ping();
    }
    return result.get();
  }
};

TEST_F(Broadcast, PingsOfBothVersionsGiveTheSessionItsPeer) {
  auto ref = stream::broadcast().ref();
  ASSERT_TRUE(ref);
  const std::uint16_t video_port = net::port_from_offset(9), audio_port = net::port_from_offset(11);
  const std::string payload = "0123456789ABCDEF";

  // Version 2 on video: 19 bytes and "PING" from one socket are no ping for a
  // v2 client; 20 bytes starting with the payload from another one are.
  client_t wrong, right;
  udp::endpoint peer(asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_EQ(wait_while_pinging(*ref, stream::socket_e::video, payload, true, peer,
                               [&] {
                                 wrong.send(video_port, payload + "xyz");
                                 wrong.send(video_port, "PING");
                                 right.send(video_port, payload + std::string("\x01\x00\x00\x00", 4));
                               }),
            0);
  EXPECT_EQ(peer.port(), right.port());

  // Version 1 on audio: "PING" from the RTSP peer's address, matched by address alone.
  client_t v1;
  udp::endpoint audio_peer(asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_EQ(wait_while_pinging(*ref, stream::socket_e::audio, payload, false, audio_peer,
                               [&] { v1.send(audio_port, "PING"); }),
            0);
  EXPECT_EQ(audio_peer.port(), v1.port());
}

// With address_family = both the sockets are IPv6 ones that take IPv4 too: an
// IPv4 client's datagrams arrive from its v4-mapped address, while the session
// knows the client by the plain IPv4 address RTSP saw. (Bound to the mapped
// loopback address: nothing but loopback reaches the test's sockets.)
TEST_F(Broadcast, VersionOnePingsOfAnIpv4ClientMatchOnADualStackSocket) {
  config::core.address_family = "both";
  stream::set_broadcast_bind_address_for_test("::ffff:127.0.0.1");
  auto ref = stream::broadcast().ref();
  config::core.address_family = "ipv4";
  ASSERT_TRUE(ref);
  ASSERT_TRUE(ref->video_sock.local_endpoint().address().is_v6());
  const std::uint16_t video_port = net::port_from_offset(9);
  client_t v1;
  udp::endpoint peer(asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_EQ(wait_while_pinging(*ref, stream::socket_e::video, "0123456789ABCDEF", false, peer,
                               [&] { v1.send(video_port, "PING"); }),
            0);
  EXPECT_EQ(peer.port(), v1.port());
  // The session sends from its dual-stack socket: to the mapped address.
  EXPECT_EQ(peer.address(), asio::ip::make_address("::ffff:127.0.0.1"));
}

TEST_F(Broadcast, TwoSessionsEachGetOnlyTheirOwnPing) {
  auto ref = stream::broadcast().ref();
  ASSERT_TRUE(ref);
  const std::uint16_t video_port = net::port_from_offset(9);
  client_t first, second;
  udp::endpoint first_peer(asio::ip::make_address("127.0.0.1"), 0), second_peer = first_peer;
  auto second_wait = std::async(std::launch::async, [&] {
    return stream::wait_for_initial_ping(*ref, stream::socket_e::video, "BBBBBBBBBBBBBBBB", true, second_peer, 20s);
  });
  ASSERT_EQ(wait_while_pinging(*ref, stream::socket_e::video, "AAAAAAAAAAAAAAAA", true, first_peer,
                               [&] {
                                 second.send(video_port, std::string(16, 'B') + "0000");
                                 first.send(video_port, std::string(16, 'A') + "0000");
                               }),
            0);
  while (second_wait.wait_for(5ms) != std::future_status::ready) {
    second.send(video_port, std::string(16, 'B') + "0000");
  }
  ASSERT_EQ(second_wait.get(), 0);
  EXPECT_EQ(first_peer.port(), first.port());
  EXPECT_EQ(second_peer.port(), second.port());
}

// Datagrams waiting on both sockets when the receiving thread gets to them
// leave each session the socket its ping came from: a receive that completes
// at once hands its handler on for later, so the two receives must not share
// the sender they fill in. The thread is held while the datagrams arrive.
TEST_F(Broadcast, DatagramsWaitingOnBothSocketsKeepTheirOwnSenders) {
  auto ref = stream::broadcast().ref();
  ASSERT_TRUE(ref);
  const std::uint16_t video_port = net::port_from_offset(9), audio_port = net::port_from_offset(11);
  for (int round = 0; round < 10; ++round) {
    const std::string payload = "ROUND-" + std::string(8, 'x') + std::to_string(10 + round);
    client_t video, audio;
    udp::endpoint video_peer(asio::ip::make_address("127.0.0.1"), 0), audio_peer = video_peer;
    auto wait = [&](stream::socket_e kind, udp::endpoint &peer) {
      return std::async(std::launch::async, [&, kind] {
        return stream::wait_for_initial_ping(*ref, kind, payload, true, peer, 20s);
      });
    };
    std::promise<void> held, release;
    auto released = release.get_future();
    asio::post(ref->io_context, [&] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    auto video_wait = wait(stream::socket_e::video, video_peer);
    auto audio_wait = wait(stream::socket_e::audio, audio_peer);
    // Both waits have registered once their registrations are queued (the
    // held thread takes them only with the next datagram, after the last
    // round's removals): taken here up to both and queued again in order.
    std::vector<stream::ping_registration_t> queued;
    for (int waits = 0; waits < 2;) {
      auto registration = ref->ping_registrations->pop(60s);
      ASSERT_TRUE(registration) << "round " << round;
      waits += std::get<2>(*registration) != nullptr;
      queued.push_back(std::move(*registration));
    }
    for (auto &registration : queued) {
      ref->ping_registrations->raise(std::move(registration));
    }
    // A datagram that is no ping, then the ping: the ping is taken by the
    // receive that the first one's handler starts.
    video.send(video_port, "not a ping");
    video.send(video_port, payload + "0000");
    audio.send(audio_port, payload + "0000");
    // Released once the datagrams wait on both sockets.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((ref->video_sock.available() == 0 || ref->audio_sock.available() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    release.set_value();

    ASSERT_EQ(video_wait.get(), 0) << "round " << round;
    ASSERT_EQ(audio_wait.get(), 0) << "round " << round;
    EXPECT_EQ(video_peer.port(), video.port()) << "round " << round;
    EXPECT_EQ(audio_peer.port(), audio.port()) << "round " << round;
  }
}

TEST_F(Broadcast, EndClosesEverythingAndANewStartBindsAgain) {
  for (int round = 0; round < 2; ++round) {
    vt::test::log_capture_t log;
    {
      auto ref = stream::broadcast().ref();
      ASSERT_TRUE(ref) << round;
      EXPECT_EQ(stream::broadcast().count_for_test(), 1);
    }
    EXPECT_EQ(stream::broadcast().count_for_test(), 0);
    const auto entries = log.entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const auto &e) { return e.message == "All broadcasting threads ended"; }));
  }
  // The event that ended the threads is clear for the next context.
  EXPECT_FALSE(mail::hub->event(mail::broadcast_shutdown)->peek());
}

TEST_F(Broadcast, TakenPortIsAFailedStartNotAnException) {
  asio::io_context io;
  udp::socket taken(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), net::port_from_offset(9)));
  vt::test::log_capture_t log;
  auto ref = stream::broadcast().ref();
  EXPECT_FALSE(ref);
  EXPECT_EQ(stream::broadcast().count_for_test(), 0);
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto &e) {
    return e.message.find("Couldn't bind Video server to port [") == 0;
  }));
  stream::set_broadcast_io_factory({});
  taken.close();
  EXPECT_FALSE(stream::broadcast().ref());  // no sender: refused as well
}

} // namespace
