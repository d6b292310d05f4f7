/*
 * Answers which driver holds a PCI function and ranks the display controllers that a VM could
 * take, by reading sysfs below the path seams::host_path gives. A driver query checks the address,
 * then follows the device's "driver" link; the mode query does this for the ids in effect.
 * Detection walks the sorted device names, turns each into a scored candidate or drops it, and
 * sorts by score. The one piece of changing shared state is the published pair of ids, kept under
 * its lock; until it is set, readers get the configuration's ids.
 */
#include "src/vm/gpu.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/vm/seams.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace vm {

namespace {

vt_sync::mutex_t gpu_ids_lock;
// Empty until the first publish. Once set it overrides the configuration, even when the ids inside
// are empty strings.
std::optional<gpu_ids_t> published_ids VT_GUARDED_BY(gpu_ids_lock);

fs::path pci_devices() {
  return seams::host_path("/sys/bus/pci/devices");
}

// The first line of a sysfs attribute file; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  return line;
}

// A hexadecimal number in its entirety, with or without "0x".
std::optional<unsigned long> hex_value(std::string text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.erase(0, 2);
  }
  // Eight digits are at most 32 bits, so strtoul cannot overflow below.
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  char *end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  // strtoul itself skips leading blanks and takes a sign, so the first character must be a digit;
  // the end check turns away trailing text such as "0300zz".
  if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  return value;
}

// The PCI class code of a device (24 bits: base class, subclass, interface).
std::optional<unsigned long> class_code(const fs::path &device) {
  const auto line = first_line(device / "class");
  if (!line || line->empty()) {
    return std::nullopt;
  }
  return hex_value(*line);
}

// An id file ("vendor", "device") without its "0x": "0x10de" gives "10de".
std::string id_file(const fs::path &device, const char *name) {
  auto line = first_line(device / name).value_or("");
  // Drops two characters without looking at them. A missing or shorter file gives an empty id,
  // which still leaves the device a candidate.
  return line.size() >= 2 ? line.substr(2) : std::string();
}

// The target of a device's "driver" link when it is a link and leads to a
// driver; a dangling link is no driver bound.
std::optional<fs::path> driver_target(const std::string &address) {
  // Checked before the address becomes part of a path, since "../x" would otherwise lead out of
  // the device directory.
  if (!config::pci_address_valid(address)) {
    return std::nullopt;
  }
  const fs::path link = pci_devices() / address / "driver";
  std::error_code ec;
  // symlink_status looks at the link itself, while the exists call below follows it; the pair
  // tells a dangling link from a bound driver.
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || ec) {
    return std::nullopt;
  }
  auto target = fs::read_symlink(link, ec);
  if (ec || !fs::exists(link, ec)) {
    return std::nullopt;
  }
  return target;
}

// The devices in name order: sysfs gives them in no order a test could rely on.
std::vector<std::string> device_names(const fs::path &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: an unreadable directory gives no names, and a failure
  // midway ends the loop with the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Cuts off the function number: "0000:03:00.1" gives "0000:03:00". A name without a dot is its own
// key.
std::string slot_key(const std::string &name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Every device of the group lies in one slot (domain:bus:slot).
bool group_isolated(const std::string &group) {
  const fs::path devices = seams::host_path("/sys/kernel/iommu_groups") + "/" + group + "/devices";
  std::error_code ec;
  if (!fs::exists(devices, ec)) {
    // A group without a directory counts as isolated. So does an empty one, because all_of is true
    // for no names and front() is then not reached.
    return true;
  }
  const auto names = device_names(devices);
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string &name) { return slot_key(name) == slot_key(names.front()); });
}

void find_companion_audio(gpu_candidate_t &candidate) {
  const auto dot = candidate.pci_id.find('.');
  if (dot == std::string::npos) {
    return;
  }
  // The prefix keeps the dot, so "0000:03:00." matches the functions of this slot and no other.
  const std::string prefix = candidate.pci_id.substr(0, dot + 1);
  for (const auto &name : device_names(pci_devices())) {
    if (name == candidate.pci_id || !name.starts_with(prefix)) {
      continue;
    }
    const auto code = class_code(pci_devices() / name);
    // The top byte is the base class, and 0x04 is multimedia: 0x040300 >> 16 gives 0x04. The first
    // match in name order wins, and the bonus lifts a VGA device from 1 to 3.
    if (code && (*code >> 16) == 0x04) {
      candidate.audio_pci_id = name;
      candidate.score += 2;
      return;
    }
  }
}

std::optional<gpu_candidate_t> candidate_for(const std::string &name) {
  const fs::path device = pci_devices() / name;
  const auto code = class_code(device);
  if (!code) {
    return std::nullopt;
  }
  const unsigned long base = (*code >> 16) & 0xff, subclass = (*code >> 8) & 0xff;
  // VGA-compatible (0x00) or 3D controller (0x02).
  if (base != 0x03 || (subclass & 0xfd) != 0) {
    return std::nullopt;
  }
  const auto vendor = id_file(device, "vendor"), product = id_file(device, "device");
  if (vendor == "1002" && product == "164e") {
    BOOST_LOG(logging::info) << "Skipping AMD Raphael iGPU " << name << " (1002:164e) \u2014 not suitable for passthrough";
    return std::nullopt;
  }
  gpu_candidate_t candidate;
  candidate.pci_id = name;
  candidate.description = "[" + vendor + ":" + product + "]";
  candidate.score = subclass == 0x02 ? 2 : 1;
  std::error_code ec;
  const fs::path group_link = device / "iommu_group";
  if (fs::is_symlink(fs::symlink_status(group_link, ec))) {
    // The link's last path component is the group's number. A failed read gives an empty path,
    // which then counts as no group.
    candidate.iommu_group = fs::read_symlink(group_link, ec).filename().string();
  }
  if (!candidate.iommu_group.empty()) {
    candidate.isolated = group_isolated(candidate.iommu_group);
  }
  // Runs last because it needs pci_id and adds to the score set above.
  find_companion_audio(candidate);
  return candidate;
}

} // namespace

gpu_ids_t configured_gpu() {
  {
    // The ids are copied out under the lock, so a caller never holds a reference that a later
    // publish could change.
    vt_sync::lock_t lock(gpu_ids_lock);
    if (published_ids) {
      return *published_ids;
    }
  }
  // Until the VM manager's start-up publishes them, the ids are the
  // configuration's, which nothing writes after parsing.
  return {config::vm.vm_gpu_pci_id, config::vm.vm_gpu_audio_pci_id};
}

void publish_configured_gpu(gpu_ids_t ids) {
  vt_sync::lock_t lock(gpu_ids_lock);
  published_ids = std::move(ids);
}

const char *gpu_mode_name(int mode) {
  switch (mode) {
    case 0:
      return "baremetal";
    case 1:
      return "passthrough";
    default:
      return "unknown";
  }
}

gpu_mode_probe_t &gpu_mode_probe() {
  static gpu_mode_probe_t probe;
  return probe;
}

gpu_mode_e current_gpu_mode(const gpu_mode_probe_t &) {
  const auto target = driver_target(configured_gpu().gpu_pci_id);
  // The comparison is with the whole last component, so "vfio-pci-x" counts as baremetal.
  return target && target->filename() == "vfio-pci" ? gpu_mode_e::passthrough : gpu_mode_e::baremetal;
}

std::string gpu_driver_name(const std::string &pci_address) {
  const auto target = driver_target(pci_address);
  return target ? target->filename().string() : std::string();
}

std::string gpu_driver_link(const std::string &pci_address) {
  const auto target = driver_target(pci_address);
  return target ? target->string() : std::string();
}

std::vector<gpu_candidate_t> detect_gpus() {
  std::vector<gpu_candidate_t> list;
  std::error_code ec;
  if (!fs::exists(pci_devices(), ec)) {
    return list;
  }
  for (const auto &name : device_names(pci_devices())) {
    if (auto candidate = candidate_for(name)) {
      list.push_back(std::move(*candidate));
    }
  }
  // Equal scores keep the name order, so the same tree gives the same first candidate each time.
  std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.score > b.score; });
  return list;
}

} // namespace vm
