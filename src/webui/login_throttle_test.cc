// The waits of the failed-login throttle, on a clock the test moves.
#include "src/webui/login_throttle.h"

#include <gtest/gtest.h>

namespace {

using confighttp::login_throttle_t;
using namespace std::chrono_literals;

TEST(login_throttle, waits_double_from_the_fifth_failure_up_to_a_minute) {
  login_throttle_t throttle;
  auto now = login_throttle_t::clock_t::time_point{} + 1h;
  // The wait after each failure, each attempt made once the previous wait is over.
  const int waits[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60};
  int episodes = 0;
  for (const int want : waits) {
    // Asked at the very moment the previous wait ends, which already counts as over.
    ASSERT_EQ(throttle.wait_left("a", now).count(), 0);
    // The bool adds 0 or 1, so the sum counts the episodes started: one, at the fifth failure.
    episodes += throttle.failed("a", now);
    EXPECT_EQ(throttle.wait_left("a", now).count(), want);
    EXPECT_EQ(throttle.wait_left("b", now).count(), 0) << "other addresses are not slowed";
    now += std::chrono::seconds(want);
  }
  EXPECT_EQ(episodes, 1);
  throttle.succeeded("a");
  // With the old count kept, this failure would bring another 60 s wait.
  EXPECT_FALSE(throttle.failed("a", now));
  EXPECT_EQ(throttle.wait_left("a", now).count(), 0) << "a right password starts afresh";
}

TEST(login_throttle, a_quiet_address_starts_afresh) {
  login_throttle_t throttle;
  auto now = login_throttle_t::clock_t::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) {
    throttle.failed("a", now);
  }
  // Exactly `memory` later the four failures are already forgotten. Were they kept, the next one
  // would be the fifth and start a 1 s wait.
  now += login_throttle_t::memory;
  EXPECT_FALSE(throttle.failed("a", now));
  EXPECT_EQ(throttle.wait_left("a", now).count(), 0);
}

TEST(login_throttle, addresses_are_counted_by_host) {
  const auto key = [](const char *text) { return login_throttle_t::key_of(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(key("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(key("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:bbbb::9"));  // one /64, one host
  // The fourth group still belongs to the first 64 bits, so these are two hosts.
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
}

} // namespace
