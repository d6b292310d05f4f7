// The task pool.
//
// Ordering is checked two ways: on a bare TaskPool, whose pop takes the current
// time as an argument, so that due times are decided without sleeping; and on a
// running ThreadPool with small real delays (10-30 ms). The tests assert order
// and outcome only, never how long anything took.

#include "src/core/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

// A record of which tasks ran, in order, safe to append to from any thread.
class run_log_t {
public:
  // Takes the lock because workers append while the test's own thread may be reading.
  void add(int id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
  }
  // Returns a copy made under the lock, so the caller compares it without holding anything.
  std::vector<int> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

// get() uses the future up, so ask once per future. It blocks until the promise is fulfilled or
// destroyed; a delivered value gives false, and an exception that is not a future_error passes
// through to the test.
template <class R>
bool broken_promise(std::future<R> &f) {
  try {
    f.get();
  } catch (const std::future_error &e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

// A zero wait polls without blocking and leaves the future usable. Ready means settled: a stored
// exception or a broken promise counts as well as a value.
template <class R>
bool is_ready(std::future<R> &f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// Runs every task pop(now) gives, in that order.
void run_all(task_pool_util::TaskPool &pool, clock_t_::time_point now) {
  // The same now is used for the whole drain, so a task due later than it stays queued and ends
  // the loop with a null pop.
  while (auto task = pool.pop(now)) {
    task->run();
  }
}

// Exposes the insertion at a chosen due time, for equal due times.
class timed_pool_t : public task_pool_util::TaskPool {
public:
  // Takes an absolute time point. Two pushDelayed calls count from the clock separately, so equal
  // delays would not promise equal due times.
  template <class F>
  std::future<void> add_at(clock_t_::time_point due, F f) {
    auto [task, future] = make_task(std::move(f));
    add_delayed(due, std::move(task));
    // A structured binding is not moved implicitly on return, and std::future cannot be copied, so
    // the move has to be written out.
    return std::move(future);
  }
};

// The same insertion for a ThreadPool, which lets a test queue tasks at one due time before any
// worker exists.
class timed_thread_pool_t : public thread_pool_util::ThreadPool {
public:
  template <class F>
  std::future<void> add_at(clock_t_::time_point due, F f) {
    auto [task, future] = make_task(std::move(f));
    add_delayed(due, std::move(task));
    return std::move(future);
  }
};

// Later than the due time of each task the tests drain with it (2 s at most), so a delayed task
// counts as due without sleeping.
const auto far_future = clock_t_::now() + 24h;

// ---------------------------------------------------------------------------
// Order on a bare TaskPool, time passed in.

TEST(TaskPoolOrder, ImmediateRunsBeforeADueDelayedTask) {
  task_pool_util::TaskPool pool;
  run_log_t log;
  // The delayed task goes in first and is already due, so plain insertion order would give 2, 1.
  pool.pushDelayed([&] { log.add(2); }, 0ms);
  pool.push([&] { log.add(1); });
  run_all(pool, far_future);
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

TEST(TaskPoolOrder, ImmediateTasksRunInPushOrder) {
  task_pool_util::TaskPool pool;
  run_log_t log;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value: the loop has changed it, and ended its lifetime, by the time the
    // task runs.
    pool.push([&log, i] { log.add(i); });
  }
  run_all(pool, clock_t_::now());
  EXPECT_EQ(log.ids(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskPoolOrder, DelayedTasksRunEarliestDueFirst) {
  task_pool_util::TaskPool pool;
  run_log_t log;
  // The ids repeat the delays. Adding 30, 10, 20 rules out both plain orders: first-in-first-out
  // would log 30, 10, 20 and last-in-first-out 20, 10, 30.
  pool.pushDelayed([&] { log.add(30); }, 30ms);
  pool.pushDelayed([&] { log.add(10); }, 10ms);
  pool.pushDelayed([&] { log.add(20); }, 20ms);
  run_all(pool, far_future);
  EXPECT_EQ(log.ids(), (std::vector<int>{10, 20, 30}));
}

TEST(TaskPoolOrder, EqualDueTimesRunInReverseOrderOfAdding) {
  timed_pool_t pool;
  run_log_t log;
  auto due = clock_t_::now();
  // The task due 5 ms later is added first and must still run last, so due time outranks order of
  // adding. The three equal ones go in as 1, 2, 0 and come out as 0, 2, 1.
  pool.add_at(due + 5ms, [&] { log.add(3); });
  pool.add_at(due, [&] { log.add(1); });
  pool.add_at(due, [&] { log.add(2); });
  pool.add_at(due, [&] { log.add(0); });
  run_all(pool, far_future);
  EXPECT_EQ(log.ids(), (std::vector<int>{0, 2, 1, 3}));
}

TEST(TaskPoolOrder, ADelayedTaskIsNotTakenBeforeItIsDue) {
  timed_pool_t pool;
  auto due = clock_t_::now() + 10s;
  auto f = pool.add_at(due, [] {});
  // One nanosecond before the due time the pool must refuse the task and keep it: after the null
  // pop, next_due still reports it.
  EXPECT_FALSE(pool.ready(due - 1ns));
  EXPECT_EQ(pool.pop(due - 1ns), nullptr);
  EXPECT_EQ(pool.next_due(), due);
  EXPECT_TRUE(pool.ready(due)) << "due at its due time exactly";
  auto task = pool.pop(due);
  ASSERT_NE(task, nullptr);
  task->run();
  EXPECT_TRUE(is_ready(f));
  EXPECT_FALSE(pool.next_due().has_value());
}

TEST(TaskPoolOrder, DurationsInSecondsOrMillisecondsIntegerOrFloating) {
  task_pool_util::TaskPool pool;
  run_log_t log;
  // Added from longest to shortest delay, in four duration types. Converted properly they are
  // 2000, 1500, 750.5 and 500 ms; comparing raw counts would put the 2 s task ahead of the 500 ms
  // one.
  pool.pushDelayed([&] { log.add(4); }, 2s);
  pool.pushDelayed([&] { log.add(3); }, std::chrono::duration<double>(1.5));
  pool.pushDelayed([&] { log.add(2); }, std::chrono::duration<float, std::milli>(750.5f));
  pool.pushDelayed([&] { log.add(1); }, 500ms);
  // Read after the pushes despite its name, so the 500 ms task, counted from an earlier reading,
  // cannot be due later than before + 500 ms. The lower bound allows a slow machine one second.
  auto before = clock_t_::now();
  EXPECT_GE(*pool.next_due(), before + 500ms - 1s) << "roughly now + 500 ms";
  EXPECT_LE(*pool.next_due(), before + 500ms);
  run_all(pool, far_future);
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(TaskPoolOrder, DelayedTasksAreDueByTheClockTheTestGives) {
  task_pool_util::TaskPool pool;
  // An hour behind the real clock, so a due time of exactly now + 100 ms can have come only from
  // the function set here.
  auto now = clock_t_::now() - 1h;
  pool.set_clock_for_test([&] { return now; });
  EXPECT_EQ(pool.clock_now(), now);
  auto t = pool.pushDelayed([] {}, 100ms);
  EXPECT_EQ(pool.next_due(), now + 100ms);
  EXPECT_TRUE(pool.cancel(t.task_id));
  // An empty function restores the steady clock, which is about an hour ahead of the fake time;
  // the 30 min margin tells the two apart.
  pool.set_clock_for_test({});
  EXPECT_GT(pool.clock_now(), now + 30min) << "the steady clock again";
}

TEST(TaskPoolOrder, PushBindsTheArguments) {
  task_pool_util::TaskPool pool;
  auto sum = pool.push([](int a, int b) { return a + b; }, 2, 3);
  // A unique_ptr cannot be copied, so this compiles only if the argument is moved into the task
  // and moved again into the call.
  auto owned = pool.push([](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(7));
  // push returns the future itself, while pushDelayed returns it together with the task_id that
  // cancel takes.
  auto text = pool.pushDelayed([](std::string s) { return s + "!"; }, 0ms, std::string("hi"));
  run_all(pool, far_future);
  EXPECT_EQ(sum.get(), 5);
  EXPECT_EQ(owned.get(), 7);
  EXPECT_EQ(text.future.get(), "hi!");
}

TEST(TaskPoolCancel, QueuedTaskIsRemovedNeverRunsAndItsPromiseBreaks) {
  task_pool_util::TaskPool pool;
  run_log_t log;
  auto a = pool.pushDelayed([&] { log.add(1); }, 10ms);
  auto b = pool.pushDelayed([&] { log.add(2); }, 20ms);
  auto c = pool.pushDelayed([&] { log.add(3); }, 30ms);
  // Cancels the middle one of three, so that a removal which disturbed the remaining order would
  // show in the log.
  EXPECT_TRUE(pool.cancel(b.task_id));
  EXPECT_FALSE(pool.cancel(b.task_id)) << "gone after the first cancel";
  // Cancelling must destroy the task and its promise at once; if the pool merely marked it, this
  // call would block.
  EXPECT_TRUE(broken_promise(b.future));
  run_all(pool, far_future);
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 3})) << "the others keep their order";
  EXPECT_TRUE(is_ready(a.future));
  EXPECT_TRUE(is_ready(c.future));
}

TEST(TaskPoolCancel, TaskAlreadyTakenOrUnknownIsNotCancelled) {
  task_pool_util::TaskPool pool;
  auto t = pool.pushDelayed([] { return 1; }, 0ms);
  auto task = pool.pop(far_future);
  // The popped task belongs to the test now but is still alive, so its id is a valid address that
  // the queue no longer holds. Cancel must fail and leave the task able to run and deliver its
  // value.
  ASSERT_EQ(task.get(), t.task_id) << "a task id is the task's address";
  EXPECT_FALSE(pool.cancel(t.task_id));
  task->run();
  EXPECT_EQ(t.future.get(), 1);
  EXPECT_FALSE(pool.cancel(nullptr));
}

TEST(TaskPoolCancel, DestroyingAPoolBreaksThePromisesOfQueuedTasks) {
  // Declared outside the block so that the futures outlive the pool. One task waits in each of the
  // two queues.
  std::future<int> immediate;
  std::future<void> delayed;
  {
    task_pool_util::TaskPool pool;
    immediate = pool.push([] { return 1; });
    delayed = pool.pushDelayed([] {}, 1h).future;
  }
  EXPECT_TRUE(broken_promise(immediate));
  EXPECT_TRUE(broken_promise(delayed));
}

// ---------------------------------------------------------------------------
// A running ThreadPool.

TEST(TaskPoolThreads, PushRunsOnAWorkerAndReturnsTheResult) {
  thread_pool_util::ThreadPool pool(1);
  EXPECT_TRUE(pool.running());
  auto caller = std::this_thread::get_id();
  auto f = pool.push([caller] { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(f.get());
}

TEST(TaskPoolThreads, DelayedTasks30_10_20RunAs10_20_30) {
  thread_pool_util::ThreadPool pool(1);
  run_log_t log;
  // With a single worker the log shows the order in which tasks were taken; several workers could
  // append out of that order.
  auto a = pool.pushDelayed([&] { log.add(30); }, 30ms);
  auto b = pool.pushDelayed([&] { log.add(10); }, 10ms);
  auto c = pool.pushDelayed([&] { log.add(20); }, 20ms);
  a.future.get();
  b.future.get();
  c.future.get();
  EXPECT_EQ(log.ids(), (std::vector<int>{10, 20, 30}));
}

TEST(TaskPoolThreads, ImmediateRunsBeforeDueDelayedOnceStarted) {
  thread_pool_util::ThreadPool pool;  // not running: tasks wait until start
  run_log_t log;
  // Both tasks are queued, and the delayed one is due, before a worker exists, so the first pick
  // depends on the pool's rule and not on thread timing.
  auto d = pool.pushDelayed([&] { log.add(2); }, 0ms);
  auto i = pool.push([&] { log.add(1); });
  EXPECT_EQ(pool.size_immediate(), 1u);
  EXPECT_EQ(pool.size_delayed(), 1u);
  pool.start(1);
  d.future.get();
  i.get();
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

TEST(TaskPoolThreads, EqualDueTimesRunInReverseOrderOfAdding) {
  timed_thread_pool_t pool;
  run_log_t log;
  auto due = clock_t_::now();
  // All three are in place before start; a running worker could take the first before the others
  // were added.
  auto f1 = pool.add_at(due, [&] { log.add(1); });
  auto f2 = pool.add_at(due, [&] { log.add(2); });
  auto f3 = pool.add_at(due, [&] { log.add(3); });
  pool.start(1);
  f1.get();
  f2.get();
  f3.get();
  EXPECT_EQ(log.ids(), (std::vector<int>{3, 2, 1}));
}

TEST(TaskPoolThreads, EarlierDelayedTaskWakesASleepingWorker) {
  thread_pool_util::ThreadPool pool(1);
  run_log_t log;
  auto late = pool.pushDelayed([&] { log.add(2); }, 1h);  // the worker sleeps until this
  // Gives the worker time to fall asleep on the one-hour task. If it is slower than that the test
  // still passes, but no sleeping worker gets woken.
  std::this_thread::sleep_for(10ms);
  auto soon = pool.pushDelayed([&] { log.add(1); }, 10ms);
  // If the new task did not wake the worker, this would block for up to an hour.
  soon.future.get();
  EXPECT_EQ(log.ids(), std::vector<int>{1});
  EXPECT_TRUE(pool.cancel(late.task_id));
}

TEST(TaskPoolThreads, CancelOfATaskThatRanIsFalse) {
  thread_pool_util::ThreadPool pool(1);
  auto t = pool.pushDelayed([] { return 5; }, 0ms);
  EXPECT_EQ(t.future.get(), 5);
  // The worker took the task out of the queue before running it. Ids are addresses and could be
  // reused after a task is freed, but nothing is pushed in between.
  EXPECT_FALSE(pool.cancel(t.task_id));
}

TEST(TaskPoolThreads, CancelOfAQueuedTaskIsTrueAndItNeverRuns) {
  thread_pool_util::ThreadPool pool(1);
  std::atomic<bool> ran{false};
  auto t = pool.pushDelayed([&] { ran = true; }, 10s);
  EXPECT_TRUE(pool.cancel(t.task_id));
  // The broken promise shows that the task is gone, so the flag read next can no longer change.
  EXPECT_TRUE(broken_promise(t.future));
  EXPECT_FALSE(ran);
}

TEST(TaskPoolThreads, AThrowingTaskReachesItsFutureAndTheWorkerGoesOn) {
  thread_pool_util::ThreadPool pool(1);
  auto bad = pool.push([]() -> int { throw std::runtime_error("task failed"); });
  auto bad_later = pool.pushDelayed([] { throw std::logic_error("later"); }, 0ms);
  // wait() leaves the exception in place, where get() would throw it. Without this wait the
  // immediate task below could overtake the delayed one, and its result would not prove that the
  // worker survived both.
  bad_later.future.wait();
  // The one worker runs this only after it has deleted both throwing tasks.
  // (Reading the exceptions before that makes ThreadSanitizer report a race:
  // the exception's reference count lives in uninstrumented libstdc++, so the
  // worker releasing the last reference to the shared state looks unordered.)
  auto good = pool.push([] { return 3; });
  EXPECT_EQ(good.get(), 3) << "the worker goes on after exceptions";
  try {
    bad.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_THROW(bad_later.future.get(), std::logic_error);
}

TEST(TaskPoolThreads, StopDrainsImmediateTasksButNotDelayedOnesNotYetDue) {
  thread_pool_util::ThreadPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blocking_started;
  auto blocker = pool.push([&, released] {
    blocking_started.set_value();
    released.wait();
  });
  // Without this handshake stop could arrive while the blocker was still queued, and the tasks
  // below might run before stop was called.
  blocking_started.get_future().wait();  // the worker is busy from here on

  run_log_t log;
  auto first = pool.push([&] { log.add(1); });
  auto second = pool.push([&] { log.add(2); });
  auto due_now = pool.pushDelayed([&] { log.add(3); }, 0ms);
  auto in_ten_seconds = pool.pushDelayed([&] { log.add(99); }, 10s);
  pool.stop();
  EXPECT_FALSE(pool.running());
  // Released after stop, so the worker meets the queued tasks with the stop already requested. It
  // has to come before join, which would otherwise wait forever on the blocked worker.
  release.set_value();
  pool.join();

  EXPECT_TRUE(is_ready(blocker));
  EXPECT_TRUE(is_ready(first));
  EXPECT_TRUE(is_ready(second));
  EXPECT_TRUE(is_ready(due_now.future)) << "a due delayed task is drained as well";
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(is_ready(in_ten_seconds.future));
  EXPECT_EQ(pool.size_delayed(), 1u) << "stays queued until the pool is destroyed";
}

TEST(TaskPoolThreads, TasksPushedAfterStopWaitForTheNextWorker) {
  thread_pool_util::ThreadPool pool(1);
  pool.stop();
  pool.join();
  // With no worker left the push is still accepted and queued, and start may be called again after
  // join.
  auto late = pool.push([] { return 1; });
  EXPECT_EQ(pool.size_immediate(), 1u);
  pool.start(1);
  EXPECT_EQ(late.get(), 1);
}

TEST(TaskPoolThreads, DestroyingARunningPoolStopsAndJoinsIt) {
  std::future<void> delayed;
  std::future<int> ran;
  {
    auto pool = std::make_unique<thread_pool_util::ThreadPool>(2);
    ran = pool->push([] { return 1; });
    ran.wait();
    // The destructor must neither run this task nor sit out its 10 s; the broken promise below
    // shows it was dropped.
    delayed = pool->pushDelayed([] {}, 10s).future;
    // Destroyed while running, with a worker asleep until the 10 s task.
  }
  EXPECT_EQ(ran.get(), 1);
  EXPECT_TRUE(broken_promise(delayed));
}

TEST(TaskPoolThreads, ATaskMayPushFurtherTasks) {
  thread_pool_util::ThreadPool pool(1);
  std::atomic<int> runs{0};
  std::promise<void> done;
  std::function<void()> refresh = [&] {
    // Runs 1 to 4 push the next one and the fifth ends the chain, so set_value is called once; a
    // second call would throw.
    if (++runs == 5) {
      done.set_value();
      return;
    }
    pool.pushDelayed(refresh, 1ms);  // the X11 capture's self-rescheduling refresh
  };
  pool.push(refresh);
  done.get_future().wait();
  EXPECT_EQ(runs, 5);
}

TEST(TaskPoolThreads, ManyProducersManyWorkersRunEveryTaskOnce) {
  thread_pool_util::ThreadPool pool(3);
  constexpr int producers = 4;
  constexpr int per_producer = 300;
  std::atomic<int> runs{0};
  std::vector<std::future<void>> futures[producers];
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each producer fills its own vector, picked by the p it copied, so the vectors need no lock.
    // They are read after the joins.
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        // A third of the tasks are delayed, by 0 to 297 microseconds, so both queues are in use at
        // once.
        if (i % 3 == 0) {
          futures[p].push_back(pool.pushDelayed([&] { ++runs; }, std::chrono::microseconds(i % 500)).future);
        } else {
          futures[p].push_back(pool.push([&] { ++runs; }));
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (auto &fs : futures) {
    for (auto &f : fs) {
      f.get();
    }
  }
  // 4 * 300 = 1200. A lost task would already have blocked or thrown in get() above; one run twice
  // would push the count higher.
  EXPECT_EQ(runs, producers * per_producer);
}

TEST(TaskPoolGlobal, ProcessPoolExists) {
  // Constructed before main; main starts it. Only its type is checked here, so
  // as not to start or stop the process pool behind other tests' backs.
  static_assert(std::is_base_of_v<task_pool_util::TaskPool, decltype(task_pool)>);
}

}  // namespace
