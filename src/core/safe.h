// Thread-safe hand-over primitives and the mail hub that keeps the
// named ones.
//
//   safe::event_t<T>     one value, signalled once until taken (raise, pop, view, peek, stop)
//   safe::queue_t<T>     bounded FIFO; a raise on a full queue discards everything queued first
//   safe::alarm_raw_t<T> one-shot alarm carrying a status
//   safe::post_t<P>      an event or queue made by a hub, holding the hub alive
//   safe::mail_raw_t     the hub: mail id -> the one live post for it
//   safe::shared_ctx_t   a context made by its first reference and ended by its last
//   sync_util::sync_t    a value with its own mutex, locked as a whole
//
// Every operation of an event, queue or alarm takes only that primitive's own
// mutex; none takes two primitives' mutexes and none takes the hub's mutex. Every
// operation may be called from any thread. Waits re-check their condition after
// each wake-up; waits with a duration compute one deadline on the steady clock
// before the first wait.
//
// Mail ids are typed constants (src/mail.h): `hub->queue(mail::video_packets)`
// is a post over `safe::queue_t<std::unique_ptr<video::packet_raw_t>>`, decided
// at compile time. The text-id templates (`hub->event<bool>("shutdown")`) remain
// for callers that name a mailbox by text and for tests; asking for one text with two different
// types is a programming error the hub cannot detect, so production code uses
// the typed ids.
#pragma once

#include "src/core/thread_annotations.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace safe {

namespace detail {

template <class T>
struct is_pointer_like : std::false_type {};
template <class U, class D>
struct is_pointer_like<std::unique_ptr<U, D>> : std::true_type {};
template <class U>
struct is_pointer_like<std::shared_ptr<U>> : std::true_type {};
template <class U>
struct is_pointer_like<U *> : std::true_type {};

// What `view` hands out for a pointer-like value: the value itself when it can
// be shared (shared_ptr, raw pointer), a borrowed raw pointer for an owning
// unique_ptr (valid until the next pop or raise of that event).
template <class T>
struct pointer_view {
  using type = T;
};
template <class U, class D>
struct pointer_view<std::unique_ptr<U, D>> {
  using type = typename std::unique_ptr<U, D>::pointer;
};

// The steady-clock deadline `d` from now; negative durations count as zero and
// a duration too long for the clock waits for ever (time_point::max()).
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  if (d <= d.zero()) {
    return now;
  }
  using fdur = std::chrono::duration<long double, std::nano>;
  if (std::chrono::duration_cast<fdur>(d) >=
      std::chrono::duration_cast<fdur>(clock::time_point::max() - now)) {
    return clock::time_point::max();
  }
  return now + std::chrono::ceil<clock::duration>(d);
}

// True once `deadline` is reached. A wait checks it first: a timed wait on a
// condition costs a sleep of the kernel's timer slack (tens of microseconds)
// even for a deadline already past, and a zero delay is asked for on every
// frame's path.
inline bool passed(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

} // namespace detail

// One value, signalled once until taken. The value slot is a bool for T = bool
// (raised means true), the pointer itself for a pointer-like T (raised means
// non-empty), and std::optional<T> for any other T. There is no reset: a value
// goes away only when popped or replaced.
template <class T>
class event_t {
public:
  using status_t = std::conditional_t<std::is_same_v<T, bool> || detail::is_pointer_like<T>::value, T,
                                      std::optional<T>>;
  // The result of `view`: bool for bool; for a pointer-like T the pointer (a
  // borrowed raw pointer for unique_ptr); for other T a copy in an optional.
  using view_t = std::conditional_t<std::is_same_v<T, bool>, bool,
                                    std::conditional_t<detail::is_pointer_like<T>::value,
                                                       typename detail::pointer_view<T>::type, std::optional<T>>>;

  event_t() = default;
  event_t(const event_t &) = delete;
  event_t &operator=(const event_t &) = delete;

  // Stores the value made from `args` (replacing one not taken yet) and wakes
  // every waiter. Ignored after `stop`. For bool, `raise()` raises true.
  template <class... Args>
  void raise(Args &&...args) {
    vt_sync::lock_t lock(mutex_);
    if (!running_) {
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if constexpr (sizeof...(Args) == 0) {
        status_ = true;
      } else {
        status_ = bool(std::forward<Args>(args)...);
      }
    } else if constexpr (detail::is_pointer_like<T>::value) {
      status_ = T(std::forward<Args>(args)...);
    } else {
      status_.emplace(std::forward<Args>(args)...);
    }
    cv_.notify_all();
  }

  // Waits until the event holds a value or is stopped and takes the value out.
  // Stopped: an empty value (false, empty pointer, empty optional), also when a
  // value was left in the slot.
  status_t pop() {
    vt_sync::lock_t lock(mutex_);
    while (running_ && !has_value_locked()) {
      cv_.wait(lock.native());
    }
    return take_locked();
  }

  // As pop(), giving up with an empty value when `delay` has passed. A zero
  // duration takes a value already there and never waits.
  template <class Rep, class Period>
  status_t pop(std::chrono::duration<Rep, Period> delay) {
    auto deadline = detail::deadline_after(delay);
    vt_sync::lock_t lock(mutex_);
    wait_until_locked(lock, deadline);
    return take_locked();
  }

  // As pop(), but the value stays in the slot.
  view_t view() {
    vt_sync::lock_t lock(mutex_);
    while (running_ && !has_value_locked()) {
      cv_.wait(lock.native());
    }
    return view_locked();
  }

  template <class Rep, class Period>
  view_t view(std::chrono::duration<Rep, Period> delay) {
    auto deadline = detail::deadline_after(delay);
    vt_sync::lock_t lock(mutex_);
    wait_until_locked(lock, deadline);
    return view_locked();
  }

  // True when the event runs and holds a value. Never waits, takes nothing.
  bool peek() {
    vt_sync::lock_t lock(mutex_);
    return running_ && has_value_locked();
  }

  // From now on raise is ignored and every wait returns at once without a value;
  // blocked waiters wake.
  void stop() {
    vt_sync::lock_t lock(mutex_);
    running_ = false;
    cv_.notify_all();
  }

  bool running() {
    vt_sync::lock_t lock(mutex_);
    return running_;
  }

private:
  bool has_value_locked() const VT_REQUIRES(mutex_) { return static_cast<bool>(status_); }

  void wait_until_locked(vt_sync::lock_t &lock, std::chrono::steady_clock::time_point deadline) VT_REQUIRES(mutex_) {
    while (running_ && !has_value_locked() && !detail::passed(deadline)) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        break;
      }
    }
  }

  status_t take_locked() VT_REQUIRES(mutex_) {
    if (!running_ || !has_value_locked()) {
      return status_t{};
    }
    status_t value = std::move(status_);
    status_ = status_t{};
    return value;
  }

  view_t view_locked() VT_REQUIRES(mutex_) {
    if (!running_ || !has_value_locked()) {
      return view_t{};
    }
    if constexpr (std::is_same_v<T, bool>) {
      return true;
    } else if constexpr (detail::is_pointer_like<T>::value) {
      if constexpr (std::is_same_v<view_t, T>) {
        return status_;
      } else {
        return status_.get();
      }
    } else {
      return status_;
    }
  }

  vt_sync::mutex_t mutex_;
  std::condition_variable cv_;
  bool running_ VT_GUARDED_BY(mutex_) = true;
  status_t status_ VT_GUARDED_BY(mutex_){};
};

// First in, first out, with a bound that is not a blocking limit: a producer
// never waits; finding the queue full, it discards every queued element and
// then appends its own.
template <class T>
class queue_t {
public:
  using status_t = std::conditional_t<detail::is_pointer_like<T>::value, T, std::optional<T>>;

  static constexpr std::uint32_t default_max_elements = 32;

  explicit queue_t(std::uint32_t max_elements = default_max_elements) : max_elements_(max_elements) {}
  queue_t(const queue_t &) = delete;
  queue_t &operator=(const queue_t &) = delete;

  // Appends the element made from `args` and wakes every waiter; on a full queue
  // everything queued is discarded first. Dropped after `stop`.
  template <class... Args>
  void raise(Args &&...args) {
    vt_sync::lock_t lock(mutex_);
    if (!running_) {
      return;
    }
    if (queue_.size() >= max_elements_) {
      queue_.clear();
    }
    queue_.emplace_back(std::forward<Args>(args)...);
    cv_.notify_all();
  }

  // Waits until an element is queued or the queue is stopped; removes and
  // returns the oldest. Stopped: an empty value.
  status_t pop() {
    vt_sync::lock_t lock(mutex_);
    while (running_ && queue_.empty()) {
      cv_.wait(lock.native());
    }
    return take_locked();
  }

  // As pop(), giving up with an empty value when `delay` has passed (a zero
  // duration never waits).
  template <class Rep, class Period>
  status_t pop(std::chrono::duration<Rep, Period> delay) {
    auto deadline = detail::deadline_after(delay);
    vt_sync::lock_t lock(mutex_);
    while (running_ && queue_.empty() && !detail::passed(deadline)) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        break;
      }
    }
    return take_locked();
  }

  // True when the queue runs and holds an element. Never waits.
  bool peek() {
    vt_sync::lock_t lock(mutex_);
    return running_ && !queue_.empty();
  }

  void stop() {
    vt_sync::lock_t lock(mutex_);
    running_ = false;
    cv_.notify_all();
  }

  bool running() {
    vt_sync::lock_t lock(mutex_);
    return running_;
  }

  // Stops the queue and hands out what was still queued, oldest first, in one
  // step: an element raised before the stop is never lost unseen.
  std::deque<T> stop_and_take() {
    vt_sync::lock_t lock(mutex_);
    running_ = false;
    cv_.notify_all();
    return std::exchange(queue_, {});
  }

  std::uint32_t max_elements() const { return max_elements_; }

private:
  status_t take_locked() VT_REQUIRES(mutex_) {
    if (!running_ || queue_.empty()) {
      return status_t{};
    }
    status_t value{std::move(queue_.front())};
    queue_.pop_front();
    return value;
  }

  const std::uint32_t max_elements_;
  vt_sync::mutex_t mutex_;
  std::condition_variable cv_;
  bool running_ VT_GUARDED_BY(mutex_) = true;
  // Oldest first; at most max_elements_ long. A deque rather than the Part's
  // contiguous sequence: the same behaviour, but taking the oldest stays O(1)
  // for queues made with a large bound.
  std::deque<T> queue_ VT_GUARDED_BY(mutex_);
};

// One-shot alarm with a status: `ring` stores the status and wakes one waiter;
// after `wait` returns the caller reads `status()`.
template <class T>
class alarm_raw_t {
public:
  using status_t = T;

  alarm_raw_t() = default;
  alarm_raw_t(const alarm_raw_t &) = delete;
  alarm_raw_t &operator=(const alarm_raw_t &) = delete;

  void ring(status_t status) {
    vt_sync::lock_t lock(mutex_);
    status_ = std::move(status);
    rung_ = true;
    cv_.notify_one();
  }

  // Blocks until the alarm has rung.
  void wait() {
    vt_sync::lock_t lock(mutex_);
    while (!rung_) {
      cv_.wait(lock.native());
    }
  }

  // True when the alarm rang before `delay` passed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> delay) {
    return wait_until(detail::deadline_after(delay));
  }

  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    vt_sync::lock_t lock(mutex_);
    while (!rung_) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        return rung_;
      }
    }
    return true;
  }

  bool rung() {
    vt_sync::lock_t lock(mutex_);
    return rung_;
  }

  // The status the alarm was rung with (a value-initialised T before).
  status_t status() {
    vt_sync::lock_t lock(mutex_);
    return status_;
  }

private:
  vt_sync::mutex_t mutex_;
  std::condition_variable cv_;
  status_t status_ VT_GUARDED_BY(mutex_){};
  bool rung_ VT_GUARDED_BY(mutex_) = false;
};

template <class T>
using alarm_t = std::shared_ptr<alarm_raw_t<T>>;

template <class T>
alarm_t<T> make_alarm() {
  return std::make_shared<alarm_raw_t<T>>();
}

class mail_raw_t;
using mail_t = std::shared_ptr<mail_raw_t>;

// A mailbox: the primitive P (an event_t or queue_t, used through its own
// operations) together with a strong reference to the hub that made it. Made
// only by a hub, always held by a shared pointer. Its destruction removes the
// first expired entry of the hub's map, then releases the hub.
template <class P>
class post_t : public P {
public:
  template <class... Args>
  explicit post_t(mail_t mail, Args &&...args) : P(std::forward<Args>(args)...), mail_(std::move(mail)) {}
  ~post_t();

  // The hub that made this post.
  const mail_t &mail() const { return mail_; }

private:
  mail_t mail_;
};

} // namespace safe

namespace mail {

// The two kinds of mailbox a mail id can name.
struct event_kind {};
struct queue_kind {};

// A mail id: its text together with the kind and element type every use of it
// asks for. The constants are in src/mail.h. Naming an id does not instantiate
// its primitive, so element types may be incomplete where an id is declared.
template <class Kind, class T>
struct id_t {
  using kind = Kind;
  using element_type = T;
  std::string_view text;
};

template <class T>
using event_id_t = id_t<event_kind, T>;
template <class T>
using queue_id_t = id_t<queue_kind, T>;

} // namespace mail

namespace safe {

// The mail hub: for a mail id, the one live post made for it. The hub owns no
// post; a post keeps the hub alive. Must be owned by a shared pointer
// (mail::make_hub).
class mail_raw_t : public std::enable_shared_from_this<mail_raw_t> {
public:
  template <class T>
  using event_t = std::shared_ptr<post_t<safe::event_t<T>>>;
  template <class T>
  using queue_t = std::shared_ptr<post_t<safe::queue_t<T>>>;

  mail_raw_t() = default;
  mail_raw_t(const mail_raw_t &) = delete;
  mail_raw_t &operator=(const mail_raw_t &) = delete;

  template <class T>
  event_t<T> event(const mail::event_id_t<T> &id) {
    return event<T>(id.text);
  }

  template <class T>
  queue_t<T> queue(const mail::queue_id_t<T> &id) {
    return queue<T>(id.text);
  }

  // The live post over an event of T for `id`, or a new running empty one.
  template <class T>
  event_t<T> event(std::string_view id) {
    return get_or_make<post_t<safe::event_t<T>>>(id);
  }

  // The live post over a queue of T (32 elements at most) for `id`, or a new one.
  template <class T>
  queue_t<T> queue(std::string_view id) {
    return get_or_make<post_t<safe::queue_t<T>>>(id, safe::queue_t<T>::default_max_elements);
  }

  // Called by a dying post: under the hub's mutex, removes the first expired
  // entry in key order (normally the dying post's own).
  void cleanup();

  // The number of map entries, live or expired (for tests).
  std::size_t size_for_test();

private:
  template <class Post, class... Args>
  std::shared_ptr<Post> get_or_make(std::string_view id, Args &&...args) {
    vt_sync::lock_t lock(mutex_);
    auto it = id_to_post_.find(id);
    if (it != id_to_post_.end()) {
      if (auto live = it->second.lock()) {
        return std::static_pointer_cast<Post>(std::move(live));
      }
    }
    auto post = std::make_shared<Post>(shared_from_this(), std::forward<Args>(args)...);
    if (it != id_to_post_.end()) {
      it->second = post;
    } else {
      id_to_post_.emplace(std::string(id), post);
    }
    return post;
  }

  vt_sync::mutex_t mutex_;
  // Byte-wise ordered; the id fixes the post's type, which is not recorded.
  std::map<std::string, std::weak_ptr<void>, std::less<>> id_to_post_ VT_GUARDED_BY(mutex_);
};

template <class P>
post_t<P>::~post_t() {
  mail_->cleanup();
}

} // namespace safe

namespace safe {

// A context shared by reference count: the first reference makes a fresh T
// and runs `start` on it, the last one runs `end` and destroys the T. Both
// run under the context's mutex, so a reference taken while the last one is
// being dropped waits until `end` has finished and then starts afresh.
//
//   safe::shared_ctx_t<capture_ctx_t> capture{start_capture, end_capture};
//   if (auto ref = capture.ref()) { ref->queue->raise(...); }
template <class T>
class shared_ctx_t {
public:
  using start_fn = std::function<int(T &)>;
  using end_fn = std::function<void(T &)>;

  // A counted reference; empty when `start` refused. Move-only.
  class ptr_t {
  public:
    ptr_t() = default;
    ptr_t(ptr_t &&other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ptr_t &operator=(ptr_t &&other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~ptr_t() { reset(); }

    void reset() {
      if (auto *owner = std::exchange(owner_, nullptr)) {
        owner->release();
      }
    }
    explicit operator bool() const { return owner_ != nullptr; }
    T *operator->() const { return &*owner_->value_; }
    T &operator*() const { return *owner_->value_; }

  private:
    friend class shared_ctx_t;
    explicit ptr_t(shared_ctx_t *owner) : owner_(owner) {}
    shared_ctx_t *owner_ = nullptr;
  };

  shared_ctx_t(start_fn start, end_fn end) : start_(std::move(start)), end_(std::move(end)) {}
  shared_ctx_t(const shared_ctx_t &) = delete;
  shared_ctx_t &operator=(const shared_ctx_t &) = delete;

  ptr_t ref() {
    vt_sync::lock_t lock(mutex_);
    if (count_ == 0) {
      value_.emplace();
      if (start_(*value_) != 0) {
        value_.reset();
        return ptr_t{};
      }
    }
    ++count_;
    return ptr_t{this};
  }

  // The references held now (for tests).
  int count_for_test() {
    vt_sync::lock_t lock(mutex_);
    return count_;
  }

private:
  void release() {
    vt_sync::lock_t lock(mutex_);
    if (--count_ == 0) {
      end_(*value_);
      value_.reset();
    }
  }

  start_fn start_;
  end_fn end_;
  vt_sync::mutex_t mutex_;
  // Engaged while count_ > 0. Reached through a reference without the lock:
  // T guards its own members.
  std::optional<T> value_;
  int count_ VT_GUARDED_BY(mutex_) = 0;
};

} // namespace safe

namespace sync_util {

// A value with its own mutex, locked as a whole whenever the value is read or
// replaced:
//
//   auto lock = display.lock();
//   if (display->expired()) { ... }
//
// `operator*` and `operator->` do not lock: the caller holds `lock()`. `load`,
// `store` and `apply` lock for the duration of the call.
template <class T, class M = vt_sync::mutex_t>
class sync_t {
public:
  using value_t = T;
  using mutex_t = M;

  template <class... Args>
  explicit sync_t(Args &&...args) : raw_(std::forward<Args>(args)...) {}
  sync_t(const sync_t &) = delete;
  sync_t &operator=(const sync_t &) = delete;

  [[nodiscard]] std::unique_lock<mutex_t> lock() { return std::unique_lock<mutex_t>(mutex_); }

  value_t *operator->() { return &raw_; }
  value_t &operator*() { return raw_; }

  // A copy of the value, read under the lock.
  value_t load() {
    std::lock_guard<mutex_t> lock(mutex_);
    return raw_;
  }

  // Replaces the value under the lock.
  template <class V>
  void store(V &&value) {
    std::lock_guard<mutex_t> lock(mutex_);
    raw_ = std::forward<V>(value);
  }

  // Runs f(value) under the lock and returns its result.
  template <class F>
  decltype(auto) apply(F &&f) {
    std::lock_guard<mutex_t> lock(mutex_);
    return std::invoke(std::forward<F>(f), raw_);
  }

  mutex_t &mutex() { return mutex_; }

private:
  mutex_t mutex_;
  // Not annotated: M need not be a capability type, and operator-> hands the
  // value out to a caller that holds lock().
  value_t raw_;
};

} // namespace sync_util
