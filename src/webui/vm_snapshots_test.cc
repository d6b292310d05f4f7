// The snapshot, console, preflight, readiness, GPU-switching and diagnostics
// routes on the web server in this process over loopback TLS with curl; the
// VM manager on libvirt's test driver, fake which, systemctl and virsh first
// on PATH for the readiness checks.
#include "src/webui/webui_fixture.h"

#include "src/gamestream/host_creds.h"
#include "src/vm/domain_xml.h"
#include "src/vm/gpu.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/vm_manager.h"

#include <cstdlib>

namespace {

// Gives each test a running web server, one defined domain on libvirt's test driver and a PATH
// that starts with recording fakes. SetUp goes from the seams to the libvirt connection, the
// domain, its id, the PATH and last the server, since each step relies on earlier ones. Tests
// address the domain through vm_path and send their requests with the login.
class vm_snapshot_api_test : public webui_test {
protected:
  void SetUp() override {
    webui_test::SetUp();
    // Set before init_libvirt and before the manager is used, so that both work on the test driver
    // and below the scratch root instead of on the real host.
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = (scratch_ / "root").string()});
    config::vm.vm_image_dir = (scratch_ / "images").string();
    fs::create_directories(config::vm.vm_image_dir);
    vm::publish_configured_gpu({});
    vm::init_libvirt();
    conn_.reset(virConnectOpen("test:///default"));
    ASSERT_TRUE(conn_);
    // The name holds characters that are special in XML, so it must be escaped here; libvirt then
    // stores it in its raw form, which the search below compares with.
    const std::string xml = "<domain type='test'><name>" + vm::xml_escape(domain_) +
                            "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type>hvm</type></os></domain>";
    domain_handle_.reset(virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(domain_handle_) << vm::libvirt_error_or("no error");
    // The routes want the manager's number for the domain, not its name. If the manager does not
    // list the domain, id_ stays -1 and the assertion after the loop stops the test.
    for (const auto &info : vm::VmManager::instance().list_vms()) {
      if (info.name == domain_) {
        id_ = info.vm_id;
      }
    }
    ASSERT_GE(id_, 0);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    old_path_ = std::getenv("PATH");
    // Probes find nothing of the host: empty fakes, which record their calls.
    for (const char *program : {"which", "systemctl", "virsh", "find"}) {
      vm::testing::write_executable(scratch_ / "bin" / program, vm::testing::record_call(probe_calls()));
    }
    ::setenv("PATH", ((scratch_ / "bin").string() + ":" + old_path_).c_str(), 1);
    configure_login();
    start();
  }
  void TearDown() override {
    webui_test::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
    // TearDown also runs after a failed assertion in SetUp, when there may be no domain yet.
    if (domain_handle_) {
      // libvirt refuses to undefine an inactive domain that still has snapshot metadata; the flag
      // removes that too, so tests may leave snapshots behind.
      virDomainUndefineFlags(domain_handle_.get(), VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA);
    }
    // config::vm is global to the process, so the image directory set here must not reach the next
    // test.
    config::vm = {};
  }

  fs::path probe_calls() const { return scratch_ / "probe.calls"; }
  std::string vm_path(const std::string &rest = "") const { return "/api/vms/" + std::to_string(id_) + rest; }

  // The JSON media type goes along only when there is a body. Without one the request has neither,
  // as for restore, console and the GPU routes.
  reply_t post(const std::string &path, const std::optional<std::string> &body = std::nullopt) {
    std::vector<std::string> headers;
    if (body) {
      headers.push_back("Content-Type: application/json");
    }
    return call({"POST", path, headers, body, login()});
  }
  json listed() {
    // libvirt gives no order: the names sorted.
    std::vector<std::string> names;
    const auto reply = get(vm_path("/snapshots")).parsed();
    for (const auto &s : reply["snapshots"]) {
      names.push_back(s["name"]);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the domain handle goes before its connection, and the
  // scratch directory after both.
  vt::test::temp_dir_t scratch_;
  vm::connection_ptr conn_;
  vm::domain_ptr domain_handle_;
  const std::string domain_ = "web<'&>vm";
  std::int32_t id_ = -1;
  std::string old_path_;
};

// Walks one odd name through the whole life of a snapshot, next to one with the default name, to
// show that nothing on the way escapes, decodes or cuts it.
TEST_F(vm_snapshot_api_test, snapshots_are_made_listed_restored_and_deleted_by_their_raw_names) {
  // Whole bodies can be compared as text because the JSON library writes an object's keys in
  // sorted order.
  EXPECT_EQ(get(vm_path("/snapshots")).body, R"({"snapshots":[],"status":true,"vm_id":)" + std::to_string(id_) + "}");
  const auto id = std::to_string(id_);
  EXPECT_EQ(post(vm_path("/snapshots"), "{}").body, R"({"name":"Snapshot","status":true,"vm_id":)" + id + "}");
  // Holds a real slash, a percent-encoded one and XML's special characters, so decoding, splitting
  // at "/" or missing escaping would each change it.
  const std::string odd = "a/b%2F&'<c>";
  EXPECT_EQ(post(vm_path("/snapshots"), json{{"name", odd}, {"description", "<d> & 'e'"}, {"set_baseline", true}}.dump())
              .parsed(),
            json({{"name", odd}, {"status", true}, {"vm_id", id_}, {"is_baseline", true}}));
  const auto full = get(vm_path("/snapshots")).parsed();
  ASSERT_EQ(full["snapshots"].size(), 2u) << full;
  for (const auto &entry : full["snapshots"]) {
    // The name is compared with itself here, so this checks the other fields and that there are no
    // more of them; the names are checked by listed() below.
    EXPECT_EQ(entry, json({{"name", entry["name"]}, {"description", ""}, {"creation_time", ""}, {"is_baseline", false}}));
  }
  // A text where a boolean belongs: the type error in words, nothing made.
  EXPECT_EQ(post(vm_path("/snapshots"), R"({"name":"never","set_baseline":"yes"})").parsed(),
            json({{"status", false}, {"error", "Invalid request: type must be boolean, but is string"}}));
  EXPECT_EQ(listed(), json({"Snapshot", odd}));  // "S" sorts before "a"
  // The path's name is taken as it stands: "%2F" stays three characters.
  EXPECT_EQ(post(vm_path("/snapshots/restore/" + odd)).parsed(),
            json({{"name", odd}, {"status", true}, {"vm_id", id_}}));
  // This is the odd name after percent-decoding. It must not be found; if the route decoded names,
  // the delete below would miss the stored snapshot instead.
  EXPECT_EQ(call({"DELETE", vm_path("/snapshots/a/b/&'<c>"), {}, std::nullopt, login()}).parsed(),
            json({{"name", "a/b/&'<c>"}, {"status", false}, {"vm_id", id_}, {"error", "Snapshot not found"}}));
  EXPECT_EQ(call({"DELETE", vm_path("/snapshots/" + odd), {}, std::nullopt, login()}).parsed(),
            json({{"name", odd}, {"status", true}, {"vm_id", id_}}));
  EXPECT_EQ(listed(), json({"Snapshot"}));
}

TEST_F(vm_snapshot_api_test, failures_answer_their_own_words) {
  // An unrelated failure first; the restore of a missing snapshot says its own.
  EXPECT_EQ(post("/api/vms/999/snapshots", "{}").parsed(),
            json({{"name", "Snapshot"}, {"status", false}, {"vm_id", 999}, {"error", "Domain not found for VM 999"}}));
  EXPECT_EQ(post(vm_path("/snapshots/restore/gone")).parsed(),
            json({{"name", "gone"}, {"status", false}, {"vm_id", id_}, {"error", "Snapshot not found"}}));
  // Only the beginning is compared, because the parser's message goes on with details of the
  // position. An empty body fails in the parser, while "[]" below parses and fails when its
  // members are read.
  EXPECT_EQ(post(vm_path("/snapshots"), "").parsed()["error"].get<std::string>().rfind("Invalid request: parse error", 0),
            0u);
  EXPECT_EQ(post(vm_path("/snapshots"), "[]").parsed(),
            json({{"status", false}, {"error", "Invalid request: cannot use value() with array"}}));
  // 99999999999 is above 2147483647, the largest 32-bit int, so the conversion throws and no
  // manager call is made. The 999 above converts and gets the manager's own error.
  EXPECT_EQ(get("/api/vms/99999999999/snapshots").parsed(), json({{"status", false}, {"error", "Invalid request: stoi"}}));
  // The creation's body is admitted by its type before it is read.
  EXPECT_EQ(call({"POST", vm_path("/snapshots"), {"Content-Type: text/plain"}, "{}", login()}).status, 400);
  // None of the refused creations has left a snapshot behind.
  EXPECT_EQ(listed(), json::array());
}

TEST_F(vm_snapshot_api_test, the_console_is_launched_for_known_vms_only) {
  // The fake lands in the directory that SetUp put first on PATH, so it is found before an
  // installed virt-manager.
  vm::testing::write_executable(scratch_ / "bin/virt-manager", vm::testing::record_call(scratch_ / "console.calls"));
  EXPECT_EQ(post("/api/vms/999/console").body, R"({"error":"VM not found: id 999","status":false})");
  EXPECT_EQ(post(vm_path("/console")).parsed(), json({{"message", "Console launched"}, {"status", true}, {"vm_id", id_}}));
  // The launch is detached, so the reply can arrive before the fake has written its line. Polling
  // ends at the first record or after 30 seconds, when the comparison below fails instead of the
  // test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (vm::testing::recorded_calls(scratch_ / "console.calls").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one call shows that the unknown VM 999 launched nothing. The domain's name arrives as
  // a single unescaped argument, without a shell reading its quote or ampersand.
  EXPECT_EQ(vm::testing::recorded_calls(scratch_ / "console.calls"),
            std::vector<std::string>{"[--connect][test:///default][--show-domain-console][" + domain_ + "]"});
}

TEST_F(vm_snapshot_api_test, the_preflight_refuses_a_missing_or_changed_identity) {
  // The host id is global to the process: it is replaced by a known value for the comparison and
  // put back at the end.
  const auto saved = http::unique_id();
  const std::string host = "5c0ffee0-host";
  http::set_unique_id(host);
  const std::string refused =
    R"({"code":"identity_changed","error":"Host/VM identity missing or changed; refresh the VM list","status":false})";
  // In turn: no host id, another host's id, no VM id, and an empty VM id.
  for (const auto &query : std::vector<std::string>{"?vm_uuid=u", "?host_uuid=other&vm_uuid=u", "?host_uuid=" + host,
                            "?host_uuid=" + host + "&vm_uuid="}) {
    EXPECT_EQ(get(vm_path("/preflight") + query).body, refused) << query;
  }
  // There is no query here, yet the answer is not the identity refusal, because the route converts
  // the id first.
  EXPECT_EQ(get("/api/vms/99999999999/preflight").parsed(), json({{"status", false}, {"error", "Preflight failed: stoi"}}));
  // The upper-case key is found like the lower-case one: the answer is vm_not_found, so the
  // identity check was passed.
  const auto unknown = get("/api/vms/999/preflight?HOST_UUID=" + host + "&vm_uuid=u").parsed();
  EXPECT_EQ(unknown["code"], "vm_not_found") << unknown;
  EXPECT_EQ(unknown["status"], false);
  http::set_unique_id(saved);
}

TEST_F(vm_snapshot_api_test, gpu_switching_is_answered_in_the_fixed_words) {
  EXPECT_EQ(post("/api/vms/recover-gpu").body,
            R"({"cooldown_seconds":360,"message":"GPU recovery requires a host cold-boot. GPU returns to amdgpu on next boot.","status":true})");
  EXPECT_EQ(post("/api/vms/bind-vfio").body,
            R"({"error":"Runtime GPU switching is not supported. Use POST /api/vms/transition with target_mode 'passthrough' to initiate a cold-boot transition (shutdown + 6min cooldown + reboot).","status":false})");
  EXPECT_EQ(post("/api/vms/bind-host").body,
            R"({"error":"Runtime GPU switching is not supported. Use POST /api/vms/transition with target_mode 'baremetal' to initiate a cold-boot transition (shutdown + 6min cooldown + reboot).","status":false})");
  const std::string transition =
    R"({"message":"GPU passthrough is automatic on VM start. No manual transition needed.","status":true})";
  EXPECT_EQ(post("/api/vms/transition").body, transition);
  // A body with a target_mode gets the same answer as no body, since the route never reads it.
  EXPECT_EQ(post("/api/vms/transition", R"({"target_mode":"passthrough"})").body, transition);
}

TEST_F(vm_snapshot_api_test, diagnostics_without_a_gpu_or_guests) {
  auto reply = get("/api/vms/diagnostics").parsed();
  ASSERT_TRUE(reply.contains("vm_manager_error")) << reply;
  // The manager outlives single tests, so its last error depends on what ran before. It is
  // compared with the live value and then removed, which lets the rest be compared as one whole
  // object.
  EXPECT_EQ(reply["vm_manager_error"], vm::VmManager::instance().last_error());
  reply.erase("vm_manager_error");
  EXPECT_EQ(reply, json({{"status", true},
                         {"gpu_state", "bare_metal_ready"},
                         {"bare_metal_available", true},
                         {"vm_gpu_available", false},
                         {"gpu_health",
                          {{"visible", false},
                           {"vendor", "unknown"},
                           {"needs_reboot", false},
                           {"preflight_ok", false},
                           {"preflight_error", "No GPU PCI ID configured"}}},
                         {"vms", json::array()},
                         {"proxy_sessions", json::array()}}));
}

TEST_F(vm_snapshot_api_test, readiness_of_a_bare_host_runs_only_behind_the_login) {
  EXPECT_EQ(get("/api/vms/readiness", std::nullopt).status, 401);
  // Must be checked before the request with the login: the missing record shows that the refused
  // request ran no probe, and the check at the end shows that the admitted one did.
  EXPECT_FALSE(fs::exists(probe_calls()));
  const auto reply = get("/api/vms/readiness").parsed();
  EXPECT_EQ(reply["status"], true);
  EXPECT_EQ(reply["ready"], false);
  EXPECT_EQ(reply["gpus"], json::array());
  EXPECT_EQ(reply["gpu_mode"], "unknown");
  EXPECT_EQ(reply["image_dir_path"], config::vm.vm_image_dir);
  // Searched for inside the message, because the text around it is not this test's concern.
  EXPECT_NE(reply["error_message"].get<std::string>().find(" No GPU detected for passthrough."), std::string::npos);
  // Cores and memory are those of the machine running the test, so no more than a positive number
  // can be expected.
  EXPECT_GT(reply["host_cpu_cores"].get<int>(), 0);
  EXPECT_GT(reply["host_ram_mb"].get<int>(), 0);
  EXPECT_TRUE(fs::exists(probe_calls()));
}

} // namespace
