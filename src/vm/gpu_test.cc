// The GPU as the VM side reads it from sysfs, on fake sysfs trees.
#include "src/config/config.h"
#include "src/testing/log_capture.h"
#include "src/vm/gpu.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_sysfs.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using vm::gpu_mode_e;
using vm::host_mode_e;

constexpr const char *gpu = "0000:03:00.0";

// Gives each test its own temporary directory with a fake sysfs tree, and points the seams at it
// before the test body runs.
class GpuTest : public ::testing::Test {
protected:
  void SetUp() override {
    // test_root makes the sysfs paths resolve inside the temporary directory. The libvirt address
    // selects libvirt's built-in test driver, so no real hypervisor is needed.
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = dir_.path().string()});
    config::vm = {};
  }
  // Resets the parsed configuration but not the published ids, which live as long as the process.
  // A test that needs particular ids publishes them or lets a manager's start-up do it.
  void TearDown() override { config::vm = {}; }

  // A manager whose configured GPU is `address` (no detection runs).
  std::unique_ptr<vm::VmManager> manager_with(const std::string &address) {
    // Both places are set because published ids take precedence: with the configuration alone, ids
    // left by an earlier test in the same process would still answer.
    config::vm.vm_gpu_pci_id = address;
    vm::publish_configured_gpu({address, ""});
    auto manager = std::make_unique<vm::VmManager>();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(manager->init((dir_ / "config/vm_state.json").string()));
    return manager;
  }

  // Declared before sysfs_, whose initializer uses its path; the reverse order would read an
  // unconstructed member.
  vt::test::temp_dir_t dir_;
  vm::testing::fake_sysfs_t sysfs_{dir_.path()};
};

TEST_F(GpuTest, ModeNamesAndTheDriverAsTheBindingShowsIt) {
  EXPECT_STREQ(vm::gpu_mode_name(0), "baremetal");
  EXPECT_STREQ(vm::gpu_mode_name(1), "passthrough");
  EXPECT_STREQ(vm::gpu_mode_name(2), "unknown");
  EXPECT_STREQ(vm::gpu_mode_name(-1), "unknown");

  sysfs_.add_device(gpu, "0x030000");
  struct row_t {
    const char *binding;  // nullptr: no driver link
    bool dangling;
    const char *driver;
    gpu_mode_e mode;
  };
  const row_t rows[] = {
    {nullptr, false, "", gpu_mode_e::baremetal},
    {"amdgpu", false, "amdgpu", gpu_mode_e::baremetal},
    {"vfio-pci", false, "vfio-pci", gpu_mode_e::passthrough},
    {"vfio-pci", true, "", gpu_mode_e::baremetal},  // a link that leads nowhere is no driver
    {"vfio-pci-x", false, "vfio-pci-x", gpu_mode_e::baremetal},
  };
  // The mode query takes no address and reads the published ids, so the device under test has to
  // be published first.
  vm::publish_configured_gpu({gpu, ""});
  for (const auto &row : rows) {
    SCOPED_TRACE(row.binding ? row.binding : "(none)");
    // Clears the previous row's link, so that each row starts from an unbound device.
    sysfs_.unbind(gpu);
    if (row.binding) {
      sysfs_.bind(gpu, row.binding, row.dangling);
    }
    EXPECT_EQ(vm::gpu_driver_name(gpu), row.driver);
    EXPECT_EQ(vm::current_gpu_mode(vm::gpu_mode_probe()), row.mode);
  }
  // No GPU configured: bare metal.
  vm::publish_configured_gpu({});
  // The empty publish still counts as published, so the configuration is not consulted, and an
  // empty address has no driver.
  EXPECT_EQ(vm::current_gpu_mode(vm::gpu_mode_probe()), gpu_mode_e::baremetal);
}

TEST_F(GpuTest, AnAddressNotOfTheKernelsFormNeverLeavesTheDeviceDirectory) {
  // A "driver" link two levels up from the devices directory.
  sysfs_.add_device(gpu, "0x030000");
  sysfs_.bind(gpu, "vfio-pci");
  // The target is relative to sys/bus/pci, where the link lies, so it resolves to the device's
  // real binding. A reader that accepted ".." would find a live link here and not just a missing
  // file.
  std::filesystem::create_directory_symlink("devices/" + std::string(gpu) + "/driver", dir_ / "sys/bus/pci/driver");
  // Without the address check, ".." would reach the link just made and answer "driver", the last
  // component of its target. The last entry would come back to the device itself and answer
  // "vfio-pci". Both must give an empty name.
  for (const char *address : {"../../x", "..", "../pci", "0000:03:00.0/..", "0000:03:00.0/../0000:03:00.0"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(vm::gpu_driver_name(address), "");
    // The manager's own queries get the same addresses, so they too must refuse a path that would
    // resolve.
    auto manager = manager_with(address);
    EXPECT_FALSE(manager->gpu_visible());
    EXPECT_EQ(vm::gpu_vendor_name(*manager), "unknown");
  }
}

// The manager's GPU queries: (host mode, sysfs state) -> each answer.
TEST_F(GpuTest, ReservationHealthAndRecoveryFollowTheBindingAndTheHostMode) {
  enum class device_e { missing, unbound, amdgpu, vfio };
  struct row_t {
    const char *name;
    device_e device;
    host_mode_e mode;
    bool reserved, visible, healthy;
    const char *message;  // when not healthy
    bool needs_recovery;
  };
  const std::string g(gpu);
  // The rows also fix which finding wins: a missing device or driver is reported ahead of the
  // error state, whose own message appears only with a driver bound. Recovery is needed only when
  // the error state meets a missing device or driver; either one alone is not enough.
  const row_t rows[] = {
    {"vfio while the host is free", device_e::vfio, host_mode_e::bare_metal_ready, true, true, true, "", false},
    {"vfio with a VM running", device_e::vfio, host_mode_e::vm_running, true, true, true, "", false},
    {"amdgpu with a VM running", device_e::amdgpu, host_mode_e::vm_running, false, true, true, "", false},
    {"amdgpu, host free", device_e::amdgpu, host_mode_e::bare_metal_ready, false, true, true, "", false},
    {"no driver", device_e::unbound, host_mode_e::bare_metal_ready, false, true, false,
     "has no driver bound - cold reboot required", false},
    {"error state, driver bound", device_e::amdgpu, host_mode_e::error_recovery_required, false, true, false,
     "GPU is in error state - cold reboot required for recovery", false},
    {"error state, device gone", device_e::missing, host_mode_e::error_recovery_required, false, false, false,
     "not visible on PCI bus - reboot required", true},
    {"error state, no driver", device_e::unbound, host_mode_e::error_recovery_required, false, true, false,
     "has no driver bound - cold reboot required", true},
    {"device gone", device_e::missing, host_mode_e::bare_metal_ready, false, false, false,
     "not visible on PCI bus - reboot required", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the device first keeps the previous row's driver from carrying over, and leaves the
    // "missing" rows with nothing on the bus.
    sysfs_.remove(g);
    if (row.device != device_e::missing) {
      sysfs_.add_device(g, "0x030000");
    }
    if (row.device == device_e::amdgpu) {
      sysfs_.bind(g, "amdgpu");
    } else if (row.device == device_e::vfio) {
      sysfs_.bind(g, "vfio-pci");
    }
    auto manager = manager_with(g);
    // Set after init has run, so start-up cannot replace the mode the row asks for.
    manager->set_host_mode_for_test(row.mode);
    EXPECT_EQ(manager->gpu_reserved_for_vm(), row.reserved);
    EXPECT_EQ(manager->gpu_visible(), row.visible);
    // A marker text, to show that a healthy answer leaves the caller's string alone.
    std::string message = "untouched";
    EXPECT_EQ(manager->check_gpu_health(message), row.healthy);
    if (row.healthy) {
      EXPECT_EQ(message, "untouched");
    } else {
      // The rows hold only part of the text, so a substring is looked for; the full message is
      // printed on failure.
      EXPECT_NE(message.find(row.message), std::string::npos) << message;
    }
    EXPECT_EQ(manager->gpu_needs_recovery(), row.needs_recovery);
    // The host may capture only with the GPU off vfio-pci and the host free.
    EXPECT_EQ(manager->bare_metal_available(),
              row.device != device_e::vfio && row.mode == host_mode_e::bare_metal_ready);
  }
}

TEST_F(GpuTest, NoGpuConfiguredAndNoneDetected) {
  // The tree holds no device, so even a start-up that looks for a GPU finds none and the id stays
  // empty.
  auto manager = manager_with("");
  EXPECT_EQ(vm::current_gpu_mode(vm::gpu_mode_probe()), gpu_mode_e::baremetal);
  EXPECT_FALSE(manager->gpu_visible());
  std::string message;
  EXPECT_FALSE(manager->check_gpu_health(message));
  EXPECT_EQ(message, "No GPU PCI ID configured");
  // Having no GPU is reported as unhealthy above, yet it does not ask for recovery.
  EXPECT_FALSE(manager->gpu_needs_recovery());
  EXPECT_FALSE(manager->gpu_reserved_for_vm());
  EXPECT_EQ(vm::gpu_vendor_name(*manager), "unknown");
}

TEST_F(GpuTest, VendorNames) {
  // The match is on lower-case text, so "0x10DE" is unknown although it is the same number as
  // "0x10de".
  const std::pair<const char *, const char *> rows[] = {
    {"0x10de", "nvidia"}, {"0x1002", "amd"}, {"0x8086", "intel"}, {"0x10DE", "unknown"}, {"0x1af4", "unknown"},
    {nullptr, "unknown"},  // no vendor file
  };
  sysfs_.add_device(gpu, "0x030000");
  // One manager serves all the rows, so an answer kept from an earlier row would fail the next:
  // the vendor file has to be read on each call.
  auto manager = manager_with(gpu);
  for (const auto &[vendor, name] : rows) {
    SCOPED_TRACE(vendor ? vendor : "(missing)");
    if (vendor) {
      // The newline is there because sysfs attributes end in one; the reader must not take it as
      // part of the id.
      vm::testing::fake_sysfs_t::write(sysfs_.devices() / gpu / "vendor", std::string(vendor) + "\n");
    } else {
      std::filesystem::remove(sysfs_.devices() / gpu / "vendor");
    }
    EXPECT_EQ(vm::gpu_vendor_name(*manager), name);
  }
}

// Keeps the list's order, so comparing the result checks the sorting as well as the members.
std::vector<std::string> ids_of(const std::vector<vm::gpu_candidate_t> &list) {
  std::vector<std::string> ids;
  for (const auto &c : list) {
    ids.push_back(c.pci_id);
  }
  return ids;
}

// Points into the list, so the result holds only while the list lives unchanged; nullptr when the
// id is absent.
const vm::gpu_candidate_t *find(const std::vector<vm::gpu_candidate_t> &list, const std::string &id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto &c) { return c.pci_id == id; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(GpuTest, DetectionScoresTheDisplayControllersBestFirst) {
  // VGA with HDMI audio (3), 3D without audio (2), VGA alone (1), and what is not listed.
  sysfs_.add_device("0000:03:00.0", "0x030000", "0x1002", "0x73bf");
  sysfs_.add_device("0000:03:00.1", "0x040300", "0x1002", "0xab28");
  sysfs_.add_device("0000:05:00.0", "0x030200", "0x10de", "0x2684");
  sysfs_.add_device("0000:07:00.0", "0x030000", "0x8086", "0x56a0");
  sysfs_.add_device("0000:08:00.0", "0x038000");  // other display controller
  sysfs_.add_device("0000:09:00.0", "0x030100");  // XGA
  sysfs_.add_device("0000:0a:00.0", "0x020000");  // network
  sysfs_.add_device("0000:0b:00.0", "");          // an empty class file
  sysfs_.add_device("0000:0c:00.0", "0x030000", "0x1002", "0x164e");  // the integrated GPU
  // This device now has no class file at all, a separate case from the empty one above. Both give
  // no class code, and the device is left out.
  std::filesystem::remove(sysfs_.devices() / "0000:0a:00.0" / "class");
  vt::test::log_capture_t log;
  const auto list = vm::detect_gpus();
  // Fatal on a mismatch, because the lines below index the first three elements.
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"0000:03:00.0", "0000:05:00.0", "0000:07:00.0"}));

  EXPECT_EQ(list[0].audio_pci_id, "0000:03:00.1");
  // 1 for VGA plus 2 for the audio function in the same slot. The audio function is not listed
  // itself, as its base class is 0x04.
  EXPECT_EQ(list[0].score, 3);
  EXPECT_EQ(list[0].description, "[1002:73bf]");
  EXPECT_EQ(list[1].audio_pci_id, "");
  EXPECT_EQ(list[1].score, 2);
  EXPECT_EQ(list[1].description, "[10de:2684]");
  EXPECT_EQ(list[2].score, 1);
  for (const auto &c : list) {
    // No device here was put in a group, and a device without one counts as isolated.
    EXPECT_EQ(c.iommu_group, "");
    EXPECT_TRUE(c.isolated);
  }
  const auto entries = log.entries();
  // Counts exact matches, so both a missing line and a repeated one fail.
  const auto skipped = std::count_if(entries.begin(), entries.end(), [](const auto &e) {
    return e.message == "Skipping AMD Raphael iGPU 0000:0c:00.0 (1002:164e) \u2014 not suitable for passthrough";
  });
  EXPECT_EQ(skipped, 1);
}

TEST_F(GpuTest, IsolationIsOneSlotPerIommuGroup) {
  sysfs_.add_device("0000:00:01.0", "0x060400");  // a bridge sharing the first group
  sysfs_.add_device("0000:03:00.0", "0x030000");
  sysfs_.add_device("0000:06:00.0", "0x030000");
  sysfs_.add_device("0000:06:00.1", "0x040300");
  sysfs_.add_device("0000:07:00.0", "0x030000");
  // Group 1 spans the slots 0000:00:01 and 0000:03:00, so it is not isolated. Group 14 holds
  // functions 0 and 1 of 0000:06:00, which is one slot, so it is.
  sysfs_.group("0000:00:01.0", "1");
  sysfs_.group("0000:03:00.0", "1");
  sysfs_.group("0000:06:00.0", "14");
  sysfs_.group("0000:06:00.1", "14");
  sysfs_.group("0000:07:00.0", "15", false);
  std::filesystem::remove_all(dir_ / "sys/kernel/iommu_groups/15");  // the group's directory is gone

  const auto list = vm::detect_gpus();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(find(list, "0000:03:00.0")->iommu_group, "1");
  EXPECT_FALSE(find(list, "0000:03:00.0")->isolated);
  EXPECT_EQ(find(list, "0000:06:00.0")->iommu_group, "14");
  EXPECT_TRUE(find(list, "0000:06:00.0")->isolated);
  EXPECT_EQ(find(list, "0000:06:00.0")->score, 3);
  // The device's link still names the group although the directory is gone, so the number is known
  // and the missing directory counts as isolated.
  EXPECT_EQ(find(list, "0000:07:00.0")->iommu_group, "15");
  EXPECT_TRUE(find(list, "0000:07:00.0")->isolated);
  // Isolation does not enter the score.
  EXPECT_EQ(list.front().pci_id, "0000:06:00.0");
}

// The servers' threads already run when the VM manager starts: what it
// detects reaches them through the published ids (the ThreadSanitizer build
// checks that no read races the start-up's write).
TEST_F(GpuTest, DetectedIdsReachReadersOnOtherThreads) {
  sysfs_.add_device(gpu, "0x030000");
  sysfs_.bind(gpu, "vfio-pci");
  // Declared before the reader, which holds a reference to it, so it outlives the thread.
  std::atomic<bool> seen{false};
  // A jthread asks its thread to stop and joins it on destruction. If the assertion on init fails
  // and leaves the test early, the loop still ends.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested() && !seen) {
      seen = vm::current_gpu_mode(vm::gpu_mode_probe()) == gpu_mode_e::passthrough;
    }
  });
  // No id is configured, so this start-up has to detect the device and publish it while the reader
  // is already polling.
  vm::VmManager manager;
  ASSERT_TRUE(manager.init((dir_ / "config/vm_state.json").string()));
  reader.join();  // ends once it has read the detected GPU's binding
  EXPECT_TRUE(seen);
}

TEST_F(GpuTest, NoPciBusGivesNoCandidates) {
  // Takes away the whole tree, so the device directory is missing and not merely empty.
  std::filesystem::remove_all(dir_ / "sys");
  EXPECT_TRUE(vm::detect_gpus().empty());
}

TEST_F(GpuTest, StartUpTakesTheBestCandidateAndPublishesIt) {
  sysfs_.add_device("0000:07:00.0", "0x030000");
  // Scores 2 as a 3D controller plus 2 for the audio function at 0000:05:00.1, so 4 against 1 for
  // the plain VGA device.
  sysfs_.add_device("0000:05:00.0", "0x030200", "0x10de", "0x2684");
  sysfs_.add_device("0000:05:00.1", "0x040300");
  sysfs_.bind("0000:05:00.0", "vfio-pci");
  // Capture starts before init, since the lines checked below are written during start-up.
  vt::test::log_capture_t log;
  vm::VmManager manager;
  ASSERT_TRUE(manager.init((dir_ / "config/vm_state.json").string()));
  EXPECT_EQ(vm::configured_gpu().gpu_pci_id, "0000:05:00.0");
  EXPECT_EQ(vm::configured_gpu().audio_pci_id, "0000:05:00.1");
  EXPECT_EQ(config::vm.vm_gpu_pci_id, "");  // the parsed record stays as it was
  EXPECT_EQ(vm::current_gpu_mode(vm::gpu_mode_probe()), gpu_mode_e::passthrough);
  std::vector<std::string> lines;
  for (const auto &e : log.entries()) {
    lines.push_back(e.message);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Auto-detected GPU: 0000:05:00.0 ([10de:2684]) Audio: 0000:05:00.1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GPU PCI: 0000:05:00.0 Audio PCI: 0000:05:00.1"), lines.end());
  // The test does not make the state file's directory itself, but after init it must be there.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config"));
}

} // namespace
