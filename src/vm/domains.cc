// The VM manager's write side on libvirt: creating a VM (its network and its
// domain), the network repairs before a start, starting, stopping with an
// identity check, deleting with the system disk, and whether a running
// domain holds the GPU.
#include "src/vm/vm_manager.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/vm/command_runner.h"
#include "src/vm/disk_rules.h"
#include "src/vm/domain_xml.h"
#include "src/vm/gpu.h"
#include "src/vm/hostdev.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace vm {

namespace {

// Every domain here boots UEFI and owns an NVRAM file after its first start,
// which a plain undefinition refuses; snapshot and checkpoint metadata would
// refuse it as well.
constexpr unsigned int undefine_flags =
  VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA | VIR_DOMAIN_UNDEFINE_CHECKPOINTS_METADATA | VIR_DOMAIN_UNDEFINE_NVRAM;

// libvirt 10.1 knows the topology's "clusters"; older daemons refuse to
// validate a definition that carries it.
constexpr unsigned long clusters_version = 10001000;

// Each virsh step of the network repair may take this long.
constexpr std::int64_t virsh_timeout_ms = 10000;

// The call returns -1 on error, which counts as inactive here, so callers then try to start the
// network.
bool network_active(virNetworkPtr network) {
  return virNetworkIsActive(network) == 1;
}

// A line of net-info's output that says "Active:" and later "yes".
bool says_active(const std::string &info) {
  std::size_t begin = 0;
  while (begin < info.size()) {
    auto end = info.find('\n', begin);
    if (end == std::string::npos) {
      end = info.size();
    }
    const auto line = std::string_view(info).substr(begin, end - begin);
    const auto label = line.find("Active:");
    // The "yes" must follow the label on the same line, so "Persistent: yes" on another line does
    // not count.
    if (label != std::string_view::npos && line.find("yes", label) != std::string_view::npos) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

} // namespace

// ---- validation and creation ----------------------------------------------

std::string VmManager::validation_failure(const std::string &name, std::int32_t disk_size_gb) {
  // The caller must hold state_lock_. The cheap name rules run first, then the registry, libvirt
  // and the free space; the first failure is returned as text for the user, and an empty text
  // means the request may go ahead.
  if (name.empty()) {
    return "VM name is required";
  }
  if (!vm_name_valid(name)) {
    return "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a letter or "
           "digit";
  }
  load_vm_ids();
  const std::string exists = "A VM named '" + name + "' already exists";
  // The registry is searched before libvirt, so a known name is refused even while there is no
  // connection.
  for (const auto &[id, mapped] : domain_names_) {
    if (mapped == name) {
      return exists;
    }
  }
  if (ensure_connection()) {
    virResetLastError();
    // This finds domains that libvirt knows but the registry does not. The lookup normally fails
    // for a new name, and that is the good case.
    if (const domain_ptr domain(virDomainLookupByName(conn_.get(), name.c_str())); domain) {
      return exists;
    }
  }
  struct statvfs fs_info {};
  if (::statvfs(config::vm.vm_image_dir.c_str(), &fs_info) == 0) {
    // The block count times the block size may exceed 64 bits, so the product is formed in 128
    // bits and capped at UINT64_MAX before it is narrowed. f_bavail counts the blocks open to
    // unprivileged users, without the reserve for root.
    const auto available = static_cast<unsigned __int128>(fs_info.f_bavail) * fs_info.f_frsize;
    return free_space_failure(static_cast<std::uint64_t>(std::min<unsigned __int128>(available, UINT64_MAX)),
                              disk_size_gb);
  }
  // Reached when statvfs fails, for instance because the directory does not exist; the size is
  // then left unchecked.
  return {};
}

std::string VmManager::validate_create_request(const std::string &name, std::int32_t disk_size_gb) {
  // Only this entry point takes the lock. create_vm already holds it and calls validation_failure
  // directly.
  vt_sync::lock_t lock(state_lock_);
  return validation_failure(name, disk_size_gb);
}

std::int32_t VmManager::create_vm(const vm_create_request_t &request) {
  vt_sync::lock_t lock(state_lock_);
  if (!ensure_connection()) {
    return -1;
  }
  if (const auto reason = validation_failure(request.name, request.disk_size_gb); !reason.empty()) {
    set_last_error(reason);
    BOOST_LOG(logging::error) << "VM create validation failed: " << reason;
    return -1;
  }
  load_vm_ids();
  // A copy is needed because ensure_vm_network may change the bridge, and the definition must
  // carry the changed name.
  auto vm = request;
  vm.vm_id = next_id_;
  // The network comes first, since it settles the name that define_domain writes into the XML.
  // Both set the last error themselves when they fail.
  if (!ensure_vm_network(vm) || !define_domain(vm)) {
    return -1;
  }
  // The counter moves only after the definition succeeded: a failed attempt with id 7 leaves 7 for
  // the next one. The save below runs with the counter already at 8.
  next_id_ = vm.vm_id + 1;
  if (save_vm_ids()) {
    return vm.vm_id;
  }
  // Without the registry entry the id could be given to another domain after
  // a restart: the new domain goes again, and so does its id.
  std::string error = "Failed to persist VM registry to /var/lib/vantorel/vm_ids.json (check that directory "
                      "permissions allow the Vantorel user to write)";
  // Only a refusal leaves a domain behind. A domain that is not found counts as removed, so the
  // else branch gives its id back too.
  if (undefine_domain(vm.vm_id, 0) == undefine_e::refused) {
    // It stays defined: keep its id so that no other domain gets it.
    error += "; the new domain " + vm.name + " could not be removed again: " + last_error_;
  } else {
    domain_names_.erase(vm.vm_id);
    next_id_ = vm.vm_id;
  }
  set_last_error(error);
  BOOST_LOG(logging::error) << error;
  return -1;
}

bool VmManager::define_domain(const vm_create_request_t &request) {
  if (!conn_) {
    return false;
  }
  unsigned long version = 0;
  // libvirt encodes versions as major * 1,000,000 + minor * 1,000 + release, so 10.1.0 is 10001000
  // and 9.10.0 is 9010000. If the call fails, version stays 0 and the clusters attribute is left
  // out.
  virConnectGetLibVersion(conn_.get(), &version);
  const auto xml = domain_definition_xml(request, {.domain_type = seams::domain_type(),
                                                   .amd_host = host_cpu_is_amd(),
                                                   .topology_clusters = version >= clusters_version});
  virResetLastError();
  const domain_ptr domain(virDomainDefineXML(conn_.get(), xml.c_str()));
  if (!domain) {
    set_last_error(libvirt_error_or("Failed to define domain"));
    BOOST_LOG(logging::error) << "libvirt define domain error: " << last_error_;
    return false;
  }
  if (const char *name = virDomainGetName(domain.get())) {
    // The map is changed in memory only; create_vm saves it afterwards and takes the entry out
    // again if that save fails and the domain can be removed.
    domain_names_[request.vm_id] = name;
    BOOST_LOG(logging::info) << "Domain " << name << " mapped to VM ID " << request.vm_id;
  }
  BOOST_LOG(logging::info) << "Domain " << request.name << " defined successfully";
  return true;
}

// ---- networks ---------------------------------------------------------------

bool VmManager::ensure_vm_network(vm_create_request_t &request) {
  if (!conn_) {
    set_last_error("No libvirt connection");
    return false;
  }
  // libvirt keeps its last error per thread. Clearing it before a call keeps an older failure from
  // being reported as the reason for this one; the same pattern recurs before the calls below.
  virResetLastError();
  network_ptr network(virNetworkLookupByName(conn_.get(), request.bridge.c_str()));
  if (!network) {
    virResetLastError();
    // The order of choice is the requested network, then "default", then a newly defined "virbr0".
    // Each fallback also rewrites request.bridge, because the domain's XML is built from it
    // afterwards.
    network.reset(virNetworkLookupByName(conn_.get(), "default"));
    if (network) {
      request.bridge = "default";
    }
  }
  if (!network) {
    virResetLastError();
    const auto xml = network_definition_xml("virbr0", "virbr0");
    network.reset(virNetworkDefineXML(conn_.get(), xml.c_str()));
    if (!network) {
      set_last_error(libvirt_error_or("Failed to define VM network"));
      BOOST_LOG(logging::error) << "ensure_vm_network: " << last_error_;
      return false;
    }
    BOOST_LOG(logging::info) << "ensure_vm_network: defined fallback NAT network 'virbr0'";
    // The domain joins the network just made, not the missing one it asked for.
    request.bridge = "virbr0";
  }
  // Defining a network does not start it, so a new one passes through here just like an existing
  // one that is stopped.
  if (!network_active(network.get())) {
    virResetLastError();
    if (virNetworkCreate(network.get()) < 0) {
      set_last_error(libvirt_error_or("Failed to start VM network"));
      BOOST_LOG(logging::error) << "ensure_vm_network: " << last_error_;
      return false;
    }
    BOOST_LOG(logging::info) << "ensure_vm_network: started network '" << request.bridge << "'";
  }
  // Autostart brings the network back after the host restarts. Its result is ignored, since the
  // network is already running for this VM.
  virNetworkSetAutostart(network.get(), 1);
  return true;
}

bool VmManager::ensure_network_named(const std::string &name) {
  if (!conn_ || name.empty()) {
    return false;
  }
  virResetLastError();
  network_ptr network(virNetworkLookupByName(conn_.get(), name.c_str()));
  if (!network) {
    virResetLastError();
    // "default" gets the bridge virbr0, which is the device repair_default_network looks for.
    // Another network's bridge takes the network's own name.
    const auto xml = network_definition_xml(name, name == "default" ? "virbr0" : name);
    network.reset(virNetworkDefineXML(conn_.get(), xml.c_str()));
    if (!network) {
      set_last_error(libvirt_error_or("Failed to define VM network"));
      BOOST_LOG(logging::error) << "ensure_network_named: " << last_error_;
      return false;
    }
    BOOST_LOG(logging::info) << "ensure_network_named: defined fallback NAT network '" << name << "'";
  }
  virResetLastError();
  // The short circuit matters: an active network is not started again, since virNetworkCreate
  // would fail on it.
  if (network_active(network.get()) || virNetworkCreate(network.get()) == 0) {
    virNetworkSetAutostart(network.get(), 1);
    return true;
  }
  set_last_error(libvirt_error_or("Failed to start VM network"));
  BOOST_LOG(logging::error) << "ensure_network_named: " << last_error_;
  return false;
}

std::string VmManager::domain_network_name(std::int32_t vm_id) {
  const auto domain = domain_by_name(vm_id);
  // The inactive XML is the stored definition that the next start uses, even if the domain is
  // running now. The result is empty for an unknown id and for a domain without a network source.
  return domain ? first_source_network(domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE)) : std::string();
}

bool VmManager::ensure_domain_network(std::int32_t vm_id) {
  const auto name = domain_network_name(vm_id);
  // Nothing to repair, for example when the interface is of another type. An unknown id ends here
  // as well, and start_domain reports it later.
  if (name.empty()) {
    return true;
  }
  if (!conn_) {
    return false;
  }
  virResetLastError();
  // The network exists, so starting it if needed is enough and the domain's definition stays as it
  // is.
  if (const network_ptr network(virNetworkLookupByName(conn_.get(), name.c_str())); network) {
    virResetLastError();
    if (!network_active(network.get()) && virNetworkCreate(network.get()) < 0) {
      set_last_error(libvirt_error_or("Failed to start VM network"));
      BOOST_LOG(logging::error) << "ensure_domain_network: " << last_error_;
      return false;
    }
    virNetworkSetAutostart(network.get(), 1);
    return true;
  }
  virResetLastError();
  // With neither network present, the missing one is created under the name the domain already
  // uses. For a domain on "lab" this defines "lab" and leaves the domain alone; if "default"
  // exists, the domain is moved to it instead.
  if (const network_ptr fallback(virNetworkLookupByName(conn_.get(), "default")); !fallback) {
    virResetLastError();
    return ensure_network_named(name);
  }
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    set_last_error("ensure_domain_network: domain not found");
    return false;
  }
  const auto xml = domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
  if (xml.empty()) {
    return false;
  }
  if (const auto changed = repoint_network(xml, name, "default"); !changed.empty()) {
    virResetLastError();
    // The XML still carries the domain's name and UUID, so libvirt updates the existing domain
    // instead of adding a second one.
    if (const domain_ptr redefined(virDomainDefineXML(conn_.get(), changed.c_str())); !redefined) {
      set_last_error(libvirt_error_or("Failed to update domain network"));
      BOOST_LOG(logging::error) << "ensure_domain_network: " << last_error_;
      return false;
    }
    BOOST_LOG(logging::info) << "ensure_domain_network: repointed " << domain_names_[vm_id] << " from missing network '"
                             << name << "' to 'default'";
  }
  // The lookup above proved only that "default" exists; this also makes sure it is running.
  return ensure_network_named("default");
}

void VmManager::repair_default_network() {
  // Each step is a separate virsh process on the same libvirt URI. Only the output of net-info is
  // looked at; the later steps are best effort, and a failure does not stop the start of the VM.
  const auto virsh = [](std::initializer_list<std::string> words) {
    std::vector<std::string> args{"--connect", seams::libvirt_uri()};
    args.insert(args.end(), words);
    return run_command(seams::host_path("/usr/bin/virsh"), args, {}, virsh_timeout_ms);
  };
  // libvirt may call "default" active after its bridge went away (a network
  // service restarted under it): only a restart brings the bridge back.
  const auto info = virsh({"net-info", "default"});
  std::error_code ec;
  // Both signs are needed: a network that libvirt calls active, and no virbr0 device in sysfs. A
  // healthy network is not torn down, which would cut off the guests using it.
  if (info && says_active(*info) && !fs::exists(seams::host_path("/sys/devices/virtual/net/virbr0"), ec)) {
    virsh({"net-destroy", "default"});
    // Gives the teardown a moment before the network is started again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    virsh({"net-start", "default"});
  }
  // This serves the network that was simply inactive. For one already running the command fails,
  // and that is ignored.
  virsh({"net-start", "default"});
  virsh({"net-autostart", "default"});
}

void VmManager::sync_nic_model(std::int32_t vm_id) {
  // A registered guest runs this host's software, so it has virtio drivers.
  if (!registry_.get(vm_id, std::chrono::steady_clock::now())) {
    return;
  }
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    return;
  }
  auto xml = domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
  static constexpr std::string_view e1000 = "<model type='e1000'/>";
  const auto at = xml.find(e1000);
  if (at == std::string::npos) {
    return;
  }
  // Only the first e1000 card is changed, so a domain with two needs two calls. The change is made
  // to the stored definition and takes effect at the next start, which is why
  // start_domain_with_network_repair calls this first.
  xml.replace(at, e1000.size(), "<model type='virtio'/>");
  virResetLastError();
  if (const domain_ptr redefined(virDomainDefineXML(conn_.get(), xml.c_str())); redefined) {
    BOOST_LOG(logging::info) << "sync_nic_model: migrated " << domain_names_[vm_id]
                             << " NIC from e1000 to virtio (guest has Quellaris Vantorel)";
  } else {
    // A failed change is only logged: the old definition remains and the VM can still start with
    // its e1000 card.
    BOOST_LOG(logging::warning) << "sync_nic_model: redefine failed: " << libvirt_error_or("unknown");
  }
}

void VmManager::detach_gpu_hostdev(std::int32_t vm_id) {
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    return;
  }
  const auto xml = domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
  if (xml.find("<hostdev") == std::string::npos) {
    return;
  }
  // Every complete hostdev block goes, whatever device it names, not just one that matches
  // gpu_pci_id_.
  const auto stripped = without_hostdevs(xml);
  // The text is unchanged if the block is not closed; a redefinition would then achieve nothing.
  if (stripped == xml) {
    return;
  }
  virResetLastError();
  if (const domain_ptr redefined(virDomainDefineXML(conn_.get(), stripped.c_str())); redefined) {
    BOOST_LOG(logging::info) << "detach_gpu_hostdev: removed GPU hostdev from " << domain_names_[vm_id];
  } else {
    BOOST_LOG(logging::warning) << "detach_gpu_hostdev: redefine failed: " << libvirt_error_or("unknown");
  }
}

// ---- start, stop and delete -------------------------------------------------

bool VmManager::start_domain(std::int32_t vm_id) {
  if (!conn_) {
    return false;
  }
  if (domain_names_.empty()) {
    collect_vms();  // so that the ids exist
  }
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    set_last_error("Could not find domain for VM ID " + std::to_string(vm_id));
    return false;
  }
  // An active domain counts as success. This covers paused domains too, which virDomainCreate
  // would refuse as already running.
  if (virDomainIsActive(domain.get()) == 1) {
    return true;
  }
  virResetLastError();
  if (virDomainCreate(domain.get()) == 0) {
    return true;
  }
  set_last_error(libvirt_error_or("Failed to start domain"));
  BOOST_LOG(logging::error) << "libvirt start error: " << last_error_;
  return false;
}

bool VmManager::start_domain_with_network_repair(std::int32_t vm_id) {
  if (!ensure_connection()) {
    return false;
  }
  // The order matters: the card model and the network must be settled in the stored definition
  // before the domain starts, because a start reads them from there. A failed model change does
  // not stop the start, but a failed network repair does.
  sync_nic_model(vm_id);
  if (!ensure_domain_network(vm_id)) {
    return false;
  }
  repair_default_network();
  if (const auto domain = domain_by_name(vm_id)) {
    virDomainInfo info{};
    // Running and blocked both mean the guest is up. Other states go on to start_domain, which
    // makes its own check for an active domain.
    if (virDomainGetInfo(domain.get(), &info) == 0 &&
        (info.state == VIR_DOMAIN_RUNNING || info.state == VIR_DOMAIN_BLOCKED)) {
      BOOST_LOG(logging::info) << "VM already running, skipping domain start";
      return true;
    }
  }
  return start_domain(vm_id);
}

bool VmManager::stop_domain_checked(std::int32_t vm_id, bool forced, const std::string &expected_uuid) {
  const char *refusal = nullptr;
  const auto mapped = domain_names_.find(vm_id);
  domain_ptr domain;
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  int active = -1;
  // The tests build on each other: the mapping gives the domain, the domain fills uuid, and uuid
  // is compared before the power state is read. The first that fails sets the refusal, and no stop
  // is sent.
  if (mapped == domain_names_.end() || !conn_ || mapped->second.empty()) {
    refusal = "VM mapping unavailable; refresh the VM list";
  } else if (domain = domain_by_name(vm_id); !domain || virDomainGetUUIDString(domain.get(), uuid) != 0) {
    refusal = "VM not found or identity unavailable; refresh the VM list";
  } else if (!expected_uuid.empty() && expected_uuid != uuid) {
    refusal = "VM identity changed; no stop performed. Refresh the VM list";
  } else if (active = virDomainIsActive(domain.get()); active < 0) {
    refusal = "VM power state unavailable; no stop performed";
  }
  if (refusal) {
    set_last_error(refusal);
    return false;
  }
  // A domain that is already off needs no command and counts as stopped, so its guest is still
  // forgotten below.
  bool stopped = active == 0;
  if (!stopped) {
    virResetLastError();
    // A forced stop cuts the power at once. Otherwise the guest agent is asked first, and only if
    // that request fails is the ACPI power button pressed.
    const bool issued = forced ? virDomainDestroy(domain.get()) == 0
                               : virDomainShutdownFlags(domain.get(), VIR_DOMAIN_SHUTDOWN_GUEST_AGENT) == 0 ||
                                   virDomainShutdownFlags(domain.get(), VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) == 0;
    if (!issued) {
      set_last_error(libvirt_error_or("Failed to stop VM"));
      return false;
    }
    // A shutdown request returns before the guest is off, so the state is read again. The method
    // still returns true while the guest is shutting down: true means the stop was accepted, not
    // that it is complete.
    stopped = virDomainIsActive(domain.get()) == 0;
  }
  if (stopped) {
    // Only an identity that is still the guest's own is forgotten.
    forget_guest(vm_id, false, uuid);
  }
  return true;
}

bool VmManager::stop_vm(std::int32_t vm_id, bool forced, const std::string &expected_uuid) {
  vt_sync::lock_t lock(state_lock_);
  load_vm_ids();
  if (!ensure_connection()) {
    return false;
  }
  if (!stop_domain_checked(vm_id, forced, expected_uuid)) {
    return false;
  }
  // Entered only after the stop was accepted, so a refused or failed stop leaves the VM's state
  // untouched.
  enter_vm_stopping(vm_id);
  return true;
}

VmManager::undefine_e VmManager::undefine_domain(std::int32_t vm_id, unsigned int extra_flags) {
  // The three outcomes keep "was not there" apart from "libvirt refused". Both callers treat only
  // the refusal as a failure, and last_error_ is set only then.
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    return undefine_e::no_domain;
  }
  virResetLastError();
  // The extra flags are added to the common ones: delete_vm also asks for the TPM state to go,
  // while the rollback in create_vm adds nothing.
  if (virDomainUndefineFlags(domain.get(), undefine_flags | extra_flags) == 0) {
    return undefine_e::undefined;
  }
  set_last_error(libvirt_error_or("Failed to undefine domain"));
  BOOST_LOG(logging::error) << "libvirt undefine domain error: " << last_error_;
  return undefine_e::refused;
}

bool VmManager::delete_vm(std::int32_t vm_id, bool delete_disk) {
  vt_sync::lock_t lock(state_lock_);
  // The registry is read before anything is saved over it.
  load_vm_ids();
  if (!ensure_connection()) {
    return false;
  }
  std::string disk;
  if (delete_disk) {
    // The path has to be read before the domain is undefined, because the definition that names it
    // is gone afterwards.
    if (const auto domain = domain_by_name(vm_id)) {
      disk = system_disk_file(domain_xml(domain.get(), 0));
    }
  }
  if (undefine_domain(vm_id, VIR_DOMAIN_UNDEFINE_TPM) == undefine_e::refused) {
    return false;  // the VM is still there, and so are its id and disk
  }
  if (!disk.empty()) {
    // The file goes only once the definition is gone, so a refused deletion cannot leave a VM
    // without its disk. If remove_disk_in keeps the file, it logs the reason and the VM still
    // counts as deleted.
    remove_disk_in(disk, config::vm.vm_image_dir);
  }
  // This also runs when libvirt no longer knew the domain, so an entry left over from one removed
  // elsewhere is cleared too.
  domain_names_.erase(vm_id);
  discovery_outcomes_.erase(vm_id);
  forget_guest(vm_id, true, "");
  save_vm_ids();
  return true;
}

bool VmManager::vm_has_gpu_hostdev(std::int32_t vm_id) {
  vt_sync::lock_t lock(state_lock_);
  load_vm_ids();
  // Unlike the other public calls here, this one opens no connection; without one the answer is
  // false.
  if (!conn_) {
    return false;
  }
  const auto domain = domain_by_name(vm_id);
  virDomainInfo info{};
  if (!domain || virDomainGetInfo(domain.get(), &info) != 0 ||
      (info.state != VIR_DOMAIN_RUNNING && info.state != VIR_DOMAIN_BLOCKED)) {
    return false;
  }
  // Flag 0 asks for the live definition of the running domain, not the stored one, which may
  // already differ.
  const auto match = parse_hostdev_addresses(domain_xml(domain.get(), 0), gpu_pci_id_);
  // All three must hold: the XML could be parsed, it names the GPU's address, and the host has the
  // GPU bound to vfio-pci, the driver used for handing a device to a guest. An entry in the XML
  // alone is not enough.
  return match.parsed && match.found && gpu_driver_name(gpu_pci_id_) == "vfio-pci";
}

} // namespace vm
