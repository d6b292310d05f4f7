// Guest discovery and the guest's own registration, on the VM manager: both
// ask virsh without any lock held, then act only while the registry's
// generation of the VM id is still the one read before.
#include "src/vm/discovery.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/vm/virsh.h"
#include "src/vm/vm_manager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>

namespace vm {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Upper bound on the VMs one pass probes, and so on the threads it starts. VMs beyond it keep
// their due time and are taken by a later pass: with six due, one pass takes four and the next
// two.
constexpr std::size_t tasks_per_pass = 4;
// Counted from the start of the pass that took the VM, whatever the probe then finds.
constexpr auto probe_interval = 30s;
// Shared by all addresses of one attempt; the virsh queries are not counted in it. Two addresses
// that each use up a full probe timeout of 1500 ms exhaust it, so a third lease has its turn
// through the rotation kept between passes.
constexpr auto probe_budget = 3000ms;
constexpr std::int64_t probe_timeout_ms = 1500;

// The wording goes into the log line after the VM's name. The value none has no text of its own
// and gives an empty string.
const char *outcome_text(discovery_outcome_e outcome) {
  switch (outcome) {
    case discovery_outcome_e::no_address:
      return "has no guest address";
    case discovery_outcome_e::not_responding:
      return "is not responding; lease will expire unless renewed";
    case discovery_outcome_e::responding:
      return "responding";
    case discovery_outcome_e::none:
      break;
  }
  return "";
}

// Starts a process and waits for it, so callers must not hold a lock here. They read the answer's
// state the same way: 2 lets them go on, and discovery takes 0 as no answer and leaves everything
// as it was. The addresses are asked for just where leases matter.
domain_query_t ask_virsh(const std::string &name, bool addresses, std::stop_token stop) {
  return query_domain(name, addresses, std::move(stop), virsh_timeout_ms, virsh_program());
}

bool live(const std::optional<GuestRegistration> &registration, steady_time_t now, std::int32_t max_missed) {
  return registration && guest_live(*registration, now, max_missed);
}

// Validation comes first because std::stoi throws on text that is not hex. Text that is no valid
// pin gives nullopt, so the endpoint then carries no pin.
std::optional<cert_pin_t> pin_bytes(const std::string &hex) {
  if (!cert_sha256_valid(hex)) {
    return std::nullopt;
  }
  cert_pin_t pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) {
    // Two digits make one byte: pin[1] comes from characters 2 and 3, and "a0" becomes 160.
    pin[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return pin;
}

// An IPv4-mapped IPv6 peer ("::ffff:a.b.c.d") is that IPv4 peer.
std::string peer_ipv4(const std::string &peer) {
  // Text that is not a mapped address comes back unchanged, so a plain IPv4 peer compares as it is
  // and a real IPv6 peer simply fails to match.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, peer.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) {
    return peer;
  }
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) ? std::string(text) : peer;
}

bool dotted_ipv4(const std::string &text) {
  in_addr address{};
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Ports are held in 32 bits, so 65536 is still seen as out of range here instead of wrapping to 0.
bool port_valid(std::int32_t port) {
  return port >= 1 && port <= 65535;
}

// Needs neither a lock nor virsh, so a malformed request costs nothing more. An empty certificate
// pin is accepted, because discovery fills it in at the first contact.
bool registration_fields_valid(const GuestRegistration &r) {
  return r.vm_id >= 0 && dotted_ipv4(r.internal_ip) && port_valid(r.vantorel_port) &&
         port_valid(r.vantorel_https_port) && port_valid(r.rtsp_port) && port_valid(r.video_udp_port) &&
         port_valid(r.audio_udp_port) && port_valid(r.control_udp_port) &&
         (r.cert_sha256.empty() || cert_sha256_valid(r.cert_sha256));
}

} // namespace

// The caller holds state_lock_. Used after a virsh query, when the id may have been given another
// domain or none. It compares names alone; a domain re-created under the same name shows up
// through its UUID instead.
bool VmManager::same_domain(std::int32_t vm_id, const std::string &name) {
  const auto it = domain_names_.find(vm_id);
  return it != domain_names_.end() && it->second == name;
}

// Takes the domain's name and the registry generation as one consistent pair before virsh is
// asked. Both locks are released on return, so a caller must compare the pair again before it
// changes anything. A null token skips the token check.
std::optional<std::pair<std::string, std::uint64_t>> VmManager::guest_view(std::int32_t vm_id,
                                                                           const std::string *token) {
  vt_sync::lock_t state(state_lock_);
  const auto it = domain_names_.find(vm_id);
  if (!config::vm.vm_enabled || !initialised_ || it == domain_names_.end()) {
    return std::nullopt;
  }
  // state_lock_ first, then registry_call_lock_: wherever both are taken here the order is this
  // one. The reverse order in one place could deadlock.
  vt_sync::lock_t calls(registry_call_lock_);
  if (token && !registry_.validate_token(vm_id, *token)) {
    return std::nullopt;
  }
  return std::make_pair(it->second, registry_.generation(vm_id));
}

// The callers here hold both locks, so the registration read is the one they have just checked.
// Returns -1 when there is no live registration or no session could be started.
std::int32_t VmManager::start_guest_proxy(std::int32_t vm_id) {
  const auto now = clock_type::now();
  const auto registration = registry_.get(vm_id, now);
  if (!live(registration, now, registry_.max_missed_heartbeats())) {
    return -1;
  }
  // Read before the start, so that the log line below appears for a new session id and not on
  // every heartbeat that finds the session already there.
  const auto previous = proxy_.session_for_vm(vm_id);
  const GuestEndpoint endpoint{.address = registration->internal_ip,
                               .https_port = registration->vantorel_https_port,
                               .http_port = registration->vantorel_port,
                               .rtsp_port = registration->rtsp_port,
                               .video_port = registration->video_udp_port,
                               .audio_port = registration->audio_udp_port,
                               .control_port = registration->control_udp_port,
                               .token = registration->token,
                               .domain_uuid = registration->domain_uuid,
                               .cert_pin = pin_bytes(registration->cert_sha256)};
  const auto session = proxy_.start_session(vm_id, endpoint);
  if (session >= 0 && session != previous) {
    BOOST_LOG(logging::info) << "Guest proxy ready: VM " << vm_id << " session " << session << " -> "
                             << endpoint.address << ":" << endpoint.https_port;
  }
  return session;
}

// Returns the session, or -1 when the domain is not in state 2 or anything about the VM changed
// while virsh was running.
std::int32_t VmManager::refresh_guest_endpoint(std::int32_t vm_id) {
  const auto view = guest_view(vm_id, nullptr);
  if (!view) {
    return -1;
  }
  const auto domain = ask_virsh(view->first, false, {});
  if (domain.state != 2) {
    return -1;
  }
  vt_sync::lock_t state(state_lock_);
  if (!same_domain(vm_id, view->first)) {
    return -1;
  }
  vt_sync::lock_t calls(registry_call_lock_);
  const auto registration = registry_.get(vm_id, clock_type::now());
  // The generation catches any change of the registration during the query, the UUID a domain
  // re-created under the same name.
  if (!registration || registration->generation != view->second || registration->domain_uuid != domain.uuid) {
    return -1;
  }
  return start_guest_proxy(vm_id);
}

// True means that the registration was stored, even if the proxy did not start; session is then
// -1. The address must match both the peer that sent the request and a lease that virsh reports
// for the domain.
bool VmManager::on_guest_registered(const GuestRegistration &registration, const std::string &peer_address,
                                    std::int32_t &session) {
  session = -1;
  if (!registration_fields_valid(registration) || registration.internal_ip != peer_ipv4(peer_address)) {
    return false;
  }
  const auto vm_id = registration.vm_id;
  // A wrong token starts no process.
  const auto view = guest_view(vm_id, &registration.token);
  if (!view) {
    return false;
  }
  const auto domain = ask_virsh(view->first, true, {});
  if (domain.state != 2 || std::find(domain.addresses.begin(), domain.addresses.end(), registration.internal_ip) ==
                             domain.addresses.end()) {
    return false;
  }
  vt_sync::lock_t state(state_lock_);
  if (!same_domain(vm_id, view->first)) {
    return false;
  }
  vt_sync::lock_t calls(registry_call_lock_);
  // The token is checked a second time because it was first checked before the query, with the
  // locks released in between.
  if (registry_.generation(vm_id) != view->second || !registry_.validate_token(vm_id, registration.token)) {
    return false;
  }
  auto record = registration;
  // The name comes from the host's own table and the UUID from virsh; what the guest sent for
  // either is overwritten.
  record.vm_name = view->first;
  record.domain_uuid = domain.uuid;
  registry_.register_guest(record, clock_type::now());
  discovery_outcomes_[vm_id] = discovery_outcome_e::responding;
  session = start_guest_proxy(vm_id);
  // Not a refusal: each later heartbeat calls start_guest_proxy again.
  if (session < 0) {
    BOOST_LOG(logging::warning) << "Guest registered but proxy startup needs retry for VM " << vm_id;
  }
  return true;
}

// Same pattern as a registration, but without the leases: the UUID ties the beat to the domain
// that registered.
bool VmManager::on_guest_heartbeat(std::int32_t vm_id, const std::string &token) {
  const auto view = guest_view(vm_id, &token);
  if (!view) {
    return false;
  }
  const auto domain = ask_virsh(view->first, false, {});
  if (domain.state != 2) {
    return false;
  }
  vt_sync::lock_t state(state_lock_);
  if (!same_domain(vm_id, view->first)) {
    return false;
  }
  vt_sync::lock_t calls(registry_call_lock_);
  const auto now = clock_type::now();
  const auto registration = registry_.get(vm_id, now);
  // heartbeat() stands last because it changes the registry; a failed check before it leaves the
  // registration untouched.
  if (!registration || registration->generation != view->second || registration->domain_uuid != domain.uuid ||
      !registry_.validate_token(vm_id, token) || !registry_.heartbeat(vm_id, now)) {
    return false;
  }
  discovery_outcomes_[vm_id] = discovery_outcome_e::responding;
  if (start_guest_proxy(vm_id) < 0) {
    BOOST_LOG(logging::warning) << "Guest heartbeat accepted; proxy retry needed for VM " << vm_id;
  }
  return true;
}

// Chooses the VMs under both locks, probes them in parallel with no lock held, then sweeps lapsed
// heartbeats. Blocks until every probe it started has ended.
void VmManager::probe_and_register_running_vms(std::stop_token stop) {
  std::vector<std::pair<std::int32_t, std::string>> kept;
  {
    vt_sync::lock_t state(state_lock_);
    if (!initialised_ || !config::vm.vm_enabled) {
      return;
    }
    vt_sync::lock_t calls(registry_call_lock_);
    const auto now = clock_type::now();
    const auto max_missed = registry_.max_missed_heartbeats();
    struct due_t {
      bool live;
      clock_type::time_point due;
      std::int32_t vm_id;
    };
    std::vector<due_t> due;
    for (const auto &[vm_id, name] : domain_names_) {
      const auto it = probe_due_.find(vm_id);
      // A VM never probed gets the clock's epoch, so it is due at once and counts as overdue the
      // longest.
      const auto when = it == probe_due_.end() ? clock_type::time_point{} : it->second;
      if (when <= now) {
        due.push_back({live(registry_.get(vm_id, now), now, max_missed), when, vm_id});
      }
    }
    // Live guests first, then the longest overdue, then the lower id.
    std::sort(due.begin(), due.end(), [](const due_t &a, const due_t &b) {
      if (a.live != b.live) {
        return a.live;
      }
      return a.due != b.due ? a.due < b.due : a.vm_id < b.vm_id;
    });
    for (std::size_t i = 0; i < due.size() && i < tasks_per_pass; ++i) {
      // Set before the probe runs, so a guest that fails also waits the full interval and an
      // overlapping pass does not take the same VM.
      probe_due_[due[i].vm_id] = now + probe_interval;
      // The name is copied, since domain_names_ may change once the locks are released.
      kept.emplace_back(due[i].vm_id, domain_names_.at(due[i].vm_id));
    }
    // Runs even when no VM is due. Registrations whose VM id has no domain any more lose their
    // proxy, their rotation and their due time along with the entry.
    for (const auto &registration : registry_.snapshot(now)) {
      if (!domain_names_.contains(registration.vm_id)) {
        registry_.deregister(registration.vm_id);
        proxy_.stop_vm(registration.vm_id);
        probe_rotation_.erase(registration.vm_id);
        probe_due_.erase(registration.vm_id);
      }
    }
  }
  if (kept.empty() || stop.stop_requested()) {
    return;
  }
  std::vector<std::future<void>> tasks;
  for (const auto &vm : kept) {
    // The stop token and the pair are captured by value because the thread runs on after the loop
    // variable has gone. The futures are waited for below, so this object stays valid for the
    // threads.
    tasks.push_back(std::async(std::launch::async, [this, stop, vm] { discover_guest(stop, vm.first, vm.second); }));
  }
  // The first exception is kept until all tasks have ended and then rethrown; in that case the
  // sweep is skipped.
  std::exception_ptr failure;
  for (auto &task : tasks) {
    try {
      task.get();
    } catch (...) {
      failure = failure ? failure : std::current_exception();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  sweep_guest_heartbeats();
}

// Two attempts at most. A heartbeat landing in both leaves the VM to a later pass instead of
// looping.
void VmManager::discover_guest(std::stop_token stop, std::int32_t vm_id, const std::string &name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (discover_attempt(stop, vm_id, name) == attempt_e::done) {
      return;
    }
  }
}

// Reads the registration, asks virsh, probes the addresses without a lock, asks virsh again and
// stores the result. Each step that writes first checks under the locks that name and generation
// are still those read at the start.
VmManager::attempt_e VmManager::discover_attempt(const std::stop_token &stop, std::int32_t vm_id,
                                                 const std::string &name) {
  if (stop.stop_requested()) {
    return attempt_e::done;
  }
  std::uint64_t generation = 0;
  std::optional<GuestRegistration> known;
  std::uint64_t rotation = 0;
  {
    vt_sync::lock_t calls(registry_call_lock_);
    generation = registry_.generation(vm_id);
    known = registry_.get(vm_id, clock_type::now());
    rotation = probe_rotation_[vm_id];
  }
  const auto before = ask_virsh(name, true, stop);
  // No answer is no proof that the domain stopped, so nothing changes; any other state than 2 goes
  // through lost() below.
  if (before.state == 0 || stop.stop_requested()) {
    return attempt_e::done;
  }
  // What to do once the generation moved: retry after a heartbeat only.
  const auto moved = [&]() VT_REQUIRES(registry_call_lock_) {
    // Equal generations mean that the last change was a heartbeat, so the guest's details still
    // hold and a second attempt makes sense. After a new registration or a removal the result is
    // left alone.
    const auto now_registration = registry_.get(vm_id, clock_type::now());
    return now_registration && now_registration->generation == now_registration->heartbeat_generation
             ? attempt_e::retry
             : attempt_e::done;
  };
  // The domain stopped or changed: the guest is unreachable until found again.
  const auto lost = [&]() VT_REQUIRES(state_lock_, registry_call_lock_) {
    registry_.mark_unreachable(vm_id);
    proxy_.stop_vm(vm_id);
    // Resetting the outcome makes the next finding count as a change, so it is logged again.
    discovery_outcomes_[vm_id] = discovery_outcome_e::none;
  };
  {
    vt_sync::lock_t state(state_lock_);
    if (!same_domain(vm_id, name)) {
      return attempt_e::done;
    }
    vt_sync::lock_t calls(registry_call_lock_);
    if (registry_.generation(vm_id) != generation) {
      return moved();
    }
    if (before.state != 2) {
      lost();
      return attempt_e::done;
    }
    // Another domain now runs under the name. The stored address, port, token and pin belong to
    // the former one, so they are dropped and the probe starts as for an unknown guest.
    if (known && !known->domain_uuid.empty() && known->domain_uuid != before.uuid) {
      registry_.deregister(vm_id);
      proxy_.stop_vm(vm_id);
      known.reset();
      // Read again so that this attempt's own deregister does not look like a change by someone
      // else at the final check.
      generation = registry_.generation(vm_id);
    }
  }

  // The known address first where it still stands, then the leases in rotation.
  auto leased = before.addresses;
  std::vector<std::string> order;
  if (known && !known->internal_ip.empty()) {
    const auto it = std::find(leased.begin(), leased.end(), known->internal_ip);
    // An address the guest registered itself is kept even if it is not among the leases. One found
    // by discovery is dropped once other leases exist and it is not among them.
    if (!known->discovered || leased.empty() || it != leased.end()) {
      order.push_back(known->internal_ip);
    }
    // Taken out of the leases so that it is not probed twice.
    if (it != leased.end()) {
      leased.erase(it);
    }
  }
  const auto n = leased.size();
  for (std::size_t i = 0; i < n; ++i) {
    // With leases A, B, C and rotation 2 the order is C, A, B. With no lease the loop does not
    // run, so there is no division by zero.
    order.push_back(leased[(rotation + i) % n]);
  }

  const auto budget_end = clock_type::now() + probe_budget;
  std::size_t counted = 0;
  std::optional<std::string> responding;
  std::string seen_cert;
  for (const auto &address : order) {
    if (stop.stop_requested()) {
      return attempt_e::done;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - clock_type::now()).count();
    if (left <= 0) {
      break;
    }
    const bool known_address = known && address == known->internal_ip;
    // Counts leases tried, not the known address, which is no part of the rotation.
    counted += known_address ? 0 : 1;
    // A known guest is asked at its registered port and held to its pin. The timeout never exceeds
    // what is left of the budget: 2000 ms left gives 1500, 700 left gives 700.
    probe_t probe{.address = address,
                  .port = static_cast<std::uint32_t>(known ? known->vantorel_https_port : default_probe_port),
                  .timeout_ms = left >= probe_timeout_ms + 1 ? probe_timeout_ms : left,
                  .cert_sha256 = known ? known->cert_sha256 : std::string()};
    if (probe_guest_serverinfo(probe, &seen_cert)) {
      responding = address;
      break;
    }
  }
  // A stop during the last probe leaves the loop without a response; without this check it would
  // be recorded as not responding.
  if (stop.stop_requested()) {
    return attempt_e::done;
  }
  // Probing can take seconds. The second query makes sure the answer came while the same domain
  // was running.
  const auto after = ask_virsh(name, false, stop);
  if (after.state == 0 || stop.stop_requested()) {
    return attempt_e::done;
  }
  vt_sync::lock_t state(state_lock_);
  if (!same_domain(vm_id, name)) {
    return attempt_e::done;
  }
  vt_sync::lock_t calls(registry_call_lock_);
  if (registry_.generation(vm_id) != generation) {
    return moved();
  }
  if (after.state != 2 || after.uuid != before.uuid) {
    lost();
    return attempt_e::done;
  }
  // The next attempt starts behind the leases tried in this one: five leases, rotation 1 and two
  // tried give 3. Leases the budget left out thus come first next time.
  probe_rotation_[vm_id] = n == 0 ? 0 : (rotation + counted) % n;
  const auto outcome = responding          ? discovery_outcome_e::responding
                       : order.empty()     ? discovery_outcome_e::no_address
                                           : discovery_outcome_e::not_responding;
  auto &stored = discovery_outcomes_[vm_id];
  if (stored != outcome) {
    BOOST_LOG(logging::info) << "Guest discovery: VM " << vm_id << " (" << name << ") " << outcome_text(outcome);
  }
  stored = outcome;
  // Without a response the registration is not renewed here. With one, the candidate starts from
  // the known entry, so its token, ports and pin survive.
  if (responding) {
    GuestRegistration candidate = known ? *known : GuestRegistration{};
    if (!known) {
      candidate.token = generate_token_hex();
    }
    candidate.vm_id = vm_id;
    candidate.vm_name = name;
    candidate.internal_ip = *responding;
    candidate.domain_uuid = before.uuid;
    // The first contact pins the certificate the guest showed.
    if (candidate.cert_sha256.empty()) {
      candidate.cert_sha256 = seen_cert;
    }
    // The registry takes the candidate only while the generation still matches; if it refuses, no
    // proxy is started and no warning is logged.
    if (registry_.refresh_if_current(candidate, generation, clock_type::now()) && start_guest_proxy(vm_id) < 0) {
      BOOST_LOG(logging::warning) << "Guest discovery: proxy startup needs retry for VM " << vm_id;
    }
  }
  return attempt_e::done;
}

// Also marks the manager as initialised, without which guest_view and the pass do nothing.
void VmManager::set_domain_for_test(std::int32_t vm_id, const std::string &name) {
  vt_sync::lock_t state(state_lock_);
  domain_names_[vm_id] = name;
  initialised_ = true;
}

discovery_outcome_e VmManager::discovery_outcome_for_test(std::int32_t vm_id) {
  vt_sync::lock_t state(state_lock_);
  const auto it = discovery_outcomes_.find(vm_id);
  return it == discovery_outcomes_.end() ? discovery_outcome_e::none : it->second;
}

} // namespace vm
