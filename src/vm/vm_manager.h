// The VM manager: one process-wide object that owns what the host knows of
// its virtual machines between requests (the libvirt connection, the host
// mode, the stable VM ids and the configured GPU). Other folders reach it only
// through VmManager::instance().
//
// Locks, outermost first: state_lock_, then registry_call_lock_; nothing takes
// them the other way round. state_lock_ guards the connection and every libvirt
// handle, the host mode, the last error, the GPU ids, the id registry and the
// discovery outcomes; registry_call_lock_ guards the discovery schedule and
// serialises the calls that change guest registrations. Member functions marked
// VT_REQUIRES run with the lock already held and take none of their own.
#pragma once

#include "src/core/thread_annotations.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/guest_registry.h"
#include "src/vm/preflight.h"
#include "src/vm/vm_types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

// libvirt's opaque handles; only src/vm/*.cc include libvirt itself.
struct _virConnect;
struct _virDomain;

namespace vm {

struct connection_closer_t {
  void operator()(_virConnect *conn) const;  // virConnectClose
};
struct domain_releaser_t {
  void operator()(_virDomain *domain) const;  // virDomainFree
};
using connection_ptr = std::unique_ptr<_virConnect, connection_closer_t>;
using domain_ptr = std::unique_ptr<_virDomain, domain_releaser_t>;

// The guest discovery outcome of a VM (written by guest discovery).
enum class discovery_outcome_e : std::int32_t {
  none = 0,            // no outcome yet, or the registration was dropped
  no_address = 1,      // the domain has no guest address
  not_responding = 2,  // the guest does not answer
  responding = 3,      // the guest answers
};

class VmManager {
public:
  // The host's manager, made on first use and destroyed at process exit.
  static VmManager &instance();

  // Tests make managers of their own; the host uses instance(). The manager
  // forwards guest registrations to the registry and starts and stops the
  // guests' proxy sessions (the process-wide ones unless given others).
  VmManager();
  VmManager(GuestRegistry &registry, GuestProxyManager &proxy);
  ~VmManager();
  VmManager(const VmManager &) = delete;
  VmManager &operator=(const VmManager &) = delete;

  // ---- start-up (main thread, before the VM worker and VM requests) ----

  // Creates the state database's directory, takes the configured GPU ids or
  // detects a GPU, and publishes them (configured_gpu). False only when the
  // directory cannot be made; the manager then stays uninitialised.
  bool init(const std::string &state_db_path) VT_EXCLUDES(state_lock_);
  // Sets the host mode from the GPU's driver and logs the VMs ("VM subsystem
  // initialized with N domain(s)" and one "  VM id=" line each). False while
  // not initialised.
  bool log_startup_summary() VT_EXCLUDES(state_lock_);

  // ---- queries, any thread; each takes state_lock_ for its whole run ----

  host_mode_e host_mode() VT_EXCLUDES(state_lock_);
  // The GPU is not on vfio-pci and the host mode is bare_metal_ready or
  // bare_metal_streaming: the host may capture with it.
  bool bare_metal_available() VT_EXCLUDES(state_lock_);
  // The text of the last failed VM operation; empty until one fails.
  std::string last_error() VT_EXCLUDES(state_lock_);
  // The power state of a VM, found by its mapped domain name. No open
  // connection (it does not open one) or a libvirt failure: error; no such
  // domain: stopped.
  vm_state_e vm_state(std::int32_t vm_id) VT_EXCLUDES(state_lock_);
  // Every VM that libvirt knows or the id registry remembers, built afresh
  // (connecting as needed); empty without a connection.
  std::vector<vm_info_t> list_vms() VT_EXCLUDES(state_lock_);

  // ---- GPU state (sysfs read under state_lock_) ----

  // True while the GPU belongs to the VM side.
  bool gpu_reserved_for_vm() VT_EXCLUDES(state_lock_);
  // The GPU's device exists on the PCI bus.
  bool gpu_visible() VT_EXCLUDES(state_lock_);
  // True when the GPU is usable; else `message` holds why (and is left alone on true).
  bool check_gpu_health(std::string &message) VT_EXCLUDES(state_lock_);
  // The host is in error_recovery_required and the GPU is gone or has no driver.
  bool gpu_needs_recovery() VT_EXCLUDES(state_lock_);
  // "nvidia", "amd", "intel" or "unknown", from the GPU's vendor file.
  friend std::string gpu_vendor_name(VmManager &manager);

  // ---- domains and their lifecycle (domains.cc) ----
  // Each takes state_lock_ for its whole run and leaves the reason of a
  // failure in last_error().

  // Empty when a VM of that name may be created (asked before the disk image
  // is made), else the reason the user reads.
  std::string validate_create_request(const std::string &name, std::int32_t disk_size_gb) VT_EXCLUDES(state_lock_);
  // Makes sure the request's network exists and runs, defines the domain and
  // gives it the next VM id, saved in the registry file. -1 on failure, with
  // no domain and no id left behind.
  std::int32_t create_vm(const vm_create_request_t &request) VT_EXCLUDES(state_lock_);
  // Destroys (forced) or asks the guest to shut down. Refused without a
  // mapping, for another UUID than a non-empty `expected_uuid`, or when the
  // power state cannot be read. True also for a VM that is off already; the
  // host mode is then vm_stopping until the VM is off and the GPU is back.
  bool stop_vm(std::int32_t vm_id, bool forced, const std::string &expected_uuid) VT_EXCLUDES(state_lock_);
  // Undefines the domain with its snapshot and checkpoint metadata, NVRAM and
  // TPM state, then (delete_disk) removes its system disk when that is a
  // regular file inside vm_image_dir. False when libvirt cannot be reached or
  // refuses the undefinition: the id and the disk then stay.
  bool delete_vm(std::int32_t vm_id, bool delete_disk) VT_EXCLUDES(state_lock_);
  // The VM runs with the configured GPU as a host device, and that GPU is on vfio-pci.
  bool vm_has_gpu_hostdev(std::int32_t vm_id) VT_EXCLUDES(state_lock_);

  // ---- VM start (vm_start.cc) ----

  // Whether the GPU may go to the VM: the host's own checks, then the
  // preflight script (run without state_lock_, the encoder probe mutex held
  // throughout; busy elsewhere: "host_capture_busy").
  preflight_result_t gpu_start_preflight(std::int32_t vm_id, const std::string &expected_uuid)
    VT_EXCLUDES(state_lock_);
  // Console start (with_gpu false): host devices dropped from the definition,
  // the network repaired, the domain started. GPU start: the preflight, then
  // the VM-start unit of its instance through sudo; the host mode is
  // vm_running after, and the previous one when scheduling fails. True when
  // started, scheduled or already assigned; else the reason is in last_error().
  bool start_vm(std::int32_t vm_id, bool with_gpu, const std::string &expected_uuid) VT_EXCLUDES(state_lock_);

  // Leaves vm_stopping for bare_metal_ready once the VM that was stopped is
  // off and the GPU is not on vfio-pci. The VM worker calls it on every tick;
  // the host-mode readers above apply it first.
  void settle_host_mode() VT_EXCLUDES(state_lock_);

  // ---- snapshots (snapshots.cc) ----
  // libvirt domain snapshots, made with libvirt's default behaviour. Each
  // takes state_lock_ for its whole run and opens no connection; the domain
  // and the snapshot are looked up by name only. A failure leaves its own
  // reason in last_error(): libvirt's words where libvirt refused, else
  // "Not connected to libvirt", "Domain not found for VM N" or "Snapshot not
  // found".

  bool create_snapshot(std::int32_t vm_id, const std::string &name, const std::string &description)
    VT_EXCLUDES(state_lock_);
  // The names libvirt lists; empty without a connection, domain or snapshot.
  std::vector<snapshot_info_t> list_snapshots(std::int32_t vm_id) VT_EXCLUDES(state_lock_);
  bool restore_snapshot(std::int32_t vm_id, const std::string &name) VT_EXCLUDES(state_lock_);
  // The snapshot alone; its children stay.
  bool delete_snapshot(std::int32_t vm_id, const std::string &name) VT_EXCLUDES(state_lock_);
  // Only logged: nothing keeps a baseline, so every list says false.
  bool set_baseline_snapshot(std::int32_t vm_id, const std::string &name);

  // The libvirt domain name the id registry gives the VM; nothing when it
  // has none. The console reads it without holding the lock afterwards.
  std::optional<std::string> domain_name_of(std::int32_t vm_id) VT_EXCLUDES(state_lock_);

  // ---- guest registrations ----
  // Each holds registry_call_lock_ around its calls into the registry and the
  // proxy, so that changes of one guest's registration never interleave.

  // The VM's guest discovery outcome as the VM list shows it: "responding"
  // only while the guest's registration is live, else "not responding".
  discovery_outcome_e guest_state(std::int32_t vm_id) VT_EXCLUDES(state_lock_, registry_call_lock_);
  // Keeps a trust token issued for the VM until its guest registers.
  void store_pending_token(std::int32_t vm_id, const std::string &token) VT_EXCLUDES(registry_call_lock_);
  // A guest leaves: with a valid token its registration, discovery schedule
  // and proxy session go. Returns whether the token was valid.
  bool deregister_guest(std::int32_t vm_id, const std::string &token) VT_EXCLUDES(registry_call_lock_);
  // The VM stopped or was deleted: its registration is removed (deregister)
  // or marked unreachable, its discovery schedule forgotten and its proxy
  // stopped; with a non-empty identity only while the registration's domain
  // UUID equals it. Callers may hold state_lock_.
  void forget_guest(std::int32_t vm_id, bool deregister, const std::string &identity)
    VT_EXCLUDES(registry_call_lock_);
  // A guest's own registration: the VM id names a running domain the manager
  // knows, the endpoint is one of its leased IPv4 addresses and the request's
  // peer, nothing changed while virsh ran, and the token is valid (checked
  // before virsh runs and again after). Then it is stored, the guest counts
  // as responding and its proxy is asked for; `session` is the proxy session
  // (-1 first, negative when the proxy did not start).
  bool on_guest_registered(const GuestRegistration &registration, const std::string &peer_address,
                           std::int32_t &session) VT_EXCLUDES(state_lock_, registry_call_lock_);
  // A heartbeat of the registered guest of a still-running, unchanged domain.
  bool on_guest_heartbeat(std::int32_t vm_id, const std::string &token) VT_EXCLUDES(state_lock_, registry_call_lock_);
  // The launch of a VM application: the guest's proxy session when the domain
  // still runs as the one the guest registered on, else -1.
  std::int32_t refresh_guest_endpoint(std::int32_t vm_id) VT_EXCLUDES(state_lock_, registry_call_lock_);
  // One guest discovery pass (the VM worker, from its second tick on): at
  // most four due VMs, each probed on a thread of its own; registrations of
  // VM ids that are gone are dropped.
  void probe_and_register_running_vms(std::stop_token stop) VT_EXCLUDES(state_lock_, registry_call_lock_);

  // The VM worker's tick: guests whose heartbeat lapsed become unreachable
  // and their proxy sessions stop.
  void sweep_guest_heartbeats() VT_EXCLUDES(registry_call_lock_);
  void sweep_guest_heartbeats(steady_time_t now) VT_EXCLUDES(registry_call_lock_);

  // ---- test hooks ----

  void set_host_mode_for_test(host_mode_e mode) VT_EXCLUDES(state_lock_);
  void enter_vm_stopping_for_test(std::int32_t vm_id) VT_EXCLUDES(state_lock_);
  void set_discovery_outcome_for_test(std::int32_t vm_id, discovery_outcome_e outcome)
    VT_EXCLUDES(state_lock_, registry_call_lock_);
  void set_probe_due_for_test(std::int32_t vm_id, std::chrono::steady_clock::time_point due)
    VT_EXCLUDES(registry_call_lock_);
  bool has_probe_schedule_for_test(std::int32_t vm_id) VT_EXCLUDES(registry_call_lock_);
  // Maps a VM id to a domain name as the id registry would, initialised.
  void set_domain_for_test(std::int32_t vm_id, const std::string &name) VT_EXCLUDES(state_lock_);
  discovery_outcome_e discovery_outcome_for_test(std::int32_t vm_id) VT_EXCLUDES(state_lock_);

private:
  // ---- guest discovery and registration (discovery.cc) ----

  void discover_guest(std::stop_token stop, std::int32_t vm_id, const std::string &name)
    VT_EXCLUDES(state_lock_, registry_call_lock_);
  enum class attempt_e { done, retry };
  attempt_e discover_attempt(const std::stop_token &stop, std::int32_t vm_id, const std::string &name)
    VT_EXCLUDES(state_lock_, registry_call_lock_);
  // The VM id still names this domain.
  bool same_domain(std::int32_t vm_id, const std::string &name) VT_REQUIRES(state_lock_);
  // The guest's proxy session from its live registration; -1 when none.
  std::int32_t start_guest_proxy(std::int32_t vm_id) VT_REQUIRES(state_lock_, registry_call_lock_);
  // Domain name and registry generation of a VM the enabled manager knows,
  // with a valid token when one is given.
  std::optional<std::pair<std::string, std::uint64_t>> guest_view(std::int32_t vm_id, const std::string *token)
    VT_EXCLUDES(state_lock_, registry_call_lock_);

  // ---- connection and lookup (state_lock_ held) ----

  // True when the connection is open and alive afterwards: a stale one
  // (libvirtd restarted) is closed and opened again, once per call.
  bool ensure_connection() VT_REQUIRES(state_lock_);
  // The VM's libvirt domain by its mapped name; empty without a mapping,
  // connection or domain.
  domain_ptr domain_by_name(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  void set_last_error(std::string text) VT_REQUIRES(state_lock_);

  // ---- id registry and VM list (state_lock_ held) ----

  std::vector<vm_info_t> collect_vms() VT_REQUIRES(state_lock_);
  vm_info_t describe_vm(std::int32_t vm_id, const std::string &name) VT_REQUIRES(state_lock_);
  // Reads the registry file once per manager.
  void load_vm_ids() VT_REQUIRES(state_lock_);
  // Writes it (fsync, then rename into place); false with the reason logged.
  bool save_vm_ids() VT_REQUIRES(state_lock_);
  // The VM id of a domain name, given out (and saved) when the name has none.
  std::int32_t id_for_domain(const std::string &name) VT_REQUIRES(state_lock_);
  // An unreadable registry file goes aside before anything overwrites it.
  bool move_unreadable_registry_aside() VT_REQUIRES(state_lock_);

  // ---- domains and networks (state_lock_ held; domains.cc) ----

  std::string validation_failure(const std::string &name, std::int32_t disk_size_gb) VT_REQUIRES(state_lock_);
  bool define_domain(const vm_create_request_t &request) VT_REQUIRES(state_lock_);
  // The request's network, or "default" in its place when only that exists,
  // or a fallback NAT network "virbr0"; started and set to autostart.
  bool ensure_vm_network(vm_create_request_t &request) VT_REQUIRES(state_lock_);
  bool ensure_network_named(const std::string &name) VT_REQUIRES(state_lock_);
  std::string domain_network_name(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  // Before a start: the domain's network runs, or the domain is pointed at
  // "default" when its own is gone.
  bool ensure_domain_network(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  // Restarts "default" when libvirt calls it active but its bridge is gone.
  void repair_default_network() VT_REQUIRES(state_lock_);
  void sync_nic_model(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  void detach_gpu_hostdev(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  bool start_domain(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  bool start_domain_with_network_repair(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  bool stop_domain_checked(std::int32_t vm_id, bool forced, const std::string &expected_uuid)
    VT_REQUIRES(state_lock_);
  enum class undefine_e { no_domain, undefined, refused };
  undefine_e undefine_domain(std::int32_t vm_id, unsigned int extra_flags) VT_REQUIRES(state_lock_);
  // A streaming session exists, a launch is pending, or the host streams.
  bool host_stream_active() VT_REQUIRES(state_lock_);
  // The GPU start's last step: the VM-start unit, with the host mode moved.
  bool schedule_gpu_start(const std::string &unit_instance) VT_REQUIRES(state_lock_);

  // ---- host mode (state_lock_ held) ----

  // A VM stop was accepted: the host mode is vm_stopping until that VM is off
  // and the GPU is back with the host.
  void enter_vm_stopping(std::int32_t vm_id) VT_REQUIRES(state_lock_);
  void settle_host_mode_locked() VT_REQUIRES(state_lock_);
  bool gpu_on_vfio() VT_REQUIRES(state_lock_);

  // The guest registry and proxy this manager forwards to.
  GuestRegistry &registry_;
  GuestProxyManager &proxy_;

  // Fields, in the order the rest of the VM side knows them.
  connection_ptr conn_ VT_GUARDED_BY(state_lock_);
  vt_sync::mutex_t state_lock_ VT_ACQUIRED_BEFORE(registry_call_lock_);
  vt_sync::mutex_t registry_call_lock_;
  host_mode_e host_mode_ VT_GUARDED_BY(state_lock_) = host_mode_e::bare_metal_ready;
  std::string gpu_pci_id_ VT_GUARDED_BY(state_lock_);
  std::string gpu_audio_pci_id_ VT_GUARDED_BY(state_lock_);
  std::string state_db_path_ VT_GUARDED_BY(state_lock_);
  std::string last_error_ VT_GUARDED_BY(state_lock_);
  bool initialised_ VT_GUARDED_BY(state_lock_) = false;
  std::unordered_map<std::int32_t, std::string> domain_names_ VT_GUARDED_BY(state_lock_);
  std::unordered_map<std::int32_t, discovery_outcome_e> discovery_outcomes_ VT_GUARDED_BY(state_lock_);
  std::unordered_map<std::int32_t, std::uint64_t> probe_rotation_ VT_GUARDED_BY(registry_call_lock_);
  std::unordered_map<std::int32_t, std::chrono::steady_clock::time_point> probe_due_
    VT_GUARDED_BY(registry_call_lock_);
  std::int32_t next_id_ VT_GUARDED_BY(state_lock_) = 0;
  bool ids_loaded_ VT_GUARDED_BY(state_lock_) = false;

  // The registry file could not be read: it must be moved aside before a save.
  bool registry_unreadable_ VT_GUARDED_BY(state_lock_) = false;
  // The VM whose stop put the host into vm_stopping; -1 when unknown.
  std::int32_t stopping_vm_id_ VT_GUARDED_BY(state_lock_) = -1;
};

std::string gpu_vendor_name(VmManager &manager);

// The registry file: the test root's /var/lib/vantorel/vm_ids.json.
std::string vm_ids_path();

// 64 lowercase hexadecimal characters from 32 random bytes; empty when the
// random source fails or gives fewer bytes (no token from unfilled bytes).
std::string generate_token_hex(const std::function<std::string(std::size_t)> &random_bytes = {});

} // namespace vm
