// The guest registry: the host's in-memory record of the guest VMs that run
// their own copy of the host. One registration per VM id, the trust tokens
// issued and not yet used, and a generation number per VM id that lets a
// caller find out that a registration changed while it did slow work
// (a virsh query, a network probe) without holding any lock:
//
//   const auto before = registry.generation(id);   // then release every lock
//   ... slow work ...
//   if (registry.generation(id) != before) { drop the result }
//
// The registry checks no field and decides nothing about VMs; the VM manager
// and the registration endpoints do (they hold the manager's
// registry_call_lock_ around every call that changes it). It keeps nothing on
// disk: after a restart every guest registers again or is found again.
//
// Time points come from the steady clock and are passed in by the caller as
// `now`; the registry never reads a clock.
#pragma once

#include "src/core/thread_annotations.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vm {

using steady_time_t = std::chrono::steady_clock::time_point;

// A guest is expected to confirm itself at least this often.
inline constexpr std::chrono::seconds heartbeat_period{30};

// One guest, copied out of the registry by value.
struct GuestRegistration {
  std::int32_t vm_id = 0;
  std::string vm_name;      // the VM manager's own domain name, not what the guest sent
  std::string internal_ip;  // dotted IPv4
  // The guest's ports, the host's own layout around 47989.
  std::int32_t vantorel_port = 47989;
  std::int32_t vantorel_https_port = 47984;
  std::int32_t rtsp_port = 48010;
  std::int32_t video_udp_port = 47998;
  std::int32_t audio_udp_port = 48000;
  std::int32_t control_udp_port = 47999;
  bool hdr_supported = false;
  std::vector<std::string> codecs;  // in the order the guest reported them
  // The trust token the registration was accepted with (or that discovery made).
  std::string token;
  steady_time_t registered_at{};
  steady_time_t last_heartbeat{};
  // Whole heartbeat periods since last_heartbeat; copies carry it computed for their `now`.
  std::int32_t missed_heartbeats = 0;
  std::string domain_uuid;  // what libvirt said when the registration was accepted or refreshed
  // SHA-256 (lower-case hex) of the guest's DER certificate: what the guest
  // sent with its token, or what the first TLS contact showed; empty: none yet.
  std::string cert_sha256;
  // The VM id's generation at the registration's latest change.
  std::uint64_t generation = 0;
  // The generation the latest heartbeat gave out; 0 until the first heartbeat.
  // Equal to `generation`: the latest change was a heartbeat.
  std::uint64_t heartbeat_generation = 0;
  bool reachable = false;
  bool discovered = false;  // made by guest discovery, not by the guest itself
};

// The one liveness rule every reader applies, on signed nanoseconds:
// whole heartbeat periods since `last` (0 when `last` is not before `now`).
std::int32_t missed_heartbeats(steady_time_t last, steady_time_t now);
// The heartbeat lapsed: at least max(1, max_missed) x 30 whole seconds since
// `last` (89.999 s live, 90 s lapsed with the default 3); never when `last`
// is at or after `now`.
bool heartbeat_lapsed(steady_time_t last, steady_time_t now, std::int32_t max_missed);
// Reachable and not lapsed.
bool guest_live(const GuestRegistration &registration, steady_time_t now, std::int32_t max_missed);

class GuestRegistry {
public:
  // The host's registry, made on first use (thread-safe) and kept until exit.
  static GuestRegistry &instance();

  // Tests make registries of their own; the host uses instance().
  GuestRegistry() = default;
  GuestRegistry(const GuestRegistry &) = delete;
  GuestRegistry &operator=(const GuestRegistry &) = delete;

  // Every operation takes the registry's mutex for its whole run (log lines
  // included), and copies, never references, leave it.

  // 0 for a VM id whose generation never advanced.
  std::uint64_t generation(std::int32_t vm_id) VT_EXCLUDES(mutex_);
  std::int32_t max_missed_heartbeats() VT_EXCLUDES(mutex_);

  // A copy with missed_heartbeats computed for `now` and reachable cleared when
  // the heartbeat lapsed; the stored record is not changed.
  std::optional<GuestRegistration> get(std::int32_t vm_id, steady_time_t now) VT_EXCLUDES(mutex_);
  // Such copies of every registration, in no particular order.
  std::vector<GuestRegistration> snapshot(steady_time_t now) VT_EXCLUDES(mutex_);

  // Stores a registration the caller validated whole (fields and token),
  // replacing any previous one: reachable, not discovered, registered and
  // heard from at `now`. Consumes the VM id's pending token.
  void register_guest(const GuestRegistration &registration, steady_time_t now) VT_EXCLUDES(mutex_);
  // False when the VM id is not registered. A `now` before the stored
  // heartbeat keeps the stored one.
  bool heartbeat(std::int32_t vm_id, steady_time_t now) VT_EXCLUDES(mutex_);
  // Advances the generation even for a VM id that is not registered.
  void mark_unreachable(std::int32_t vm_id) VT_EXCLUDES(mutex_);
  // Start-up: every registration must be confirmed again.
  void mark_all_stale() VT_EXCLUDES(mutex_);
  // Marks reachable registrations whose heartbeat lapsed unreachable and
  // returns their VM ids (each once); nothing is removed.
  std::vector<std::int32_t> sweep_heartbeats(steady_time_t now) VT_EXCLUDES(mutex_);
  // Removes the registration and the pending token; true when a registration went.
  bool deregister(std::int32_t vm_id) VT_EXCLUDES(mutex_);
  // The pending token when there is one, else the registration's own token.
  // Compared in constant time; an empty token is refused without a lock or a
  // log line; no log line shows a token.
  bool validate_token(std::int32_t vm_id, std::string_view token) VT_EXCLUDES(mutex_);
  // Discovery's view: applied (updating or creating a discovered
  // registration) only while the VM id's generation still equals `expected`.
  // True when applied, whether or not anything changed.
  bool refresh_if_current(const GuestRegistration &candidate, std::uint64_t expected, steady_time_t now)
    VT_EXCLUDES(mutex_);
  // Keeps an issued trust token until the guest registers with it.
  void store_pending_token(std::int32_t vm_id, const std::string &token) VT_EXCLUDES(mutex_);

private:
  std::uint64_t bump_generation(std::int32_t vm_id) VT_REQUIRES(mutex_);
  GuestRegistration computed_copy(const GuestRegistration &stored, steady_time_t now) const VT_REQUIRES(mutex_);

  vt_sync::mutex_t mutex_;
  std::unordered_map<std::int32_t, GuestRegistration> registrations_ VT_GUARDED_BY(mutex_);
  std::unordered_map<std::int32_t, std::string> pending_tokens_ VT_GUARDED_BY(mutex_);
  // Made the first time a VM id's generation advances; never removed.
  std::unordered_map<std::int32_t, std::uint64_t> generations_ VT_GUARDED_BY(mutex_);
  std::uint64_t generation_counter_ VT_GUARDED_BY(mutex_) = 0;
  std::int32_t max_missed_heartbeats_ VT_GUARDED_BY(mutex_) = 3;
};

} // namespace vm
