/*
 * Decides which connections get a slot under a total limit and a limit per address, and how often
 * refusals are logged. A newcomer is refused or given an id, and an older connection may be
 * dropped first, with its id and address handed back to the caller. Ids only grow, so the first in
 * each set has waited longest. Each id's entry points at its address's record, which therefore
 * stays until its last id is gone.
 */
#include "src/net/admission.h"

#include <algorithm>
#include <utility>

namespace net {

std::set<admission_t::id_t> &admission_t::peer_t::of(standing_e standing) {
  switch (standing) {
    case standing_e::fresh:
      return fresh;
    case standing_e::served:
      return served;
    case standing_e::verified:
      break;
  }
  return verified;
}

std::size_t admission_t::count_of(const std::string &peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.total();
}

// Null means nobody gives way: the pool is empty, or the counted newcomer's own address would
// become the largest holder.
admission_t::peer_entry_t *admission_t::victim_peer(const std::string *counted_newcomer, bool verified_pool) {
  const auto candidates = [verified_pool](const peer_t &peer) {
    return verified_pool ? peer.verified.size() : peer.fresh.size() + peer.served.size();
  };
  const auto oldest = [verified_pool](const peer_t &peer) {
    if (verified_pool) {
      return *peer.verified.begin();
    }
    if (peer.fresh.empty() || peer.served.empty()) {
      return peer.fresh.empty() ? *peer.served.begin() : *peer.fresh.begin();
    }
    return std::min(*peer.fresh.begin(), *peer.served.begin());
  };
  peer_entry_t *best = nullptr;
  std::size_t most = 0;
  for (auto &entry : peers_) {
    const auto count = candidates(entry.second);
    if (count == 0) {
      continue;
    }
    // Ties go to the address whose connection has waited longest.
    if (count > most || (count == most && oldest(entry.second) < oldest(best->second))) {
      best = &entry;
      most = count;
    }
  }
  if (!best || !counted_newcomer) {
    return best;
  }
  // The newcomer counts with its own address: when that address would then
  // hold more than any other, it is the newcomer that goes.
  const auto own = peers_.find(*counted_newcomer);
  const std::size_t own_count = own == peers_.end() ? 0 : candidates(own->second);
  // With most at 3, an address holding 2 gets in (3 > 3 is false) and one holding 3 is refused (4
  // > 3).
  return own_count + 1 > most ? nullptr : best;
}

admission_t::decision_t admission_t::admit(const std::string &peer, standing_e standing) {
  decision_t decision;
  const bool verified = standing == standing_e::verified;
  peer_entry_t *victim = nullptr;
  if (count_of(peer) >= max_per_peer_) {
    // A verified newcomer is always admitted: its own address's oldest goes.
    if (!verified) {
      decision.peer_full = true;
      return decision;
    }
    victim = &*peers_.find(peer);
  } else if (entries_.size() >= max_total_) {
    // A verified newcomer takes the place of anyone unverified first, and of
    // the longest-waiting verified connection only when there is no other.
    victim = victim_peer(verified ? nullptr : &peer, false);
    if (!victim && verified) {
      victim = victim_peer(nullptr, true);
    }
    if (!victim) {
      return decision;
    }
  }
  if (victim) {
    const auto &slots = victim->second;
    // A fresh connection goes before a served one, even if the served one is older.
    const auto &from = !slots.fresh.empty() ? slots.fresh : !slots.served.empty() ? slots.served : slots.verified;
    decision.shed = *from.begin();
    // Copied before the erase, which may destroy the victim's record along with its key.
    decision.shed_peer = victim->first;
    erase(decision.shed);
  }
  // Looked up only after the erase, which may have removed this same address's record.
  auto &slots = *peers_.try_emplace(peer).first;
  const id_t id = next_id_++;
  slots.second.of(standing).insert(id);
  entries_.emplace(id, entry_t{&slots, standing});
  decision.id = id;
  return decision;
}

void admission_t::erase(id_t id) {
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) {
    return;
  }
  auto *peer = entry->second.peer;
  peer->second.of(entry->second.standing).erase(id);
  entries_.erase(entry);
  if (peer->second.total() == 0) {
    peers_.erase(peers_.find(peer->first));
  }
}

// An id already shed is no longer found, so releasing it later changes nothing.
void admission_t::release(id_t id) { erase(id); }

// Verified is final. The id is kept across the move, so the connection keeps its age in the new
// set.
void admission_t::set_standing(id_t id, standing_e standing) {
  const auto entry = entries_.find(id);
  if (entry == entries_.end() || entry->second.standing == standing ||
      entry->second.standing == standing_e::verified) {
    return;
  }
  auto &peer = entry->second.peer->second;
  peer.of(entry->second.standing).erase(id);
  peer.of(standing).insert(id);
  entry->second.standing = standing;
}

// Returns how many refusals the line to write now stands for, 0 for no line, and whether the count
// is shared. With an interval of 60 s, refusals at 0, 10, 20 and 70 s give 1, 0, 0 and 3.
refusal_log_t::line_t refusal_log_t::note(const std::string &address, clock_t::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= most_addresses_) {
      std::erase_if(entries_, [&](const auto &entry) { return now - entry.second.last_line >= interval_; });
    }
    // When the table is still full after pruning, new addresses share the entry under the empty
    // key, so it grows by at most that one.
    const std::string key = entries_.size() >= most_addresses_ ? std::string() : address;
    it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(key, entry_t{now, 0});
      return {1, key.empty()};
    }
  }
  auto &entry = it->second;
  ++entry.unreported;
  if (now - entry.last_line < interval_) {
    return {0, it->first.empty()};
  }
  entry.last_line = now;
  return {std::exchange(entry.unreported, 0), it->first.empty()};
}

} // namespace net
