// Clang thread-safety annotations. Under g++ they expand to nothing; the clang
// build checks them with -Wthread-safety. libstdc++'s std::mutex carries no
// capability, so annotated code locks vt_sync::mutex_t through vt_sync::lock_t.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define VT_CAPABILITY(x) VT_THREAD_ANNOTATION(capability(x))
#define VT_SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define VT_GUARDED_BY(x) VT_THREAD_ANNOTATION(guarded_by(x))
#define VT_PT_GUARDED_BY(x) VT_THREAD_ANNOTATION(pt_guarded_by(x))
#define VT_REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT_EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VT_ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT_RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VT_TRY_ACQUIRE(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VT_ACQUIRED_BEFORE(...) VT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VT_NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vt_sync {

// A std::mutex the analysis can see.
class VT_CAPABILITY("mutex") mutex_t {
public:
  void lock() VT_ACQUIRE() { m_.lock(); }
  void unlock() VT_RELEASE() { m_.unlock(); }
  bool try_lock() VT_TRY_ACQUIRE(true) { return m_.try_lock(); }
  std::mutex &native() { return m_; }

private:
  std::mutex m_;
};

// Scoped lock over mutex_t that a condition variable can wait with.
class VT_SCOPED_CAPABILITY lock_t {
public:
  explicit lock_t(mutex_t &m) VT_ACQUIRE(m) : lock_(m.native()) {}
  ~lock_t() VT_RELEASE() {}
  std::unique_lock<std::mutex> &native() { return lock_; }

private:
  std::unique_lock<std::mutex> lock_;
};

} // namespace vt_sync
