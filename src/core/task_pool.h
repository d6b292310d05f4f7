// The task pool: short pieces of work run off the calling thread,
// at once or after a delay, on a small set of worker threads.
//
//   auto f = task_pool.push([] { return 42; });             // std::future<int>
//   auto t = task_pool.pushDelayed(force_exit, 10s);         // {task_id, future}
//   task_pool.cancel(t.task_id);                             // true while still queued
//
// Order: immediate tasks run in push order and before any due delayed task;
// delayed tasks run when due, earliest first; of equal due times the one added
// last runs first. A task's result or exception reaches its future; a task
// destroyed without running (cancelled, or still queued when the pool dies)
// makes its future report std::future_errc::broken_promise.
//
// Locks: the pool mutex is always taken before the task mutex. Tasks run with no
// lock held, so a task may push further tasks. Workers never poll: they sleep
// without a limit when nothing is queued, or until the earliest due time.
#pragma once

#include "src/core/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace task_pool_util {

// A type-erased task. Owned by exactly one of: the queue it waits in, or the
// worker that runs it.
class _ImplBase {
public:
  virtual ~_ImplBase() = default;
  virtual void run() = 0;
};

// A task over a packaged task without arguments.
template <class Function>
class _Impl : public _ImplBase {
public:
  explicit _Impl(Function &&f) : func_(std::move(f)) {}
  void run() override { func_(); }

private:
  Function func_;
};

class TaskPool {
public:
  using __task = std::unique_ptr<_ImplBase>;
  // The identity of a queued task (its address): compared, never dereferenced.
  using task_id_t = _ImplBase *;
  using __time_point = std::chrono::steady_clock::time_point;

  template <class R>
  struct timer_task_t {
    task_id_t task_id;
    std::future<R> future;
  };

  TaskPool() = default;
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;
  // Queued tasks are destroyed without running.
  virtual ~TaskPool() = default;

  // Queues f(args...) to run as soon as a worker is free. The callable and the
  // arguments are moved (or copied) into the task.
  template <class Function, class... Args>
  auto push(Function &&f, Args &&...args) -> std::future<std::invoke_result_t<std::decay_t<Function>, std::decay_t<Args>...>> {
    auto [task, future] = make_task(std::forward<Function>(f), std::forward<Args>(args)...);
    add_immediate(std::move(task));
    return std::move(future);
  }

  // Queues f(args...) to run once `duration` (seconds or milliseconds, integer
  // or floating-point) has passed on the pool's clock (clock_now). The due time is taken
  // once, before the task is made.
  template <class Function, class Rep, class Period, class... Args>
  auto pushDelayed(Function &&f, std::chrono::duration<Rep, Period> duration, Args &&...args)
    -> timer_task_t<std::invoke_result_t<std::decay_t<Function>, std::decay_t<Args>...>> {
    auto due = clock_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    auto [task, future] = make_task(std::forward<Function>(f), std::forward<Args>(args)...);
    task_id_t id = task.get();
    add_delayed(due, std::move(task));
    return {id, std::move(future)};
  }

  // Removes the delayed task `task_id` if it is still queued and destroys it
  // without running it (its future reports a broken promise): true. Otherwise
  // (already taken by a worker, immediate, unknown): false.
  bool cancel(task_id_t task_id) VT_EXCLUDES(task_mutex_);

  // The next task to run, taken out under the task mutex: the oldest immediate
  // task, else the earliest delayed task when it is due at `now`, else none.
  __task pop(__time_point now = std::chrono::steady_clock::now()) VT_EXCLUDES(task_mutex_);

  // Whether pop(now) would give a task.
  bool ready(__time_point now = std::chrono::steady_clock::now()) VT_EXCLUDES(task_mutex_);

  // The earliest due time of the delayed tasks, if any.
  std::optional<__time_point> next_due() VT_EXCLUDES(task_mutex_);

  std::size_t size_immediate() VT_EXCLUDES(task_mutex_);
  std::size_t size_delayed() VT_EXCLUDES(task_mutex_);

  // The time delayed tasks are due by, and that their users measure time
  // with: the steady clock, unless a test gave the pool a simulated clock.
  __time_point clock_now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // A simulated clock (empty: the steady clock again). Only while no worker
  // runs and nothing else uses the pool; the test then runs the tasks itself
  // with pop(its time).
  void set_clock_for_test(std::function<__time_point()> clock) { clock_ = std::move(clock); }

protected:
  // Insert under the task mutex. ThreadPool wraps them in its pool mutex and
  // wakes its workers.
  virtual void add_immediate(__task task) VT_EXCLUDES(task_mutex_);
  virtual void add_delayed(__time_point due, __task task) VT_EXCLUDES(task_mutex_);

  __task pop_locked(__time_point now) VT_REQUIRES(task_mutex_);
  bool ready_locked(__time_point now) VT_REQUIRES(task_mutex_);
  std::optional<__time_point> next_due_locked() VT_REQUIRES(task_mutex_);

  std::function<__time_point()> clock_;
  vt_sync::mutex_t task_mutex_;
  // Oldest first.
  std::deque<__task> tasks_ VT_GUARDED_BY(task_mutex_);
  // Ordered by due time from the latest to the earliest: the earliest due task is
  // the last element; among equal due times the task added last is nearer the end.
  std::vector<std::pair<__time_point, __task>> timer_tasks_ VT_GUARDED_BY(task_mutex_);

  // A task over f(args...) together with its future.
  template <class Function, class... Args>
  static auto make_task(Function &&f, Args &&...args) {
    using R = std::invoke_result_t<std::decay_t<Function>, std::decay_t<Args>...>;
    auto bound = [fn = std::forward<Function>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
      return std::apply(std::move(fn), std::move(tup));
    };
    std::packaged_task<R()> packaged(std::move(bound));
    auto future = packaged.get_future();
    __task task = std::make_unique<_Impl<std::packaged_task<R()>>>(std::move(packaged));
    return std::pair<__task, std::future<R>>{std::move(task), std::move(future)};
  }
};

} // namespace task_pool_util

namespace thread_pool_util {

class ThreadPool : public task_pool_util::TaskPool {
public:
  // Not running, no threads.
  ThreadPool() = default;
  // Starts `threads` workers named `name` (see src/host_threads.h).
  explicit ThreadPool(int threads, const char *name = "vt-taskpool");
  // Stops (if running) and joins the workers, then destroys every task still
  // queued without running it.
  ~ThreadPool() override;

  // Sets the running flag and starts `threads` workers, each naming itself
  // `name` (at most 15 characters). Not while workers exist.
  void start(int threads, const char *name = "vt-taskpool");
  // Clears the running flag and wakes every worker; does not wait for them.
  // Each worker then runs what is due (immediate tasks and due delayed ones) and
  // ends; delayed tasks not yet due stay queued.
  void stop() VT_EXCLUDES(pool_mutex_);
  // Joins each worker thread in order (threads already joined are skipped).
  void join();

  bool running() const { return running_.load(); }

  // The loop each worker thread runs.
  void worker_loop() VT_EXCLUDES(pool_mutex_, task_mutex_);

protected:
  void add_immediate(__task task) override VT_EXCLUDES(pool_mutex_);
  void add_delayed(__time_point due, __task task) override VT_EXCLUDES(pool_mutex_);

private:
  std::vector<std::thread> threads_;
  std::condition_variable cv_;
  // Taken before the task mutex, never after it.
  vt_sync::mutex_t pool_mutex_ VT_ACQUIRED_BEFORE(task_mutex_);
  std::atomic<bool> running_{false};
};

} // namespace thread_pool_util

// The process pool: constructed before main (empty, not running); main starts
// one worker and stops it at shutdown.
extern thread_pool_util::ThreadPool task_pool;
// The watchdogs' pool (the forced shutdown, a session's join): a worker of
// its own, which no input, X request or other task of task_pool can hold up.
// Started by main ("vt-watchdog") and stopped last.
extern thread_pool_util::ThreadPool watchdog_pool;
