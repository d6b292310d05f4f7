/*
 * Keeps a table of failed logins per key and turns each count into the moment before which the
 * next attempt has to wait. A caller gets the key from key_of, asks wait_left before it checks a
 * password, then reports the result to failed or succeeded. The order matters: failed does not
 * look whether a wait is still running, it counts the failure and sets a new wait from `now`.
 */
#include "src/webui/login_throttle.h"

#include <algorithm>

namespace confighttp {

namespace {
login_throttle_t::clock_t::time_point (*test_clock)() = nullptr;
} // namespace

login_throttle_t::clock_t::time_point login_throttle_t::now() {
  return test_clock ? test_clock() : clock_t::now();
}

void login_throttle_t::set_clock_for_test(clock_t::time_point (*clock)()) {
  test_clock = clock;
}

std::string login_throttle_t::key_of(const boost::asio::ip::address &address) {
  if (address.is_v4()) {
    return address.to_string();
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::chrono::seconds login_throttle_t::wait_left(const std::string &key, clock_t::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.free_at <= now) {
    return std::chrono::seconds(0);
  }
  // Rounded up: "retry in 0 s" would only invite another refused attempt.
  return std::chrono::ceil<std::chrono::seconds>(it->second.free_at - now);
}

bool login_throttle_t::failed(const std::string &key, clock_t::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // Dropped before the size check below, so a returning address frees its own slot.
  if (it != entries_.end() && now - it->second.last_failure >= memory) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= most_addresses) {
      forget_old(now);
    }
    it = entries_.emplace(key, entry_t{}).first;
  }
  auto &entry = it->second;
  entry.last_failure = now;
  ++entry.failures;
  const int beyond = entry.failures - free_failures;
  if (beyond < 0) {
    return false;
  }
  // 1 s after the fifth failure, doubling after each further one.
  const auto doublings = std::min(beyond, 6);
  // Failure 8 gives beyond 3, so 8 s; from failure 11 on, 64 s is cut to 60 s. The cap of 6 also
  // keeps the shift in range.
  entry.free_at = now + std::min<std::chrono::seconds>(first_wait * (1 << doublings), longest_wait);
  return beyond == 0;
}

void login_throttle_t::succeeded(const std::string &key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// Called with mutex_ held; leaves room for one new entry.
void login_throttle_t::forget_old(clock_t::time_point now) {
  std::erase_if(entries_, [&](const auto &entry) { return now - entry.second.last_failure >= memory; });
  while (entries_.size() >= most_addresses) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
      return a.second.last_failure < b.second.last_failure;
    }));
  }
}

} // namespace confighttp
