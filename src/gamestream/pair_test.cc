// The PIN delivery of the web interface (nvhttp::pin) and the bounds of the
// session table, with the pairing handler on a plain server in this process,
// driven over loopback by raw sockets.
#include "src/gamestream/pair.h"

#include "src/config/config.h"
#include "src/core/uuid.h"
#include "src/crypto/crypto.h"
#include "src/http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One request on its own connection; read_reply() collects what comes back
// until the server closes or goes quiet.
class raw_request_t {
public:
  // From 127.0.0.`source` (every 127/8 address is this machine's).
  raw_request_t(std::uint16_t port, const std::string &query, int source = 1) {
    // The result is not checked: with a failed socket every later call fails too, and the test
    // sees an empty reply.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // recv() gives up after ten seconds of silence, so a server that never answers ends
    // read_reply() instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(source));
    (void) !bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
      // No "Connection: close" is sent, so the server may keep the connection open after its
      // reply; read_reply() therefore goes by Content-Length.
      const std::string text = "GET /pair?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n";
      (void) !send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
  }
  // Closing the socket is also how a test plays a client that hangs up.
  ~raw_request_t() { close(fd_); }
  // A copy would close the same descriptor twice, perhaps after it was reused for another socket.
  raw_request_t(const raw_request_t &) = delete;
  raw_request_t &operator=(const raw_request_t &) = delete;

  // The reply's body, or empty when the connection closed without one.
  std::string read_reply() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto n = recv(fd_, buffer, sizeof(buffer), 0);
      // 0 is the server's close, -1 an error or the timeout; all of them end the reading with
      // whatever came so far.
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      // A reply may arrive in pieces, so the whole text is searched again after each one. It is
      // complete once it holds the headers, the 4 bytes of the blank line and the announced body;
      // the 16 skipped below is the length of "Content-Length: ".
      const auto end = text.find("\r\n\r\n");
      const auto length = text.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos &&
          text.size() >= end + 4 + std::stoul(text.substr(length + 16))) {
        break;
      }
    }
    const auto end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
  }

private:
  int fd_ = -1;
};

std::string salt_hex(std::size_t digits) { return std::string(digits, 'A'); }

// The certificate is just a PEM header line in hex. Phase 1 answers without needing a usable one,
// so these tests get by without a client key.
std::string phase1_query(const std::string &uniqueid, std::size_t salt_digits = 32) {
  return "uniqueid=" + uniqueid + "&phrase=getservercert&salt=" + salt_hex(salt_digits) +
         "&clientcert=" + util::hex_text(std::string_view("-----BEGIN CERTIFICATE-----\n"));
}

// Waits for a condition the server reaches on its own thread.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // One last look, so that a condition met during the final sleep still counts.
      return condition();
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The count includes the descriptor that the listing itself opens, which cancels out when two
// counts are compared. Client and server share this process, so both ends of a connection are
// counted.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

class pin_test : public ::testing::Test {
protected:
  // Runs once for all tests of the suite, as making a key is slow. Phase 1 hands out this
  // certificate as plaincert.
  static void SetUpTestSuite() {
    auto creds = crypto::make_self_signed_creds("pair test host", 2048);
    ASSERT_TRUE(creds);
    nvhttp::host_pem = {creds->cert_pem, creds->key_pem};
  }

  void SetUp() override {
    // With this flag set the PIN would be read from standard input, and no request would wait for
    // pin().
    config::core.flags &= ~static_cast<std::uint64_t>(config::pin_from_stdin);
    nvhttp::clear_pair_sessions();
    server_.resource("^/pair$", "GET", nvhttp::make_pair_handler(nvhttp::tunnel_e::none));
    // start() occupies its thread while serving, so the port comes back through its callback;
    // port.get() holds the test until the server listens.
    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    thread_ = std::thread([&] { server_.start([&](std::uint16_t p) { listening.set_value(p); }); });
    port_ = port.get();
  }

  void TearDown() override {
    // Waiting requests are released before the server stops, and the thread is joined last because
    // destroying a joinable std::thread ends the process.
    nvhttp::clear_pair_sessions();
    server_.stop();
    thread_.join();
  }

  // Returns once the whole table, not just this client, has `waiting_after` waiting requests.
  // Without that wait a following pin() could run before the server has read the request.
  std::unique_ptr<raw_request_t> waiting_request(const std::string &uniqueid, std::size_t waiting_after,
                                                 std::size_t salt_digits = 32) {
    auto request = std::make_unique<raw_request_t>(port_, phase1_query(uniqueid, salt_digits));
    EXPECT_TRUE(eventually([&] { return nvhttp::waiting_pair_session_count() == waiting_after; }));
    return request;
  }

  http_server::server_t server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(pin_test, no_waiting_client_gets_nothing) {
  EXPECT_FALSE(nvhttp::pin("1234", "tv"));
}

TEST_F(pin_test, only_four_digits_reach_the_waiting_client) {
  auto request = waiting_request("U1", 1);
  for (const char *bad : {"12a4", "123", "12345", ""}) {
    EXPECT_FALSE(nvhttp::pin(bad, "tv")) << bad;
    EXPECT_EQ(nvhttp::waiting_pair_session_count(), 1u) << bad;
  }
  ASSERT_TRUE(nvhttp::pin("1234", "tv"));
  const auto body = request->read_reply();
  EXPECT_NE(body.find("status_code=\"200\""), std::string::npos) << body;
  EXPECT_NE(body.find("<paired>1</paired>"), std::string::npos) << body;
  EXPECT_NE(body.find("<plaincert>" + util::hex_text(nvhttp::host_pem.cert_pem) + "</plaincert>"), std::string::npos);
  // The session stays for phase 2 but no longer waits for a PIN.
  EXPECT_EQ(nvhttp::pair_session_count(), 1u);
  EXPECT_EQ(nvhttp::waiting_pair_session_count(), 0u);
  // The PIN was taken: a second one has nobody to go to.
  EXPECT_FALSE(nvhttp::pin("1234", "tv"));
}

TEST_F(pin_test, the_pin_goes_to_every_waiting_client) {
  auto first = waiting_request("U1", 1);
  auto second = waiting_request("U2", 2);
  ASSERT_TRUE(nvhttp::pin("1234", "tv"));
  for (auto *request : {first.get(), second.get()}) {
    const auto body = request->read_reply();
    EXPECT_NE(body.find("<paired>1</paired>"), std::string::npos) << body;
  }
  EXPECT_EQ(nvhttp::waiting_pair_session_count(), 0u);
  EXPECT_EQ(nvhttp::pair_session_count(), 2u);  // each may go on; only the one that knew the PIN gets through
}

TEST_F(pin_test, second_getservercert_releases_the_first) {
  auto first = waiting_request("U1", 1);
  // waiting_request() would not help here: the count is 1 both before and after the replacement.
  // The first connection's close is the sign that the second request arrived.
  auto second = std::make_unique<raw_request_t>(port_, phase1_query("U1"));
  EXPECT_EQ(first->read_reply(), "");  // closed unanswered
  ASSERT_TRUE(nvhttp::pin("1234", "tv"));
  EXPECT_NE(second->read_reply().find("<paired>1</paired>"), std::string::npos);
}

TEST_F(pin_test, short_salt_fails_when_the_pin_arrives) {
  // 31 digits are one short of the 32 needed. The request still waits like any other, since the
  // salt is judged only when the PIN arrives; pin() reports true and the session is dropped.
  auto request = waiting_request("U1", 1, 31);
  ASSERT_TRUE(nvhttp::pin("1234", "tv"));
  const auto body = request->read_reply();
  EXPECT_NE(body.find("status_code=\"400\" status_message=\"Salt too short\""), std::string::npos) << body;
  EXPECT_EQ(nvhttp::pair_session_count(), 0u);
}

TEST_F(pin_test, a_client_that_hangs_up_takes_its_session_with_it) {
  // Taken with the server already listening, so its own descriptors are part of the baseline.
  const auto fds_before = open_fds();
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<std::unique_ptr<raw_request_t>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<raw_request_t>(port_, phase1_query("ghost" + std::to_string(batch * 50 + i))));
    }
    // One address holds at most its share of the waiting requests.
    EXPECT_LE(nvhttp::waiting_pair_session_count(), nvhttp::max_waiting_per_peer);
  }  // each batch's clients leave without a word
  // The server accepts in arrival order: once a later request is answered,
  // every ghost was accepted, and once their descriptors are gone no request
  // of theirs can still arrive.
  EXPECT_NE(raw_request_t(port_, "uniqueid=last").read_reply(), "");
  EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before; }))
    << open_fds() << " open, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return nvhttp::pair_session_count() == 0; })) << nvhttp::pair_session_count();
  EXPECT_FALSE(nvhttp::pin("1234", "tv"));
}

TEST_F(pin_test, one_address_cannot_push_out_another_or_keep_the_pin) {
  auto real = waiting_request("0123456789ABCDEF", 1, 32);
  std::vector<std::unique_ptr<raw_request_t>> flood;
  for (int i = 0; i < 2 * static_cast<int>(nvhttp::max_pair_sessions); ++i) {
    flood.push_back(std::make_unique<raw_request_t>(port_, phase1_query("stranger" + std::to_string(i)), 2));
  }
  // Settles at 5: the real client and the 4 that the other address may keep.
  EXPECT_TRUE(eventually([&] { return nvhttp::waiting_pair_session_count() == 1 + nvhttp::max_waiting_per_peer; }))
    << nvhttp::waiting_pair_session_count();
  ASSERT_TRUE(nvhttp::pin("1234", "tv"));
  EXPECT_NE(real->read_reply().find("<paired>1</paired>"), std::string::npos);
}

TEST_F(pin_test, waiting_requests_expire) {
  auto request = waiting_request("U1", 1);
  // Passing a time three minutes ahead puts the cutoff at the present, after the session was last
  // touched, so it expires without a real wait.
  EXPECT_EQ(nvhttp::expire_pair_sessions(std::chrono::steady_clock::now() + nvhttp::pair_session_lifetime), 1u);
  EXPECT_EQ(request->read_reply(), "");  // released unanswered
  EXPECT_EQ(nvhttp::pair_session_count(), 0u);
}

TEST(pair_base64, decodes_the_standard_alphabet_and_skips_the_rest) {
  EXPECT_EQ(nvhttp::decode_base64("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(nvhttp::decode_base64("dXNl\ncjpw YXNz"), "user:pass");
  // "YT8+" gives "a?>" and "Yg" gives "b"; the first '=' ends the decoding, so "ignored" adds
  // nothing.
  EXPECT_EQ(nvhttp::decode_base64("YT8+Yg==ignored"), "a?>b");
  // The blank is skipped, so the next character moves up: "YT8Y" decodes to 'a', '?' and byte 0x18
  // instead of '>'.
  EXPECT_NE(nvhttp::decode_base64("YT8 Yg=="), "a?>b");  // '+' that arrived as a blank
  EXPECT_EQ(nvhttp::decode_base64(""), "");
}

} // namespace
