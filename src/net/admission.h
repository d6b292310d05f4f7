// Who keeps a connection slot when a listener is full, and how refusals are
// logged without flooding the log.
//
// A listener holds at most max_total connections, and at most max_per_peer
// from one address. Below the listener's bound every newcomer within its
// address's share is admitted; beyond its share a newcomer is refused, unless
// it is verified: then its address's own oldest connection makes room. At the bound a newcomer does not simply bounce:
// the connection that has shown least of itself makes room, so that a peer
// that opens few connections and completes its requests is served however
// many strangers hold connections open:
//   1. Only connections that are not verified are shed for a newcomer that is
//      not verified; verified ones (a paired client's certificate, a web
//      login, the client of the pending launch) go last, and only for a
//      verified newcomer.
//   2. The victim is taken from the address that holds the most such
//      connections (of several, the one whose connection has waited
//      longest). When the newcomer's own address, counted with the newcomer,
//      would hold more than that, the newcomer is refused: a flood displaces
//      only itself.
//   3. From that address, the oldest connection that has completed no request,
//      else its oldest one.
//
// Threads: not locked; its owner serialises the calls (the HTTP layer under
// its connection mutex, the RTSP server on its one thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace net {

// What a connection has shown of itself so far.
enum class standing_e : std::uint8_t {
  fresh,     // accepted; no request completed, no verification passed
  served,    // completed a request
  verified,  // belongs to a peer the host knows; kept for the connection's life
};

class admission_t {
public:
  using id_t = std::uint64_t;  // 0 is no connection

  struct decision_t {
    id_t id = 0;             // the newcomer's slot; 0 = refused
    id_t shed = 0;           // the connection the newcomer replaces: close it (its slot is gone already)
    std::string shed_peer;   // that connection's address
    bool peer_full = false;  // refused because its own address holds max_per_peer
  };

  admission_t(std::size_t max_total, std::size_t max_per_peer) : max_total_(max_total), max_per_peer_(max_per_peer) {}

  void set_bounds(std::size_t max_total, std::size_t max_per_peer) {
    max_total_ = max_total;
    max_per_peer_ = max_per_peer;
  }
  std::size_t max_total() const { return max_total_; }

  // A newcomer from `peer` (an address text) that starts with `standing`.
  decision_t admit(const std::string &peer, standing_e standing);
  // The connection ended. Nothing happens for a connection already shed.
  void release(id_t id);
  // A connection moved on; verified stays verified.
  void set_standing(id_t id, standing_e standing);

  std::size_t size() const { return entries_.size(); }
  std::size_t count_of(const std::string &peer) const;

private:
  struct peer_t {
    // Slot ids by standing, oldest first (ids grow with time).
    std::set<id_t> fresh, served, verified;
    std::size_t total() const { return fresh.size() + served.size() + verified.size(); }
    std::set<id_t> &of(standing_e standing);
  };
  // Elements of an unordered_map keep their place when it rehashes.
  using peer_entry_t = std::pair<const std::string, peer_t>;
  struct entry_t {
    peer_entry_t *peer;
    standing_e standing;
  };

  // The address to take a connection from (among its verified connections,
  // or among the others), nullptr when none may go. counted_newcomer, when
  // given, is the newcomer's address, counted as one more of its pool.
  peer_entry_t *victim_peer(const std::string *counted_newcomer, bool verified_pool);
  void erase(id_t id);

  std::size_t max_total_, max_per_peer_;
  id_t next_id_ = 1;
  std::unordered_map<id_t, entry_t> entries_;
  std::unordered_map<std::string, peer_t> peers_;
};

// Refusals counted per address: the first is logged at once, later ones at
// most once per interval, with how many there were since the line before.
// Floods from many addresses fold into one entry once most_addresses are
// being counted; an entry whose interval is over may then go to make room,
// with the count it held back. Not locked, like admission_t.
class refusal_log_t {
public:
  using clock_t = std::chrono::steady_clock;

  explicit refusal_log_t(clock_t::duration interval = std::chrono::minutes(1), std::size_t most_addresses = 1024)
      : interval_(interval), most_addresses_(most_addresses) {}

  struct line_t {
    std::uint64_t count = 0;  // refusals to report now, this one included; 0: no line yet
    bool folded = false;      // counted with other addresses: say so rather than name this one
    explicit operator bool() const { return count > 0; }
  };
  // Counts one refusal of `address`.
  line_t note(const std::string &address, clock_t::time_point now = clock_t::now());

private:
  struct entry_t {
    clock_t::time_point last_line;
    std::uint64_t unreported = 0;
  };

  clock_t::duration interval_;
  std::size_t most_addresses_;
  std::unordered_map<std::string, entry_t> entries_;
};

} // namespace net
