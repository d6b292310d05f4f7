// HTTP forwarding to a guest: a TLS server with a test certificate on
// 127.0.0.2 stands for the guest's GameStream server; the request's bytes,
// the answers, the limits, the deadlines on a clock the test moves, a stop of
// the session and the certificate pin.
#include "src/crypto/crypto.h"
#include "src/vm/guest_http.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/testing/loopback.h"
#include "src/vm/testing/tls_guest.h"

#include "support/certs.h"
#include "support/ports.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <sys/eventfd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vm::testing;
using vm::GuestProxyManager;

// Calls forward_http on a real manager and compares the returned text, the status and the bytes
// that reached the server. The fixture makes two certificates once for the suite and gives each
// test a server, manager and session of its own. The manager reads a simulated clock through a
// callback that counts the reads, so a test can move time and then wait until the change has been
// seen. Tests that need a call in progress run it on a second thread and wait for the server to
// have the request before they act. The texts below are compared word for word.
const std::string not_found = R"({"error":"session not found"})";
const std::string invalid = R"({"error":"invalid proxy request"})";
const std::string failed = R"({"error":"proxy request failed or cancelled"})";

// Builds the pin the way certificate_matches does, as SHA-256 over the DER form, here from a PEM
// file.
vm::cert_pin_t pin_of(const std::string &pem_path) {
  FILE *file = std::fopen(pem_path.c_str(), "r");
  X509 *cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) {
    std::fclose(file);
  }
  crypto::x509_t owned(cert);
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free.
  unsigned char *der = nullptr;
  const int length = cert ? i2d_X509(cert, &der) : 0;
  // i2d_X509 returns a negative length on failure, which the cast would turn into a huge size; max
  // makes it 0.
  const auto digest = crypto::sha256(crypto::bytes_view_t(der, static_cast<std::size_t>(std::max(length, 0))));
  OPENSSL_free(der);
  return digest;
}

class GuestForwardTest : public ::testing::Test {
protected:
  // Making key pairs once is enough, as the tests only read them. The server uses "guest"; "other"
  // serves just as a pin that does not match.
  static void SetUpTestSuite() {
    // Holds for the whole process; by default a write to a closed connection would end the test
    // program.
    std::signal(SIGPIPE, SIG_IGN);  // the TLS guest writes to clients that have gone
    dir_ = new vt::test::temp_dir_t;
    for (const auto *name : {"guest", "other"}) {
      const auto error = vt::test::make_self_signed(vt::test::key_pair_paths(dir_->path(), name), name);
      ASSERT_EQ(error, "");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    guest_ = std::make_unique<tls_guest_t>(vt::test::key_pair_paths(dir_->path(), "guest"));
    const int base = vt::test::free_base_port();
    manager_.init(base - 5, base + 18);
    // forward_http uses only the address and the HTTPS port of these; the remaining ports are
    // fillers. No pin is set, so a test that wants one passes it in the call.
    endpoint_ = {.address = guest_ip,
                 .https_port = guest_->port(),
                 .http_port = 1,
                 .rtsp_port = 2,
                 .video_port = 3,
                 .audio_port = 4,
                 .control_port = 5};
    // The session need not relay anything: forwarding goes straight to the guest.
    session_ = manager_.create_session(0, endpoint_, false);
    ASSERT_GE(session_, 1);
  }

  // With the defaults no run of the session is demanded and no certificate is checked.
  std::string forward(std::string_view method, std::string_view path, std::string_view body, int &status,
                      std::string_view extra = {}, const vm::stop_flag_ref_t &ref = {},
                      const std::optional<vm::cert_pin_t> &pin = std::nullopt) {
    return manager_.forward_http(session_, method, path, body, extra, status, ref, pin);
  }

  // Waits until the watchdog has looked at the clock a few more times.
  void wait_watchdog() {
    // Waits for several reads, not one, because a read may have been under way when the clock was
    // moved.
    const auto target = reads_ + 3;
    // The 20 s are real time, since the simulated clock does not move by itself.
    for (const auto end = std::chrono::steady_clock::now() + 20s; reads_ < target && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(reads_, target);
  }

  static vt::test::temp_dir_t *dir_;
  std::unique_ptr<tls_guest_t> guest_;
  vt::test::sim_clock_t clock_;
  // Atomic because the calls under test read the clock on other threads.
  std::atomic<std::uint64_t> reads_{0};
  // Declared after clock_ and reads_, which the callback uses, so it is built after them and
  // destroyed before them.
  GuestProxyManager manager_{[this] {
    ++reads_;
    return clock_.now();
  }};
  vm::GuestEndpoint endpoint_;
  std::int32_t session_ = -1;
};

vt::test::temp_dir_t *GuestForwardTest::dir_ = nullptr;

// Covers the ways a response can end: by length, by the last chunk, by the close, and right after
// the headers for HEAD.
TEST_F(GuestForwardTest, SendsExactlyTheRequestAndReturnsWhateverTheGuestAnswers) {
  guest_->answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno such 1");
  int status = 0;
  EXPECT_EQ(forward("GET", "/cancel", "", status), "no such 1");
  EXPECT_EQ(status, 404);
  const auto host = std::string(guest_ip) + ":" + std::to_string(guest_->port());
  ASSERT_TRUE(guest_->wait_requests(1));
  EXPECT_EQ(guest_->requests()[0],
            "GET /cancel HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // The chunks of 3 and 2 bytes come back joined as "abcde", without their framing.
  guest_->answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The length is given because the frame holds a NUL, at which a plain literal would end: 4
  // letters and 3 bytes make 7.
  const std::string frame("KCB1\0\x01\xff", 7);
  EXPECT_EQ(forward("POST", "/api/clipboard/v1", frame, status, "Content-Type: application/octet-stream\r\n"), "abcde");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(guest_->wait_requests(2));
  EXPECT_EQ(guest_->requests()[1], "POST /api/clipboard/v1 HTTP/1.1\r\nHost: " + host +
                                     "\r\nContent-Length: 7\r\nContent-Type: application/octet-stream\r\n"
                                     "Connection: close\r\n\r\n" +
                                     frame);

  // A body that runs until the guest closes, and a HEAD answer without one.
  guest_->answer("HTTP/1.1 500 Oops\r\n\r\nbroken");
  EXPECT_EQ(forward("GET", "/launch?appid=1", "", status), "broken");
  EXPECT_EQ(status, 500);
  // The 1000 announced bytes never come; a reader that did not know of the HEAD would wait for
  // them and fail at the close.
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(forward("HEAD", "/applist", "", status), "");
  EXPECT_EQ(status, 200);
}

TEST_F(GuestForwardTest, BodiesAndAnswersWithinTheirLimits) {
  int status = 0;
  // The largest body goes out whole; one byte more never leaves the host.
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string largest(vm::guest_body_limit, 'b');
  EXPECT_EQ(forward("POST", "/upload", largest, status), "ok");
  ASSERT_TRUE(guest_->wait_requests(1));
  EXPECT_TRUE(guest_->requests()[0].ends_with("\r\n\r\n" + largest));
  // Refused by the size check before a socket is opened, hence the invalid text and not the failed
  // one.
  EXPECT_EQ(forward("POST", "/upload", largest + "b", status), invalid);
  EXPECT_EQ(status, -1);

  // 256 bytes are the clipboard's most; other paths take more.
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 256\r\n\r\n" + std::string(256, 'c'));
  EXPECT_EQ(forward("POST", "/api/clipboard/v1", "x", status), std::string(256, 'c'));
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 257\r\n\r\n" + std::string(257, 'c'));
  EXPECT_EQ(forward("POST", "/api/clipboard/v1", "x", status), failed);
  EXPECT_EQ(status, -1);
  // The path is compared exactly, so the trailing slash makes this an ordinary path and the same
  // 257 bytes pass.
  EXPECT_EQ(forward("POST", "/api/clipboard/v1/", "x", status), std::string(257, 'c'));
  EXPECT_EQ(status, 200);

  // The padding of 70000 bytes exceeds the 65536 for headers, and 8388609 is one more than
  // guest_body_limit. The last entry is a server that closes without a byte.
  const std::pair<const char *, std::string> bad_answers[] = {
    {"headers over 64 KiB", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'h') + "\r\n\r\n"},
    {"a body over 8 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n"},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
    {"a bad status line", "HTTP/1.1 2x0 OK\r\n\r\n"},
    {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
    {"a bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    {"nothing", ""},
  };
  for (const auto &[name, bytes] : bad_answers) {
    SCOPED_TRACE(name);
    guest_->answer(bytes);
    // Reset so that the -1 below is known to come from this call.
    status = 0;
    EXPECT_EQ(forward("GET", "/applist", "", status), failed);
    EXPECT_EQ(status, -1);
  }
}

TEST_F(GuestForwardTest, RequestsThatCouldCarryAnotherAreRefusedUnsent) {
  const std::pair<std::string, std::string> cases[] = {
    {"GET", "/cancel\r\nX-Injected: 1"},
    {"GET", "/a\nb"},
    {"GET\r\n", "/"},
    {"GET /x", "/"},
    {"", "/"},
    {"GET", ""},
  };
  for (const auto &[method, path] : cases) {
    int status = 0;
    EXPECT_EQ(forward(method, path, "", status), invalid) << path;
    EXPECT_EQ(status, -1);
  }
  // In turn: no CR LF at the end, an empty line after a good one, an empty line alone, a bare LF
  // inside a line, and a line without a colon.
  for (const auto *extra : {"X-A: 1", "X-A: 1\r\n\r\n", "\r\n", "X-A: 1\nX-B: 2\r\n", "no colon\r\n"}) {
    int status = 0;
    EXPECT_EQ(forward("GET", "/", "", status, extra), invalid) << extra;
  }
  // None of the refused calls reached the server; the builder is then called directly to show that
  // two well-formed lines pass unchanged.
  EXPECT_TRUE(guest_->requests().empty());
  EXPECT_EQ(vm::guest_request_bytes("GET", "/", "10.0.0.2", 47984, "", "X-A: 1\r\nX-B: 2\r\n"),
            "GET / HTTP/1.1\r\nHost: 10.0.0.2:47984\r\nContent-Length: 0\r\nX-A: 1\r\nX-B: 2\r\n"
            "Connection: close\r\n\r\n");
}

// Follows one reference through the session's life: accepted while its run lasts, refused after
// the stop, and still refused once a new session is running.
TEST_F(GuestForwardTest, TheSessionDecidesWhetherARequestGoesOut) {
  int status = 0;
  EXPECT_EQ(manager_.forward_http(session_ + 100, "GET", "/cancel", "", "", status), not_found);
  EXPECT_EQ(status, -1);

  // A reference taken before a restart belongs to a run that is over.
  ASSERT_TRUE(manager_.ensure_session(session_));
  const auto first_run = manager_.session_stop_flag(session_);
  ASSERT_FALSE(first_run.expired());
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  EXPECT_EQ(forward("GET", "/cancel", "", status, {}, first_run), "1");
  EXPECT_TRUE(manager_.stop_session(session_));
  EXPECT_EQ(forward("GET", "/cancel", "", status, {}, first_run), not_found);

  auto endpoint = endpoint_;
  session_ = manager_.start_session(0, endpoint);
  ASSERT_GE(session_, 1);
  EXPECT_EQ(forward("GET", "/cancel", "", status, {}, first_run), not_found);
  EXPECT_EQ(forward("GET", "/cancel", "", status), "1");  // an empty reference goes ahead
  // Two calls got through, the one with first_run while it was current and the one without a
  // reference.
  EXPECT_EQ(guest_->requests().size(), 2u);

  // A session whose guest port refuses.
  auto closed = endpoint_;
  // Nothing listens on this port, so the connect step fails and the call ends with the failed
  // text.
  closed.https_port = vt::test::free_port();
  session_ = manager_.create_session(1, closed, false);
  EXPECT_EQ(forward("GET", "/cancel", "", status), failed);
}

TEST_F(GuestForwardTest, ASilentGuestIsGivenUpAfterTheDeadline) {
  guest_->keep_silent();
  for (const auto &[path, limit] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
         {"/launch?appid=3", 15s}, {"/api/clipboard/v1", 5s}}) {
    SCOPED_TRACE(path);
    int status = 0;
    auto call = std::async(std::launch::async, [&, path = path] { return forward("POST", path, "x", status); });
    // The count runs on across both turns. Waiting here also ensures that the call has fixed its
    // deadline before the clock moves.
    ASSERT_TRUE(guest_->wait_requests(path == "/api/clipboard/v1" ? 2 : 1));
    // For the 15 s path the clock stands at 14999 ms, where the call must still wait; one more
    // millisecond reaches the deadline, which counts as passed.
    clock_.advance(limit - 1ms);
    wait_watchdog();
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    clock_.advance(1ms);
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), failed);
    EXPECT_EQ(status, -1);
  }
}

TEST_F(GuestForwardTest, AStopEndsAWaitingRequest) {
  guest_->keep_silent();
  int status = 0;
  auto call = std::async(std::launch::async, [&] { return forward("GET", "/launch", "", status); });
  ASSERT_TRUE(guest_->wait_requests(1));
  // The clock stands still: only the stop can end the call.
  EXPECT_TRUE(manager_.stop_session(session_));
  // Two seconds of real time leave ample room for a watchdog that looks every 50 ms.
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(call.get(), failed);
  EXPECT_EQ(status, -1);
}

TEST_F(GuestForwardTest, APinnedCertificateIsTheOnlyOneAccepted) {
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  int status = 0;
  const auto guest_pin = pin_of(vt::test::key_pair_paths(dir_->path(), "guest").cert);
  const auto other_pin = pin_of(vt::test::key_pair_paths(dir_->path(), "other").cert);
  // The handshake itself succeeds, as the chain is not verified; the digest comparison after it
  // ends the exchange.
  EXPECT_EQ(forward("GET", "/applist", "", status, {}, {}, other_pin), failed);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(forward("GET", "/applist", "", status, {}, {}, guest_pin), "ok");
  EXPECT_EQ(status, 200);
  // The refused exchange sent nothing past the handshake.
  ASSERT_TRUE(guest_->wait_requests(2));
  // The server lists the refused connection as an empty request, so the accepted one is the
  // second.
  EXPECT_EQ(guest_->requests()[0], "");
}

} // namespace
