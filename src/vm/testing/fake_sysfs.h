// A fake sysfs tree for the VM side's GPU code: PCI devices with their class,
// vendor and device files, driver and IOMMU group links, under a temporary
// root that the VM side's seams put in front of /sys.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace vm::testing {

class fake_sysfs_t {
public:
  explicit fake_sysfs_t(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(devices());
  }

  std::filesystem::path devices() const { return root_ / "sys/bus/pci/devices"; }

  // A PCI function; `class_code` as the kernel writes it ("0x030000").
  void add_device(const std::string &address, const std::string &class_code, const std::string &vendor = "0x1002",
                  const std::string &device = "0x73bf") const {
    const auto dir = devices() / address;
    std::filesystem::create_directories(dir);
    write(dir / "class", class_code + "\n");
    write(dir / "vendor", vendor + "\n");
    write(dir / "device", device + "\n");
  }

  // Binds the function to a driver (its directory made unless `dangling`).
  void bind(const std::string &address, const std::string &driver, bool dangling = false) const {
    unbind(address);
    const auto driver_dir = root_ / "sys/bus/pci/drivers" / driver;
    if (dangling) {
      std::filesystem::remove_all(driver_dir);
    } else {
      std::filesystem::create_directories(driver_dir);
    }
    std::filesystem::create_directory_symlink("../../drivers/" + driver, devices() / address / "driver");
  }
  void unbind(const std::string &address) const {
    std::filesystem::remove(devices() / address / "driver");
  }

  // Puts the function into an IOMMU group; `listed` adds it to the group's devices.
  void group(const std::string &address, const std::string &number, bool listed = true) const {
    const auto group_dir = root_ / "sys/kernel/iommu_groups" / number / "devices";
    std::filesystem::create_directories(group_dir);
    std::filesystem::create_directory_symlink("../../../../kernel/iommu_groups/" + number, devices() / address / "iommu_group");
    if (listed) {
      std::filesystem::create_directory_symlink("../../../../bus/pci/devices/" + address, group_dir / address);
    }
  }

  void remove(const std::string &address) const { std::filesystem::remove_all(devices() / address); }

  static void write(const std::filesystem::path &file, const std::string &text) {
    std::filesystem::create_directories(file.parent_path());
    FILE *f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

private:
  std::filesystem::path root_;
};

} // namespace vm::testing
