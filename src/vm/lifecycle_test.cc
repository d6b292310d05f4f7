// The VM manager's write side on libvirt's test driver: the documents it
// writes (checked by libvirt's own schema), creation and its refusals,
// stopping with an identity, deletion refused by libvirt, the console start
// with its network repair through a fake virsh, and whether a VM holds the GPU.
#include "src/config/config.h"
#include "src/testing/log_capture.h"
#include "src/vm/command_runner.h"
#include "src/vm/disk_rules.h"
#include "src/vm/domain_xml.h"
#include "src/vm/gpu.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/testing/fake_sysfs.h"
#include "src/vm/vm_ids.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using vm::host_mode_e;
namespace fs = std::filesystem;

// Reads the bytes unchanged, since the golden comparison is exact. A file that cannot be opened
// gives "", which then shows up as a mismatch.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the whole text. The tests below expect severity 2 for what was done and 4 for a
// refusal.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &message) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message == message; });
}

// ---- the documents ------------------------------------------------------------

vm::vm_create_request_t full_request() {
  // Between them the disk, the ISO and the bridge carry all five characters that XML reserves (&,
  // <, >, ' and "), so a value written without escaping changes the golden document or breaks the
  // schema check.
  vm::vm_create_request_t r;
  r.name = "win11-a_b.c";
  r.uuid = "8c5a3f1e-2b4d-4e6f-9a1b-3c5d7e9f0a2b";
  r.cpu_cores = 8;
  r.ram_mb = 16384;
  r.disk_size_gb = 100;
  r.disk_path = "/var/lib/libvirt/images/Tom & Jerry's <disk>.qcow2";
  r.iso_path = "/var/lib/libvirt/images/isos/\"setup\" & <more>.iso";
  r.bridge = "lan'<&>";
  r.secure_boot = false;
  return r;
}

// Leaves the UUID, the ISO and secure boot at their defaults; the plain golden document depends on
// those defaults. The fixture's request() starts from this one too.
vm::vm_create_request_t plain_request() {
  vm::vm_create_request_t r;
  r.name = "plain";
  r.cpu_cores = 2;
  r.ram_mb = 4096;
  r.disk_size_gb = 40;
  r.disk_path = "/var/lib/libvirt/images/plain.qcow2";
  r.bridge = "default";
  return r;
}

// libvirt's schema check of a document; skipped without the program.
void expect_valid(const std::string &xml, const char *kind, const vt::test::temp_dir_t &dir) {
  // Both ways out return from this helper alone. The test calls it after its golden comparisons,
  // so a skip for want of the program does not hide a mismatch: a test that has already failed
  // stays failed.
  const std::string validator = "/usr/bin/virt-xml-validate";
  if (!fs::exists(validator)) {
    if (std::getenv("REQUIRE_SERVICES")) {
      FAIL() << "no " << validator;
    }
    GTEST_SKIP() << "no " << validator << " (libvirt-clients)";
  }
  // `kind` serves twice, as the file name and as the schema to check against: "domain" writes
  // domain.xml and validates it as a domain.
  const auto file = dir.write(std::string(kind) + ".xml", xml);
  EXPECT_TRUE(vm::run_command(validator, {file.string(), kind}, {}, 10000)) << xml;
}

// The goldens pin every byte, so a change to the XML writer has to come with changed files in
// testdata. The schema check then tells whether libvirt's rules accept the result, which equality
// alone cannot show.
TEST(DomainXml, GoldenDocumentsThatLibvirtsSchemaAccepts) {
  vt::test::temp_dir_t dir;
  const std::string golden = std::string(VT_TEST_SOURCE_DIR) + "/src/vm/testdata/";
  // An ISO, no secure boot, an AMD host, and texts that need escaping.
  const auto full = vm::domain_definition_xml(full_request(), {.domain_type = "kvm", .amd_host = true,
                                                               .topology_clusters = false});
  EXPECT_EQ(full, read_file(golden + "domain_full.xml"));
  // No ISO (no cdrom, no cdrom boot), secure boot (no firmware element), an
  // Intel host (no topoext), no UUID (libvirt makes one).
  const auto plain = vm::domain_definition_xml(plain_request(), {.domain_type = "kvm", .amd_host = false,
                                                                 .topology_clusters = false});
  EXPECT_EQ(plain, read_file(golden + "domain_plain.xml"));
  const auto network = vm::network_definition_xml("virbr0", "virbr0");
  EXPECT_EQ(network, read_file(golden + "network_fallback.xml"));

  // What a daemon of 10.1 or later gets besides, and the domain type seam.
  const auto newer = vm::domain_definition_xml(plain_request(), {.domain_type = "qemu", .topology_clusters = true});
  // The request's 2 CPUs all become cores of one socket, die and cluster. The two documents above
  // are written with topology_clusters off and carry no such attribute in their goldens.
  EXPECT_NE(newer.find("<topology sockets='1' dies='1' clusters='1' cores='2' threads='1'/>"), std::string::npos);
  EXPECT_TRUE(newer.starts_with("<domain type='qemu' "));

  expect_valid(full, "domain", dir);
  expect_valid(plain, "domain", dir);
  expect_valid(network, "network", dir);
}

// These helpers work on fragments as well as on whole documents, so the rows are short pieces of
// text and not complete domains.
TEST(DomainXml, TextEditsTable) {
  const std::string gpu = "<hostdev mode='subsystem' type='pci'><source><address bus='0x03'/></source></hostdev>";
  const std::string audio = "<hostdev mode='subsystem' type='pci'><source><address bus='0x04'/></source></hostdev>";
  struct row_t {
    const char *name;
    std::string xml, stripped;
  };
  // The last row sets the limit of the stripping: the closed device goes, but a device without an
  // end tag stays with all that follows, since there is no telling where it would end.
  const row_t rows[] = {
    {"none", "<devices><disk/></devices>", "<devices><disk/></devices>"},
    {"both host devices go, the text between them stays", "<devices>" + gpu + "\n  <x/>" + audio + "</devices>",
     "<devices>\n  <x/></devices>"},
    {"an unclosed one and what follows it stay", "<d>" + gpu + "<hostdev mode='x'><y/>", "<d><hostdev mode='x'><y/>"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(vm::without_hostdevs(row.xml), row.stripped) << row.name;
  }

  // The first network counts: "lan" is found although "second" follows. A source that names a
  // bridge has no network and gives "". Repointing gives "" as well when the old name does not
  // occur, so a caller can tell that there is nothing to redefine.
  const std::string nic = "<interface type='network'><source network='lan'/><model type='e1000'/></interface>";
  EXPECT_EQ(vm::first_source_network(nic + "<source network='second'/>"), "lan");
  EXPECT_EQ(vm::first_source_network("<source bridge='br0'/>"), "");
  EXPECT_EQ(vm::repoint_network(nic, "lan", "default"),
            "<interface type='network'><source network='default'/><model type='e1000'/></interface>");
  EXPECT_EQ(vm::repoint_network(nic, "other", "default"), "");

  // Only the value of the first vendor_id line counts. The same word in the flags line, or in a
  // later vendor_id line, does not make the host AMD.
  const std::pair<const char *, bool> cpus[] = {
    {"processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\n", true},
    {"processor\t: 0\nvendor_id\t: GenuineIntel\nvendor_id\t: AuthenticAMD\n", false},  // the first line decides
    {"flags\t: fpu AuthenticAMD\n", false},
    {"", false},
  };
  for (const auto &[text, amd] : cpus) {
    EXPECT_EQ(vm::cpuinfo_is_amd(text), amd) << text;
  }

  // Each character is replaced once: the ampersand that "&lt;" brings in must not be escaped again
  // into "&amp;lt;".
  EXPECT_EQ(vm::xml_escape("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
}

// 100 GB are 100 * 1,000,000,000 bytes. One byte less is refused and the exact amount is enough.
// Counted in binary units the need would be 107,374,182,400 bytes, and the second line would fail.
// A disk of 0 GB fits even where nothing is free.
TEST(DomainXml, TheFreeSpaceRuleCountsDecimalGigabytes) {
  EXPECT_EQ(vm::free_space_failure(99'999'999'999ULL, 100), "Not enough free disk space for a 100 GB disk");
  EXPECT_EQ(vm::free_space_failure(100'000'000'000ULL, 100), "");
  EXPECT_EQ(vm::free_space_failure(0, 0), "");
}

// ---- the manager on the test driver ---------------------------------------------

std::string test_domain(const std::string &name, const std::string &devices = "") {
  // A small domain for the test driver. It has no UUID, so libvirt makes one, which uuid_of()
  // reads back. `devices` is put in as it stands.
  return "<domain type='test'><name>" + name + "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
         "<os><type>hvm</type></os><devices>" + devices + "</devices></domain>";
}

const std::string nic_on_default = "<interface type='network'><source network='default'/></interface>";

// The manager runs against libvirt's test driver, which keeps its domains and networks in memory,
// and against files below a temporary root. The guest registry and the proxy belong to the
// fixture, so every manager a test builds shares them, and a guest registered here is known to
// each.
class LifecycleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Set before a manager exists, so that manager and fixture open the same URI: what define()
    // stores through conn_ is what the manager sees.
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = dir_.path().string()});
    config::vm = {};
    config::vm.vm_image_dir = (dir_ / "images").string();
    fs::create_directories(config::vm.vm_image_dir);
    // Starts each test with no GPU published, whatever the test before it had configured.
    vm::publish_configured_gpu({});
    vm::init_libvirt();
    // The test driver's state lives while a connection to it is open.
    conn_.reset(virConnectOpen("test:///default"));
    ASSERT_TRUE(conn_);
    // virsh answers the network repair as if "default" were active.
    vm::testing::write_executable(dir_ / "usr/bin/virsh", vm::testing::record_call(virsh_calls()) +
                                                            "\n[ \"$3\" = net-info ] && echo 'Active:         yes'\n"
                                                            "exit 0");
  }
  void TearDown() override { config::vm = {}; }

  fs::path virsh_calls() const { return dir_ / "virsh.calls"; }

  // Sets the GPU addresses before the manager is built. A test can call this again for a fresh
  // manager that loads the registry file as it is by then.
  std::unique_ptr<vm::VmManager> manager(const std::string &gpu = "", const std::string &audio = "") {
    config::vm.vm_gpu_pci_id = gpu;
    config::vm.vm_gpu_audio_pci_id = audio;
    auto m = std::make_unique<vm::VmManager>(registry_, proxy_);
    EXPECT_TRUE(m->init((dir_ / "config/vm_state.json").string()));
    return m;
  }

  // The guest of VM `id` has registered, for the domain of that UUID.
  void register_guest(std::int32_t id, const std::string &domain_uuid) {
    // The registration counts as seen just now. Its domain UUID ties it to one domain: a stop
    // makes the guest unreachable only if this is the UUID of the domain being stopped.
    vm::GuestRegistration r;
    r.vm_id = id;
    r.internal_ip = "192.168.122.10";
    r.token = "token";
    r.domain_uuid = domain_uuid;
    registry_.register_guest(r, std::chrono::steady_clock::now());
  }
  bool guest_reachable(std::int32_t id) {
    // False both for an id without a registration and for a registered guest marked unreachable; a
    // test that needs the difference asks registry_ itself.
    const auto r = registry_.get(id, std::chrono::steady_clock::now());
    return r && r->reachable;
  }
  static std::string uuid_of(virDomainPtr domain) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    EXPECT_EQ(virDomainGetUUIDString(domain, uuid), 0);
    return uuid;
  }

  // Returns a borrowed pointer. The owner goes into domains_, so the handle lasts for the whole
  // test and callers must not free it. The domain is only defined; a test that needs it running
  // starts it itself.
  virDomainPtr define(const std::string &xml) {
    virDomainPtr domain = virDomainDefineXML(conn_.get(), xml.c_str());
    EXPECT_TRUE(domain) << vm::libvirt_error_or("no error");
    domains_.emplace_back(domain);
    return domain;
  }

  // Domains made by define() bypass the manager, so no call hands out their id. Listing the VMs
  // gives them one, and the name leads to it; -1 means that the name is not listed.
  static std::int32_t id_of(vm::VmManager &m, const std::string &name) {
    for (const auto &info : m.list_vms()) {
      if (info.name == name) {
        return info.vm_id;
      }
    }
    return -1;
  }

  vm::domain_ptr lookup(const std::string &name) const {
    return vm::domain_ptr(virDomainLookupByName(conn_.get(), name.c_str()));
  }
  bool active(const std::string &name) const {
    const auto domain = lookup(name);
    // libvirt answers -1 on an error, so only 1 counts as running.
    return domain && virDomainIsActive(domain.get()) == 1;
  }
  std::string stored_xml(const std::string &name) const {
    const auto domain = lookup(name);
    // Asks for the definition used at the next start, not the live one, since the tests check what
    // the manager has stored.
    return domain ? vm::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE) : std::string();
  }

  // 0 GB keeps the free-space rule out of the way on any machine. The disk is only a path in the
  // image directory; a test that needs the file writes it.
  vm::vm_create_request_t request(const std::string &name, const std::string &bridge = "virbr0") const {
    auto r = plain_request();
    r.name = name;
    r.bridge = bridge;
    r.disk_size_gb = 0;
    r.disk_path = (dir_ / "images" / (name + ".qcow2")).string();
    return r;
  }

  // The order matters at the end: members go from the last to the first, so the domain handles are
  // released before their connection closes, and the directory goes last.
  vt::test::temp_dir_t dir_;
  vm::connection_ptr conn_;
  std::vector<vm::domain_ptr> domains_;
  vm::GuestRegistry registry_;
  vm::GuestProxyManager proxy_;
};

TEST_F(LifecycleTest, ValidationTexts) {
  // Two sources of taken names: "mapped" stands in the registry file alone, "known" in libvirt
  // alone. Both have to be refused.
  dir_.write("var/lib/vantorel/vm_ids.json", R"({"map":{"3":"mapped"},"next_id":4})");
  define(test_domain("known"));
  auto m = manager();
  const std::string rule =
    "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a letter or digit";
  // An empty name has a text of its own. Hyphens and dots are allowed inside a name but not in
  // front, so "-rf" and ".hidden" fail while "Win11.x_y-z" passes.
  const std::pair<std::string, std::string> rows[] = {
    {"", "VM name is required"},
    {"two words", rule},
    {"-rf", rule},
    {"<script>", rule},
    {".hidden", rule},
    {"a;b", rule},
    {"Win11.x_y-z", ""},
    {"9lives", ""},
    {"mapped", "A VM named 'mapped' already exists"},
    {"known", "A VM named 'known' already exists"},  // libvirt knows it, the registry does not
    {"Known", ""},                                   // byte for byte
  };
  for (const auto &[name, reason] : rows) {
    EXPECT_EQ(m->validate_create_request(name, 0), reason) << name;
  }
  // No image directory: the space rule is skipped.
  config::vm.vm_image_dir = (dir_ / "missing").string();
  // A million GB passes because there is no directory whose free space could be measured.
  EXPECT_EQ(m->validate_create_request("big", 1'000'000), "");
  config::vm.vm_image_dir = (dir_ / "images").string();
  // 2,000,000,000 GB are 2 * 10^18 bytes: more than a disk has free, yet still within 64 bits, so
  // the refusal does not hang on an overflow.
  EXPECT_EQ(m->validate_create_request("big", 2'000'000'000), "Not enough free disk space for a 2000000000 GB disk");

  // With libvirt down a mapped name is still refused.
  const auto nowhere = "qemu+unix:///system?socket=" + (dir_ / "none/sock").string();
  vm::seams::set_for_test({.libvirt_uri = nowhere, .test_root = dir_.path().string()});
  auto offline = manager();
  EXPECT_EQ(offline->validate_create_request("mapped", 0), "A VM named 'mapped' already exists");
  // Without libvirt the validation can compare with the registry only, so a free name passes. The
  // connection failure comes up in create_vm, which needs libvirt.
  EXPECT_EQ(offline->validate_create_request("fresh", 0), "");
  EXPECT_EQ(offline->create_vm(request("fresh")), -1);
  EXPECT_EQ(offline->last_error(), "Failed to connect to libvirt (" + nowhere + ")");
}

// Goes through the choice of network in order: "default" when the requested one is missing, the
// requested one when it exists, and a new "virbr0" when neither does. The steps build on each
// other, and the ids 0, 1 and 2 depend on that order.
TEST_F(LifecycleTest, CreationDefinesTheDomainOnANetworkThatRuns) {
  auto m = manager();
  vt::test::log_capture_t log;

  // Only the driver's "default" exists: the interface joins it.
  ASSERT_EQ(m->create_vm(request("a", "virbr0")), 0);
  EXPECT_NE(stored_xml("a").find("<source network='default'/>"), std::string::npos) << stored_xml("a");
  EXPECT_TRUE(logged(log, 2, "Domain a mapped to VM ID 0"));
  EXPECT_TRUE(logged(log, 2, "Domain a defined successfully"));

  // A network of the request's name: kept, started and set to autostart.
  const std::string lan = "<network><name>lan</name><bridge name='vtlan0'/></network>";
  // Only defined, so it is neither active nor set to autostart; create_vm has to do both.
  const vm::network_ptr defined(virNetworkDefineXML(conn_.get(), lan.c_str()));
  ASSERT_TRUE(defined);
  ASSERT_EQ(m->create_vm(request("b", "lan")), 1);
  EXPECT_NE(stored_xml("b").find("<source network='lan'/>"), std::string::npos);
  int autostart = 0;
  EXPECT_EQ(virNetworkIsActive(defined.get()), 1);
  EXPECT_EQ(virNetworkGetAutostart(defined.get(), &autostart), 0);
  EXPECT_EQ(autostart, 1);
  EXPECT_TRUE(logged(log, 2, "ensure_vm_network: started network 'lan'"));

  // Neither: the fallback NAT network, which the domain then joins.
  const vm::network_ptr fallback(virNetworkLookupByName(conn_.get(), "default"));
  // Destroying only stops a network and its definition would still be found; undefining it as well
  // makes "default" really missing.
  ASSERT_EQ(virNetworkDestroy(fallback.get()), 0);
  ASSERT_EQ(virNetworkUndefine(fallback.get()), 0);
  // The new network is not called "gone" after the request but gets the fallback name. "lan" still
  // exists and is not taken as a substitute.
  ASSERT_EQ(m->create_vm(request("c", "gone")), 2);
  const vm::network_ptr made(virNetworkLookupByName(conn_.get(), "virbr0"));
  ASSERT_TRUE(made);
  EXPECT_EQ(virNetworkIsActive(made.get()), 1);
  EXPECT_NE(stored_xml("c").find("<source network='virbr0'/>"), std::string::npos);
  EXPECT_TRUE(logged(log, 2, "ensure_vm_network: defined fallback NAT network 'virbr0'"));

  // The file holds all three names, and the next id is one above the highest given.
  EXPECT_EQ(dir_.read("var/lib/vantorel/vm_ids.json"), vm::vm_ids_text({{0, "a"}, {1, "b"}, {2, "c"}}, 3));
}

TEST_F(LifecycleTest, RefusedCreationsLeaveNothing) {
  auto m = manager();
  ASSERT_EQ(m->create_vm(request("a")), 0);
  vt::test::log_capture_t log;
  // Refused by the validation that create_vm runs itself, so a caller that has not validated first
  // gets the same text.
  EXPECT_EQ(m->create_vm(request("a")), -1);
  EXPECT_EQ(m->last_error(), "A VM named 'a' already exists");
  EXPECT_TRUE(logged(log, 4, "VM create validation failed: A VM named 'a' already exists"));
  EXPECT_EQ(m->create_vm(request("-a")), -1);
  // Id 1 directly after 0, with two refusals in between.
  EXPECT_EQ(m->create_vm(request("b")), 1);  // refusals give out no id
}

TEST_F(LifecycleTest, ADeletionThatLibvirtRefusesKeepsTheIdAndTheDisk) {
  auto m = manager();
  // This is the path that request("a") names as its disk, so a deletion that went on after
  // libvirt's refusal would remove a real file.
  const auto disk = dir_.write("images/a.qcow2", "disk");
  const auto id = m->create_vm(request("a"));
  ASSERT_EQ(id, 0);
  register_guest(id, uuid_of(lookup("a").get()));
  // The test driver knows no NVRAM, checkpoint or TPM flag of an undefinition.
  EXPECT_FALSE(m->delete_vm(id, true));
  // 0x34 is 0x04 + 0x10 + 0x20: the NVRAM, checkpoint and TPM flags together.
  EXPECT_EQ(m->last_error(), "unsupported flags (0x34) in function testDomainUndefineFlags");
  // libvirt's answer comes first. As long as the domain exists its disk, its id and its guest's
  // registration have to stay, or the VM would be left half deleted.
  EXPECT_TRUE(fs::exists(disk));
  EXPECT_TRUE(lookup("a"));
  EXPECT_EQ(id_of(*m, "a"), id);
  EXPECT_TRUE(guest_reachable(id));
  // An id without a domain goes with its guest's registration, and nothing else does.
  dir_.write("var/lib/vantorel/vm_ids.json", R"({"map":{"0":"a","5":"gone"},"next_id":6})");
  register_guest(5, "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
  // A new manager, because the first one was built before the file was rewritten.
  auto fresh = manager();
  // There is no domain to undefine, so the flags that the driver refuses do not come into it and
  // the deletion succeeds.
  EXPECT_TRUE(fresh->delete_vm(5, true));
  // The next id stays at 6 and does not fall back to the freed 5, so an old reference to 5 cannot
  // come to mean another VM.
  EXPECT_EQ(dir_.read("var/lib/vantorel/vm_ids.json"), vm::vm_ids_text({{0, "a"}}, 6));
  EXPECT_TRUE(fs::exists(disk));
  EXPECT_FALSE(registry_.get(5, std::chrono::steady_clock::now()));
  EXPECT_TRUE(guest_reachable(id));
}

// The rows run in order on the same two domains, and each one shows the state left by those before
// it: the forced stop in the fifth row is why "running" is off in the last row too. New rows have
// to fit into that sequence.
TEST_F(LifecycleTest, StoppingChecksTheIdentityFirst) {
  dir_.write("var/lib/vantorel/vm_ids.json", R"({"map":{"5":"gone"},"next_id":6})");
  auto running = define(test_domain("running"));
  ASSERT_EQ(virDomainCreate(running), 0);
  auto off = define(test_domain("off"));
  auto m = manager();
  const auto run_id = id_of(*m, "running"), off_id = id_of(*m, "off");
  const auto uuid = uuid_of(running);
  register_guest(run_id, uuid);
  register_guest(off_id, uuid_of(off));
  // Well formed, but the UUID of neither domain, so the refusal comes from the comparison and not
  // from the format.
  const std::string other = "00000000-0000-0000-0000-000000000000";
  struct row_t {
    const char *name;
    std::int32_t vm_id;
    bool forced;
    std::string expected;
    bool result;
    std::string error;  // for a refusal
    bool running_after;
    bool running_guest_reachable, off_guest_reachable;  // after the row
  };
  // Every refusal leaves the domain running and its guest reachable, also when libvirt is the one
  // to refuse. Without an expected UUID there is no identity check. A stop of a domain that is
  // already off succeeds and still marks its guest unreachable.
  const row_t rows[] = {
    {"no mapping", 42, true, "", false, "VM mapping unavailable; refresh the VM list", true, true, true},
    {"a mapping without a domain", 5, true, "", false, "VM not found or identity unavailable; refresh the VM list",
     true, true, true},
    {"another UUID", run_id, true, other, false, "VM identity changed; no stop performed. Refresh the VM list", true,
     true, true},
    {"graceful, refused by the driver", run_id, false, uuid, false,
     "unsupported flags (0x1) in function testDomainShutdownFlags", true, true, true},
    {"forced, its own UUID", run_id, true, uuid, true, "", false, false, true},
    {"already off, no UUID given", off_id, false, "", true, "", false, false, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Puts each row on the same starting mode, so that the check at the end does not depend on the
    // row before.
    m->set_host_mode_for_test(host_mode_e::bare_metal_ready);
    EXPECT_EQ(m->stop_vm(row.vm_id, row.forced, row.expected), row.result);
    if (!row.result) {
      EXPECT_EQ(m->last_error(), row.error);
    }
    EXPECT_EQ(active("running"), row.running_after);
    EXPECT_EQ(guest_reachable(run_id), row.running_guest_reachable);
    EXPECT_EQ(guest_reachable(off_id), row.off_guest_reachable);
    // A stop that was issued moves the host mode; with the VM off and the GPU
    // with the host it settles back at once.
    EXPECT_EQ(m->host_mode(), host_mode_e::bare_metal_ready);
  }
  // Stopped guests stay registered (only unreachable) until they come back.
  EXPECT_TRUE(registry_.get(off_id, std::chrono::steady_clock::now()));

  // A registration made for another domain of the same name is not this
  // domain's guest: stopping the domain leaves it alone.
  register_guest(off_id, other);
  EXPECT_TRUE(m->stop_vm(off_id, false, ""));
  EXPECT_TRUE(guest_reachable(off_id));
}

TEST_F(LifecycleTest, AnIssuedStopHoldsTheHostModeUntilTheGpuIsBack) {
  vm::testing::fake_sysfs_t sysfs(dir_.path());
  sysfs.add_device("0000:03:00.0", "0x030000");
  // The driver a device is bound to tells who has the GPU: vfio-pci means that it is still set
  // aside for a VM.
  sysfs.bind("0000:03:00.0", "vfio-pci");
  auto running = define(test_domain("running"));
  ASSERT_EQ(virDomainCreate(running), 0);
  auto m = manager("0000:03:00.0");
  const auto id = id_of(*m, "running");
  ASSERT_TRUE(m->stop_vm(id, true, ""));
  EXPECT_EQ(m->host_mode(), host_mode_e::vm_stopping);  // the GPU is still on vfio-pci
  // Nothing here tells the manager about the new driver; the next reading of the host mode has to
  // find it.
  sysfs.bind("0000:03:00.0", "amdgpu");
  EXPECT_EQ(m->host_mode(), host_mode_e::bare_metal_ready);
}

TEST_F(LifecycleTest, AConsoleStartDropsEveryHostDeviceAndRepairsTheNetwork) {
  const std::string hostdevs =
    "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0x0000' bus='0x03' slot='0x00' "
    "function='0x0'/></source></hostdev><hostdev mode='subsystem' type='pci' managed='yes'><source><address "
    "domain='0x0000' bus='0x03' slot='0x00' function='0x1'/></source></hostdev>";
  // Both functions of the card are attached, 0 and 1, so removing just the first host device would
  // leave the second in the definition.
  define(test_domain("guest", nic_on_default + hostdevs));
  auto m = manager("0000:03:00.0", "0000:03:00.1");
  const auto id = id_of(*m, "guest");
  // libvirt says "default" is active and its bridge is there: no restart.
  fs::create_directories(dir_ / "sys/devices/virtual/net/virbr0");
  vt::test::log_capture_t log;
  ASSERT_TRUE(m->start_vm(id, false, "")) << m->last_error();
  EXPECT_TRUE(active("guest"));
  // The devices have to be gone from the stored definition and not just from the running domain,
  // or the next plain start would claim the GPU again.
  EXPECT_EQ(stored_xml("guest").find("<hostdev"), std::string::npos) << stored_xml("guest");
  EXPECT_TRUE(logged(log, 2, "detach_gpu_hostdev: removed GPU hostdev from guest"));
  EXPECT_TRUE(logged(log, 2, "Starting VM guest in console mode (no GPU passthrough)"));
  using vm::testing::bracketed;
  const std::string uri = "test:///default";
  // net-start and net-autostart are called even though the network is reported active. What shows
  // that it was not restarted is the missing net-destroy.
  EXPECT_EQ(vm::testing::recorded_calls(virsh_calls()),
            (std::vector<std::string>{bracketed({"--connect", uri, "net-info", "default"}),
                                      bracketed({"--connect", uri, "net-start", "default"}),
                                      bracketed({"--connect", uri, "net-autostart", "default"})}));

  // Running already: nothing is started, and the bridge gone makes the
  // repair restart "default" first.
  fs::remove(virsh_calls());
  // virsh still reports "default" as active, but its bridge is gone. That contradiction leads to
  // net-destroy and net-start, and the usual net-start and net-autostart follow, which is why
  // net-start appears twice.
  fs::remove(dir_ / "sys/devices/virtual/net/virbr0");
  ASSERT_TRUE(m->start_vm(id, false, ""));
  EXPECT_TRUE(logged(log, 2, "VM already running, skipping domain start"));
  EXPECT_EQ(vm::testing::recorded_calls(virsh_calls()),
            (std::vector<std::string>{bracketed({"--connect", uri, "net-info", "default"}),
                                      bracketed({"--connect", uri, "net-destroy", "default"}),
                                      bracketed({"--connect", uri, "net-start", "default"}),
                                      bracketed({"--connect", uri, "net-start", "default"}),
                                      bracketed({"--connect", uri, "net-autostart", "default"})}));

  // An id that names no VM.
  vt::test::log_capture_t refusal;
  EXPECT_FALSE(m->start_vm(7, false, ""));
  EXPECT_EQ(m->last_error(), "VM not found: id 7");
  const auto entries = refusal.entries();
  // Counts all severity 4 entries, so that one refusal is logged once and not again by each caller
  // on the way out.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto &e) { return e.severity == 4; }), 1);
  EXPECT_TRUE(logged(refusal, 4, "VM not found: id 7"));
}

// The test driver has no network "old", so the domain could not start as defined. The new source
// goes into the stored definition and so lasts beyond this start.
TEST_F(LifecycleTest, AConsoleStartPointsADomainWhoseNetworkIsGoneAtDefault) {
  define(test_domain("guest", "<interface type='network'><source network='old'/></interface>"));
  auto m = manager();
  const auto id = id_of(*m, "guest");
  vt::test::log_capture_t log;
  ASSERT_TRUE(m->start_vm(id, false, "")) << m->last_error();
  EXPECT_NE(stored_xml("guest").find("<source network='default'/>"), std::string::npos);
  EXPECT_TRUE(logged(log, 2, "ensure_domain_network: repointed guest from missing network 'old' to 'default'"));
}

// A guest without a virtio driver would lose its network with the new card. A registration for
// this domain is the sign that the guest can use it, so the same start is made once without and
// once with one.
TEST_F(LifecycleTest, AConsoleStartGivesOnlyARegisteredGuestAVirtioCard) {
  define(test_domain("guest", "<interface type='network'><source network='default'/><model type='e1000'/>"
                              "</interface>"));
  auto m = manager();
  const auto id = id_of(*m, "guest");
  const std::string virtio = "<model type='virtio'/>";
  // No guest has registered: its drivers are unknown, the card stays.
  ASSERT_TRUE(m->start_vm(id, false, "")) << m->last_error();
  EXPECT_EQ(stored_xml("guest").find(virtio), std::string::npos) << stored_xml("guest");
  // The domain has to be off again, since a start of a running VM is skipped. Destroying it ends
  // the run and keeps the definition.
  ASSERT_EQ(virDomainDestroy(lookup("guest").get()), 0);

  // Uses the domain's own UUID, which ties the registration to this very domain.
  register_guest(id, uuid_of(lookup("guest").get()));
  vt::test::log_capture_t log;
  ASSERT_TRUE(m->start_vm(id, false, "")) << m->last_error();
  EXPECT_NE(stored_xml("guest").find(virtio), std::string::npos) << stored_xml("guest");
  EXPECT_EQ(stored_xml("guest").find("e1000"), std::string::npos);
  EXPECT_TRUE(logged(log, 2, "sync_nic_model: migrated guest NIC from e1000 to virtio (guest has Quellaris Vantorel)"));
}

// Three things have to hold together: the domain runs, one of its host devices has the configured
// address, and that device is bound to vfio-pci. Each negative case takes away one of them, apart
// from the unknown id 99.
TEST_F(LifecycleTest, AVmHoldsTheGpuOnlyRunningWithItOnVfio) {
  vm::testing::fake_sysfs_t sysfs(dir_.path());
  sysfs.add_device("0000:03:00.0", "0x030000");
  sysfs.bind("0000:03:00.0", "vfio-pci");
  // Only the bus varies. "0x03" and "3" are the same bus and both match 0000:03:00.0, while "0x04"
  // is another device.
  const auto hostdev = [](const std::string &bus) {
    return "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0' bus='" + bus +
           "' slot='0' function='0'/></source></hostdev>";
  };
  ASSERT_EQ(virDomainCreate(define(test_domain("prefixed", hostdev("0x03")))), 0);
  ASSERT_EQ(virDomainCreate(define(test_domain("bare", hostdev("3")))), 0);
  ASSERT_EQ(virDomainCreate(define(test_domain("other", hostdev("0x04")))), 0);
  // Has the same host device as "prefixed" but is never started, so the address alone must not
  // count.
  define(test_domain("stopped", hostdev("0x03")));
  auto m = manager("0000:03:00.0");
  EXPECT_TRUE(m->vm_has_gpu_hostdev(id_of(*m, "prefixed")));
  EXPECT_TRUE(m->vm_has_gpu_hostdev(id_of(*m, "bare")));
  EXPECT_FALSE(m->vm_has_gpu_hostdev(id_of(*m, "other")));
  EXPECT_FALSE(m->vm_has_gpu_hostdev(id_of(*m, "stopped")));
  EXPECT_FALSE(m->vm_has_gpu_hostdev(99));
  // The domain still runs with the device in its definition; the host driver alone turns the
  // answer to false.
  sysfs.bind("0000:03:00.0", "amdgpu");
  EXPECT_FALSE(m->vm_has_gpu_hostdev(id_of(*m, "prefixed")));
}

} // namespace
