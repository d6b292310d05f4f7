// The VM manager's object, its libvirt connection, the VM state query, the
// host mode and the GPU state under its lock.
#include "src/vm/vm_manager.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/vm/gpu.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vm {

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// added without a name here. Until then such a value falls through to "unknown".
const char *host_mode_name(host_mode_e mode) {
  switch (mode) {
    case host_mode_e::bare_metal_ready:
      return "bare_metal_ready";
    case host_mode_e::bare_metal_streaming:
      return "bare_metal_streaming";
    case host_mode_e::vm_starting:
      return "vm_starting";
    case host_mode_e::vm_running:
      return "vm_running";
    case host_mode_e::vm_stopping:
      return "vm_stopping";
    case host_mode_e::error_recovery_required:
      return "error_recovery_required";
  }
  return "unknown";
}

const char *vm_state_name(vm_state_e state) {
  switch (state) {
    case vm_state_e::stopped:
      return "stopped";
    case vm_state_e::starting:
      return "starting";
    case vm_state_e::running:
      return "running";
    case vm_state_e::stopping:
      return "stopping";
    case vm_state_e::error:
      return "error";
  }
  return "unknown";
}

// Used by vm_state for a single VM. A paused or blocked domain still exists as a live process, so
// it counts as running. Values not listed, such as a crashed domain, become error.
vm_state_e vm_state_from_libvirt(int state) {
  switch (state) {
    case VIR_DOMAIN_NOSTATE:
    case VIR_DOMAIN_SHUTOFF:
      return vm_state_e::stopped;
    case VIR_DOMAIN_RUNNING:
    case VIR_DOMAIN_BLOCKED:
    case VIR_DOMAIN_PAUSED:
      return vm_state_e::running;
    case VIR_DOMAIN_SHUTDOWN:
      return vm_state_e::stopping;
    default:
      return vm_state_e::error;
  }
}

// Stricter than vm_state_from_libvirt: paused and no-state domains fall to error here. For
// example, VIR_DOMAIN_PAUSED gives running there and error here, so the two must not be swapped
// for each other.
vm_state_e listed_state_from_libvirt(int state) {
  switch (state) {
    case VIR_DOMAIN_RUNNING:
    case VIR_DOMAIN_BLOCKED:
      return vm_state_e::running;
    case VIR_DOMAIN_SHUTDOWN:
      return vm_state_e::stopping;
    case VIR_DOMAIN_SHUTOFF:
      return vm_state_e::stopped;
    default:
      return vm_state_e::error;
  }
}

VmManager &VmManager::instance() {
  // A function-local static is built once even when several threads make the first call together;
  // the others wait until the constructor is done.
  static VmManager manager;
  return manager;
}

VmManager::VmManager() : VmManager(GuestRegistry::instance(), GuestProxyManager::instance()) {}

// Both references are kept, not owned, so the registry and the proxy manager must outlive this
// object. No connection is opened here: conn_ stays empty until ensure_connection runs.
VmManager::VmManager(GuestRegistry &registry, GuestProxyManager &proxy) : registry_(registry), proxy_(proxy) {
  init_libvirt();
}

VmManager::~VmManager() = default;

void VmManager::set_last_error(std::string text) {
  last_error_ = std::move(text);
}

bool VmManager::ensure_connection() {
  if (conn_) {
    // A connection whose daemon restarted may still read as alive until it
    // is used: one cheap call makes libvirt notice.
    unsigned long version = 0;
    // virConnectIsAlive gives 1 for alive, 0 for dead and -1 on failure, so comparing with 1
    // treats a failed check as a dead connection too.
    if (virConnectIsAlive(conn_.get()) == 1 && virConnectGetLibVersion(conn_.get(), &version) == 0) {
      return true;
    }
    BOOST_LOG(logging::warning) << "libvirt connection is stale (libvirtd restarted?); reconnecting";
    // The stale handle is closed before the new open. If that open fails, conn_ is left empty,
    // which the queries read as "no connection", and the next call tries again.
    conn_.reset();
  }
  const auto &uri = seams::libvirt_uri();
  conn_.reset(virConnectOpen(uri.c_str()));
  if (conn_) {
    BOOST_LOG(logging::info) << "Connected to libvirt";
    return true;
  }
  // The text is set only on failure; a later successful connect does not clear it.
  set_last_error("Failed to connect to libvirt (" + uri + ")");
  BOOST_LOG(logging::error) << last_error_;
  return false;
}

domain_ptr VmManager::domain_by_name(std::int32_t vm_id) {
  const auto it = domain_names_.find(vm_id);
  if (!conn_ || it == domain_names_.end() || it->second.empty()) {
    // This return leaves libvirt's last error untouched, so the error code says something about
    // the VM only after a real lookup. vm_state and settle_host_mode_locked therefore check the
    // connection and the mapping before they call.
    return {};
  }
  // libvirt keeps its last error per thread. Clearing it first means a code read after an empty
  // result belongs to this lookup and not to an earlier call.
  virResetLastError();
  return domain_ptr(virDomainLookupByName(conn_.get(), it->second.c_str()));
}

vm_state_e VmManager::vm_state(std::int32_t vm_id) {
  vt_sync::lock_t lock(state_lock_);
  if (!conn_) {
    return vm_state_e::error;
  }
  // An id without a mapping is answered as stopped without asking libvirt; the missing connection
  // was ruled out first, since that must give error instead.
  if (!domain_names_.contains(vm_id)) {
    return vm_state_e::stopped;
  }
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    // Only libvirt's "no such domain" means there is none; a dead
    // connection or a refused call says nothing about the VM.
    return virGetLastErrorCode() == VIR_ERR_NO_DOMAIN ? vm_state_e::stopped : vm_state_e::error;
  }
  virDomainInfo info{};
  if (virDomainGetInfo(domain.get(), &info) < 0) {
    return vm_state_e::error;
  }
  return vm_state_from_libvirt(info.state);
}

bool VmManager::init(const std::string &state_db_path) {
  vt_sync::lock_t lock(state_lock_);
  if (const auto &seam = seams::values(); seams::enabled() && (seam.libvirt_uri != seams::values_t{}.libvirt_uri ||
                                                               !seam.test_root.empty() ||
                                                               seam.domain_type != seams::values_t{}.domain_type)) {
    BOOST_LOG(logging::warning) << "VM test seams in effect: libvirt " << seam.libvirt_uri << ", root '"
                                << seam.test_root << "', domain type " << seam.domain_type;
  }
  state_db_path_ = state_db_path;
  const auto parent = fs::path(state_db_path).parent_path();
  std::error_code ec;
  // A bare file name such as "vm.db" has an empty parent path and needs no directory. With the
  // error_code overloads a filesystem failure does not throw: an existence check that fails counts
  // as absent, and the creation then decides through ec.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) {
      BOOST_LOG(logging::error) << "Cannot create VM DB directory: " << ec.message();
      return false;
    }
  }
  // Only whether the file opens is tested, and neither outcome makes init fail.
  if (std::ifstream(state_db_path)) {
    BOOST_LOG(logging::info) << "VM state database loaded: " << state_db_path;
  } else {
    BOOST_LOG(logging::info) << "No existing VM state database, starting fresh: " << state_db_path;
  }

  gpu_pci_id_ = config::vm.vm_gpu_pci_id;
  gpu_audio_pci_id_ = config::vm.vm_gpu_audio_pci_id;
  // Detection runs only when no GPU id is configured, and then takes both ids from the first GPU
  // found, replacing a configured audio id. With a GPU id configured, the audio id stays as
  // configured, even if empty.
  if (gpu_pci_id_.empty()) {
    BOOST_LOG(logging::info) << "No GPU PCI ID configured, auto-detecting...";
    const auto gpus = detect_gpus();
    if (gpus.empty()) {
      BOOST_LOG(logging::warning) << "No AMD GPU detected for passthrough";
    } else {
      gpu_pci_id_ = gpus.front().pci_id;
      gpu_audio_pci_id_ = gpus.front().audio_pci_id;
      BOOST_LOG(logging::info) << "Auto-detected GPU: " << gpu_pci_id_ << " (" << gpus.front().description << ")"
                               << " Audio: " << gpu_audio_pci_id_;
    }
  }
  // Readers on other threads (server information, capture discovery) take
  // the ids from here; the configuration record stays as parsed.
  publish_configured_gpu({gpu_pci_id_, gpu_audio_pci_id_});
  BOOST_LOG(logging::info) << "GPU PCI: " << gpu_pci_id_ << " Audio PCI: " << gpu_audio_pci_id_;
  // Set last, so the early return above leaves the manager uninitialised and log_startup_summary
  // refuses. Finding no GPU does not prevent it.
  initialised_ = true;
  return true;
}

bool VmManager::log_startup_summary() {
  vt_sync::lock_t lock(state_lock_);
  if (!initialised_) {
    return false;
  }
  if (!gpu_pci_id_.empty()) {
    // The driver alone decides the mode here; libvirt is not asked whether a VM really runs. With
    // an empty driver name the mode keeps its earlier value, at start-up the initial
    // bare_metal_ready.
    const auto driver = gpu_driver_name(gpu_pci_id_);
    if (driver == "vfio-pci") {
      host_mode_ = host_mode_e::vm_running;
      BOOST_LOG(logging::info) << "GPU " << gpu_pci_id_ << " on vfio-pci (passthrough)";
    } else if (!driver.empty()) {
      host_mode_ = host_mode_e::bare_metal_ready;
      BOOST_LOG(logging::info) << "GPU " << gpu_pci_id_ << " on " << driver << " (bare metal)";
    }
  }
  const auto vms = collect_vms();
  BOOST_LOG(logging::info) << "VM subsystem initialized with " << vms.size() << " domain(s)";
  for (const auto &vm : vms) {
    BOOST_LOG(logging::info) << "  VM id=" << vm.vm_id << " name=" << vm.name;
  }
  return true;
}

host_mode_e VmManager::host_mode() {
  vt_sync::lock_t lock(state_lock_);
  settle_host_mode_locked();
  return host_mode_;
}

bool VmManager::bare_metal_available() {
  vt_sync::lock_t lock(state_lock_);
  settle_host_mode_locked();
  // Both conditions are needed: a GPU in passthrough rules out the host even in bare_metal_ready,
  // and a mode such as vm_stopping rules it out even when the GPU has already left passthrough.
  return current_gpu_mode(gpu_mode_probe()) != gpu_mode_e::passthrough &&
         (host_mode_ == host_mode_e::bare_metal_ready || host_mode_ == host_mode_e::bare_metal_streaming);
}

std::string VmManager::last_error() {
  vt_sync::lock_t lock(state_lock_);
  return last_error_;
}

// ---- host mode ----------------------------------------------------------

bool VmManager::gpu_on_vfio() {
  return gpu_driver_name(gpu_pci_id_) == "vfio-pci";
}

// Records the id that settle_host_mode_locked later asks about. With a negative id there is no VM
// to check, and the GPU leaving vfio-pci is enough to settle.
void VmManager::enter_vm_stopping(std::int32_t vm_id) {
  host_mode_ = host_mode_e::vm_stopping;
  stopping_vm_id_ = vm_id;
}

// Acts only in vm_stopping and changes nothing until both conditions hold. The GPU is checked
// first, so libvirt is not asked while the GPU is still on vfio-pci.
void VmManager::settle_host_mode_locked() {
  if (host_mode_ != host_mode_e::vm_stopping || gpu_on_vfio()) {
    return;
  }
  // A VM whose mapping is gone was deleted, so it is off.
  if (stopping_vm_id_ >= 0 && domain_names_.contains(stopping_vm_id_)) {
    // Only the connection already open is asked: a reader must not wait
    // for a daemon that is down, and the next tick asks again.
    if (!conn_) {
      return;
    }
    const auto domain = domain_by_name(stopping_vm_id_);
    // virDomainIsActive gives 1, 0 or -1, and only 0 counts as off, so a failed query keeps
    // vm_stopping. A failed lookup counts as off only when libvirt says the domain does not exist.
    const bool off = domain ? virDomainIsActive(domain.get()) == 0 : virGetLastErrorCode() == VIR_ERR_NO_DOMAIN;
    if (!off) {
      return;
    }
  }
  BOOST_LOG(logging::info) << "The stopped VM is off and the GPU is with the host: host mode bare_metal_ready";
  host_mode_ = host_mode_e::bare_metal_ready;
  stopping_vm_id_ = -1;
}

void VmManager::settle_host_mode() {
  vt_sync::lock_t lock(state_lock_);
  settle_host_mode_locked();
}

// Changes the mode alone. stopping_vm_id_ keeps its value, so a test that needs vm_stopping tied
// to a VM uses enter_vm_stopping_for_test.
void VmManager::set_host_mode_for_test(host_mode_e mode) {
  vt_sync::lock_t lock(state_lock_);
  host_mode_ = mode;
}

void VmManager::enter_vm_stopping_for_test(std::int32_t vm_id) {
  vt_sync::lock_t lock(state_lock_);
  enter_vm_stopping(vm_id);
}

// ---- GPU state ------------------------------------------------------------

namespace {

// Joining an absolute path with / would discard the sysfs directory on the left, so callers check
// the address with pci_address_valid first.
fs::path device_dir(const std::string &address) {
  return fs::path(seams::host_path("/sys/bus/pci/devices")) / address;
}

// The address names a device on the PCI bus; an address not of the kernel's
// form names none (it is never joined into a path).
bool device_present(const std::string &address) {
  // With the error_code overload a failed check reads as "not present" instead of throwing.
  std::error_code ec;
  return config::pci_address_valid(address) && fs::exists(device_dir(address), ec);
}

} // namespace

bool VmManager::gpu_reserved_for_vm() {
  vt_sync::lock_t lock(state_lock_);
  settle_host_mode_locked();
  if (current_gpu_mode(gpu_mode_probe()) != gpu_mode_e::passthrough) {
    return false;
  }
  // In these modes the VM side holds the GPU whatever its driver link says, which covers the time
  // while the driver is being switched.
  if (host_mode_ == host_mode_e::vm_starting || host_mode_ == host_mode_e::vm_running ||
      host_mode_ == host_mode_e::vm_stopping) {
    return true;
  }
  if (gpu_pci_id_.empty()) {
    return false;
  }
  // The link text is searched, not compared, so a path ending in the driver name matches as well.
  // This decides for the remaining modes, such as bare_metal_ready.
  return gpu_driver_link(gpu_pci_id_).find("vfio-pci") != std::string::npos;
}

bool VmManager::gpu_visible() {
  vt_sync::lock_t lock(state_lock_);
  return !gpu_pci_id_.empty() && device_present(gpu_pci_id_);
}

// The first failing check supplies the message, so the order matters: a device gone from the bus
// is reported as missing, not as lacking a driver. The mode is not settled first, because settling
// never touches error_recovery_required.
bool VmManager::check_gpu_health(std::string &message) {
  vt_sync::lock_t lock(state_lock_);
  if (gpu_pci_id_.empty()) {
    message = "No GPU PCI ID configured";
    return false;
  }
  if (!device_present(gpu_pci_id_)) {
    message = "GPU " + gpu_pci_id_ + " not visible on PCI bus - reboot required";
    return false;
  }
  if (gpu_driver_name(gpu_pci_id_).empty()) {
    message = "GPU " + gpu_pci_id_ + " has no driver bound - cold reboot required";
    return false;
  }
  if (host_mode_ == host_mode_e::error_recovery_required) {
    message = "GPU is in error state - cold reboot required for recovery";
    return false;
  }
  return true;
}

bool VmManager::gpu_needs_recovery() {
  vt_sync::lock_t lock(state_lock_);
  if (host_mode_ != host_mode_e::error_recovery_required || gpu_pci_id_.empty()) {
    return false;
  }
  return !device_present(gpu_pci_id_) || gpu_driver_name(gpu_pci_id_).empty();
}

std::string gpu_vendor_name(VmManager &manager) {
  vt_sync::lock_t lock(manager.state_lock_);
  // The address is validated before device_dir joins it into a path; a malformed one ends as
  // "unknown".
  if (manager.gpu_pci_id_.empty() || !config::pci_address_valid(manager.gpu_pci_id_)) {
    return "unknown";
  }
  std::ifstream in(device_dir(manager.gpu_pci_id_) / "vendor");
  std::string line;
  if (!in || !std::getline(in, line)) {
    return "unknown";
  }
  // The file holds the PCI vendor id as hexadecimal text. A first line of "0x1002" fails this
  // test, matches the next and returns "amd"; an id matching none of the three gives "unknown".
  if (line.starts_with("0x10de")) {
    return "nvidia";
  }
  if (line.starts_with("0x1002")) {
    return "amd";
  }
  if (line.starts_with("0x8086")) {
    return "intel";
  }
  return "unknown";
}

} // namespace vm
