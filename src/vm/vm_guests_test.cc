// The VM manager's operations on guest registrations: what each changes in
// the registry, the discovery schedule and the proxy, and what a wrong token
// or another domain's identity leaves alone.
#include "src/vm/vm_manager.h"

#include "support/ports.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vm::discovery_outcome_e;

// The manager works on the same registry and proxy objects that the fixture holds, so the tests
// act through manager_ and read the effects from registry_ and proxy_ directly. Both are declared
// before manager_, so they outlive it.
class VmGuestsTest : public ::testing::Test {
protected:
  void SetUp() override {
    const int base = vt::test::free_base_port();
    proxy_.init(base - 5, base + 18);
  }

  // VM `id` registered with its token, a discovery schedule and a proxy session (not running).
  std::int32_t add_guest(std::int32_t id, vm::steady_time_t at) {
    // Each text is derived from the id, which lets a test write "token-3" or "uuid-4" without
    // keeping the registration.
    vm::GuestRegistration r;
    r.vm_id = id;
    r.internal_ip = "10.0.0." + std::to_string(id);
    r.token = "token-" + std::to_string(id);
    r.domain_uuid = "uuid-" + std::to_string(id);
    registry_.register_guest(r, at);
    manager_.set_probe_due_for_test(id, at);
    const auto session = proxy_.create_session(
      id, {.address = r.internal_ip, .https_port = 1, .http_port = 2, .rtsp_port = 3, .video_port = 4, .audio_port = 5, .control_port = 6},
      false);
    EXPECT_GE(session, 1);
    return session;
  }

  // True only when the registration, its reachable mark, the discovery schedule and the proxy
  // session are all still there. A stopped session has -1 as its port and fails the last check.
  bool untouched(std::int32_t id, std::int32_t session) {
    const auto r = registry_.get(id, t0_);
    return r && r->reachable && manager_.has_probe_schedule_for_test(id) && proxy_.https_port(session) > 0;
  }

  const vm::steady_time_t t0_ = vm::steady_time_t(100h);
  vm::GuestRegistry registry_;
  vm::GuestProxyManager proxy_;
  vm::VmManager manager_{registry_, proxy_};
};

// At t0 + 89 s the early guest has been silent for 89 s and keeps its proxy. One second later it
// reaches 90 s and lapses, while the late guest, first seen at t0 + 30 s, is only at 60 s.
TEST_F(VmGuestsTest, TheSweepStopsTheProxyOfEveryLapsedGuest) {
  const auto early = add_guest(1, t0_);
  const auto late = add_guest(2, t0_ + 30s);
  manager_.sweep_guest_heartbeats(t0_ + 89s);
  EXPECT_GT(proxy_.https_port(early), 0);
  manager_.sweep_guest_heartbeats(t0_ + 90s);
  EXPECT_EQ(proxy_.https_port(early), -1);
  EXPECT_GT(proxy_.https_port(late), 0);
  EXPECT_FALSE(registry_.get(1, t0_ + 90s)->reachable);
  EXPECT_TRUE(registry_.get(1, t0_ + 90s));  // kept, only unreachable
}

TEST_F(VmGuestsTest, DeregisteringNeedsTheGuestsToken) {
  const auto session = add_guest(3, t0_);
  // Another guest's token and an empty one must both be refused, with nothing changed.
  EXPECT_FALSE(manager_.deregister_guest(3, "token-4"));
  EXPECT_FALSE(manager_.deregister_guest(3, ""));
  EXPECT_TRUE(untouched(3, session));
  EXPECT_TRUE(manager_.deregister_guest(3, "token-3"));
  EXPECT_FALSE(registry_.get(3, t0_));
  EXPECT_FALSE(manager_.has_probe_schedule_for_test(3));
  EXPECT_EQ(proxy_.https_port(session), -1);

  // A token issued afterwards is the one that counts.
  manager_.store_pending_token(3, "fresh");
  // Guest 3 has no registration at this point, so the pending token alone must be enough for
  // validation.
  EXPECT_TRUE(registry_.validate_token(3, "fresh"));
}

TEST_F(VmGuestsTest, ForgettingAGuestChecksWhoseItIs) {
  const auto session = add_guest(4, t0_);
  manager_.forget_guest(4, true, "uuid-of-another-domain");
  EXPECT_TRUE(untouched(4, session));

  // The matching identity passes the check, and `false` keeps the record but ends the schedule and
  // the session.
  manager_.forget_guest(4, false, "uuid-4");
  const auto kept = registry_.get(4, t0_);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->reachable);
  EXPECT_FALSE(manager_.has_probe_schedule_for_test(4));
  EXPECT_EQ(proxy_.https_port(session), -1);

  // An empty identity skips the domain check and removes the record that the step before had kept.
  manager_.forget_guest(4, true, "");
  EXPECT_FALSE(registry_.get(4, t0_));
  manager_.forget_guest(99, true, "uuid-99");  // nobody there: nothing happens
  EXPECT_EQ(registry_.generation(99), 0u);
}

TEST_F(VmGuestsTest, AGuestCountsAsRespondingOnlyWhileItIsLive) {
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::none);
  manager_.set_discovery_outcome_for_test(5, discovery_outcome_e::no_address);
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::no_address);
  manager_.set_discovery_outcome_for_test(5, discovery_outcome_e::responding);
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::not_responding);  // never registered
  // guest_state reads the steady clock itself, so this guest must be registered at the real time
  // and not at t0_.
  add_guest(5, std::chrono::steady_clock::now());
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::responding);
  registry_.mark_unreachable(5);
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::not_responding);
  // The heartbeat makes the guest reachable again. Had its time of 91 s ago replaced the later
  // one, the guest would lie past the 90 s limit and not count as live.
  ASSERT_TRUE(registry_.heartbeat(5, std::chrono::steady_clock::now() - 91s));  // stays at its later time
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::responding);
  EXPECT_TRUE(manager_.deregister_guest(5, "token-5"));
  // The stored outcome is still `responding`; the missing registration alone changes the answer.
  EXPECT_EQ(manager_.guest_state(5), discovery_outcome_e::not_responding);
}

} // namespace
