// Who keeps a slot at a listener's bound, and the refusal log's counts.

#include "src/net/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using net::admission_t;
using net::standing_e;
using namespace std::chrono_literals;

// A listener's slots by name: "a1" is the first connection of address "a".
class listener_t {
public:
  listener_t(std::size_t total, std::size_t per_peer) : admission_(total, per_peer) {}

  // "admitted", "refused", "peer full", or "admitted, shed a1".
  std::string open(const std::string &name, standing_e standing = standing_e::fresh) {
    const auto decision = admission_.admit(name.substr(0, 1), standing);
    if (decision.id == 0) {
      return decision.peer_full ? "peer full" : "refused";
    }
    std::string outcome = "admitted";
    if (decision.shed != 0) {
      const auto victim = name_of(decision.shed);
      EXPECT_EQ(victim.substr(0, 1), decision.shed_peer);
      ids_.erase(victim);
      outcome += ", shed " + victim;
    }
    ids_[name] = decision.id;
    return outcome;
  }
  void close(const std::string &name) {
    admission_.release(ids_.at(name));
    ids_.erase(name);
  }
  void set(const std::string &name, standing_e standing) { admission_.set_standing(ids_.at(name), standing); }
  admission_t &admission() { return admission_; }

private:
  std::string name_of(admission_t::id_t id) const {
    for (const auto &[name, slot] : ids_) {
      if (slot == id) {
        return name;
      }
    }
    return "<unknown>";
  }

  admission_t admission_;
  std::map<std::string, admission_t::id_t> ids_;
};

struct step_t {
  std::string name;
  std::string expected;
  standing_e standing = standing_e::fresh;
};

void run(listener_t &listener, const std::vector<step_t> &steps) {
  for (const auto &step : steps) {
    EXPECT_EQ(listener.open(step.name, step.standing), step.expected) << step.name;
  }
}

TEST(Admission, BelowTheBoundEveryoneWithinTheAddressShareGetsIn) {
  listener_t listener(4, 2);
  run(listener, {{"a1", "admitted"}, {"a2", "admitted"}, {"a3", "peer full"}, {"b1", "admitted"}});
  EXPECT_EQ(listener.admission().size(), 3u);
  EXPECT_EQ(listener.admission().count_of("a"), 2u);
  listener.close("a1");
  EXPECT_EQ(listener.open("a4"), "admitted") << "its slot is free again";
}

TEST(Admission, AtTheBoundTheGreediestAddressGivesWayAndAFloodDisplacesOnlyItself) {
  listener_t listener(6, 6);
  // A stranger "s" holds four, a second stranger "t" two: the listener is full.
  run(listener, {{"s1", "admitted"}, {"s2", "admitted"}, {"s3", "admitted"}, {"s4", "admitted"},
                 {"t1", "admitted"}, {"t2", "admitted"}});
  run(listener, {
                  {"s5", "refused"},               // its own address holds the most
                  {"t3", "admitted, shed s1"},      // t has fewer: s's oldest goes
                  {"c1", "admitted, shed s2"},      // a peer with one connection gets in
                  {"c2", "admitted, shed t1"},      // t holds the most
                  {"c3", "refused"},               // c would hold more than anyone
                });
}

TEST(Admission, AConnectionThatCompletedARequestGoesAfterOnesThatDidNot) {
  listener_t listener(3, 3);
  run(listener, {{"s1", "admitted"}, {"s2", "admitted"}, {"s3", "admitted"}});
  listener.set("s1", standing_e::served);
  EXPECT_EQ(listener.open("c1"), "admitted, shed s2") << "the oldest that did nothing, not the oldest";
  listener.set("s3", standing_e::served);
  EXPECT_EQ(listener.open("d1"), "admitted, shed s1") << "then the oldest of the address";
}

TEST(Admission, VerifiedConnectionsGoLastAndOnlyForAVerifiedNewcomer) {
  listener_t listener(3, 5);
  run(listener, {{"p1", "admitted", standing_e::verified}, {"p2", "admitted"}, {"s1", "admitted"}});
  listener.set("p2", standing_e::verified);
  listener.set("p2", standing_e::served);  // verified stays verified
  EXPECT_EQ(listener.open("s2"), "refused") << "s holds the only unverified one";
  EXPECT_EQ(listener.open("q1"), "admitted, shed s1");
  EXPECT_EQ(listener.open("r1"), "admitted, shed q1") << "r would hold no more than q; p's verified ones stay";
  // A verified newcomer (the client of the pending launch) always gets in.
  EXPECT_EQ(listener.open("p3", standing_e::verified), "admitted, shed r1");
  EXPECT_EQ(listener.open("p4", standing_e::verified), "admitted, shed p1") << "at last the oldest verified";
}

TEST(Admission, AVerifiedNewcomerBeyondItsAddressShareTakesTheSlotOfItsOwnOldest) {
  listener_t listener(10, 2);
  run(listener, {{"p1", "admitted", standing_e::verified}, {"p2", "admitted"},
                 {"p3", "admitted, shed p2", standing_e::verified},
                 {"p4", "admitted, shed p1", standing_e::verified},
                 {"p5", "peer full"}});
}

TEST(RefusalLog, TheFirstAtOnceThenOncePerIntervalWithTheCount) {
  net::refusal_log_t log(1min, 2);
  const auto t0 = net::refusal_log_t::clock_t::time_point{} + 1h;
  const auto count = [&](const char *address, auto at) { return log.note(address, t0 + at).count; };
  EXPECT_EQ(count("a", 0s), 1u);
  EXPECT_EQ(count("a", 1s), 0u);
  EXPECT_EQ(count("b", 2s), 1u) << "each address on its own";
  EXPECT_EQ(count("a", 30s), 0u);
  EXPECT_EQ(count("a", 61s), 3u) << "the two held back and this one";
  EXPECT_EQ(count("a", 62s), 0u);
  // b's entry is old enough to go; then, with two counted, the others fold
  // into one entry.
  EXPECT_FALSE(log.note("c", t0 + 63s).folded);
  const auto first_other = log.note("d", t0 + 64s);
  EXPECT_EQ(first_other.count, 1u) << "the first line for other addresses";
  EXPECT_TRUE(first_other.folded);
  EXPECT_EQ(count("e", 65s), 0u) << "folded with d";
  EXPECT_EQ(count("c", 124s), 1u);
  // Entries whose minute is over make room (with what they held back).
  const auto later = log.note("f", t0 + 125s);
  EXPECT_EQ(later.count, 1u);
  EXPECT_FALSE(later.folded);
}

} // namespace
