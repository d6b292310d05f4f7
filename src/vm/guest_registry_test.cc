// The guest registry: liveness by the heartbeat clock, generations, trust
// tokens, discovery's refresh and the lines it logs.
#include "src/testing/log_capture.h"
#include "src/vm/guest_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace std::chrono_literals;
using vm::GuestRegistration;
using vm::GuestRegistry;
using vt::test::log_capture_t;
using vt::test::log_entry_t;

// Severity numbers as the captured log entries carry them, for the two levels the registry logs
// at.
constexpr int info = 2;
constexpr int warning = 3;

// Base time of the tests, far enough above the clock's epoch that t0 - 10s is still a positive
// time.
const vm::steady_time_t t0 = vm::steady_time_t(1000h);

// A registration as a caller would hand it over, with default ports. Codecs and HDR support are
// set so that tests can tell whether an operation kept, copied or dropped them.
GuestRegistration guest(std::int32_t id, const std::string &token = "tok") {
  GuestRegistration r;
  r.vm_id = id;
  r.vm_name = "win" + std::to_string(id);
  r.internal_ip = "10.0.0." + std::to_string(id);
  r.token = token;
  r.domain_uuid = "uuid-" + std::to_string(id);
  r.codecs = {"h264", "hevc"};
  r.hdr_supported = true;
  return r;
}

// Keeps the order of logging. Tests compare the whole list, so an extra or missing line of that
// severity fails them too.
std::vector<std::string> messages(const log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

TEST(GuestRegistry, LivenessFollowsWholeSecondsSinceTheLastHeartbeat) {
  struct case_t {
    std::chrono::nanoseconds since;  // now - last heartbeat
    bool reachable;
    std::int32_t missed;
  };
  // Both edges of a period are covered: 29.999999999 s is still 0 missed and 30 s is 1. At
  // 89.999999999 s only 89 whole seconds have passed, below the limit of 3 x 30, while 90 s
  // reaches it.
  const case_t cases[] = {
    {0ns, true, 0},
    {29'999'999'999ns, true, 0},
    {30s, true, 1},
    {89'999'999'999ns, true, 2},
    {90s, false, 3},
    {125s, false, 4},
    {-5s, true, 0},  // a heartbeat later than now counts as fresh
  };
  GuestRegistry registry;
  // No heartbeat follows, so the registration time is the last heartbeat in every case.
  registry.register_guest(guest(1), t0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.since.count());
    const auto got = registry.get(1, t0 + c.since);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reachable, c.reachable);
    EXPECT_EQ(got->missed_heartbeats, c.missed);
    // snapshot has to agree with get for the same `now`.
    const auto all = registry.snapshot(t0 + c.since);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].reachable, c.reachable);
    EXPECT_EQ(all[0].missed_heartbeats, c.missed);
  }
  // Reading never changes what is stored.
  EXPECT_TRUE(registry.get(1, t0)->reachable);
  // An id that was never registered gives an empty optional.
  EXPECT_FALSE(registry.get(2, t0));
}

TEST(GuestRegistry, TheLimitCountsAsAtLeastOnePeriod) {
  // Limits of 0 and -7 both act as 1, so the boundary lies at 30 s. With a limit of 2 it lies at
  // 60 s, and 59 s is still live.
  EXPECT_FALSE(vm::heartbeat_lapsed(t0, t0 + 29s, 0));
  EXPECT_TRUE(vm::heartbeat_lapsed(t0, t0 + 30s, 0));
  EXPECT_TRUE(vm::heartbeat_lapsed(t0, t0 + 30s, -7));
  EXPECT_FALSE(vm::heartbeat_lapsed(t0, t0 + 59s, 2));
  // Far-apart time points do not overflow into a fresh heartbeat.
  const auto oldest = vm::steady_time_t::min();
  // The true distance does not fit a signed 64-bit count. Taken unsigned it is 2^64 - 1 ns on a
  // nanosecond clock, about 615 million periods; a signed result could turn negative and pass for
  // a fresh heartbeat.
  const auto newest = vm::steady_time_t::max();
  EXPECT_TRUE(vm::heartbeat_lapsed(oldest, newest, 3));
  EXPECT_GT(vm::missed_heartbeats(oldest, newest), 1'000'000);
  // The other way round `last` lies after `now`, which is 0 missed and not a wrapped difference.
  EXPECT_EQ(vm::missed_heartbeats(newest, oldest), 0);
}

TEST(GuestRegistry, EveryChangeAdvancesTheGenerationAndReadsDoNot) {
  GuestRegistry registry;
  struct step_t {
    const char *name;
    std::function<void()> run;
    bool advances;
  };
  // The steps share one registry and build on each other, so their order matters. The later sweep,
  // for example, finds nothing only because the sweep before it has already marked the guest
  // unreachable.
  const std::vector<step_t> steps = {
    {"mark_unreachable of a VM never seen", [&] { registry.mark_unreachable(4); }, true},
    {"store_pending_token", [&] { registry.store_pending_token(4, "a"); }, true},
    {"the same pending token again", [&] { registry.store_pending_token(4, "a"); }, false},
    {"another pending token", [&] { registry.store_pending_token(4, "b"); }, true},
    {"register_guest", [&] { registry.register_guest(guest(4, "b"), t0); }, true},
    {"get, snapshot, validate_token, max_missed_heartbeats",
     [&] {
       (void)registry.get(4, t0);
       (void)registry.snapshot(t0);
       (void)registry.validate_token(4, "b");
       (void)registry.max_missed_heartbeats();
     },
     false},
    {"heartbeat", [&] { EXPECT_TRUE(registry.heartbeat(4, t0 + 1s)); }, true},
    {"refresh_if_current without a change", [&] { EXPECT_TRUE(registry.refresh_if_current(guest(4), registry.generation(4), t0 + 2s)); }, false},
    {"refresh_if_current with another address",
     [&] {
       auto moved = guest(4);
       moved.internal_ip = "10.0.0.44";
       // The expected generation is read just before the call and is therefore current; only the
       // new address makes the number advance.
       EXPECT_TRUE(registry.refresh_if_current(moved, registry.generation(4), t0 + 3s));
     },
     true},
    {"a sweep that finds nothing lapsed", [&] { EXPECT_TRUE(registry.sweep_heartbeats(t0 + 10s).empty()); }, false},
    {"a sweep that finds it lapsed", [&] { EXPECT_EQ(registry.sweep_heartbeats(t0 + 200s), std::vector<std::int32_t>{4}); }, true},
    {"a later sweep", [&] { EXPECT_TRUE(registry.sweep_heartbeats(t0 + 300s).empty()); }, false},
    {"mark_all_stale", [&] { registry.mark_all_stale(); }, true},
    {"deregister", [&] { EXPECT_TRUE(registry.deregister(4)); }, true},
    {"deregister again", [&] { EXPECT_FALSE(registry.deregister(4)); }, true},
    {"heartbeat of a VM not registered", [&] { EXPECT_FALSE(registry.heartbeat(4, t0)); }, false},
  };
  // Nothing has touched the id yet, so it still has the starting value.
  EXPECT_EQ(registry.generation(4), 0u);
  std::set<std::uint64_t> seen;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = registry.generation(4);
    step.run();
    const auto after = registry.generation(4);
    if (step.advances) {
      EXPECT_GT(after, before);
      // Beyond growing, a number must not come back, not even after the VM was deregistered.
      EXPECT_TRUE(seen.insert(after).second);
    } else {
      EXPECT_EQ(after, before);
    }
    // The number inside the registration must keep up with the one kept per VM id. Steps that run
    // without a registration skip this check.
    if (const auto stored = registry.get(4, t0)) {
      EXPECT_EQ(stored->generation, after);
    }
  }
  // Numbers are unique across VM ids: another VM's first change follows them.
  registry.mark_unreachable(9);
  // With a counter per VM the first change of VM 9 would give 1, below the number VM 4 has
  // reached.
  EXPECT_GT(registry.generation(9), registry.generation(4));
}

TEST(GuestRegistry, AHeartbeatIsTheLatestChangeUntilAnythingElseHappens) {
  GuestRegistry registry;
  registry.register_guest(guest(2), t0);
  // Registering advances generation but not heartbeat_generation, so the two differ until the
  // first heartbeat.
  EXPECT_EQ(registry.get(2, t0)->heartbeat_generation, 0u);
  // Makes the guest unreachable, so that the next heartbeat has something to restore.
  registry.mark_unreachable(2);
  // A heartbeat earlier than the stored one keeps the stored time but makes the guest live again.
  ASSERT_TRUE(registry.heartbeat(2, t0 - 10s));
  auto got = registry.get(2, t0);
  EXPECT_EQ(got->last_heartbeat, t0);
  EXPECT_TRUE(got->reachable);
  // Holds even though the stored time did not move: the heartbeat still took a new generation.
  EXPECT_EQ(got->generation, got->heartbeat_generation);
  ASSERT_TRUE(registry.heartbeat(2, t0 + 40s));
  EXPECT_EQ(registry.get(2, t0 + 40s)->last_heartbeat, t0 + 40s);
  registry.mark_unreachable(2);
  got = registry.get(2, t0 + 40s);
  // mark_unreachable gives out a new generation and leaves heartbeat_generation at the old one.
  EXPECT_NE(got->generation, got->heartbeat_generation);
  // The heartbeat is 0 s old at this `now`, so only the stored flag can make the guest
  // unreachable.
  EXPECT_FALSE(got->reachable);
}

TEST(GuestRegistry, ASweepReportsEachLapsedGuestOnce) {
  log_capture_t log;
  GuestRegistry registry;
  registry.register_guest(guest(3), t0);
  // Registered 60 s later, so the two guests lapse at different sweeps: VM 3 at t0 + 90s, VM 5 at
  // t0 + 150s.
  registry.register_guest(guest(5), t0 + 60s);
  EXPECT_TRUE(registry.sweep_heartbeats(t0 + 89s).empty());
  EXPECT_EQ(registry.sweep_heartbeats(t0 + 90s), std::vector<std::int32_t>{3});
  // VM 3 is already marked and is not reported again; VM 5 has been silent for 80 s.
  EXPECT_TRUE(registry.sweep_heartbeats(t0 + 140s).empty());
  EXPECT_EQ(registry.sweep_heartbeats(t0 + 150s), std::vector<std::int32_t>{5});
  // Four sweeps leave two lines, one for each lapse. Both guests were caught at exactly 90 s,
  // hence 3 missed.
  EXPECT_EQ(messages(log, warning), (std::vector<std::string>{
                                      "VM 3 heartbeat timeout (3 missed), marking unreachable",
                                      "VM 5 heartbeat timeout (3 missed), marking unreachable",
                                    }));
  // Nothing is removed; the stored count keeps rising, and a heartbeat brings it back.
  EXPECT_EQ(registry.get(3, t0 + 150s)->missed_heartbeats, 5);
  // No new registration is needed after a lapse, because the sweep left the record in place.
  EXPECT_TRUE(registry.heartbeat(3, t0 + 150s));
  EXPECT_TRUE(registry.get(3, t0 + 150s)->reachable);
}

TEST(GuestRegistry, TokensPendingOrRegistered) {
  log_capture_t log;
  GuestRegistry registry;
  // Nothing is known: an empty token is refused without a word, any other with one.
  EXPECT_FALSE(registry.validate_token(7, ""));
  EXPECT_FALSE(registry.validate_token(7, "x"));
  registry.store_pending_token(7, "first");
  // One token is too short and the next has the right length but a different last letter, so both
  // the size test and the byte comparison are exercised.
  EXPECT_FALSE(registry.validate_token(7, "firs"));
  EXPECT_FALSE(registry.validate_token(7, "firsT"));
  EXPECT_TRUE(registry.validate_token(7, "first"));
  registry.register_guest(guest(7, "first"), t0);
  // The pending token is gone, so this match comes from the token in the registration.
  EXPECT_TRUE(registry.validate_token(7, "first"));  // the pending token was used up
  EXPECT_FALSE(registry.validate_token(7, ""));
  // A new token makes the registration's own useless until the guest registers with it.
  registry.store_pending_token(7, "second");
  // The registration still holds this token, but the pending one is checked alone.
  EXPECT_FALSE(registry.validate_token(7, "first"));
  EXPECT_TRUE(registry.validate_token(7, "second"));
  EXPECT_TRUE(registry.deregister(7));
  // Neither a pending token nor a registration is left, so this is logged as an unknown VM.
  EXPECT_FALSE(registry.validate_token(7, "second"));  // deregistering drops the pending token
  registry.register_guest(guest(8, ""), t0);
  EXPECT_FALSE(registry.validate_token(8, ""));  // an empty stored token matches nothing
  // Five lines for eight refusals: the three empty tokens leave none. The third pending line is
  // the old token tried after a new one was stored.
  EXPECT_EQ(messages(log, warning), (std::vector<std::string>{
                                      "Token validation failed: unknown VM 7",
                                      "Token validation failed: bad token for pending VM 7",
                                      "Token validation failed: bad token for pending VM 7",
                                      "Token validation failed: bad token for pending VM 7",
                                      "Token validation failed: unknown VM 7",
                                    }));
  // Looks at entries of every severity, so the info lines for storing and registering are covered
  // as well.
  for (const auto &e : log.entries()) {
    EXPECT_EQ(e.message.find("first"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("second"), std::string::npos) << e.message;
  }
}

TEST(GuestRegistry, RegisteringReplacesWholeAndLogs) {
  log_capture_t log;
  GuestRegistry registry;
  auto found = guest(2, "made-by-discovery");
  found.vm_name = "win11";
  found.internal_ip = "10.0.0.5";
  // VM 2 has no generation yet, so an expected 0 is current and the registration is created. This
  // path logs nothing.
  ASSERT_TRUE(registry.refresh_if_current(found, 0, t0));
  auto stored = *registry.get(2, t0);
  EXPECT_TRUE(stored.discovered);
  EXPECT_FALSE(stored.hdr_supported);  // discovery knows no codecs or HDR
  EXPECT_TRUE(stored.codecs.empty());
  EXPECT_EQ(stored.token, "made-by-discovery");
  // Gives the discovered record a heartbeat_generation other than 0, so the check for 0 below
  // shows that registering resets it.
  ASSERT_TRUE(registry.heartbeat(2, t0 + 5s));

  auto own = guest(2, "tok");
  own.vm_name = "win11";
  own.internal_ip = "10.0.0.5";
  own.vantorel_port = 50000;
  // Bookkeeping values a caller has no say in; register_guest has to overwrite all three.
  own.missed_heartbeats = 9;
  own.discovered = true;
  own.heartbeat_generation = 77;
  registry.register_guest(own, t0 + 20s);
  stored = *registry.get(2, t0 + 20s);
  EXPECT_FALSE(stored.discovered);
  EXPECT_EQ(stored.registered_at, t0 + 20s);
  EXPECT_EQ(stored.last_heartbeat, t0 + 20s);
  EXPECT_EQ(stored.heartbeat_generation, 0u);
  EXPECT_EQ(stored.missed_heartbeats, 0);
  EXPECT_TRUE(stored.reachable);
  // These come from the guest's own registration; the discovered record had neither.
  EXPECT_TRUE(stored.hdr_supported);
  EXPECT_EQ(stored.codecs, (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_EQ(stored.token, "tok");
  EXPECT_EQ(stored.generation, registry.generation(2));

  registry.mark_all_stale();
  // Read at the very time of the last heartbeat, so no lapse is involved and only the mark
  // explains the result.
  EXPECT_FALSE(registry.get(2, t0 + 20s)->reachable);
  EXPECT_TRUE(registry.deregister(2));
  // The first line appears because the discovered record already held the id. The port 50000 shows
  // that the logged values are those of the new registration.
  EXPECT_EQ(messages(log, info), (std::vector<std::string>{
                                   "VM 2 re-registering (replacing previous entry)",
                                   "VM 2 (win11) registered at 10.0.0.5 ports(http=50000,https=47984,rtsp=48010)",
                                   "All VM registrations marked stale for re-validation",
                                   "VM 2 (win11) deregistered",
                                 }));
}

TEST(GuestRegistry, DiscoveryRefreshesOnlyWhatItSawCurrent) {
  GuestRegistry registry;
  auto registered = guest(6);
  registry.register_guest(registered, t0);
  const auto generation = registry.generation(6);

  // Somebody changed the VM meanwhile: the discovery result is dropped.
  auto seen = guest(6);
  seen.internal_ip = "10.0.0.66";
  // One less than the current number stands for a generation read before the registration.
  EXPECT_FALSE(registry.refresh_if_current(seen, generation - 1, t0 + 10s));
  // A refused refresh must leave every stored field alone; the address stands for them here.
  EXPECT_EQ(registry.get(6, t0)->internal_ip, "10.0.0.6");

  // Nothing new: the guest counts as heard from, the generation stays.
  EXPECT_TRUE(registry.refresh_if_current(guest(6), generation, t0 + 10s));
  EXPECT_EQ(registry.generation(6), generation);
  EXPECT_EQ(registry.get(6, t0 + 10s)->last_heartbeat, t0 + 10s);

  // A lapsed heartbeat or a change counts as a change; registration-only fields stay.
  seen.vm_name = "renamed";
  seen.hdr_supported = false;
  seen.codecs.clear();
  seen.token = "other";
  // The number read at the start is still valid, because the refresh before this one changed
  // nothing. The last heartbeat was at t0 + 10s, so 190 s have passed and the heartbeat has
  // lapsed, on top of the new address.
  EXPECT_TRUE(registry.refresh_if_current(seen, generation, t0 + 200s));
  const auto stored = *registry.get(6, t0 + 200s);
  EXPECT_GT(stored.generation, generation);
  EXPECT_EQ(stored.internal_ip, "10.0.0.66");
  EXPECT_EQ(stored.vm_name, "renamed");
  EXPECT_TRUE(stored.hdr_supported);
  EXPECT_EQ(stored.codecs.size(), 2u);
  // The candidate carried another token, no codecs and no HDR support, and none of that may reach
  // a record the guest registered itself.
  EXPECT_EQ(stored.token, "tok");
  EXPECT_FALSE(stored.discovered);
  EXPECT_EQ(stored.registered_at, t0);
  EXPECT_TRUE(stored.reachable);

  const auto later = registry.generation(6);
  // The candidate now equals what is stored, so the lapse is the only reason left for the number
  // to advance.
  EXPECT_TRUE(registry.refresh_if_current(seen, later, t0 + 300s));  // 100 s since: lapsed again
  EXPECT_GT(registry.generation(6), later);
}

TEST(GuestRegistry, MarkingAllStaleLogsAlsoWhenEmpty) {
  log_capture_t log;
  GuestRegistry registry;
  // The line is written once per call and does not depend on how many registrations there are.
  registry.mark_all_stale();
  EXPECT_EQ(messages(log, info), std::vector<std::string>{"All VM registrations marked stale for re-validation"});
  EXPECT_EQ(registry.max_missed_heartbeats(), 3);
  // Compares addresses: both calls must reach the same object.
  EXPECT_EQ(&GuestRegistry::instance(), &GuestRegistry::instance());
}

} // namespace
