// The trust token and the guest's registration, heartbeat and deregistration
// through the web server in this process, driven by curl: the guest posts
// from 127.0.0.2, where a TLS guest of the test answers; a fake virsh under
// the test root reports its domain g1 running with that lease.
#include "src/webui/webui_fixture.h"

#include "src/vm/testing/fake_virsh.h"
#include "src/vm/testing/tls_guest.h"
#include "src/vm/vm_manager.h"
#include "support/certs.h"

#include <csignal>

namespace {

// Names both the domain and its lease in the fake virsh, so the two calls in SetUp describe one
// machine.
const std::string uuid_a = "6695eb01-f6a4-8304-79aa-97f2502e193f";

// Runs the web server, a TLS guest and a fake virsh together, so that the VM manager can check a
// registration against a domain, an address and an answering port. VM id 0 is the one tied to a
// domain here.
class vm_guest_api_test : public webui_test {
protected:
  void SetUp() override {
    webui_test::SetUp();
    // Writing to a connection the other side has closed raises SIGPIPE, which would end the whole
    // test process; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    const auto pair = vt::test::key_pair_paths(root_.path(), "guest");
    ASSERT_EQ(vt::test::make_self_signed(pair, "guest"), "");
    guest_ = std::make_unique<vm::testing::tls_guest_t>(pair);
    virsh_.domain("g1", uuid_a);
    virsh_.leases(uuid_a, {vm::testing::guest_ip});
    // Ties VM id 0 to the domain described above. The registrations built below carry that id, as
    // does a trust token requested without a query.
    vm::VmManager::instance().set_domain_for_test(0, "g1");
    const int base = vt::test::free_base_port();
    vm::GuestProxyManager::instance().init(base - 5, base + 18);
    configure_login();
    start();
  }
  // The proxy manager is reached through instance() and outlives the fixture, so its sessions are
  // stopped here rather than left to the next test.
  void TearDown() override {
    webui_test::TearDown();
    vm::GuestProxyManager::instance().stop_all();
  }

  // Gives an empty string when the reply has no "token" member, so a refused request shows up
  // later as a failed registration.
  std::string trust_token(const std::string &query = "?vm_id=0") {
    const auto reply = get("/api/vms/trust-token" + query);
    return reply.parsed().value("token", std::string());
  }
  // A registration that should be accepted: the address is the one guest_post sends from, and the
  // port is where the TLS guest listens. Members left out, such as "rtsp_port", keep the defaults
  // of GuestRegistration.
  json registration(const std::string &token) const {
    return {{"vm_id", 0}, {"vm_name", "guest"}, {"internal_ip", vm::testing::guest_ip},
            {"vantorel_https_port", guest_->port()}, {"token", token}};
  }
  // Sends no login, since the token in the body is the guest's proof, and sets the source address
  // so that the peer matches "internal_ip".
  reply_t guest_post(const std::string &path, const std::string &body) {
    return call({"POST", path, {"Content-Type: application/json"}, body, std::nullopt, vm::testing::guest_ip});
  }

  // Declared before virsh_, which is built from its path; members are destroyed in reverse, so the
  // directory goes last.
  vt::test::temp_dir_t root_;
  vm::testing::fake_virsh_t virsh_{root_.path()};
  // A pointer because the guest needs the key pair that SetUp writes first.
  std::unique_ptr<vm::testing::tls_guest_t> guest_;
};

TEST_F(vm_guest_api_test, trust_tokens_for_the_administrator_only) {
  const auto plain = get("/api/vms/trust-token");
  EXPECT_EQ(plain.header("X-Frame-Options"), "DENY");
  const auto token = plain.parsed();
  EXPECT_EQ(token["vm_id"], 0);
  EXPECT_EQ(token["token"].get<std::string>().size(), 64U);
  struct row_t {
    const char *query;
    std::optional<int> vm_id;
  };
  // "7x" counts as 7 by its leading number, and the query key is found whatever its case. With -1
  // a token is still made, but it is not stored for a VM, so the reply has no "vm_id".
  for (const auto &row : {row_t{"?vm_id=7x", 7}, row_t{"?VM_ID=3", 3}, row_t{"?vm_id=-1", std::nullopt}}) {
    const auto reply = get(std::string("/api/vms/trust-token") + row.query).parsed();
    EXPECT_EQ(reply["status"], true) << row.query;
    EXPECT_EQ(reply.contains("vm_id"), row.vm_id.has_value()) << row.query;
    if (row.vm_id) {
      EXPECT_EQ(reply["vm_id"], *row.vm_id) << row.query;
    }
  }
  EXPECT_EQ(get("/api/vms/trust-token?vm_id=x").body, R"({"error":"Invalid request: stoi","status":false})");
  EXPECT_EQ(get("/api/vms/trust-token", std::nullopt).status, 401);
  // Either header alone is enough for a refusal, even with a valid login.
  for (const auto *header : {"Sec-Fetch-Site: cross-site", "Origin: https://evil.example"}) {
    const auto refused = call({"GET", "/api/vms/trust-token", {header}, std::nullopt, login()});
    EXPECT_EQ(refused.status, 403) << header;
    EXPECT_FALSE(refused.parsed().contains("token")) << header;
  }
  // A token issued for VM 3 does not register the guest of VM 0.
  const auto three = trust_token("?vm_id=3");
  EXPECT_EQ(guest_post("/api/vm/register", registration(three).dump()).parsed()["status"], false);
}

TEST_F(vm_guest_api_test, a_guest_registers_beats_and_leaves) {
  const auto token = trust_token();
  const auto reply = guest_post("/api/vm/register", registration(token).dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_FALSE(reply.header("X-Frame-Options"));
  const auto accepted = reply.parsed();
  ASSERT_EQ(accepted["status"], true) << reply.body;
  EXPECT_EQ(accepted["proxy_ready"], true);
  auto &proxy = vm::GuestProxyManager::instance();
  // Looked up by VM id rather than taken from the reply, so the ports in the reply are checked
  // against the session that really exists.
  const auto session = proxy.session_for_vm(0);
  EXPECT_EQ(accepted["proxy_https_port"], proxy.https_port(session));
  EXPECT_EQ(accepted["proxy_http_port"], proxy.http_port(session));
  EXPECT_FALSE(accepted["session_nonce"].get<std::string>().empty());

  // The same body serves both heartbeats and the deregistration: the token stays valid after
  // registering, and stops being accepted once the guest has left.
  const auto beat = json{{"vm_id", 0}, {"token", token}}.dump();
  EXPECT_EQ(guest_post("/api/vm/heartbeat", beat).body, R"({"status":true})");
  // Without "vm_id" identity_of gives -1, which is refused before the manager is asked.
  EXPECT_EQ(guest_post("/api/vm/heartbeat", json{{"token", token}}.dump()).body,
            R"({"error":"Invalid VM identity","status":false})");
  EXPECT_EQ(guest_post("/api/vm/deregister", beat).body, R"({"status":true})");
  EXPECT_EQ(proxy.session_for_vm(0), -1);
  EXPECT_EQ(guest_post("/api/vm/heartbeat", beat).body, R"({"error":"Invalid VM identity","status":false})");
}

TEST_F(vm_guest_api_test, bad_registrations_are_answered_in_words) {
  // One token serves every row. The last registration below succeeds with it, which shows that
  // refused attempts do not use it up.
  const auto token = trust_token();
  // Changes one member of an otherwise acceptable body, so a refusal can only come from that
  // member.
  const auto with = [&](const char *member, const json &value) {
    auto body = registration(token);
    body[member] = value;
    return body.dump();
  };
  const std::string refused = R"({"error":"Invalid VM identity, endpoint or trust token","status":false})";
  struct row_t {
    const char *what;
    std::string body;
    std::string error_start;  // empty: the plain refusal
  };
  // Rows with an error text fail while the body is read; the others reach the manager. 4294967297
  // is 2^32 + 1 and would wrap to 1, so number_member refuses it, whereas 65536 fits 32 bits and
  // is turned down only as a port.
  const std::vector<row_t> rows = {
    {"not JSON", "vm_id=0", "Registration error: parse error"},
    {"an array", "[1]", "Registration error: the body is not a JSON object"},
    {"codecs [1]", with("codecs", json::array({1})), "Registration error: every element of \"codecs\""},
    {"a text vm_id", with("vm_id", "0"), "Registration error: \"vm_id\" must be a number"},
    {"a port beyond 32 bits", with("rtsp_port", 4294967297.0), "Registration error: \"rtsp_port\" is out of range"},
    {"port 0", with("rtsp_port", 0), ""},
    {"port 65536", with("video_udp_port", 65536), ""},
    {"an IPv6 address", with("internal_ip", "::1"), ""},
    {"a host name", with("internal_ip", "localhost"), ""},
    {"not the peer's address", with("internal_ip", "127.0.0.3"), ""},
    {"a wrong token", with("token", std::string(64, '0')), ""},
  };
  for (const auto &row : rows) {
    const auto reply = guest_post("/api/vm/register", row.body);
    EXPECT_EQ(reply.status, 200) << row.what;
    if (row.error_start.empty()) {
      EXPECT_EQ(reply.body, refused) << row.what;
    } else {
      EXPECT_TRUE(reply.parsed().value("error", std::string()).starts_with(row.error_start))
        << row.what << ": " << reply.body;
      EXPECT_EQ(reply.parsed()["status"], false) << row.what;
    }
  }
  // "codecs" as a text is ignored, and the registration goes through.
  EXPECT_EQ(guest_post("/api/vm/register", with("codecs", "h264")).parsed()["status"], true);
  // Over 64 KiB: 413 before the handler runs.
  EXPECT_EQ(guest_post("/api/vm/register", std::string(64 * 1024 + 1, ' ')).status, 413);
  // Each endpoint puts its own prefix before the error. "{" fails in the parser, while "[]" parses
  // and is then refused for not being an object.
  EXPECT_EQ(guest_post("/api/vm/heartbeat", "{").parsed()["error"].get<std::string>().rfind("Heartbeat error: ", 0), 0U);
  EXPECT_EQ(guest_post("/api/vm/deregister", "[]").body,
            R"({"error":"Deregister error: the body is not a JSON object","status":false})");
}

} // namespace
