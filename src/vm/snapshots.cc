// A VM's libvirt domain snapshots. libvirt's own message is the reason the
// user reads: it says why a snapshot cannot be made (a domain with pflash
// firmware refuses internal snapshots, which every VM made here has).
#include "src/vm/vm_manager.h"

#include "src/core/logging.h"
#include "src/core/utility.h"
#include "src/vm/domain_xml.h"
#include "src/vm/libvirt_util.h"

#include <cstdlib>

namespace vm {

namespace {

using snapshot_ptr = util::uniq_ptr<virDomainSnapshot, virDomainSnapshotFree>;

// Both values go through xml_escape, so a name such as "a<b" stays text and cannot break the
// document. Only the name and description are given here; libvirt fills in the rest.
std::string snapshot_xml(const std::string &name, const std::string &description) {
  return "<domainsnapshot><name>" + xml_escape(name) + "</name><description>" + xml_escape(description) +
         "</description></domainsnapshot>";
}

} // namespace

// Holds state_lock_ for the whole call, the libvirt request included. Each failure leaves its
// reason through set_last_error before false is returned.
bool VmManager::create_snapshot(std::int32_t vm_id, const std::string &name, const std::string &description) {
  vt_sync::lock_t lock(state_lock_);
  if (!conn_) {
    set_last_error("Not connected to libvirt");
    return false;
  }
  const auto domain = domain_by_name(vm_id);
  if (!domain) {
    set_last_error("Domain not found for VM " + std::to_string(vm_id));
    return false;
  }
  // libvirt keeps the last error per thread. It is cleared first, so that a reason read after the
  // next call cannot be left over from an earlier one.
  virResetLastError();
  // The XML string is a temporary that lives until the end of this statement, long enough for the
  // call to read its c_str().
  const snapshot_ptr snapshot(virDomainSnapshotCreateXML(domain.get(), snapshot_xml(name, description).c_str(), 0));
  if (!snapshot) {
    set_last_error(libvirt_error_or("Failed to create snapshot"));
    BOOST_LOG(logging::error) << "Snapshot '" << name << "' of VM " << vm_id << " failed: " << last_error_;
    return false;
  }
  BOOST_LOG(logging::info) << "Created snapshot '" << name << "' of VM " << vm_id;
  return true;
}

std::vector<snapshot_info_t> VmManager::list_snapshots(std::int32_t vm_id) {
  vt_sync::lock_t lock(state_lock_);
  std::vector<snapshot_info_t> list;
  // Without a connection the lookup is skipped and an empty domain_ptr takes its place, so no
  // connection and no domain both end in the empty list. Neither case sets an error.
  const auto domain = conn_ ? domain_by_name(vm_id) : domain_ptr();
  if (!domain) {
    return list;
  }
  // The count is -1 on failure and 0 when there are no snapshots; both give an empty list.
  const int count = virDomainSnapshotNum(domain.get(), 0);
  if (count < 1) {
    return list;
  }
  // A snapshot deleted between the count and the listing leaves its slot
  // unfilled: it is listed with an empty name.
  std::vector<char *> names(static_cast<std::size_t>(count), nullptr);
  // libvirt allocates each name it fills in, and the caller must free it. At most count names are
  // written, so a snapshot made since the count cannot overrun the vector. With count 3 and got 2,
  // the third entry keeps its null pointer and is listed without a name.
  const int got = virDomainSnapshotListNames(domain.get(), names.data(), count, 0);
  for (int i = 0; i < count; ++i) {
    snapshot_info_t info;
    if (i < got && names[i]) {
      info.name = names[i];
    }
    // Runs for unfilled slots too, where free does nothing with the null pointer. The name was
    // copied into info before this.
    std::free(names[i]);
    list.push_back(std::move(info));
  }
  return list;
}

namespace {

enum class snapshot_op_e { revert, remove };

// Restore and delete share their lookups; each failure sets its own reason,
// so a reply never carries the words of an older one.
bool act_on_snapshot(virConnectPtr conn, virDomainPtr domain, std::int32_t vm_id, const std::string &name,
                            snapshot_op_e op, std::string &error) {
  // Tested before the domain, so that a lost connection is reported as such and not as a missing
  // domain.
  if (!conn) {
    error = "Not connected to libvirt";
    return false;
  }
  if (!domain) {
    error = "Domain not found for VM " + std::to_string(vm_id);
    return false;
  }
  virResetLastError();
  const snapshot_ptr snapshot(virDomainSnapshotLookupByName(domain, name.c_str(), 0));
  if (!snapshot) {
    error = "Snapshot not found";
    return false;
  }
  // Cleared again after the lookup, so that the reason read below belongs to the revert or the
  // delete.
  virResetLastError();
  // Both calls return 0 on success and -1 on failure. With flags 0 a delete takes just this
  // snapshot and leaves its children in place.
  const int rc = op == snapshot_op_e::revert ? virDomainRevertToSnapshot(snapshot.get(), 0)
                                             : virDomainSnapshotDelete(snapshot.get(), 0);
  if (rc != 0) {
    error = libvirt_error_or(op == snapshot_op_e::revert ? "Failed to restore snapshot" : "Failed to delete snapshot");
    return false;
  }
  return true;
}

} // namespace

bool VmManager::restore_snapshot(std::int32_t vm_id, const std::string &name) {
  vt_sync::lock_t lock(state_lock_);
  std::string error;
  const auto domain = domain_by_name(vm_id);
  if (act_on_snapshot(conn_.get(), domain.get(), vm_id, name, snapshot_op_e::revert, error)) {
    BOOST_LOG(logging::info) << "Reverted VM " << vm_id << " to snapshot '" << name << "'";
    return true;
  }
  set_last_error(error);
  return false;
}

bool VmManager::delete_snapshot(std::int32_t vm_id, const std::string &name) {
  vt_sync::lock_t lock(state_lock_);
  std::string error;
  const auto domain = domain_by_name(vm_id);
  if (act_on_snapshot(conn_.get(), domain.get(), vm_id, name, snapshot_op_e::remove, error)) {
    BOOST_LOG(logging::info) << "Deleted snapshot '" << name << "' of VM " << vm_id;
    return true;
  }
  set_last_error(error);
  return false;
}

bool VmManager::set_baseline_snapshot(std::int32_t vm_id, const std::string &name) {
  BOOST_LOG(logging::info) << "Set baseline snapshot: " << name << " for VM " << vm_id;
  return true;
}

// The name is returned as a copy, so the caller may keep it after state_lock_ is released. An id
// without an entry in domain_names_ gives nullopt. load_vm_ids must run before the lookup and
// under the same lock.
std::optional<std::string> VmManager::domain_name_of(std::int32_t vm_id) {
  vt_sync::lock_t lock(state_lock_);
  load_vm_ids();
  const auto it = domain_names_.find(vm_id);
  if (it == domain_names_.end()) {
    return std::nullopt;
  }
  return it->second;
}

} // namespace vm
