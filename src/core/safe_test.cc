// safe::event_t, safe::queue_t, safe::alarm_raw_t and sync_util::sync_t
// Waits that must block are released by another thread, and the
// tests hold whatever the thread interleaving: a stop or raise that comes before
// the waiter starts waiting gives the same result as one that comes after.

#include "src/core/safe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Lets the other thread reach its wait most of the time. Never needed for
// correctness: every test below gives the same result in either order.
void let_waiter_block() {
  std::this_thread::sleep_for(20ms);
}

// ---------------------------------------------------------------------------
// Events, over each kind of value slot: bool, pointer-like (owning and shared
// pointers) and optional (int, std::string).

template <class T>
struct slot;

// The argument of `make` is ignored and `expect` gives 1 for any input, so for bool the shared
// tests can tell whether a value was there but not which raise it came from.
template <>
struct slot<bool> {
  static bool make(int) { return true; }
  static int read(bool s) { return s ? 1 : 0; }
  static int expect(int) { return 1; }  // a bool carries only "raised"
};

// `read` dereferences the optional without a check, so a test must assert that the result holds a
// value before calling it. The pointer and string slots have the same precondition.
template <>
struct slot<int> {
  static int make(int i) { return i; }
  static int read(const std::optional<int> &s) { return *s; }
  static int expect(int i) { return i; }
};

// The number survives a round trip through text: 7 is raised as "7" and read back as 7.
template <>
struct slot<std::string> {
  static std::string make(int i) { return std::to_string(i); }
  static int read(const std::optional<std::string> &s) { return std::stoi(*s); }
  static int expect(int i) { return i; }
};

// `make` returns a temporary that `raise` can move from, as this type cannot be copied. `read`
// borrows by const reference, so the popped pointer stays with the test.
template <>
struct slot<std::unique_ptr<int>> {
  static std::unique_ptr<int> make(int i) { return std::make_unique<int>(i); }
  static int read(const std::unique_ptr<int> &s) { return *s; }
  static int expect(int i) { return i; }
};

template <>
struct slot<std::shared_ptr<int>> {
  static std::shared_ptr<int> make(int i) { return std::make_shared<int>(i); }
  static int read(const std::shared_ptr<int> &s) { return *s; }
  static int expect(int i) { return i; }
};

// The fixture holds no state. Each TYPED_TEST below is instantiated once per type in `slot_kinds`,
// so a type added to that list also needs a `slot` specialization.
template <class T>
class SafeEvent : public ::testing::Test {};

using slot_kinds = ::testing::Types<bool, int, std::string, std::unique_ptr<int>, std::shared_ptr<int>>;
TYPED_TEST_SUITE(SafeEvent, slot_kinds);

// Both branches are checked at compile time, so a mismatch breaks the build rather than failing at
// run time. Here int and std::string take the optional branch.
TYPED_TEST(SafeEvent, StatusTypeFollowsTheSlotKind) {
  using status_t = typename safe::event_t<TypeParam>::status_t;
  if constexpr (std::is_same_v<TypeParam, bool> || std::is_same_v<TypeParam, std::unique_ptr<int>> ||
                std::is_same_v<TypeParam, std::shared_ptr<int>>) {
    static_assert(std::is_same_v<status_t, TypeParam>);
  } else {
    static_assert(std::is_same_v<status_t, std::optional<TypeParam>>);
  }
}

TYPED_TEST(SafeEvent, NewEventRunsEmpty) {
  safe::event_t<TypeParam> e;
  EXPECT_TRUE(e.running());
  EXPECT_FALSE(e.peek());
  // A zero duration is needed here: on a running, empty event the untimed `pop` would block for
  // ever, as no other thread raises.
  EXPECT_FALSE(e.pop(0ms));
}

TYPED_TEST(SafeEvent, RaisingTwiceBeforePopKeepsOnlyTheSecond) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  e.raise(S::make(1));
  e.raise(S::make(2));
  // The untimed `pop` cannot block because the slot is already filled. For int, the slot holds 1,
  // then 2 replaces it, and 2 comes out.
  auto v = e.pop();
  ASSERT_TRUE(v);
  EXPECT_EQ(S::read(v), S::expect(2));
  EXPECT_FALSE(e.peek()) << "the first value is lost, not queued";
  EXPECT_FALSE(e.pop(0ms));
}

TYPED_TEST(SafeEvent, PopTakesTheValueOut) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  e.raise(S::make(7));
  EXPECT_TRUE(e.peek());
  auto v = e.pop(0ms);
  ASSERT_TRUE(v);
  EXPECT_EQ(S::read(v), S::expect(7));
  EXPECT_FALSE(e.peek());
}

TYPED_TEST(SafeEvent, ZeroDurationPopOnEmptyReturnsEmpty) {
  safe::event_t<TypeParam> e;
  // The calls differ in period and representation, so `deadline_after` is instantiated for whole
  // and floating-point durations. Each result is at or below zero, which makes the deadline the
  // current time.
  EXPECT_FALSE(e.pop(0ms));
  EXPECT_FALSE(e.pop(0s));
  EXPECT_FALSE(e.pop(std::chrono::duration<double>(0.0)));
  EXPECT_FALSE(e.pop(-5ms)) << "a negative duration counts as zero";
}

TYPED_TEST(SafeEvent, TimedPopGivesUpAfterItsDuration) {
  safe::event_t<TypeParam> e;
  // The start is read before the call, so the deadline computed inside `pop` lies at least 15 ms
  // after it. Reading it later could make the lower bound fail without a fault in the wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.pop(15ms));
  // A lower bound only: the wait may not end before its deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TYPED_TEST(SafeEvent, RaiseWakesABlockedPop) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  // `got` is a plain variable written by the waiter. Reading it is race-free only because `join`
  // comes first.
  typename safe::event_t<TypeParam>::status_t got{};
  std::thread waiter([&] { got = e.pop(); });
  let_waiter_block();
  e.raise(S::make(5));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(S::read(got), S::expect(5));
}

TYPED_TEST(SafeEvent, RaiseWakesAPopWithAnEndlessDuration) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  typename safe::event_t<TypeParam>::status_t got{};
  // This many hours does not fit the steady clock's range. `deadline_after` compares in long
  // double and falls back to `time_point::max()`, so the wait neither wraps into the past nor ends
  // before the raise.
  std::thread waiter([&] { got = e.pop(std::chrono::hours::max()); });
  let_waiter_block();
  e.raise(S::make(6));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(S::read(got), S::expect(6));
}

TYPED_TEST(SafeEvent, AfterStopRaiseIsIgnoredAndPopReturnsEmpty) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  e.stop();
  EXPECT_FALSE(e.running());
  e.raise(S::make(1));
  EXPECT_FALSE(e.peek());
  // Returning here depends on the wait loop testing `running_` before it sleeps. If `stop` had no
  // effect, this untimed call would hang instead of reporting a failure.
  EXPECT_FALSE(e.pop());
  EXPECT_FALSE(e.pop(1h)) << "returns at once";
  EXPECT_FALSE(e.view());
  EXPECT_FALSE(e.view(1h));
}

TYPED_TEST(SafeEvent, StopHidesAValueRaisedBefore) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  e.raise(S::make(1));
  // `stop` does not clear the slot: the value is still stored, but `peek` and `take_locked` test
  // `running_` first and so report nothing.
  e.stop();
  EXPECT_FALSE(e.peek());
  EXPECT_FALSE(e.pop());
}

TYPED_TEST(SafeEvent, StopWakesABlockedPopWithEmpty) {
  safe::event_t<TypeParam> e;
  // Starting from true makes the final false meaningful: it can only come from the waiter's own
  // assignment of an empty result.
  std::atomic<bool> got_value{true};
  // The explicit cast is needed because optionals and smart pointers do not convert to bool
  // implicitly in an assignment.
  std::thread waiter([&] { got_value = static_cast<bool>(e.pop()); });
  let_waiter_block();
  e.stop();
  waiter.join();
  EXPECT_FALSE(got_value);
}

TYPED_TEST(SafeEvent, StopWakesABlockedView) {
  safe::event_t<TypeParam> e;
  std::atomic<bool> got_value{true};
  std::thread waiter([&] { got_value = static_cast<bool>(e.view()); });
  let_waiter_block();
  e.stop();
  waiter.join();
  EXPECT_FALSE(got_value);
}

TYPED_TEST(SafeEvent, ViewLeavesTheValue) {
  using S = slot<TypeParam>;
  safe::event_t<TypeParam> e;
  EXPECT_FALSE(e.view(0ms));
  e.raise(S::make(3));
  // The result type differs by slot kind (bool, optional, raw or shared pointer), but each
  // converts to true when a value is present, so one check serves them all.
  EXPECT_TRUE(e.view());
  EXPECT_TRUE(e.view(0ms));
  EXPECT_TRUE(e.peek()) << "view takes nothing";
  auto v = e.pop(0ms);
  ASSERT_TRUE(v);
  EXPECT_EQ(S::read(v), S::expect(3));
}

// What view hands out, per slot kind.
TEST(SafeEventView, ShowsWhichValueIsThere) {
  safe::event_t<bool> b;
  b.raise();
  static_assert(std::is_same_v<decltype(b.view()), bool>);
  EXPECT_TRUE(b.view());

  safe::event_t<int> i;
  i.raise(42);
  static_assert(std::is_same_v<decltype(i.view()), std::optional<int>>);
  EXPECT_EQ(i.view(), 42);

  safe::event_t<std::unique_ptr<int>> u;
  auto owned = std::make_unique<int>(9);
  // The address is taken before the move, since `owned` is empty afterwards.
  int *raw = owned.get();
  u.raise(std::move(owned));
  static_assert(std::is_same_v<decltype(u.view()), int *>, "a borrowed pointer, ownership stays");
  EXPECT_EQ(u.view(), raw);
  // The popped unique_ptr is a temporary, so the int is destroyed at the end of this statement and
  // `raw` must not be dereferenced after it.
  EXPECT_EQ(u.pop().get(), raw);

  safe::event_t<std::shared_ptr<int>> s;
  auto shared = std::make_shared<int>(4);
  // Passing an lvalue copies the shared_ptr into the slot, so the test and the event both own the
  // int and `view` can hand out a further owner.
  s.raise(shared);
  static_assert(std::is_same_v<decltype(s.view()), std::shared_ptr<int>>);
  EXPECT_EQ(s.view(), shared);

  safe::event_t<std::pair<std::int64_t, std::int64_t>> range;
  // Two arguments reach `emplace` on the optional, which builds the pair in place; the caller need
  // not construct one.
  range.raise(10, 20);
  EXPECT_EQ(range.view(), std::make_pair(std::int64_t{10}, std::int64_t{20}));
}

TEST(SafeEventBool, RaisingFalseIsNotARaise) {
  safe::event_t<bool> e;
  // For bool the slot value doubles as the "raised" flag, so raising false leaves the slot empty.
  // Waiters are notified, but they re-check the slot and go back to sleep.
  e.raise(false);
  EXPECT_FALSE(e.peek());
  e.raise();
  EXPECT_TRUE(e.peek());
  EXPECT_TRUE(e.pop());
  EXPECT_FALSE(e.pop(0ms)) << "pop leaves false behind";
}

TEST(SafeEventBool, RaiseWakesEveryWaiter) {
  safe::event_t<bool> e;
  std::atomic<int> woke{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.emplace_back([&] {
      // `view` rather than `pop` matters here: the first `pop` would empty the slot and leave the
      // other three threads blocked, so the joins would never finish. A viewer that starts late
      // finds the value still there.
      if (e.view()) {
        ++woke;
      }
    });
  }
  let_waiter_block();
  e.raise(true);
  for (auto &t : viewers) {
    t.join();
  }
  EXPECT_EQ(woke, 4);
}

// ---------------------------------------------------------------------------
// Queues.

template <class Q>
std::vector<int> drain(Q &q) {
  std::vector<int> out;
  // The loop tests the optional, not the int inside it, so a queued 0 is collected like any other
  // element. The zero duration ends the loop once the queue is empty instead of blocking.
  while (auto v = q.pop(0ms)) {
    out.push_back(*v);
  }
  return out;
}

// Both ends are included: `range_of(0, 4)` has five elements. A `last` below `first` gives an
// empty vector.
std::vector<int> range_of(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) {
    v.push_back(i);
  }
  return v;
}

struct overflow_case {
  const char *name;
  std::uint32_t bound;
  int raises;                 // raises 0, 1, ..., raises-1
  std::vector<int> expected;  // what the queue holds afterwards, oldest first
};

class SafeQueueOverflow : public ::testing::TestWithParam<overflow_case> {};

TEST_P(SafeQueueOverflow, FullQueueDiscardsEverythingBeforeAppending) {
  const auto &c = GetParam();
  safe::queue_t<int> q(c.bound);
  // All raises come from this thread with no consumer running, so what is left depends on the
  // bound and the count alone.
  for (int i = 0; i < c.raises; ++i) {
    q.raise(i);
  }
  EXPECT_EQ(drain(q), c.expected);
}

// With bound 32 and 64 raises, 0 to 31 fill the queue, raising 32 clears it, and 32 to 63 fill it
// again; a 65th raise clears it once more and leaves 64. With bound 1 each later raise discards
// its predecessor, so three raises leave 2. The last argument turns `name` into the test's suffix,
// so names must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  SafeQueueOverflowTable, SafeQueueOverflow,
  ::testing::Values(overflow_case{"empty", 32, 0, {}},
                    overflow_case{"below_bound", 32, 5, range_of(0, 4)},
                    overflow_case{"exactly_full", 32, 32, range_of(0, 31)},
                    overflow_case{"full_plus_one_holds_only_the_new", 32, 33, {32}},
                    overflow_case{"refilled", 32, 64, range_of(32, 63)},
                    overflow_case{"refilled_plus_one", 32, 65, {64}},
                    overflow_case{"audio_capture_bound_30", 30, 31, {30}},
                    overflow_case{"bound_1", 1, 3, {2}}),
  [](const auto &info) { return std::string(info.param.name); });

TEST(SafeQueue, DefaultBoundIs32) {
  safe::queue_t<int> q;
  EXPECT_EQ(q.max_elements(), 32u);
  for (int i = 0; i < 33; ++i) {
    q.raise(i);
  }
  // The braces make a vector with the single element 32, not 32 zeros.
  EXPECT_EQ(drain(q), std::vector<int>{32});
}

TEST(SafeQueue, FirstInFirstOut) {
  safe::queue_t<int> q;
  q.raise(1);
  q.raise(2);
  q.raise(3);
  EXPECT_TRUE(q.peek());
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
  EXPECT_FALSE(q.peek());
  EXPECT_FALSE(q.pop(0ms));
}

TEST(SafeQueue, RaiseWakesABlockedPop) {
  safe::queue_t<int> q;
  std::optional<int> got;
  std::thread waiter([&] { got = q.pop(); });
  let_waiter_block();
  q.raise(11);
  waiter.join();
  EXPECT_EQ(got, 11);
}

TEST(SafeQueue, TimedPopGivesUpEmpty) {
  safe::queue_t<int> q;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.pop(15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);  // lower bound only
}

TEST(SafeQueue, StopWakesABlockedPopWithEmpty) {
  safe::queue_t<int> q;
  // Starting with a value shows that the waiter really assigned an empty result, since a default
  // optional would pass unnoticed.
  std::optional<int> got{-1};
  std::thread waiter([&] { got = q.pop(); });
  let_waiter_block();
  q.stop();
  waiter.join();
  EXPECT_FALSE(got);
}

TEST(SafeQueue, AfterStopRaiseIsDroppedAndPopReturnsEmpty) {
  safe::queue_t<int> q;
  q.raise(1);
  q.stop();
  EXPECT_FALSE(q.running());
  q.raise(2);
  EXPECT_FALSE(q.peek());
  // The element 1 is still stored after `stop`, yet `pop` hides it. A caller that wants the
  // leftovers has to use `stop_and_take` in place of `stop`.
  EXPECT_FALSE(q.pop());
  EXPECT_FALSE(q.pop(1h));
}

TEST(SafeQueue, OwningPointersComeBackAsThemselves) {
  safe::queue_t<std::unique_ptr<int>> q;
  // No optional wraps a pointer-like element, so an empty pointer is the sign for "nothing". A
  // null pointer raised into such a queue would therefore look the same as an empty pop.
  static_assert(std::is_same_v<safe::queue_t<std::unique_ptr<int>>::status_t, std::unique_ptr<int>>);
  q.raise(std::make_unique<int>(1));
  q.raise(std::make_unique<int>(2));
  auto a = q.pop();
  auto b = q.pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  EXPECT_FALSE(q.pop(0ms));
}

TEST(SafeQueue, OverflowDestroysTheDiscardedElements) {
  auto witness = std::make_shared<int>(0);
  safe::queue_t<std::shared_ptr<int>> q(2);
  q.raise(witness);
  q.raise(witness);
  // Three owners are the local variable and two queued copies. The queue is now at its bound of 2,
  // so the next raise destroys both copies and the count falls to 1.
  EXPECT_EQ(witness.use_count(), 3);
  q.raise(std::make_shared<int>(1));
  EXPECT_EQ(witness.use_count(), 1);
}

TEST(SafeQueue, MoveOnlyPairElements) {
  // The shape of the "audio_packets" element.
  using packet_t = std::pair<void *, std::unique_ptr<int>>;
  safe::queue_t<packet_t> q;
  int channel = 0;
  // The pair is built in place from an `int *`, which converts to `void *`, and a moved
  // unique_ptr. A pair is not pointer-like, so `pop` wraps it in an optional.
  q.raise(&channel, std::make_unique<int>(8));
  auto p = q.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, &channel);
  EXPECT_EQ(*p->second, 8);
}

// ---------------------------------------------------------------------------
// Alarms.

TEST(SafeAlarm, RingThenWaitReadsTheStatus) {
  safe::alarm_raw_t<int> a;
  EXPECT_FALSE(a.rung());
  // A status of 0 alone does not show that the alarm rang, since it could also have been rung with
  // 0; `rung` tells the two apart.
  EXPECT_EQ(a.status(), 0) << "cleared on construction";
  a.ring(3);
  // `wait` returns at once because `rung_` stays set after the ring, and waiting does not clear
  // it.
  a.wait();
  EXPECT_TRUE(a.rung());
  EXPECT_EQ(a.status(), 3);
}

TEST(SafeAlarm, RingWakesAWaiter) {
  auto a = safe::make_alarm<int>();
  std::thread waiter([&] { a->wait(); });
  let_waiter_block();
  a->ring(1);
  waiter.join();
  EXPECT_EQ(a->status(), 1);
}

TEST(SafeAlarm, TimedWaitReportsWhetherItRang) {
  safe::alarm_raw_t<int> a;
  EXPECT_FALSE(a.wait_for(0ms));
  EXPECT_FALSE(a.wait_for(10ms));
  EXPECT_FALSE(a.wait_until(std::chrono::steady_clock::now() + 5ms));
  std::atomic<bool> rang{false};
  std::thread waiter([&] { rang = a.wait_for(std::chrono::hours(1)); });
  let_waiter_block();
  a.ring(-1);
  waiter.join();
  EXPECT_TRUE(rang);
  // Once rung, the flag is tested before the deadline, so even a zero wait reports true.
  EXPECT_TRUE(a.wait_for(0ms));
  EXPECT_EQ(a.status(), -1);
}

TEST(SafeQueue, StopAndTakeHandsOutWhatWasQueuedAndDropsLaterRaises) {
  safe::queue_t<int> q;
  q.raise(1);
  q.raise(2);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(q.stop_and_take(), (std::deque<int>{1, 2}));
  EXPECT_FALSE(q.running());
  q.raise(3);
  EXPECT_TRUE(q.stop_and_take().empty());
  EXPECT_EQ(q.pop(), std::nullopt);
}

// ---------------------------------------------------------------------------
// safe::shared_ctx_t.

// Records what the start and end functions saw.
struct shared_ctx_probe_t {
  // The value `start` will return: 0 accepts, and anything else makes `ref` hand out an empty
  // reference.
  int start_result = 0;
  std::vector<std::string> calls;
  // The size is logged before 7 is pushed, so "start size=0" proves the value is fresh. Both
  // functions run while `ctx` holds its mutex, so neither may take or drop a reference. They
  // capture `this` and write to `calls`, so the probe must outlive its references.
  safe::shared_ctx_t<std::vector<int>> ctx{[this](std::vector<int> &v) {
                                             calls.push_back("start size=" + std::to_string(v.size()));
                                             v.push_back(7);
                                             return start_result;
                                           },
                                           [this](std::vector<int> &v) {
                                             calls.push_back("end size=" + std::to_string(v.size()));
                                           }};
};

TEST(SafeSharedCtx, FirstReferenceStartsAFreshValueAndTheLastEndsIt) {
  shared_ctx_probe_t p;
  {
    auto a = p.ctx.ref();
    ASSERT_TRUE(a);
    a->push_back(8);
    auto b = p.ctx.ref();
    EXPECT_EQ(*b, (std::vector<int>{7, 8}));
    EXPECT_EQ(p.ctx.count_for_test(), 2);
    // Moving transfers the reference without changing the count, which stays at 2. Resetting
    // `moved` brings it to 1, so no end is logged yet; `b` leaving the scope brings it to 0 and
    // runs the end function.
    auto moved = std::move(a);
    EXPECT_FALSE(a);
    moved.reset();
    EXPECT_EQ(p.calls, (std::vector<std::string>{"start size=0"}));
  }
  EXPECT_EQ(p.ctx.count_for_test(), 0);
  // The second life starts from a value made anew.
  auto c = p.ctx.ref();
  EXPECT_EQ(*c, (std::vector<int>{7}));
  // The first life ended with {7, 8}, hence size 2.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"start size=0", "end size=2", "start size=0"}));
}

TEST(SafeSharedCtx, ARefusedStartGivesAnEmptyReferenceAndCountsNothing) {
  shared_ctx_probe_t p;
  p.start_result = -1;
  // The value is discarded when `start` returns -1, before the count is raised, so the end
  // function is not called for it.
  EXPECT_FALSE(p.ctx.ref());
  EXPECT_EQ(p.ctx.count_for_test(), 0);
  p.start_result = 0;
  // The reference is a temporary dropped at the end of this statement, which is why an end is
  // already logged below, with the size 1 that the pushed 7 gives.
  EXPECT_TRUE(p.ctx.ref());
  // The refused start's value never reached an end.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"start size=0", "start size=0", "end size=1"}));
}

TEST(SafeSharedCtx, ReferencesFromManyThreadsStartAndEndInPairs) {
  std::atomic<int> live{0}, starts{0};
  std::atomic<bool> overlap{false};
  safe::shared_ctx_t<int> ctx{[&](int &) {
                                // `fetch_add` returns the earlier value, so anything but 0 means a
                                // second life began before the previous one had ended.
                                if (live.fetch_add(1) != 0) {
                                  overlap = true;
                                }
                                ++starts;
                                return 0;
                              },
                              [&](int &) { live.fetch_sub(1); }};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Each reference is dropped at the end of its iteration, so the count can reach zero many
        // times while other threads are asking for a new one.
        auto r = ctx.ref();
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(live, 0);
  // How often the context restarts depends on the interleaving: from once, if references keep
  // overlapping, up to 2000 times, if none do.
  EXPECT_GE(starts, 1);
}

// ---------------------------------------------------------------------------
// sync_util::sync_t.

TEST(SafeSync, LockedAccessAndReplacement) {
  sync_util::sync_t<std::weak_ptr<int>> display_wp;
  auto display = std::make_shared<int>(1);
  display_wp.store(display);
  {
    // This `lock` takes the wrapper's mutex, whereas `display_wp->lock()` below is the weak_ptr's
    // own and yields a shared_ptr. The block ends the guard's life before `load` and `apply` take
    // the same mutex.
    auto lock = display_wp.lock();
    EXPECT_FALSE(display_wp->expired());
    EXPECT_EQ(*display_wp->lock(), 1);
  }
  display.reset();
  EXPECT_TRUE(display_wp.load().expired());
  EXPECT_EQ(display_wp.apply([](std::weak_ptr<int> &wp) { return wp.use_count(); }), 0);
}

TEST(SafeSync, ConcurrentUpdatesUnderTheLockAllLand) {
  sync_util::sync_t<std::vector<int>> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Odd steps go through `apply` and even ones through a held lock, 250 of each per thread.
        // Both use the same mutex, so the two styles exclude each other and 4 * 500 pushes remain.
        if (i % 2) {
          values.apply([&](std::vector<int> &v) { v.push_back(t); });
        } else {
          auto lock = values.lock();
          values->push_back(t);
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(values.load().size(), 2000u);
}

// ---------------------------------------------------------------------------
// Stress: several producers and consumers on one queue, and on one event. Bounded
// iteration counts; under ThreadSanitizer they must be race- and deadlock-free.

constexpr int producers = 4;
constexpr int consumers = 4;
constexpr int per_producer = 2000;

std::int64_t encode(int producer, int seq) {
  // Producer 3 with sequence 1999 gives 3'001'999, and dividing by 1'000'000 gives back 3. Numbers
  // stay unique while `seq` is below a million, and they are never negative here, which leaves -1
  // free as an end marker.
  return std::int64_t{producer} * 1'000'000 + seq;
}

TEST(SafeStress, UnboundedEnoughQueueDeliversEveryElementOnce) {
  // A bound above the total, so that nothing is discarded.
  safe::queue_t<std::int64_t> q(producers * per_producer + consumers);
  // Each consumer writes to its own inner vector and the outer one is not resized, so no lock is
  // needed; the results are read after the joins.
  std::vector<std::vector<std::int64_t>> got(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      while (auto v = q.pop()) {
        if (*v < 0) {
          return;  // one end marker per consumer
        }
        got[c].push_back(*v);
      }
    });
  }
  std::vector<std::thread> makers;
  for (int p = 0; p < producers; ++p) {
    makers.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        q.raise(encode(p, i));
      }
    });
  }
  // The producers must finish before the markers are raised. As the queue is first in, first out,
  // the markers then lie behind all the data, and no consumer can leave while elements are still
  // queued.
  for (auto &t : makers) {
    t.join();
  }
  for (int c = 0; c < consumers; ++c) {
    q.raise(-1);
  }
  for (auto &t : threads) {
    t.join();
  }

  std::vector<std::int64_t> all;
  for (auto &v : got) {
    // Each consumer sees each producer's elements in the order they were raised.
    std::vector<std::int64_t> last(producers, -1);
    for (auto x : v) {
      int p = static_cast<int>(x / 1'000'000);
      // Starting from -1 lets producer 0's first element, which is 0, pass the check.
      EXPECT_GT(x, last[p]);
      last[p] = x;
    }
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // The total of 8000 together with the absence of equal neighbours after sorting shows that
  // nothing was lost or repeated.
  ASSERT_EQ(all.size(), std::size_t(producers * per_producer));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no element delivered twice";
}

TEST(SafeStress, BoundedQueueOnlyLosesNeverDuplicatesOrReorders) {
  safe::queue_t<std::int64_t> q;  // bound 32: producers outrun consumers and overflow
  std::vector<std::vector<std::int64_t>> got(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      // No end markers are used because an overflow could discard them; the loop ends when `stop`
      // makes `pop` return empty.
      while (auto v = q.pop()) {
        got[c].push_back(*v);
      }
    });
  }
  std::vector<std::thread> makers;
  for (int p = 0; p < producers; ++p) {
    makers.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        q.raise(encode(p, i));
      }
    });
  }
  for (auto &t : makers) {
    t.join();
  }
  q.stop();  // wakes the consumers; what is left is not delivered
  for (auto &t : threads) {
    t.join();
  }

  std::set<std::int64_t> seen;
  for (auto &v : got) {
    std::vector<std::int64_t> last(producers, -1);
    for (auto x : v) {
      int p = static_cast<int>(x / 1'000'000);
      // The range is asserted before `p` is used as an index into `last`.
      ASSERT_GE(p, 0);
      ASSERT_LT(p, producers);
      // Gaps are allowed, since an overflow may discard any run of elements; what remains must
      // still rise per producer.
      EXPECT_GT(x, last[p]);
      last[p] = x;
      EXPECT_TRUE(seen.insert(x).second) << "delivered twice: " << x;
    }
  }
}

TEST(SafeStress, EventWithManyRaisersAndPoppers) {
  safe::event_t<int> e;
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      // The value 0 raised by producer 0 does not end the loop, because the optional is tested and
      // not the number.
      while (auto v = e.pop()) {
        EXPECT_GE(*v, 0);
        ++popped;
      }
    });
  }
  std::vector<std::thread> raisers;
  for (int p = 0; p < producers; ++p) {
    raisers.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        e.raise(p * per_producer + i);
        // Every 64th step mixes in the calls that take nothing. Their results are ignored, and the
        // zero duration keeps a raiser from blocking on an event the poppers have just emptied.
        if (i % 64 == 0) {
          e.peek();
          e.view(0ms);
        }
      }
    });
  }
  for (auto &t : raisers) {
    t.join();
  }
  e.stop();
  for (auto &t : threads) {
    t.join();
  }
  // An exact count cannot be expected: a raise replaces a value not taken yet, and one left in the
  // slot at `stop` is not delivered.
  EXPECT_LE(popped, producers * per_producer) << "a value is taken at most once";
}

}  // namespace
