// Guest discovery and the guest's registration on the VM manager: a fake
// virsh under the test root says what libvirt would, a TLS guest on a
// loopback address of the test's own answers /serverinfo, and a real guest
// proxy relays it.
#include "src/config/config.h"
#include "src/vm/discovery.h"
#include "src/vm/testing/fake_virsh.h"
#include "src/vm/testing/tls_guest.h"
#include "src/vm/vm_manager.h"

#include "src/testing/log_capture.h"
#include "support/certs.h"
#include "support/curl.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <future>
#include <random>
#include <set>

namespace {

using namespace std::chrono_literals;
using vm::testing::fake_virsh_t;
using vm::testing::tls_guest_t;

// What matters is that the two differ: the second stands for a domain re-created under the same
// name.
const std::string uuid_a = "6695eb01-f6a4-8304-79aa-97f2502e193f";
const std::string uuid_b = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// The attribute text is inserted as it stands, with its leading space, so a test can change or
// drop status_code while the rest stays well formed.
std::string serverinfo(const std::string &inner, const std::string &root_attributes = R"( status_code="200")") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><root" + root_attributes + ">" + inner + "</root>";
}
// Has both required elements and one more, which shows that other elements in the root do no harm.
const std::string good_inner = "<hostname>h</hostname><uniqueid>0123-abcd</uniqueid><appversion>7.1.431.-1</appversion>";

// The length is computed from the body, so a refusal in a test comes from the content and not from
// broken framing.
std::string http_ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Most rows change one thing in an acceptable answer, so a failure points at one rule. The length
// limit of uniqueid is tried on both sides: 256 bytes pass, 257 do not.
TEST(ServerInfo, StrictRulesTable) {
  struct row_t {
    const char *what;
    std::string body;
    bool valid;
  };
  const std::vector<row_t> rows = {
    {"the guest's answer", serverinfo(good_inner), true},
    {"CDATA and a comment", serverinfo("<uniqueid><![CDATA[u]]><!-- c --></uniqueid><appversion>1</appversion>"), true},
    {"uniqueid of 256 bytes", serverinfo("<uniqueid>" + std::string(256, 'u') + "</uniqueid><appversion>1</appversion>"), true},
    {"uniqueid of 257 bytes", serverinfo("<uniqueid>" + std::string(257, 'u') + "</uniqueid><appversion>1</appversion>"), false},
    {"appversion of 65 bytes", serverinfo("<uniqueid>u</uniqueid><appversion>" + std::string(65, '1') + "</appversion>"), false},
    {"two uniqueid", serverinfo(good_inner + "<uniqueid>v</uniqueid>"), false},
    {"no appversion", serverinfo("<uniqueid>u</uniqueid>"), false},
    {"a blank uniqueid", serverinfo("<uniqueid> \t\r\n</uniqueid><appversion>1</appversion>"), false},
    {"an attribute on uniqueid", serverinfo("<uniqueid a=\"1\">u</uniqueid><appversion>1</appversion>"), false},
    {"an element in appversion", serverinfo("<uniqueid>u</uniqueid><appversion><b>1</b></appversion>"), false},
    {"status_code 201", serverinfo(good_inner, R"( status_code="201")"), false},
    {"no status_code", serverinfo(good_inner, ""), false},
    {"another top-level name", "<server status_code=\"200\">" + good_inner + "</server>", false},
    {"a DOCTYPE", "<!DOCTYPE root>" + serverinfo(good_inner), false},
    {"an ENTITY", serverinfo(good_inner + "<!ENTITY x \"y\">"), false},
    {"a NUL byte", serverinfo(good_inner) + std::string(1, '\0'), false},
    {"not XML", "status_code=200 uniqueid=u", false},
    {"two top-level elements", serverinfo(good_inner) + "<root/>", false},
    {"empty", "", false},
  };
  for (const auto &row : rows) {
    // The row's description is printed on failure, since the loop runs all rows through one
    // expectation.
    EXPECT_EQ(vm::serverinfo_valid(row.body), row.valid) << row.what;
  }
}

// Computes the expected pin from the PEM file with OpenSSL directly, independently of the code
// under test. X509_digest hashes the DER form. A file that cannot be read gives an empty string.
std::string pin_of(const std::string &pem_path) {
  FILE *file = std::fopen(pem_path.c_str(), "r");
  X509 *cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) {
    std::fclose(file);
  }
  // A SHA-256 digest has 32 bytes.
  unsigned char digest[32];
  unsigned int size = 0;
  std::string hex;
  if (cert && X509_digest(cert, EVP_sha256(), digest, &size) == 1) {
    for (unsigned i = 0; i < size; ++i) {
      static constexpr char d[] = "0123456789abcdef";
      // High half first, then low: the byte 0xa3 becomes "a3", in lower case as the pin format
      // demands.
      hex += d[digest[i] >> 4];
      hex += d[digest[i] & 15];
    }
  }
  X509_free(cert);
  return hex;
}

// A loopback address of this test run's own, so that the guest can listen
// on the fixed default port without meeting another test's socket.
std::string own_loopback_address() {
  std::random_device random;
  std::uniform_int_distribution<int> byte(1, 254);
  // The second number is 64 to 191, since 1 / 2 + 64 is 64 and 254 / 2 + 64 is 191. That keeps
  // clear of the 127.0.0.x addresses used elsewhere in these tests.
  return "127." + std::to_string(byte(random) / 2 + 64) + "." + std::to_string(byte(random)) + "." +
         std::to_string(byte(random));
}

// Joins a registry, a guest proxy and the manager around VM 0, whose domain is called "g1". Tests
// reach the registry and the proxy directly to prepare a state or to check what the manager did to
// them.
class GuestTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Writing to a connection the other side has closed would otherwise end the whole test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    for (const auto *name : {"guest", "other"}) {
      // Two certificates, so that a guest can come back with one that does not match the pin of
      // the first.
      pairs_[name] = vt::test::key_pair_paths(dir_.path(), name);
      ASSERT_EQ(vt::test::make_self_signed(pairs_[name], name), "");
    }
    const int base = vt::test::free_base_port();
    proxy_.init(base - 5, base + 18);
    // Without a domain for the id the manager refuses registrations and heartbeats and has nothing
    // to probe.
    manager_.set_domain_for_test(0, "g1");
  }
  // Ends the sessions before the members are destroyed, while the guest they relay to still
  // exists.
  void TearDown() override { proxy_.stop_all(); }

  // The guest's server on `address`:`port` with the named certificate.
  void start_guest(const std::string &address, std::uint16_t port, const char *cert = "guest") {
    // The former guest goes first: a new one on the same address and port could not listen while
    // the old socket is open.
    guest_.reset();
    address_ = address;
    guest_ = std::make_unique<tls_guest_t>(pairs_[cert], address_.c_str(), port);
    guest_->answer(http_ok(serverinfo(good_inner)));
  }

  // A request as the guest would send it. The name differs from "g1" on purpose, so a test can
  // tell whether the host's name replaced it. Without a started guest the HTTPS port is the
  // default one.
  vm::GuestRegistration registration(const std::string &token) const {
    vm::GuestRegistration r;
    r.vm_id = 0;
    r.vm_name = "what the guest calls itself";
    r.internal_ip = address_;
    r.vantorel_https_port = guest_ ? guest_->port() : 47984;
    r.token = token;
    return r;
  }

  vt::test::temp_dir_t dir_;
  fake_virsh_t virsh_{dir_.path()};
  std::map<std::string, vt::test::key_pair_t> pairs_;
  vm::GuestRegistry registry_;
  vm::GuestProxyManager proxy_;
  // Declared after the registry and the proxy it refers to, so that it is destroyed before them.
  vm::VmManager manager_{registry_, proxy_};
  std::string address_ = vm::testing::guest_ip;
  std::unique_ptr<tls_guest_t> guest_;
};

TEST_F(GuestTest, TheProbeReadsTheGuestsAnswerAndItsCertificate) {
  // Port 0 lets the system choose a free port, which the probe then takes from the guest.
  start_guest(vm::testing::guest_ip, 0);
  const auto pin = pin_of(pairs_["guest"].cert);
  vm::probe_t probe{.address = address_, .port = guest_->port(), .timeout_ms = 5000, .cert_sha256 = {}};
  std::string seen;
  EXPECT_TRUE(vm::probe_guest_serverinfo(probe, &seen));
  EXPECT_EQ(seen, pin);
  probe.cert_sha256 = pin;
  // The second argument is optional; with a pin given, the result alone tells whether the
  // certificate matched.
  EXPECT_TRUE(vm::probe_guest_serverinfo(probe));
  probe.cert_sha256 = pin_of(pairs_["other"].cert);  // another guest's certificate
  EXPECT_FALSE(vm::probe_guest_serverinfo(probe));
  // Without a pin, the refusals that follow can come from the answer alone and not from the
  // certificate.
  probe.cert_sha256.clear();
  guest_->answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(vm::probe_guest_serverinfo(probe));
  // HTTP says 200 but the document says 503; both have to be 200.
  guest_->answer(http_ok(serverinfo(good_inner, R"( status_code="503")")));
  EXPECT_FALSE(vm::probe_guest_serverinfo(probe));
  // The reverse case: a valid document under HTTP status 404.
  guest_->answer("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(serverinfo(good_inner).size()) +
                 "\r\n\r\n" + serverinfo(good_inner));
  EXPECT_FALSE(vm::probe_guest_serverinfo(probe));
  guest_->answer(http_ok(std::string(65537, ' ')));  // beyond the body limit
  EXPECT_FALSE(vm::probe_guest_serverinfo(probe));
  // Just dotted IPv4 counts as an address: no empty text, IPv6 or host name, no part above 255 and
  // no fifth part.
  for (const auto &bad : {"", "::1", "guest.example", "127.0.0.256", "127.0.0.1.1"}) {
    EXPECT_FALSE(vm::probe_guest_serverinfo({.address = bad, .port = guest_->port(), .timeout_ms = 500, .cert_sha256 = {}}))
      << bad;
  }
  // The port field is wider than 16 bits, so 65536 reaches the check as it is. A timeout of 0 is
  // refused as well, though the guest itself would answer.
  EXPECT_FALSE(vm::probe_guest_serverinfo({.address = address_, .port = 0, .timeout_ms = 500, .cert_sha256 = {}}));
  EXPECT_FALSE(vm::probe_guest_serverinfo({.address = address_, .port = 65536, .timeout_ms = 500, .cert_sha256 = {}}));
  EXPECT_FALSE(vm::probe_guest_serverinfo({.address = address_, .port = guest_->port(), .timeout_ms = 0, .cert_sha256 = {}}));
}

// The full path of a discovered guest: two leases, a probe, a registry entry made by the host, a
// proxy session and a request through it; then the same address with another certificate.
TEST_F(GuestTest, AGuestThatNeverRegistersIsFoundAndAnswersThroughTheRelay) {
  // A guest that is not registered is probed at the default port, so it has to listen there; an
  // address of its own makes that possible.
  start_guest(own_loopback_address(), vm::default_probe_port);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {"127.0.0.3", address_});  // the second lease answers
  vt::test::log_capture_t log;
  manager_.probe_and_register_running_vms({});

  const auto found = registry_.get(0, std::chrono::steady_clock::now());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->internal_ip, address_);
  EXPECT_TRUE(found->discovered);
  EXPECT_EQ(found->vm_name, "g1");
  EXPECT_EQ(found->domain_uuid, uuid_a);
  EXPECT_EQ(found->vantorel_https_port, 47984);
  // The guest brought no token, so discovery generated one of 64 characters.
  EXPECT_EQ(found->token.size(), 64U);
  EXPECT_EQ(found->cert_sha256, pin_of(pairs_["guest"].cert));  // pinned at first contact
  EXPECT_EQ(manager_.discovery_outcome_for_test(0), vm::discovery_outcome_e::responding);
  const auto session = proxy_.session_for_vm(0);
  ASSERT_GE(session, 0);
  bool responding = false, ready = false;
  // Both messages are searched among all entries, because other lines may stand between them.
  for (const auto &entry : log.entries()) {
    responding |= entry.message == "Guest discovery: VM 0 (g1) responding";
    ready |= entry.message.starts_with("Guest proxy ready: VM 0 session " + std::to_string(session) + " -> " +
                                       address_ + ":47984");
  }
  EXPECT_TRUE(responding);
  EXPECT_TRUE(ready);

  // The guest's server information through the relay's HTTPS port.
  const auto run = vt::test::run_curl({"-q", "-k", "-s", "--noproxy", "*", "--max-time", "20",
                                       "https://127.0.0.1:" + std::to_string(proxy_.https_port(session)) + "/serverinfo"});
  // Checked first, so that a curl run that did not end is not mistaken for a wrong answer.
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.out, serverinfo(good_inner)) << run.err;

  int status = 0;
  // The same request without curl: forward_http returns the body and reports the guest's status
  // through its last argument.
  EXPECT_EQ(proxy_.forward_http(session, "GET", "/serverinfo", "", "", status), serverinfo(good_inner));
  EXPECT_EQ(status, 200);

  // A guest that shows another certificate reads as not responding, and no
  // forward reaches it.
  start_guest(address_, vm::default_probe_port, "other");
  EXPECT_NE(proxy_.forward_http(session, "GET", "/serverinfo", "", "", status), serverinfo(good_inner));
  EXPECT_EQ(status, -1);
  // The first pass made VM 0 due again after 30 s; without this reset the second pass would skip
  // it and the outcome would stay as it was.
  manager_.set_probe_due_for_test(0, {});
  manager_.probe_and_register_running_vms({});
  EXPECT_EQ(manager_.discovery_outcome_for_test(0), vm::discovery_outcome_e::not_responding);
  // The pin of the first contact stays; a different certificate at the same address does not
  // replace it.
  EXPECT_EQ(registry_.get(0, std::chrono::steady_clock::now())->cert_sha256, pin_of(pairs_["guest"].cert));
}

// Two passes with the same finding, to see the outcome and that its log line is not repeated.
TEST_F(GuestTest, ARunningDomainWithoutLeasesHasNoGuestAddress) {
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {});
  vt::test::log_capture_t log;
  manager_.probe_and_register_running_vms({});
  manager_.set_probe_due_for_test(0, {});
  manager_.probe_and_register_running_vms({});
  EXPECT_EQ(manager_.discovery_outcome_for_test(0), vm::discovery_outcome_e::no_address);
  // A pass that finds no address creates no registration.
  EXPECT_FALSE(registry_.get(0, std::chrono::steady_clock::now()));
  int lines = 0;
  for (const auto &entry : log.entries()) {
    lines += entry.message == "Guest discovery: VM 0 (g1) has no guest address";
  }
  EXPECT_EQ(lines, 1);  // logged when it changes only
}

TEST_F(GuestTest, ARegistrationOfAVmIdWithoutDomainGoesOnTheNextPass) {
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {});
  // Stored in the registry directly, since the manager refuses a registration for an id without a
  // domain. VM 9 has none, so the pass removes the entry.
  auto stale = registration("t");
  stale.vm_id = 9;
  registry_.register_guest(stale, std::chrono::steady_clock::now());
  manager_.probe_and_register_running_vms({});
  EXPECT_FALSE(registry_.get(9, std::chrono::steady_clock::now()));
}

// Each row spoils one thing in a valid request and also says whether virsh may run. The checks on
// the fields, the peer and the token come before any process is started.
TEST_F(GuestTest, RegistrationRefusalsTable) {
  start_guest(vm::testing::guest_ip, 0);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, 'a');
  // A registration is accepted with a token the host has stored for that VM id beforehand.
  registry_.store_pending_token(0, token);
  struct row_t {
    const char *what;
    std::function<void(vm::GuestRegistration &, std::string &peer)> change;
    bool runs_virsh;
  };
  // Where a row changes address and peer together, the two still match, so the refusal comes from
  // the address itself. The last row passes every early check and fails on the leases, hence the
  // one true in the last column.
  const std::vector<row_t> rows = {
    {"a wrong token", [](auto &r, auto &) { r.token = std::string(64, 'b'); }, false},
    {"a token of VM 0 for VM 1", [](auto &r, auto &) { r.vm_id = 1; }, false},
    {"a negative VM id", [](auto &r, auto &) { r.vm_id = -1; }, false},
    {"port 0", [](auto &r, auto &) { r.rtsp_port = 0; }, false},
    {"port 65536", [](auto &r, auto &) { r.control_udp_port = 65536; }, false},
    {"an IPv6 address", [](auto &r, auto &p) { r.internal_ip = p = "::1"; }, false},
    {"a host name", [](auto &r, auto &) { r.internal_ip = "guest.example"; }, false},
    {"not the peer", [](auto &, auto &p) { p = "127.0.0.3"; }, false},
    {"a malformed pin", [](auto &r, auto &) { r.cert_sha256 = "ABC"; }, false},
    {"an address that is not leased", [](auto &r, auto &p) { r.internal_ip = p = "127.0.0.5"; }, true},
  };
  for (const auto &row : rows) {
    // The record of virsh calls is deleted for each row, so that it shows this row's calls alone.
    std::filesystem::remove(virsh_.calls());
    auto r = registration(token);
    std::string peer = address_;
    row.change(r, peer);
    // A value no refusal would produce, to show that the session is set to -1 and not left as it
    // was.
    std::int32_t session = 7;
    EXPECT_FALSE(manager_.on_guest_registered(r, peer, session)) << row.what;
    EXPECT_EQ(session, -1) << row.what;
    EXPECT_EQ(!virsh_.recorded().empty(), row.runs_virsh) << row.what;
  }
  // None of the refused requests left a registration behind.
  EXPECT_FALSE(registry_.get(0, std::chrono::steady_clock::now()));
  // 65535 and an IPv4-mapped peer pass.
  auto r = registration(token);
  // The highest valid port, next to the row that refuses 65536.
  r.control_udp_port = 65535;
  std::int32_t session = -1;
  EXPECT_TRUE(manager_.on_guest_registered(r, "::ffff:" + address_, session));
}

// Follows one registration through its life: stored, repeated, kept up by heartbeats, refused
// under another UUID, lapsed, registered again and removed.
TEST_F(GuestTest, RegisterHeartbeatDeregisterAndALapsedHeartbeat) {
  start_guest(vm::testing::guest_ip, 0);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, 'c');
  registry_.store_pending_token(0, token);
  std::int32_t session = -1;
  ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
  ASSERT_GE(session, 0);
  const auto stored = registry_.get(0, std::chrono::steady_clock::now());
  EXPECT_EQ(stored->vm_name, "g1");  // the host's name, not the guest's
  EXPECT_EQ(stored->domain_uuid, uuid_a);
  EXPECT_FALSE(stored->discovered);
  EXPECT_EQ(manager_.discovery_outcome_for_test(0), vm::discovery_outcome_e::responding);
  // The same token again: it is the registration's own now.
  ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
  EXPECT_TRUE(manager_.on_guest_heartbeat(0, token));
  // A wrong token is refused although the VM has a live registration.
  EXPECT_FALSE(manager_.on_guest_heartbeat(0, std::string(64, 'd')));

  // A domain re-created under the name (another UUID) refuses heartbeats.
  virsh_.domain("g1", uuid_b);
  EXPECT_FALSE(manager_.on_guest_heartbeat(0, token));
  // The UUID is compared here as well, so no endpoint is handed out for the new domain.
  EXPECT_EQ(manager_.refresh_guest_endpoint(0), -1);
  virsh_.domain("g1", uuid_a);
  // With the old UUID back the same registration is valid again, and the existing session is
  // returned.
  EXPECT_EQ(manager_.refresh_guest_endpoint(0), proxy_.session_for_vm(0));

  // 89 s of silence keep the proxy, 90 s stop it.
  const auto heard = registry_.get(0, std::chrono::steady_clock::now())->last_heartbeat;
  // The sweep takes the time as an argument, so the limit is tested to the second without waiting:
  // 89 s after the last heartbeat is still live, 90 s is not.
  manager_.sweep_guest_heartbeats(heard + 89s);
  EXPECT_GE(proxy_.session_for_vm(0), 0);
  manager_.sweep_guest_heartbeats(heard + 90s);
  EXPECT_EQ(proxy_.session_for_vm(0), -1);

  // A heartbeat brings it back; deregistration frees the ports.
  ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
  const auto https = proxy_.https_port(session);
  ASSERT_GT(https, 0);
  EXPECT_TRUE(manager_.deregister_guest(0, token));
  EXPECT_EQ(proxy_.session_for_vm(0), -1);
  EXPECT_FALSE(registry_.get(0, std::chrono::steady_clock::now()));
  // Binds the six TCP ports from https - 4 to https + 1 again; that works once the session's
  // listeners are closed.
  for (int port = https - 4; port <= https + 1; ++port) {
    vm::testing::fd_t again(vm::testing::tcp_listener("0.0.0.0", static_cast<std::uint16_t>(port)));
    EXPECT_TRUE(again) << port;
  }
}

// The gate holds a virsh query open, so the test can change the registry at exactly the moment
// when the manager holds no lock.
TEST_F(GuestTest, AChangeDuringTheQueryFailsTheRequestAndARepeatSucceeds) {
  start_guest(vm::testing::guest_ip, 0);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, 'e');
  registry_.store_pending_token(0, token);
  std::int32_t session = -1;
  ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));

  // A heartbeat of the same guest lands while a registration asks virsh.
  virsh_.close_gate_for_dominfo();
  // Runs in a thread of its own because it blocks at the gate until this test lets it go.
  auto racing = std::async(std::launch::async, [&] {
    std::int32_t s = -1;
    return manager_.on_guest_registered(registration(token), address_, s);
  });
  {
    // Returning from here means that the query has begun, so the registration has already read its
    // generation.
    auto gate = virsh_.wait_at_gate();
    // Moves the generation, which is what makes the waiting registration fail.
    registry_.heartbeat(0, std::chrono::steady_clock::now());
    // Opened for later queries before the waiting one is released, so that the repeat below does
    // not stop at the gate.
    virsh_.open_gate();
    gate << "go\n";
  }
  EXPECT_FALSE(racing.get());
  // The same request again reads the new generation and passes: the refusal concerned the moment,
  // not the token.
  EXPECT_TRUE(manager_.on_guest_registered(registration(token), address_, session));

  // And a registration while a heartbeat asks.
  virsh_.close_gate_for_dominfo();
  auto beat = std::async(std::launch::async, [&] { return manager_.on_guest_heartbeat(0, token); });
  {
    auto gate = virsh_.wait_at_gate();
    virsh_.open_gate();  // the registration's own query passes
    EXPECT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
    gate << "go\n";
  }
  // The registration accepted in between moved the generation, so the beat that started before it
  // no longer counts.
  EXPECT_FALSE(beat.get());
  EXPECT_TRUE(manager_.on_guest_heartbeat(0, token));
}

// The guest registers itself while a pass is asking virsh about it. The pass sees another
// generation that does not stem from a heartbeat, and ends without a second attempt.
TEST_F(GuestTest, ARegistrationDuringADiscoveryIsLeftAlone) {
  start_guest(vm::testing::guest_ip, 0);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, 'f');
  registry_.store_pending_token(0, token);
  // Closed before the pass starts, so the pass is sure to stop at its first query, after it has
  // read the generation.
  virsh_.close_gate_for_dominfo();
  auto pass = std::async(std::launch::async, [&] { manager_.probe_and_register_running_vms({}); });
  {
    auto gate = virsh_.wait_at_gate();
    virsh_.open_gate();  // the registration's own query passes
    std::int32_t session = -1;
    ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
    gate << "go\n";
  }
  pass.get();
  const auto stored = registry_.get(0, std::chrono::steady_clock::now());
  ASSERT_TRUE(stored);
  // Had the pass written its own finding, the entry could be marked as discovered or carry a
  // generated token.
  EXPECT_FALSE(stored->discovered);
  EXPECT_EQ(stored->token, token);
}

} // namespace

namespace {

TEST_F(GuestTest, APassTakesFourDueVmsLiveGuestsFirst) {
  // VMs 1 to 5 are called g2 to g6; with VM 0 as g1 there are six, two more than one pass takes.
  for (int id = 1; id <= 5; ++id) {
    manager_.set_domain_for_test(id, "g" + std::to_string(id + 1));
  }
  // VM 5's guest is live, and due later than the VMs never probed.
  auto live = registration("t");
  live.vm_id = 5;
  registry_.register_guest(live, std::chrono::steady_clock::now());
  manager_.set_probe_due_for_test(5, std::chrono::steady_clock::now() - 1s);
  // Returns the domains virsh was asked about since the last call and clears the record. The name
  // is the text in the last brackets: in "[g6]" it starts behind the bracket and is two characters
  // shorter than the rest. A set counts a domain once, however many queries it had.
  const auto asked = [&] {
    std::set<std::string> names;
    for (const auto &call : virsh_.recorded()) {
      names.insert(call.substr(call.rfind('[') + 1, call.size() - call.rfind('[') - 2));
    }
    std::filesystem::remove(virsh_.calls());
    return names;
  };
  manager_.probe_and_register_running_vms({});  // no domain answers: nothing changes
  // VM 5 (g6) comes first because its guest is live. The other five share the same earliest due
  // time, so the lower ids 0, 1 and 2 follow.
  EXPECT_EQ(asked(), (std::set<std::string>{"g6", "g1", "g2", "g3"}));
  manager_.probe_and_register_running_vms({});
  // The four of the first pass are not due yet, so just the two left over are asked.
  EXPECT_EQ(asked(), (std::set<std::string>{"g4", "g5"}));
  manager_.probe_and_register_running_vms({});
  EXPECT_TRUE(asked().empty());  // each is due again in 30 s
}

TEST_F(GuestTest, WithTheVmSideSwitchedOffNothingRegistersOrBeats) {
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, '1');
  registry_.store_pending_token(0, token);
  // The setting is global and has to be switched on again below, or the tests that follow would
  // run without the VM side.
  config::vm.vm_enabled = false;
  std::int32_t session = -1;
  EXPECT_FALSE(manager_.on_guest_registered(registration(token), address_, session));
  EXPECT_FALSE(manager_.on_guest_heartbeat(0, token));
  manager_.probe_and_register_running_vms({});
  config::vm.vm_enabled = true;
  // None of the three calls got as far as starting virsh.
  EXPECT_TRUE(virsh_.recorded().empty());
  EXPECT_TRUE(manager_.deregister_guest(0, token));  // it does not look at the switch
}

} // namespace

namespace {

// The counterpart to a registration during a discovery: after a heartbeat the registration's
// details still hold, so the pass makes its second attempt.
TEST_F(GuestTest, AHeartbeatDuringADiscoveryMakesItStartOnceMore) {
  start_guest(vm::testing::guest_ip, 0);
  virsh_.domain("g1", uuid_a);
  virsh_.leases(uuid_a, {address_});
  const std::string token(64, '2');
  registry_.store_pending_token(0, token);
  std::int32_t session = -1;
  ASSERT_TRUE(manager_.on_guest_registered(registration(token), address_, session));
  // Removes the calls of the registration above, which also asked for addresses and would spoil
  // the count below.
  std::filesystem::remove(virsh_.calls());

  virsh_.close_gate_for_dominfo();
  auto pass = std::async(std::launch::async, [&] { manager_.probe_and_register_running_vms({}); });
  {
    auto gate = virsh_.wait_at_gate();
    virsh_.open_gate();
    // Goes through the manager, so it runs a query of its own; the gate has to be open by then.
    ASSERT_TRUE(manager_.on_guest_heartbeat(0, token));
    gate << "go\n";
  }
  pass.get();
  // The first attempt saw the heartbeat and started again; the second
  // probed the guest at its registered port and kept its registration.
  int address_queries = 0;
  // Just the queries for addresses are counted. The heartbeat asks without them, so the number is
  // that of the attempts.
  for (const auto &call : virsh_.recorded()) {
    address_queries += call.find("[domifaddr]") != std::string::npos;
  }
  EXPECT_EQ(address_queries, 2);
  // One request for two attempts: the first ended before it probed any address.
  EXPECT_EQ(guest_->requests().size(), 1U);
  const auto stored = registry_.get(0, std::chrono::steady_clock::now());
  // The entry is still the guest's own registration, not replaced by a discovered one.
  EXPECT_FALSE(stored->discovered);
  EXPECT_EQ(stored->token, token);
  EXPECT_EQ(stored->cert_sha256, pin_of(pairs_["guest"].cert));  // pinned by that probe
}

} // namespace
