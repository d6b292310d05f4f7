// The host's children that no handle owns: the ones a command runner call
// waits for, and the ones let go that nobody waits for (child_t::detach).
// One process-wide list and one lock serve both, so that the collector of the
// let-go children (reap_released_children) and a runner never wait for the
// same process, and no exit status that another waiter needs is ever taken:
// nothing here waits for "any child".
//
// A runner spawns and records its child while it holds the lock, and reaps
// it and removes it while it holds the lock again; between the two the entry
// says that someone waits for it, and the collector leaves it alone.
#pragma once

#include "src/core/thread_annotations.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace platf::child_list {

// A mutex with a bounded wait that the thread-safety analysis can see: a
// runner waits for it in slices so that it can test its deadline and stop
// request in between. Built on a plain mutex and a condition variable rather
// than std::timed_mutex, whose timed wait the thread sanitizer cannot follow.
class VT_CAPABILITY("mutex") lock_t {
public:
  void lock() VT_ACQUIRE() {
    std::unique_lock guard(m_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  void unlock() VT_RELEASE() {
    {
      std::lock_guard guard(m_);
      held_ = false;
    }
    free_.notify_one();
  }
  bool try_lock() VT_TRY_ACQUIRE(true) {
    std::lock_guard guard(m_);
    return !std::exchange(held_, true);
  }
  bool try_lock_until(std::chrono::steady_clock::time_point until) VT_TRY_ACQUIRE(true) {
    std::unique_lock guard(m_);
    if (!free_.wait_until(guard, until, [this] { return !held_; })) {
      return false;
    }
    held_ = true;
    return true;
  }

private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

// Holds a lock_t for its scope.
class VT_SCOPED_CAPABILITY guard_t {
public:
  explicit guard_t(lock_t &l) VT_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~guard_t() VT_RELEASE() { l_.unlock(); }
  guard_t(const guard_t &) = delete;
  guard_t &operator=(const guard_t &) = delete;

private:
  lock_t &l_;
};

// The list's lock. Held only for short steps: a spawn and its recording, one
// non-blocking wait and the removal that follows it.
extern lock_t lock;

// Makes room for one more entry, so that recording a child that already runs
// cannot fail. May throw std::bad_alloc (before the spawn, when nothing runs).
void reserve_one() VT_REQUIRES(lock);
// Records a child whose own caller waits for it. Never throws after reserve_one().
void add_waited(pid_t pid) VT_REQUIRES(lock);
// Records a child that nobody waits for any more; the collector reaps it once
// it has ended. A pid already listed changes its entry.
void add_released(pid_t pid) VT_REQUIRES(lock);
// Forgets a child (it was reaped, or someone else already collected it).
void remove(pid_t pid) VT_REQUIRES(lock);
// The number of children listed, waited for or not (tests).
std::size_t size() VT_REQUIRES(lock);

} // namespace platf::child_list
