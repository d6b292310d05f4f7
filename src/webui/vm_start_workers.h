// The start of a VM behind POST /api/vms/ID/start, done after the answer
// went out: a console start, or a GPU start that may first have to shut down
// the same VM running without its GPU (a graceful stop, up to 90 polls a
// second apart, then a forced one, up to 15 more) before the VM manager hands
// the GPU over.
//
// Every worker is tracked: it runs on a thread of start_workers_t with a
// stop token, which ends its waits at once; stop_vm_start_workers() (the
// host's shutdown) raises the tokens and joins the threads. A worker's
// longest step without a wait is one VM manager call (the preflight script's
// 8 seconds at most), inside the host's 10-second forced-shutdown bound. A
// worker reports only through the log, and an exception in it is caught and
// logged ("VM start worker failed: ").
//
// Threads: launch() on the web server's thread; the workers on their own.
#pragma once

#include "src/core/thread_annotations.h"
#include "src/vm/preflight.h"
#include "src/vm/vm_types.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace vm {
class VmManager;
}

namespace confighttp {

// What a worker is to do, copied into its thread.
struct start_job_t {
  std::int32_t vm_id = -1;
  bool with_gpu = true;
  std::string expected_uuid;       // empty: no identity check
  bool restart_confirmed = false;  // "allow_vm_restart": a VM running without its GPU may be shut down
};

// What a worker asks of the VM side (the VM manager's calls for the host),
// and its clock.
struct start_calls_t {
  std::function<vm::preflight_result_t(std::int32_t, const std::string &)> preflight;
  std::function<vm::vm_state_e(std::int32_t)> state;
  std::function<bool(std::int32_t)> has_gpu;
  std::function<bool(std::int32_t, bool forced, const std::string &)> stop;
  std::function<bool(std::int32_t, bool with_gpu, const std::string &)> start;
  std::function<std::string()> last_error;
  // The VM list holds this VM id with this domain UUID.
  std::function<bool(std::int32_t, const std::string &)> identity_current;
  // One poll interval; false when the stop token ended it early.
  std::function<bool(std::stop_token)> pause;
};

inline constexpr int graceful_stop_polls = 90;
inline constexpr int forced_stop_polls = 15;

// The VM manager's calls, with a one-second pause that a stop request ends.
start_calls_t manager_start_calls(vm::VmManager &manager);

// The calls the start route gives its workers: the host's VM manager's, as
// changed by the test hook below when one is set.
start_calls_t host_start_calls();
// Tests only: a change to the host's calls (a test clock, a daemon that
// cannot do a graceful stop); empty for none.
void set_start_calls_for_test(std::function<start_calls_t(start_calls_t)> change);

// The worker's steps on the calling thread. Returns when the VM was started
// or handed to the VM-start unit, or at the first check that fails, or when
// the token is raised during a wait.
void run_start_worker(const start_job_t &job, const start_calls_t &calls, std::stop_token stop);

// The running workers.
class start_workers_t {
public:
  ~start_workers_t();
  // Runs the job on a new tracked thread; false (logged) once stop_all ran
  // or when no thread can be made.
  bool launch(start_job_t job, start_calls_t calls) VT_EXCLUDES(mutex_);
  // Raises every worker's token and joins them; later launches are refused.
  void stop_all() VT_EXCLUDES(mutex_);
  // Workers whose thread has not ended yet.
  std::size_t running() VT_EXCLUDES(mutex_);

private:
  struct worker_t {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished() VT_REQUIRES(mutex_);

  vt_sync::mutex_t mutex_;
  std::list<worker_t> workers_ VT_GUARDED_BY(mutex_);
  bool stopping_ VT_GUARDED_BY(mutex_) = false;
};

// The host's workers.
start_workers_t &start_workers();
// The host's shutdown: stops and joins the host's workers.
void stop_vm_start_workers();

} // namespace confighttp
