#include "src/core/task_pool.h"

#include "src/core/host_threads.h"

#include <algorithm>

thread_pool_util::ThreadPool task_pool;
thread_pool_util::ThreadPool watchdog_pool;

namespace task_pool_util {

void TaskPool::add_immediate(__task task) {
  vt_sync::lock_t lock(task_mutex_);
  tasks_.emplace_back(std::move(task));
}

void TaskPool::add_delayed(__time_point due, __task task) {
  vt_sync::lock_t lock(task_mutex_);
  // Before the first element due earlier than the new one, that is after every
  // element due at the same time or later.
  auto it = std::find_if(timer_tasks_.begin(), timer_tasks_.end(),
                         [due](const auto &entry) { return entry.first < due; });
  timer_tasks_.emplace(it, due, std::move(task));
}

bool TaskPool::cancel(task_id_t task_id) {
  __task cancelled;
  {
    vt_sync::lock_t lock(task_mutex_);
    auto it = std::find_if(timer_tasks_.begin(), timer_tasks_.end(),
                           [task_id](const auto &entry) { return entry.second.get() == task_id; });
    if (it == timer_tasks_.end()) {
      return false;
    }
    cancelled = std::move(it->second);
    timer_tasks_.erase(it);
  }
  // Destroyed outside the task mutex: the callable's captures may do anything,
  // including pushing tasks.
  cancelled.reset();
  return true;
}

TaskPool::__task TaskPool::pop_locked(__time_point now) {
  if (!tasks_.empty()) {
    __task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  if (!timer_tasks_.empty() && timer_tasks_.back().first <= now) {
    __task task = std::move(timer_tasks_.back().second);
    timer_tasks_.pop_back();
    return task;
  }
  return nullptr;
}

bool TaskPool::ready_locked(__time_point now) {
  return !tasks_.empty() || (!timer_tasks_.empty() && timer_tasks_.back().first <= now);
}

std::optional<TaskPool::__time_point> TaskPool::next_due_locked() {
  if (timer_tasks_.empty()) {
    return std::nullopt;
  }
  return timer_tasks_.back().first;
}

TaskPool::__task TaskPool::pop(__time_point now) {
  vt_sync::lock_t lock(task_mutex_);
  return pop_locked(now);
}

bool TaskPool::ready(__time_point now) {
  vt_sync::lock_t lock(task_mutex_);
  return ready_locked(now);
}

std::optional<TaskPool::__time_point> TaskPool::next_due() {
  vt_sync::lock_t lock(task_mutex_);
  return next_due_locked();
}

std::size_t TaskPool::size_immediate() {
  vt_sync::lock_t lock(task_mutex_);
  return tasks_.size();
}

std::size_t TaskPool::size_delayed() {
  vt_sync::lock_t lock(task_mutex_);
  return timer_tasks_.size();
}

} // namespace task_pool_util

namespace thread_pool_util {

ThreadPool::ThreadPool(int threads, const char *name) {
  start(threads, name);
}

ThreadPool::~ThreadPool() {
  if (running_) {
    stop();
  }
  join();
  // The base destroys the tasks still queued; their futures report a broken
  // promise. No worker exists any more, so no lock is needed.
}

void ThreadPool::start(int threads, const char *name) {
  running_ = true;
  threads_ = std::vector<std::thread>(threads > 0 ? threads : 0);
  for (auto &t : threads_) {
    t = std::thread([this, name] {
      host_threads::name_this_thread(name);
      worker_loop();
    });
  }
}

void ThreadPool::stop() {
  vt_sync::lock_t lock(pool_mutex_);
  running_ = false;
  cv_.notify_all();
}

void ThreadPool::join() {
  for (auto &t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

void ThreadPool::add_immediate(__task task) {
  vt_sync::lock_t lock(pool_mutex_);
  TaskPool::add_immediate(std::move(task));
  cv_.notify_one();
}

void ThreadPool::add_delayed(__time_point due, __task task) {
  vt_sync::lock_t lock(pool_mutex_);
  TaskPool::add_delayed(due, std::move(task));
  // Every worker recomputes its deadline: the new task may be due earlier.
  cv_.notify_all();
}

void ThreadPool::worker_loop() {
  while (running_) {
    // 1. Take the next task under the task mutex alone.
    if (__task task = pop()) {
      // 2. Run it with no lock held, then delete it.
      task->run();
      continue;
    }

    // 3. Nothing: check again under both mutexes, so that a task a producer adds
    //    (it holds the pool mutex while it inserts and signals) between this
    //    check and the sleep cannot be missed.
    vt_sync::lock_t pool_lock(pool_mutex_);
    std::optional<__time_point> due;
    {
      vt_sync::lock_t task_lock(task_mutex_);
      if (ready_locked(std::chrono::steady_clock::now())) {
        continue; // releases both; the task is taken in step 1
      }
      due = next_due_locked();
    }
    if (!running_) {
      break;
    }
    if (due) {
      cv_.wait_until(pool_lock.native(), *due);
    } else {
      cv_.wait(pool_lock.native());
    }
  }

  // Drain: run what is due now (every immediate task, due delayed ones); delayed
  // tasks not yet due stay queued and are destroyed with the pool.
  while (__task task = pop()) {
    task->run();
  }
}

} // namespace thread_pool_util
