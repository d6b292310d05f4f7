// The VM lifecycle against a private libvirtd (QEMU under TCG), which
// tests/py/test_vm_lifecycle.py starts and hands over through the
// environment: VANTOREL_VM_LIBVIRT_URI and VANTOREL_VM_DOMAIN_TYPE=qemu as
// the host's test build reads them, and VT_LIBVIRTD_DIR, the directory that
// stands for the daemon's /var/lib/libvirt ("lib") and the rest.
#include "src/config/config.h"
#include "src/testing/log_capture.h"
#include "src/vm/command_runner.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/vm_ids.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Severity and the whole message have to be equal; part of a text does not count. The entries are
// taken once, so that both iterators belong to the same container.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &message) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message == message; });
}

// Each test has its own temporary directory for the test root, the images and the state file, but
// all of them talk to the same daemon. That is why the domain names differ from test to test and
// each test deletes the VMs it made: a leftover domain would still be there for the next one.
class LibvirtdTest : public ::testing::Test {
protected:
  // The seams and the configuration are set before the manager is built, so that it starts on this
  // test's directories. A fatal failure in here skips the test body, but TearDown still runs,
  // possibly with no manager.
  void SetUp() override {
    const char *daemon_dir = std::getenv("VT_LIBVIRTD_DIR");
    if (!daemon_dir || vm::seams::values().libvirt_uri.rfind("qemu", 0) != 0) {
      GTEST_FAIL() << "run by tests/py/test_vm_lifecycle.py, which starts the daemon";
    }
    daemon_dir_ = daemon_dir;
    // QEMU runs as the daemon's user: the images lie in a directory it may enter.
    ::chmod(dir_.path().c_str(), 0755);
    // Starts from the current values and changes the root alone; the URI and the domain type taken
    // from the environment have to stay.
    values_ = vm::seams::values();
    values_.test_root = (dir_ / "root").string();
    vm::seams::set_for_test(values_);
    config::vm = {};
    config::vm.vm_image_dir = (dir_ / "images").string();
    fs::create_directories(config::vm.vm_image_dir);
    vm::init_libvirt();
    conn_.reset(virConnectOpen(values_.libvirt_uri.c_str()));
    ASSERT_TRUE(conn_) << vm::libvirt_error_or("no connection");
    // The daemon's only network: an isolated "default" (no DHCP, no firewall).
    if (const vm::network_ptr existing(virNetworkLookupByName(conn_.get(), "default")); !existing) {
      // Defined but not started and without autostart: both are left to create_vm, and the
      // creation test checks them. The daemon keeps the network, so later tests find it by the
      // lookup above.
      const std::string xml = "<network><name>default</name><bridge name='vtlbr0'/></network>";
      const vm::network_ptr made(virNetworkDefineXML(conn_.get(), xml.c_str()));
      ASSERT_TRUE(made) << vm::libvirt_error_or("no network");
    }
    manager_ = std::make_unique<vm::VmManager>();
    ASSERT_TRUE(manager_->init((dir_ / "config/vm_state.json").string()));
  }
  void TearDown() override {
    // The manager goes before the configuration it was built on is reset.
    manager_.reset();
    config::vm = {};
  }

  // A qcow2 image made by qemu-img, as the create endpoint makes one.
  fs::path image(const fs::path &path) {
    // A failed qemu-img is reported with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The 64M are the size the guest sees; the file itself starts out much
    // smaller.
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(vm::run_command("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", path.string(), "64M"}, {}, 10000));
    return path;
  }

  vm::vm_create_request_t request(const std::string &name, const fs::path &disk) {
    vm::vm_create_request_t r;
    r.name = name;
    r.cpu_cores = 1;
    r.ram_mb = 128;
    r.disk_size_gb = 1;
    r.disk_path = disk.string();
    // The daemon has no network of this name, so each creation here also takes the fallback to
    // "default".
    r.bridge = "virbr0";
    return r;
  }

  // Null means that the domain is not there or that the lookup failed. The last error is cleared
  // first, so that a message read afterwards does not stem from an earlier call.
  vm::domain_ptr lookup(const std::string &name) const {
    virResetLastError();
    return vm::domain_ptr(virDomainLookupByName(conn_.get(), name.c_str()));
  }

  // What QEMU under TCG on this machine cannot run: the host CPU model, the
  // PulseAudio back-end and an AppArmor label. Everything else stays.
  void make_startable(const std::string &name) {
    const auto domain = lookup(name);
    ASSERT_TRUE(domain);
    auto xml = vm::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
    // Each pair is the start of an element and the text that ends it. The space after the name
    // matters: "<cpu " does not match <cputune>.
    const std::pair<const char *, const char *> parts[] = {
      {"<cpu ", "</cpu>"}, {"<sound ", "</sound>"}, {"<audio ", "/>"}, {"<seclabel ", "/>"}};
    for (const auto &[open, close] : parts) {
      const auto start = xml.find(open);
      // A missing start passes its npos on to `end`, so the one assertion below catches a missing
      // start as well as a missing end.
      const auto end = start == std::string::npos ? start : xml.find(close, start);
      ASSERT_NE(end, std::string::npos) << open << " in " << xml;
      // The length takes in the closing text. For "<audio id='1'/>" at 0, "/>" is found at 13, and
      // 13 + 2 - 0 erases all 15 characters.
      xml.erase(start, end + std::string_view(close).size() - start);
    }
    // The XML still carries the domain's name and UUID, so libvirt replaces the definition instead
    // of adding a second domain, and the manager's id for it stays good.
    const vm::domain_ptr redefined(virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(redefined) << vm::libvirt_error_or("no error");
  }

  // The domain's own UEFI variable file, below the directory that stands for the daemon's
  // /var/lib/libvirt: "vtl-started" gives lib/qemu/nvram/vtl-started_VARS.fd.
  fs::path nvram(const std::string &name) const { return daemon_dir_ / "lib/qemu/nvram" / (name + "_VARS.fd"); }

  // Members are destroyed from the last to the first, so the manager and the connection are gone
  // before the directory they worked in.
  vt::test::temp_dir_t dir_;
  fs::path daemon_dir_;
  vm::seams::values_t values_;
  vm::connection_ptr conn_;
  std::unique_ptr<vm::VmManager> manager_;
};

// The request asks for "virbr0", which does not exist here, so the stored definition has to name
// "default". The network was at most defined before; creation must also start it and switch its
// autostart on.
TEST_F(LibvirtdTest, CreationDefinesTheDomainOnDefaultWhenOnlyThatExists) {
  const auto id = manager_->create_vm(request("vtl-create", image(dir_ / "images/create.qcow2")));
  ASSERT_GE(id, 0) << manager_->last_error();
  const auto domain = lookup("vtl-create");
  ASSERT_TRUE(domain);
  const auto xml = vm::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
  EXPECT_NE(xml.find("<source network='default'/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<domain type='qemu'"), std::string::npos);
  const vm::network_ptr network(virNetworkLookupByName(conn_.get(), "default"));
  int autostart = 0;
  EXPECT_EQ(virNetworkIsActive(network.get()), 1);
  EXPECT_EQ(virNetworkGetAutostart(network.get(), &autostart), 0);
  EXPECT_EQ(autostart, 1);
  EXPECT_TRUE(manager_->delete_vm(id, true));
}

TEST_F(LibvirtdTest, ADomainStartedOnceIsDeletedWithItsDiskAndNvram) {
  const auto disk = image(dir_ / "images/started.qcow2");
  const auto id = manager_->create_vm(request("vtl-started", disk));
  ASSERT_GE(id, 0) << manager_->last_error();
  make_startable("vtl-started");
  const auto domain = lookup("vtl-started");
  ASSERT_EQ(virDomainCreate(domain.get()), 0) << vm::libvirt_error_or("no error");
  EXPECT_TRUE(fs::exists(nvram("vtl-started")));
  // The buffer length includes the closing zero. The text is handed to stop_vm as the identity the
  // caller expects.
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  ASSERT_EQ(virDomainGetUUIDString(domain.get(), uuid), 0);

  // A graceful stop answers as soon as libvirt took it; a forced one ends it.
  EXPECT_TRUE(manager_->stop_vm(id, false, uuid)) << manager_->last_error();
  // The image is empty, so no guest system is there to act on the request, and the mode stays at
  // stopping until the forced stop has ended the domain.
  EXPECT_EQ(manager_->host_mode(), vm::host_mode_e::vm_stopping);
  EXPECT_TRUE(manager_->stop_vm(id, true, uuid)) << manager_->last_error();
  EXPECT_EQ(virDomainIsActive(domain.get()), 0);
  EXPECT_EQ(manager_->host_mode(), vm::host_mode_e::bare_metal_ready);

  // Capturing starts here, so the message looked for below can only come from the deletion.
  vt::test::log_capture_t log;
  ASSERT_TRUE(manager_->delete_vm(id, true)) << manager_->last_error();
  EXPECT_FALSE(lookup("vtl-started"));
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_FALSE(fs::exists(nvram("vtl-started")));
  EXPECT_TRUE(logged(log, 2, "Deleted disk: " + disk.string()));
  EXPECT_EQ(vm::parse_vm_ids(dir_.read("root/var/lib/vantorel/vm_ids.json")).names.count(id), 0u);
}

// Keeping the disk is no failure of the deletion: delete_vm still returns true and the domain is
// gone, but the file stays and a severity 3 message gives the reason.
TEST_F(LibvirtdTest, DisksOutsideTheImageDirectoryOrBehindALinkStay) {
  vt::test::temp_dir_t elsewhere;
  ::chmod(elsewhere.path().c_str(), 0755);
  const auto outside = image(elsewhere / "outside.qcow2");
  const auto target = image(dir_ / "images/target.qcow2");
  // Link and target both lie in the image directory, so a check of the location alone would let
  // this disk through. It is the link itself that is refused.
  const auto link = dir_ / "images/link.qcow2";
  fs::create_symlink(target, link);
  struct row_t {
    const char *name;
    fs::path disk;
    std::string reason;
  };
  // The expected reason names the canonical directory, since the temporary path may itself lead
  // through a link.
  const row_t rows[] = {
    {"vtl-outside", outside, "it lies outside the image directory " + fs::canonical(dir_ / "images").string()},
    {"vtl-link", link, "it is a link"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto id = manager_->create_vm(request(row.name, row.disk));
    ASSERT_GE(id, 0) << manager_->last_error();
    vt::test::log_capture_t log;
    EXPECT_TRUE(manager_->delete_vm(id, true));
    EXPECT_FALSE(lookup(row.name));
    // exists() follows links, so for the link row this holds only while both the link and its
    // target are there.
    EXPECT_TRUE(fs::exists(row.disk));
    EXPECT_TRUE(logged(log, 3, "Kept disk " + row.disk.string() + ": " + row.reason));
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(LibvirtdTest, AFailedRegistrySaveLeavesNoDomainAndTheIdIsGivenAgain) {
  // Root writes where permissions would stop a user: a file is in the way.
  dir_.write("root/var/lib/vantorel", "not a directory");
  const auto disk = image(dir_ / "images/unsaved.qcow2");
  // The domain must not outlive the failed save, or libvirt would have a VM that the registry does
  // not know. The message names the path without the test root.
  EXPECT_EQ(manager_->create_vm(request("vtl-unsaved", disk)), -1);
  EXPECT_EQ(manager_->last_error(), "Failed to persist VM registry to /var/lib/vantorel/vm_ids.json (check that "
                                    "directory permissions allow the Vantorel user to write)");
  EXPECT_FALSE(lookup("vtl-unsaved"));

  fs::remove(dir_ / "root/var/lib/vantorel");
  // Works with the same name and the same disk once the obstacle is gone. Id 0 shows that the
  // failed attempt used up no number.
  const auto id = manager_->create_vm(request("vtl-unsaved", disk));
  EXPECT_EQ(id, 0) << manager_->last_error();
  EXPECT_TRUE(lookup("vtl-unsaved"));
  EXPECT_TRUE(manager_->delete_vm(id, false));
  EXPECT_TRUE(fs::exists(disk));
}

// Holds the preflight at a known point. The script creates "running" and waits for "go"; the VM is
// deleted in between. The result must then be the changed identity, not the code "x" that the
// script prints.
TEST_F(LibvirtdTest, AVmDeletedWhileThePreflightRunsChangesTheIdentity) {
  const auto id = manager_->create_vm(request("vtl-preflight", image(dir_ / "images/preflight.qcow2")));
  ASSERT_GE(id, 0) << manager_->last_error();
  config::vm.vm_gpu_pci_id = "0000:03:00.0";
  config::vm.vm_gpu_audio_pci_id = "0000:03:00.1";
  // A second manager, built after the GPU addresses are set. It works on the same test root and
  // daemon, so the id given by the first one names the same VM.
  vm::VmManager manager;
  ASSERT_TRUE(manager.init((dir_ / "config/vm_state.json").string()));
  const auto root = dir_ / "root";
  // Drops its first argument and runs the rest with sh, which is why the gpu_preflight.py written
  // next is shell text and no Python is needed.
  vm::testing::write_executable(root / "usr/bin/python3", "shift\nexec /bin/sh \"$@\"");
  vm::testing::write_executable(root / "usr/libexec/vantorel/gpu_preflight.py",
                                "touch '" + (dir_ / "running").string() + "'\nwhile [ ! -e '" + (dir_ / "go").string() +
                                  "' ]; do sleep 0.01; done\necho '{\"protocol\":1,\"status\":false,\"code\":\"x\","
                                  "\"message\":\"m\",\"next_action\":\"n\"}'");
  vm::preflight_result_t outcome;
  // `outcome` is written on this thread and read only after join(), so it needs no lock.
  std::thread preflight([&] { outcome = manager.gpu_start_preflight(id, ""); });
  while (!fs::exists(dir_ / "running")) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(manager.delete_vm(id, true));
  // Has to follow the deletion: once "go" exists the script ends, and the preflight would find its
  // VM unchanged.
  dir_.write("go", "");
  preflight.join();
  EXPECT_EQ(outcome.code, "vm_identity_changed");
}

} // namespace

// Every VM made here starts from UEFI firmware in pflash, for which this
// libvirt refuses internal snapshots of a running domain: the user reads
// libvirt's own reason, and no snapshot is left.
TEST_F(LibvirtdTest, ASnapshotOfARunningUefiDomainIsRefusedInLibvirtsWords) {
  const auto id = manager_->create_vm(request("vtl-snapshot", image(dir_ / "images/snapshot.qcow2")));
  ASSERT_GE(id, 0) << manager_->last_error();
  make_startable("vtl-snapshot");
  const auto domain = lookup("vtl-snapshot");
  ASSERT_EQ(virDomainCreate(domain.get()), 0) << vm::libvirt_error_or("no error");
  EXPECT_FALSE(manager_->create_snapshot(id, "before", ""));
  // Looks for one word of libvirt's message, because the rest of the sentence is libvirt's to
  // word.
  EXPECT_NE(manager_->last_error().find("pflash"), std::string::npos) << manager_->last_error();
  EXPECT_TRUE(manager_->list_snapshots(id).empty());
  // An empty UUID leaves out the identity check. The domain still runs after the refused snapshot
  // and has to be stopped before it is deleted.
  EXPECT_TRUE(manager_->stop_vm(id, true, "")) << manager_->last_error();
  EXPECT_TRUE(manager_->delete_vm(id, true)) << manager_->last_error();
}
