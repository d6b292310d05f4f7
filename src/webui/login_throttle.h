// Slows the guessing of the web login, per peer address: after
// `free_failures` failed logins every further attempt from that address must
// wait, first 1 s, doubling with each failure up to 60 s. An attempt made
// while it must wait is refused without being checked. A right password ends
// the address's episode; other addresses are never slowed.
//
// IPv6 peers count by their /64: one host holds a whole prefix.
//
// Threads: any; one mutex guards the table.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace confighttp {

class login_throttle_t {
public:
  using clock_t = std::chrono::steady_clock;

  static constexpr int free_failures = 5;
  static constexpr std::chrono::seconds first_wait{1};
  static constexpr std::chrono::seconds longest_wait{60};
  // An address with no failure for this long starts afresh.
  static constexpr std::chrono::minutes memory{15};
  // Addresses remembered at most; the longest quiet go first.
  static constexpr std::size_t most_addresses = 4096;

  // The time the server counts waits with; a test replaces it so that a wait
  // passes when the test says, not when a loaded machine happens to be slow.
  static clock_t::time_point now();
  static void set_clock_for_test(clock_t::time_point (*clock)());

  // The key an address is counted under.
  static std::string key_of(const boost::asio::ip::address &address);

  // How long an attempt from `key` must still wait (zero: it may be checked).
  std::chrono::seconds wait_left(const std::string &key, clock_t::time_point now);
  // A failed check; true when this failure starts a waiting episode (the
  // caller logs that once).
  bool failed(const std::string &key, clock_t::time_point now);
  // A right password: the address starts afresh.
  void succeeded(const std::string &key);

private:
  struct entry_t {
    int failures = 0;
    clock_t::time_point last_failure;
    clock_t::time_point free_at;  // attempts before this wait
  };
  void forget_old(clock_t::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, entry_t> entries_;
};

} // namespace confighttp
