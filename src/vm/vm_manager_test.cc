// The VM manager on libvirt's test driver: the state query, the VM list, the
// id registry file and the host mode's settling after a VM stop.
#include "src/config/config.h"
#include "src/testing/log_capture.h"
#include "src/vm/gpu.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_sysfs.h"
#include "src/vm/vm_ids.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <functional>
#include <set>
#include <stdexcept>

namespace {

using vm::host_mode_e;
using vm::vm_state_e;

// Both the name and the device markup go into the XML unescaped, so callers pass names free of
// markup. The fixed 64 MiB of memory is what the list test later reads back as ram_mb.
std::string test_domain(const std::string &name, const std::string &devices = "", int vcpus = 1) {
  return "<domain type='test'><name>" + name + "</name><memory unit='MiB'>64</memory><vcpu>" +
         std::to_string(vcpus) + "</vcpu><os><type>hvm</type></os><devices>" + devices + "</devices></domain>";
}

// Members are destroyed in reverse order: the domain handles are released first, then the
// connection that keeps the driver's state alive, then the directory the managers wrote into.
class VmManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The seams are set before libvirt is initialized and before a test makes its manager, so that
    // the manager connects to the test driver and keeps its files below the temporary directory.
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = dir_.path().string()});
    // config::vm is a global that outlives a test. Without the reset, a GPU id set by one test
    // would still count in the next.
    config::vm = {};
    vm::publish_configured_gpu({});
    vm::init_libvirt();
    // The test driver's state lives while a connection to it is open: this
    // one keeps it for the whole test, across the managers it makes.
    conn_.reset(virConnectOpen("test:///default"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // connection.
    ASSERT_TRUE(conn_);
  }
  void TearDown() override { config::vm = {}; }

  // Adds a persistent domain that is not yet running; a test starts it with virDomainCreate. The
  // returned pointer is borrowed: domains_ owns the handle until the fixture goes, and
  // domains_.back() is the domain defined last. A failed definition is reported but does not stop
  // the test, and null is returned.
  virDomainPtr define(const std::string &xml) {
    virDomainPtr domain = virDomainDefineXML(conn_.get(), xml.c_str());
    EXPECT_TRUE(domain) << vm::libvirt_error_or("no error");
    domains_.emplace_back(domain);
    return domain;
  }

  // Each call makes a new manager over the same directory, so a second call in one test acts as a
  // restart of the host that finds the files of the first.
  std::unique_ptr<vm::VmManager> manager() {
    auto m = std::make_unique<vm::VmManager>();
    EXPECT_TRUE(m->init((dir_ / "config/vm_state.json").string()));
    return m;
  }

  // emplace keeps the first entry of a name and drops later ones, so a check on the map's size
  // counts distinct names, not list entries.
  static std::map<std::string, vm::vm_info_t> by_name(const std::vector<vm::vm_info_t> &list) {
    std::map<std::string, vm::vm_info_t> out;
    for (const auto &info : list) {
      out.emplace(info.name, info);
    }
    return out;
  }

  std::string registry() const { return dir_.read("var/lib/vantorel/vm_ids.json"); }

  vt::test::temp_dir_t dir_;
  vm::connection_ptr conn_;
  std::vector<vm::domain_ptr> domains_;
};

TEST_F(VmManagerTest, AFreshManagerIsFreeAndKnowsNoVm) {
  // init() is not called here, so what follows are the values a manager has from its constructor
  // alone.
  vm::VmManager fresh;
  EXPECT_EQ(fresh.host_mode(), host_mode_e::bare_metal_ready);
  EXPECT_EQ(fresh.last_error(), "");
  EXPECT_STREQ(vm::host_mode_name(fresh.host_mode()), "bare_metal_ready");
  EXPECT_EQ(fresh.vm_state(0), vm_state_e::error);  // no connection open, and none is opened
  // The casts make values outside the named enumerators; the name functions must answer these with
  // a fixed word.
  EXPECT_STREQ(vm::host_mode_name(static_cast<host_mode_e>(6)), "unknown");
  EXPECT_STREQ(vm::vm_state_name(static_cast<vm_state_e>(5)), "unknown");
  EXPECT_STREQ(vm::vm_state_name(vm_state_e::stopping), "stopping");
}

TEST_F(VmManagerTest, LibvirtStatesReadByTheQueryAndByTheList) {
  struct row_t {
    int libvirt;
    vm_state_e query, list;
  };
  // The two mappings part on two rows: no state is stopped for the query but an error in the list,
  // and paused is running for the query but an error in the list. The last row is a number libvirt
  // does not define, which both read as an error.
  const row_t rows[] = {
    {VIR_DOMAIN_NOSTATE, vm_state_e::stopped, vm_state_e::error},
    {VIR_DOMAIN_RUNNING, vm_state_e::running, vm_state_e::running},
    {VIR_DOMAIN_BLOCKED, vm_state_e::running, vm_state_e::running},
    {VIR_DOMAIN_PAUSED, vm_state_e::running, vm_state_e::error},
    {VIR_DOMAIN_SHUTDOWN, vm_state_e::stopping, vm_state_e::stopping},
    {VIR_DOMAIN_SHUTOFF, vm_state_e::stopped, vm_state_e::stopped},
    {VIR_DOMAIN_CRASHED, vm_state_e::error, vm_state_e::error},
    {VIR_DOMAIN_PMSUSPENDED, vm_state_e::error, vm_state_e::error},
    {42, vm_state_e::error, vm_state_e::error},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.libvirt);
    EXPECT_EQ(vm::vm_state_from_libvirt(row.libvirt), row.query);
    EXPECT_EQ(vm::listed_state_from_libvirt(row.libvirt), row.list);
  }
}

TEST_F(VmManagerTest, StatesOfRealDomains) {
  // A registered VM that libvirt no longer knows.
  dir_.write("var/lib/vantorel/vm_ids.json", R"({"map":{"5":"gone"},"next_id":6})");
  // Left defined but never started, so libvirt reports it as shut off, the same as the domain that
  // is started and then destroyed.
  define(test_domain("off"));
  ASSERT_EQ(virDomainCreate(define(test_domain("paused"))), 0);
  ASSERT_EQ(virDomainSuspend(domains_.back().get()), 0);
  ASSERT_EQ(virDomainCreate(define(test_domain("destroyed"))), 0);
  ASSERT_EQ(virDomainDestroy(domains_.back().get()), 0);

  auto m = manager();
  const auto vms = by_name(m->list_vms());
  ASSERT_EQ(vms.size(), 5u);  // with the driver's own running "test"
  struct row_t {
    const char *name;
    vm_state_e listed, queried;
  };
  // "paused" and "gone" are the rows where the columns differ. For "gone" the list has a
  // registered name without a domain and calls it an error, while the query by id finds nothing to
  // run and says stopped.
  const row_t rows[] = {
    {"test", vm_state_e::running, vm_state_e::running},
    {"off", vm_state_e::stopped, vm_state_e::stopped},
    {"paused", vm_state_e::error, vm_state_e::running},
    {"destroyed", vm_state_e::stopped, vm_state_e::stopped},
    {"gone", vm_state_e::error, vm_state_e::stopped},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto &info = vms.at(row.name);
    EXPECT_EQ(info.state, row.listed);
    EXPECT_EQ(m->vm_state(info.vm_id), row.queried);
  }
  // The id comes from the file's entry "5". With no domain behind it, the uuid stays empty and the
  // port keeps its value for none, -1.
  EXPECT_EQ(vms.at("gone").vm_id, 5);
  EXPECT_EQ(vms.at("gone").uuid, "");
  EXPECT_EQ(vms.at("gone").vnc_port, -1);
  // 36 characters are the 32 hex digits of a UUID and its four dashes.
  EXPECT_EQ(vms.at("off").uuid.size(), 36u);
  EXPECT_EQ(m->vm_state(99), vm_state_e::stopped);  // no such VM id
  // The list is found by name only: the running "test" has libvirt id 1,
  // yet VM id 1 is whatever the registry maps to it.
  EXPECT_NE(vms.at("test").vm_id, -1);
}

TEST_F(VmManagerTest, WithoutLibvirtTheListIsEmptyAndTheErrorSaysWhy) {
  // A daemon socket where none listens.
  const auto uri = "qemu+unix:///system?socket=" + (dir_ / "no-daemon/libvirt-sock").string();
  // Replaces the seams of SetUp before the manager is made, so the manager takes the dead URI. The
  // fixture's own connection to the test driver stays open and plays no part here.
  vm::seams::set_for_test({.libvirt_uri = uri, .test_root = dir_.path().string()});
  auto m = manager();
  // Capturing starts after init, so the entries counted below come from the list call and not from
  // setting the manager up.
  vt::test::log_capture_t log;
  EXPECT_TRUE(m->list_vms().empty());
  EXPECT_EQ(m->last_error(), "Failed to connect to libvirt (" + uri + ")");
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [&](const auto &e) { return e.message == m->last_error() && e.severity == 4; }),
            1);
  EXPECT_EQ(m->vm_state(0), vm_state_e::error);
  EXPECT_EQ(log.entries().size(), entries.size());  // the state query did not try to connect
  // The summary counts as a success even with no connection, so a host without libvirt can still
  // start.
  EXPECT_TRUE(m->log_startup_summary());
}

TEST_F(VmManagerTest, IdsAreGivenOutOnceKeptInTheFileAndAcrossRestarts) {
  define(test_domain("beta"));
  define(test_domain("alpha"));
  // Lives outside the block so that the ids of the first manager can be compared with those of the
  // second, after the first is gone.
  std::map<std::string, std::int32_t> first;
  {
    auto m = manager();
    vt::test::log_capture_t log;
    // The summary runs before the first list_vms here, and its lines must already carry the ids
    // which that call then returns. Its count of 3 is "test", "beta" and "alpha".
    ASSERT_TRUE(m->log_startup_summary());
    for (const auto &info : m->list_vms()) {
      first[info.name] = info.vm_id;
    }
    std::vector<std::string> lines;
    for (const auto &e : log.entries()) {
      lines.push_back(e.message);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "VM subsystem initialized with 3 domain(s)"), lines.end());
    for (const auto &[name, id] : first) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  VM id=" + std::to_string(id) + " name=" + name), lines.end());
    }
  }
  // The running domain first, then the defined ones in libvirt's order.
  EXPECT_EQ(first.at("test"), 0);
  // Which of the two gets 1 and which gets 2 depends on libvirt's order, so the ids are compared
  // as a set. The file text below is built from the ids actually given for the same reason.
  EXPECT_EQ(std::set<std::int32_t>({first.at("alpha"), first.at("beta")}), (std::set<std::int32_t>{1, 2}));
  const auto text = registry();
  // Ids 0, 1 and 2 are taken, so the stored next_id is 3. The comparison is of the whole text,
  // which also fixes its layout.
  EXPECT_EQ(text, vm::vm_ids_text({{0, "test"}, {first.at("alpha"), "alpha"}, {first.at("beta"), "beta"}}, 3));
  EXPECT_NE(text.back(), '\n');

  // A restarted host: the same ids, and the file as it was.
  define(test_domain("gamma"));
  auto again = manager();
  const auto vms = by_name(again->list_vms());
  for (const auto &[name, id] : first) {
    EXPECT_EQ(vms.at(name).vm_id, id);
  }
  // The stored next_id of 3 goes to the new name and moves on to 4. Numbering that started over
  // would have given "gamma" an id already in use.
  EXPECT_EQ(vms.at("gamma").vm_id, 3);
  EXPECT_NE(registry().find("\"next_id\": 4"), std::string::npos);
}

TEST_F(VmManagerTest, AnUnreadableRegistryGoesAsideAndItsIdsAreNotGivenOutAgain) {
  // Members are taken in the order of their names: "7" and "9" are read
  // before "x" stops the reading.
  const std::string unreadable = R"({"map":{"x":"a","9":"b","7":"test"},"next_id":2})";
  dir_.write("var/lib/vantorel/vm_ids.json", unreadable);
  define(test_domain("other"));
  auto m = manager();
  vt::test::log_capture_t log;
  const auto vms = by_name(m->list_vms());
  EXPECT_EQ(vms.at("test").vm_id, 7);
  EXPECT_EQ(vms.at("b").vm_id, 9);
  // Two ids were recovered, 7 and 9, so the next free one is 9 + 1 = 10. Going by the file's
  // next_id of 2 would in time reach 7 and give it to a second VM.
  EXPECT_EQ(vms.at("other").vm_id, 10);
  // The file set aside holds the original text unchanged, including the entry that could not be
  // read, so nothing in it is lost when the new registry is written.
  EXPECT_EQ(dir_.read("var/lib/vantorel/vm_ids.json.corrupt"), unreadable);
  EXPECT_EQ(registry(), vm::vm_ids_text({{7, "test"}, {9, "b"}, {10, "other"}}, 11));
  bool warned = false, moved = false;
  for (const auto &e : log.entries()) {
    warned |= e.severity == 3 && e.message.starts_with("Failed to parse " + vm::vm_ids_path() + ": ");
    moved |= e.severity == 4 && e.message.starts_with("Moved the unreadable " + vm::vm_ids_path() + " aside to ");
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(moved);
}

TEST_F(VmManagerTest, ATruncatedRegistryIsKeptAsideWhileFreshIdsAreWritten) {
  // Cut off inside a string, so this is not JSON at all and, unlike in the test above, no entry
  // can be recovered. Numbering starts at 0 again.
  const std::string truncated = "{\n  \"map\": {\n    \"0\": \"test\",\n    \"1\": \"a";
  dir_.write("var/lib/vantorel/vm_ids.json", truncated);
  auto m = manager();
  EXPECT_EQ(by_name(m->list_vms()).at("test").vm_id, 0);
  EXPECT_EQ(dir_.read("var/lib/vantorel/vm_ids.json.corrupt"), truncated);
  EXPECT_EQ(registry(), vm::vm_ids_text({{0, "test"}}, 1));
}

// Root writes where permissions would stop a user: each failure is made of
// files in the way instead.
TEST_F(VmManagerTest, AnUnwritableRegistryKeepsTheIdInMemory) {
  struct row_t {
    const char *name;
    // Puts the obstacle in place. It has to run after the old tree is removed and before the
    // manager first lists, since listing is what writes the registry.
    std::function<void()> block;
    std::string message;
  };
  // The messages name paths below the test root, while the hint in their parentheses is fixed text
  // that names the real directory.
  const auto dir = dir_ / "var/lib/vantorel";
  const row_t rows[] = {
    {"the directory is a file", [&] { dir_.write("var/lib/vantorel", "x"); }, "Cannot create " + dir.string() + ": "},
    {"the temporary file is a directory",
     [&] { std::filesystem::create_directories(dir / "vm_ids.json.tmp"); },
     "Failed to write " + (dir / "vm_ids.json.tmp").string() + " (check /var/lib/vantorel permissions)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the obstacle of the row before, and any registry with it, so each row fails for its
    // own reason only.
    std::filesystem::remove_all(dir_ / "var");
    row.block();
    auto m = manager();
    vt::test::log_capture_t log;
    const auto first = by_name(m->list_vms());
    ASSERT_EQ(first.count("test"), 1u);
    // Nothing could be saved, yet the second listing must give the same id: the manager answers
    // from memory and does not number the VM anew.
    EXPECT_EQ(by_name(m->list_vms()).at("test").vm_id, first.at("test").vm_id);
    const auto entries = log.entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const auto &e) { return e.severity == 4 && e.message.starts_with(row.message); }));
  }

  // The rename fails: the file's place is taken after the registry was read.
  std::filesystem::remove_all(dir_ / "var");
  auto m = manager();
  // This first listing writes the registry, so the manager has its ids in memory before the file's
  // place is taken.
  ASSERT_EQ(m->list_vms().size(), 1u);
  std::filesystem::remove(dir / "vm_ids.json");
  // A file cannot be renamed onto a directory, so the temporary file is written as usual and only
  // the last step fails.
  std::filesystem::create_directories(dir / "vm_ids.json/keep");
  define(test_domain("late"));
  vt::test::log_capture_t log;
  const auto id = by_name(m->list_vms()).at("late").vm_id;
  EXPECT_EQ(by_name(m->list_vms()).at("late").vm_id, id);
  const auto entries = log.entries();
  // Only the start and the end of the message are fixed; the text between them is left open.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto &e) {
    return e.severity == 4 && e.message.starts_with("Failed to persist " + vm::vm_ids_path() + ": ") &&
           e.message.ends_with(" (check /var/lib/vantorel permissions)");
  }));
}

TEST_F(VmManagerTest, TheListReadsSizesGraphicsAndTheGpuFromTheDefinition) {
  // The four hex fields of this address spell 0000:03:00.0, the id configured below, and that
  // match is what makes gpu_attached true.
  const std::string hostdev = "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0x0000' "
                              "bus='0x03' slot='0x00' function='0x0'/></source></hostdev>";
  const std::string vnc = "<graphics type='vnc' port='5905' autoport='no' listen='0.0.0.0'/>";
  define(test_domain("with-gpu", hostdev + vnc, 3));
  define(test_domain("plain", "", 2));
  config::vm.vm_gpu_pci_id = "0000:03:00.0";
  auto m = manager();
  const auto vms = by_name(m->list_vms());
  const auto &gpu = vms.at("with-gpu");
  EXPECT_TRUE(gpu.gpu_state_known);
  EXPECT_TRUE(gpu.gpu_attached);
  EXPECT_EQ(gpu.cpu_cores, 3);
  EXPECT_EQ(gpu.ram_mb, 64);
  EXPECT_EQ(gpu.vnc_port, 5905);
  EXPECT_EQ(gpu.vnc_address, "0.0.0.0");
  const auto &plain = vms.at("plain");
  // The GPU state is known and negative here, which is different from not known: the definition
  // was read and holds no such device.
  EXPECT_TRUE(plain.gpu_state_known);
  EXPECT_FALSE(plain.gpu_attached);
  EXPECT_EQ(plain.cpu_cores, 2);
  // Without a graphics element the port is -1 and the address falls back to the loopback one, not
  // to an empty string.
  EXPECT_EQ(plain.vnc_port, -1);
  EXPECT_EQ(plain.vnc_address, "127.0.0.1");
  EXPECT_EQ(plain.gpu_pci_id, "");
  EXPECT_EQ(plain.internal_ip, "");
  EXPECT_FALSE(plain.has_baseline);
}

TEST_F(VmManagerTest, AStoppedVmGivesTheGpuBackToTheHost) {
  vm::testing::fake_sysfs_t sysfs(dir_.path());
  sysfs.add_device("0000:03:00.0", "0x030000");
  // The mode may leave vm_stopping only once the domain is off and the GPU has left vfio-pci. The
  // test lifts these two conditions one after the other and checks that the first alone changes
  // nothing.
  sysfs.bind("0000:03:00.0", "vfio-pci");
  config::vm.vm_gpu_pci_id = "0000:03:00.0";
  auto guest = define(test_domain("guest"));
  ASSERT_EQ(virDomainCreate(guest), 0);
  auto m = manager();
  // The id exists only once a listing has registered the name, so the list is read before the
  // manager is put into the stopping mode.
  const auto id = by_name(m->list_vms()).at("guest").vm_id;
  m->enter_vm_stopping_for_test(id);

  // Still running: the host waits.
  EXPECT_EQ(m->host_mode(), host_mode_e::vm_stopping);
  EXPECT_TRUE(m->gpu_reserved_for_vm());
  ASSERT_EQ(virDomainDestroy(guest), 0);
  // Off, but the GPU is still on vfio-pci.
  m->settle_host_mode();
  EXPECT_EQ(m->host_mode(), host_mode_e::vm_stopping);
  EXPECT_FALSE(m->bare_metal_available());
  // The host driver takes it back: capture may resume.
  sysfs.bind("0000:03:00.0", "amdgpu");
  vt::test::log_capture_t log;
  // No settle_host_mode() call precedes this one: asking for availability settles the mode by
  // itself, as the check on host_mode() below confirms.
  EXPECT_TRUE(m->bare_metal_available());
  EXPECT_EQ(m->host_mode(), host_mode_e::bare_metal_ready);
  EXPECT_FALSE(m->gpu_reserved_for_vm());
  EXPECT_EQ(log.entries().size(), 1u);  // said once
}

TEST_F(VmManagerTest, TokensAreSixtyFourHexDigitsOrNothing) {
  // 64 digits are 32 bytes at two digits each.
  const auto token = vm::generate_token_hex();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(vm::generate_token_hex(), token);
  std::string ab;
  for (int i = 0; i < 32; ++i) {
    ab += "ab";
  }
  // The byte 0xab is negative where char is signed, so it must be widened as unsigned to print as
  // "ab" rather than with leading f digits.
  EXPECT_EQ(vm::generate_token_hex([](std::size_t n) { return std::string(n, '\xab'); }), ab);
  // An exception from the byte source does not reach the caller; it becomes the empty string.
  EXPECT_EQ(vm::generate_token_hex([](std::size_t) -> std::string { throw std::runtime_error("RAND_bytes failed"); }),
            "");
  // One byte short, 31 in place of 32: the result is empty and not a shorter token.
  EXPECT_EQ(vm::generate_token_hex([](std::size_t n) { return std::string(n - 1, '\0'); }), "");
}

} // namespace
