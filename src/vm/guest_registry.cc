/*
 * Keeps a record per VM id, the pending tokens and the generation numbers under one mutex, and
 * derives liveness from the time since the last heartbeat. Records enter through register_guest or
 * refresh_if_current, heartbeats, marks and sweeps then change them in place, and deregister takes
 * them out. Changes are numbered by bump_generation, and refresh_if_current compares that number
 * under the lock before it applies a result obtained without it. Readers receive copies from
 * computed_copy, so the liveness they see fits their `now` even when no sweep has run.
 */
#include "src/vm/guest_registry.h"

#include "src/core/logging.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vm {

namespace {

constexpr std::uint64_t ns_per_second = 1'000'000'000;
constexpr std::uint64_t ns_per_period = 30 * ns_per_second;

// Nanoseconds from `last` to `now`, which lies after it. Taken on unsigned
// values so that no pair of signed counts can overflow.
std::uint64_t elapsed_ns(steady_time_t last, steady_time_t now) {
  const auto from = static_cast<std::uint64_t>(std::chrono::nanoseconds(last.time_since_epoch()).count());
  const auto to = static_cast<std::uint64_t>(std::chrono::nanoseconds(now.time_since_epoch()).count());
  // Unsigned subtraction wraps modulo 2^64, so the difference is right even when `last` is
  // negative and `now` positive. Both callers return early when `last >= now`; without that, a
  // small step backwards would come out as a huge span.
  return to - from;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The size test must come first, because CRYPTO_memcmp reads the same number of bytes from both
  // buffers. Two empty strings compare equal here.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::int32_t missed_heartbeats(steady_time_t last, steady_time_t now) {
  if (last >= now) {
    return 0;
  }
  // Division drops the unfinished period: 125 s gives 4. Even 2^64 - 1 ns is only about 615
  // million periods, so the narrowing cannot wrap.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(elapsed_ns(last, now) / ns_per_period, INT32_MAX));
}

bool heartbeat_lapsed(steady_time_t last, steady_time_t now, std::int32_t max_missed) {
  if (last >= now) {
    return false;
  }
  // The clamp runs on the signed value, before the conversion to unsigned. A limit of -7 becomes
  // 1; converted first, it would turn into a huge number and no heartbeat would ever lapse.
  const std::uint64_t limit = std::max<std::int32_t>(max_missed, 1);
  return elapsed_ns(last, now) / ns_per_second >= limit * 30;
}

bool guest_live(const GuestRegistration &registration, steady_time_t now, std::int32_t max_missed) {
  return registration.reachable && !heartbeat_lapsed(registration.last_heartbeat, now, max_missed);
}

GuestRegistry &GuestRegistry::instance() {
  static GuestRegistry registry;
  return registry;
}

// One counter serves all VM ids, so no number is given out twice, and the first is 1, which leaves
// 0 for an id never seen. The number is also copied into the registration if there is one, so a
// new record must be in the map before this is called. It adds nothing to registrations_, so
// iterators and loops over that map stay valid.
std::uint64_t GuestRegistry::bump_generation(std::int32_t vm_id) {
  const auto value = ++generation_counter_;
  generations_[vm_id] = value;
  if (auto it = registrations_.find(vm_id); it != registrations_.end()) {
    it->second.generation = value;
  }
  return value;
}

GuestRegistration GuestRegistry::computed_copy(const GuestRegistration &stored, steady_time_t now) const {
  GuestRegistration copy = stored;
  copy.missed_heartbeats = missed_heartbeats(stored.last_heartbeat, now);
  // Starts from the stored flag, so a lapse can clear reachable in the copy, but a recent
  // heartbeat cannot set it again after mark_unreachable.
  copy.reachable = guest_live(stored, now, max_missed_heartbeats_);
  return copy;
}

std::uint64_t GuestRegistry::generation(std::int32_t vm_id) {
  vt_sync::lock_t lock(mutex_);
  const auto it = generations_.find(vm_id);
  return it == generations_.end() ? 0 : it->second;
}

std::int32_t GuestRegistry::max_missed_heartbeats() {
  vt_sync::lock_t lock(mutex_);
  return max_missed_heartbeats_;
}

std::optional<GuestRegistration> GuestRegistry::get(std::int32_t vm_id, steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  const auto it = registrations_.find(vm_id);
  if (it == registrations_.end()) {
    return std::nullopt;
  }
  return computed_copy(it->second, now);
}

std::vector<GuestRegistration> GuestRegistry::snapshot(steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  std::vector<GuestRegistration> copies;
  copies.reserve(registrations_.size());
  for (const auto &[id, stored] : registrations_) {
    copies.push_back(computed_copy(stored, now));
  }
  return copies;
}

void GuestRegistry::register_guest(const GuestRegistration &registration, steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  const auto id = registration.vm_id;
  if (registrations_.contains(id)) {
    BOOST_LOG(logging::info) << "VM " << id << " re-registering (replacing previous entry)";
  }
  // Works on a copy so that the bookkeeping fields are set here, whatever values the caller left
  // in them.
  GuestRegistration stored = registration;
  stored.missed_heartbeats = 0;
  stored.registered_at = now;
  stored.last_heartbeat = now;
  stored.heartbeat_generation = 0;
  stored.reachable = true;
  stored.discovered = false;
  registrations_.insert_or_assign(id, std::move(stored));
  // Must follow the insert: the stored record still carries the caller's generation until this
  // overwrites it.
  bump_generation(id);
  // From here on validate_token checks against the token in the registration.
  pending_tokens_.erase(id);
  // `stored` has been moved from, so the log line reads the record in the map.
  const auto &r = registrations_.at(id);
  BOOST_LOG(logging::info) << "VM " << id << " (" << r.vm_name << ") registered at " << r.internal_ip
                           << " ports(http=" << r.vantorel_port << ",https=" << r.vantorel_https_port
                           << ",rtsp=" << r.rtsp_port << ")";
}

bool GuestRegistry::heartbeat(std::int32_t vm_id, steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  const auto it = registrations_.find(vm_id);
  if (it == registrations_.end()) {
    return false;
  }
  // bump_generation writes the same number into the record's generation, which makes the two
  // fields equal until the next bump.
  it->second.heartbeat_generation = bump_generation(vm_id);
  // A heartbeat that arrives with an older `now` must not move the time back and bring the lapse
  // closer.
  it->second.last_heartbeat = std::max(it->second.last_heartbeat, now);
  it->second.reachable = true;
  it->second.missed_heartbeats = 0;
  return true;
}

void GuestRegistry::mark_unreachable(std::int32_t vm_id) {
  vt_sync::lock_t lock(mutex_);
  // Bumped even without a registration, so that a discovery result still under way for this id is
  // refused. With the number going from 0 to 1, refresh_if_current with an expected 0 returns
  // false.
  bump_generation(vm_id);
  if (auto it = registrations_.find(vm_id); it != registrations_.end()) {
    it->second.reachable = false;
  }
}

void GuestRegistry::mark_all_stale() {
  vt_sync::lock_t lock(mutex_);
  for (auto &[id, stored] : registrations_) {
    // last_heartbeat is left alone. The flag is set again by heartbeat, register_guest or
    // refresh_if_current.
    stored.reachable = false;
    bump_generation(id);
  }
  BOOST_LOG(logging::info) << "All VM registrations marked stale for re-validation";
}

std::vector<std::int32_t> GuestRegistry::sweep_heartbeats(steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  std::vector<std::int32_t> lapsed;
  for (auto &[id, stored] : registrations_) {
    // Updated for unreachable guests too, and without a new generation, since the passing of time
    // alone is not a change.
    stored.missed_heartbeats = missed_heartbeats(stored.last_heartbeat, now);
    // The reachable test makes a lapse count once: later sweeps pass over the guest until
    // something makes it reachable again.
    if (stored.reachable && heartbeat_lapsed(stored.last_heartbeat, now, max_missed_heartbeats_)) {
      stored.reachable = false;
      bump_generation(id);
      lapsed.push_back(id);
      BOOST_LOG(logging::warning) << "VM " << id << " heartbeat timeout (" << stored.missed_heartbeats
                                  << " missed), marking unreachable";
    }
  }
  return lapsed;
}

bool GuestRegistry::deregister(std::int32_t vm_id) {
  vt_sync::lock_t lock(mutex_);
  // The number outlives the registration, so work begun before the removal cannot bring the guest
  // back through refresh_if_current.
  bump_generation(vm_id);
  pending_tokens_.erase(vm_id);
  const auto it = registrations_.find(vm_id);
  if (it == registrations_.end()) {
    return false;
  }
  // Logged before the erase, which destroys the name.
  BOOST_LOG(logging::info) << "VM " << vm_id << " (" << it->second.vm_name << ") deregistered";
  registrations_.erase(it);
  return true;
}

bool GuestRegistry::validate_token(std::int32_t vm_id, std::string_view token) {
  // Without this check an empty token would match a record whose stored token is empty.
  if (token.empty()) {
    return false;
  }
  vt_sync::lock_t lock(mutex_);
  // While a new token is pending, the one the registration holds no longer counts.
  if (const auto pending = pending_tokens_.find(vm_id); pending != pending_tokens_.end()) {
    const bool ok = tokens_equal(token, pending->second);
    if (!ok) {
      BOOST_LOG(logging::warning) << "Token validation failed: bad token for pending VM " << vm_id;
    }
    // A mismatch ends here and does not fall through to the registration's token. A match leaves
    // the pending token in place; register_guest is what uses it up.
    return ok;
  }
  if (const auto it = registrations_.find(vm_id); it != registrations_.end()) {
    const bool ok = tokens_equal(token, it->second.token);
    if (!ok) {
      BOOST_LOG(logging::warning) << "Token validation failed: bad token for VM " << vm_id;
    }
    return ok;
  }
  BOOST_LOG(logging::warning) << "Token validation failed: unknown VM " << vm_id;
  return false;
}

bool GuestRegistry::refresh_if_current(const GuestRegistration &candidate, std::uint64_t expected, steady_time_t now) {
  vt_sync::lock_t lock(mutex_);
  const auto id = candidate.vm_id;
  const auto generation = generations_.find(id);
  // Checked under the same lock as the update below, so no other change can slip in between. An id
  // with no entry counts as 0, as in generation().
  if ((generation == generations_.end() ? 0 : generation->second) != expected) {
    return false;
  }
  if (const auto it = registrations_.find(id); it != registrations_.end()) {
    auto &stored = it->second;
    // Has to be worked out before the assignments below overwrite the old values. A guest that was
    // unreachable or lapsed counts as changed even with identical fields, because the refresh
    // brings it back.
    const bool changed = stored.internal_ip != candidate.internal_ip || stored.domain_uuid != candidate.domain_uuid ||
                         stored.vantorel_port != candidate.vantorel_port ||
                         stored.vantorel_https_port != candidate.vantorel_https_port ||
                         stored.rtsp_port != candidate.rtsp_port || stored.video_udp_port != candidate.video_udp_port ||
                         stored.audio_udp_port != candidate.audio_udp_port ||
                         stored.control_udp_port != candidate.control_udp_port || !stored.reachable ||
                         heartbeat_lapsed(stored.last_heartbeat, now, max_missed_heartbeats_);
    stored.vm_name = candidate.vm_name;
    stored.internal_ip = candidate.internal_ip;
    stored.vantorel_port = candidate.vantorel_port;
    stored.vantorel_https_port = candidate.vantorel_https_port;
    stored.rtsp_port = candidate.rtsp_port;
    stored.video_udp_port = candidate.video_udp_port;
    stored.audio_udp_port = candidate.audio_udp_port;
    stored.control_udp_port = candidate.control_udp_port;
    stored.domain_uuid = candidate.domain_uuid;
    // Discovery only fills a pin that is missing; a changed certificate
    // needs the guest's own registration with its token.
    if (stored.cert_sha256.empty()) {
      stored.cert_sha256 = candidate.cert_sha256;
    }
    // Being found by discovery counts as a sign of life, and as in heartbeat the time never moves
    // back.
    stored.last_heartbeat = std::max(stored.last_heartbeat, now);
    stored.missed_heartbeats = 0;
    stored.reachable = true;
    if (changed) {
      bump_generation(id);
    }
    return true;
  }
  // Codecs and HDR support keep their defaults, and heartbeat_generation stays 0.
  GuestRegistration created;
  created.vm_id = id;
  created.vm_name = candidate.vm_name;
  created.internal_ip = candidate.internal_ip;
  created.cert_sha256 = candidate.cert_sha256;
  created.vantorel_port = candidate.vantorel_port;
  created.vantorel_https_port = candidate.vantorel_https_port;
  created.rtsp_port = candidate.rtsp_port;
  created.video_udp_port = candidate.video_udp_port;
  created.audio_udp_port = candidate.audio_udp_port;
  created.control_udp_port = candidate.control_udp_port;
  // The candidate's token is taken only for a new record; the update path above leaves the stored
  // token as it is. A pending token is not erased here and still takes precedence in
  // validate_token.
  created.token = candidate.token;
  created.domain_uuid = candidate.domain_uuid;
  created.registered_at = now;
  created.last_heartbeat = now;
  created.reachable = true;
  created.discovered = true;
  registrations_.insert_or_assign(id, std::move(created));
  bump_generation(id);
  return true;
}

void GuestRegistry::store_pending_token(std::int32_t vm_id, const std::string &token) {
  vt_sync::lock_t lock(mutex_);
  const auto it = pending_tokens_.find(vm_id);
  // Storing the same token again changes nothing a caller could have relied on, so the generation
  // stays.
  if (it == pending_tokens_.end() || !tokens_equal(it->second, token)) {
    bump_generation(vm_id);
  }
  pending_tokens_.insert_or_assign(vm_id, token);
  BOOST_LOG(logging::info) << "Pending token stored for VM " << vm_id;
}

} // namespace vm
