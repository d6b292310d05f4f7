/*
 * Runs VM starts on tracked background threads and ends them early when the host shuts down.
 * launch() moves a job and its calls into a thread, where run_start_worker() either starts a
 * console VM at once or goes through preflight, the shutdown of a VM running without its GPU, and
 * the GPU start. These steps reach the VM side only through start_calls_t, so they can run on
 * scripted calls. The domain can be replaced during a wait, so its identity is asked for again
 * while waiting and before the start. The thread list and the shutdown flag share one mutex.
 */
#include "src/webui/vm_start_workers.h"

#include "src/core/logging.h"
#include "src/vm/vm_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace confighttp {

namespace {

// Still the domain the browser meant (always so without an expected UUID).
bool same_vm(const start_job_t &job, const std::string &uuid, const start_calls_t &calls) {
  return uuid.empty() || calls.identity_current(job.vm_id, uuid);
}

enum class wait_e { stopped, gave_up, ended };

// Polls until the VM is off: `polls` times at most, one pause apart. Ends
// the worker (ended) when the domain changed, the VM is in error or the
// token was raised.
wait_e wait_until_stopped(const start_job_t &job, const std::string &uuid, int polls, const start_calls_t &calls,
                          std::stop_token stop) {
  for (int i = 0; i < polls; ++i) {
    // The state is read before the identity, so a VM that is off ends the wait as stopped even
    // when the domain has changed; same_vm() is asked again before the start.
    const auto state = calls.state(job.vm_id);
    if (state == vm::vm_state_e::stopped) {
      return wait_e::stopped;
    }
    if (!same_vm(job, uuid, calls) || state == vm::vm_state_e::error) {
      return wait_e::ended;
    }
    if (!calls.pause(stop)) {
      return wait_e::ended;
    }
  }
  // The loop reads the state before each pause, so the last pause needs one more look: with 90
  // polls, a VM that goes off during the 90th pause still counts as stopped and is not forced.
  return calls.state(job.vm_id) == vm::vm_state_e::stopped ? wait_e::stopped : wait_e::gave_up;
}

// A VM running without its GPU is shut down for the GPU start: gracefully,
// then by force. True when it is off and the start may follow.
bool stop_for_passthrough(const start_job_t &job, const std::string &uuid, const start_calls_t &calls,
                          std::stop_token stop) {
  const auto vm = "VM " + std::to_string(job.vm_id);
  if (!job.restart_confirmed) {
    // The forced stop would lose the guest's unsaved work.
    BOOST_LOG(logging::warning) << vm << " is running without the GPU; restart not confirmed";
    return false;
  }
  BOOST_LOG(logging::info) << vm << " is running without the GPU; stopping it for passthrough start";
  if (!calls.stop(job.vm_id, false, uuid)) {
    return false;
  }
  auto waited = wait_until_stopped(job, uuid, graceful_stop_polls, calls, stop);
  if (waited == wait_e::ended || !same_vm(job, uuid, calls)) {
    return false;
  }
  if (waited == wait_e::gave_up) {
    BOOST_LOG(logging::warning) << vm << " did not shut down gracefully; forcing";
    if (!calls.stop(job.vm_id, true, uuid)) {
      return false;
    }
    waited = wait_until_stopped(job, uuid, forced_stop_polls, calls, stop);
    if (waited == wait_e::ended) {
      return false;
    }
    if (waited == wait_e::gave_up) {
      BOOST_LOG(logging::error) << vm << " could not be stopped for GPU passthrough start";
      return false;
    }
  }
  return true;
}

void start_with_gpu(const start_job_t &job, const start_calls_t &calls, std::stop_token stop) {
  const auto &uuid = job.expected_uuid;
  if (!same_vm(job, uuid, calls)) {
    return;
  }
  // Asked before anything is stopped, so a GPU that cannot be handed over leaves the running VM
  // up.
  const auto preflight = calls.preflight(job.vm_id, uuid);
  if (!preflight.status) {
    BOOST_LOG(logging::warning) << "GPU preparation blocked before VM shutdown: " << preflight.code << ": "
                                << preflight.message;
    return;
  }
  if (preflight.already_assigned || (preflight.requires_vm_restart && !job.restart_confirmed)) {
    return;
  }
  if (calls.state(job.vm_id) == vm::vm_state_e::running && !calls.has_gpu(job.vm_id) &&
      !stop_for_passthrough(job, uuid, calls, stop)) {
    return;
  }
  // A wait that finds the VM off returns stopped even if the token was raised meanwhile, and a
  // forced stop returns without a last identity check, so both are asked here.
  if (stop.stop_requested() || !same_vm(job, uuid, calls)) {
    return;
  }
  if (!calls.start(job.vm_id, true, uuid)) {
    BOOST_LOG(logging::error) << "VM start failed: " << calls.last_error();
  }
}

} // namespace

start_calls_t manager_start_calls(vm::VmManager &manager) {
  start_calls_t calls;
  calls.preflight = [&manager](std::int32_t id, const std::string &uuid) { return manager.gpu_start_preflight(id, uuid); };
  calls.state = [&manager](std::int32_t id) { return manager.vm_state(id); };
  calls.has_gpu = [&manager](std::int32_t id) { return manager.vm_has_gpu_hostdev(id); };
  calls.stop = [&manager](std::int32_t id, bool forced, const std::string &uuid) {
    return manager.stop_vm(id, forced, uuid);
  };
  calls.start = [&manager](std::int32_t id, bool with_gpu, const std::string &uuid) {
    return manager.start_vm(id, with_gpu, uuid);
  };
  calls.last_error = [&manager] { return manager.last_error(); };
  // The first entry with this id decides. An id that is no longer listed counts as a changed
  // identity, so a job for a deleted VM ends.
  calls.identity_current = [&manager](std::int32_t id, const std::string &uuid) {
    for (const auto &info : manager.list_vms()) {
      if (info.vm_id == id) {
        return info.uuid == uuid;
      }
    }
    return false;
  };
  calls.pause = [](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition variable and the predicate stays false, so the wait ends
    // only after the full second or when the token is raised; a spurious wake-up goes back to
    // waiting.
    woken.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    return !stop.stop_requested();
  };
  return calls;
}

namespace {
vt_sync::mutex_t test_change_mutex;
std::function<start_calls_t(start_calls_t)> test_change VT_GUARDED_BY(test_change_mutex);
} // namespace

start_calls_t host_start_calls() {
  auto calls = manager_start_calls(vm::VmManager::instance());
  vt_sync::lock_t lock(test_change_mutex);
  return test_change ? test_change(std::move(calls)) : calls;
}

void set_start_calls_for_test(std::function<start_calls_t(start_calls_t)> change) {
  vt_sync::lock_t lock(test_change_mutex);
  test_change = std::move(change);
}

void run_start_worker(const start_job_t &job, const start_calls_t &calls, std::stop_token stop) {
  if (!job.with_gpu) {
    if (!same_vm(job, job.expected_uuid, calls)) {
      return;
    }
    if (!calls.start(job.vm_id, false, job.expected_uuid)) {
      BOOST_LOG(logging::error) << "VM start failed: " << calls.last_error();
    }
    return;
  }
  start_with_gpu(job, calls, stop);
}

start_workers_t::~start_workers_t() { stop_all(); }

void start_workers_t::reap_finished() {
  workers_.remove_if([](worker_t &w) { return w.done->load(); });  // a finished thread joins at once
}

bool start_workers_t::launch(start_job_t job, start_calls_t calls) {
  vt_sync::lock_t lock(mutex_);
  reap_finished();
  if (stopping_) {
    BOOST_LOG(logging::warning) << "VM " << job.vm_id << " is not started: the host is shutting down";
    return false;
  }
  // Shared by the thread and its list entry, since the thread may finish before the entry is in
  // the list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers_.push_back({std::jthread([job = std::move(job), calls = std::move(calls), done](std::stop_token stop) {
                          try {
                            run_start_worker(job, calls, stop);
                          } catch (const std::exception &e) {
                            BOOST_LOG(logging::error) << "VM start worker failed: " << e.what();
                          } catch (...) {
                            BOOST_LOG(logging::error) << "VM start worker failed";
                          }
                          // Set after both handlers, so a failed job is reaped too. It must stay
                          // the last step: reap_finished() joins while holding mutex_ and counts
                          // on the thread being about to end.
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error &e) {
    BOOST_LOG(logging::error) << "VM start worker could not be made: " << e.what();
    return false;
  }
  return true;
}

void start_workers_t::stop_all() {
  std::list<worker_t> stopping;
  {
    vt_sync::lock_t lock(mutex_);
    stopping_ = true;
    // The list is emptied under the lock but joined outside it, so running() and launch() need not
    // wait for a worker's last call. Setting the flag in the same locked block keeps a launch from
    // adding a thread that this call would miss.
    stopping.swap(workers_);
  }
  // Every token goes up before the first join, so the waits end together and not one after
  // another.
  for (auto &w : stopping) {
    w.thread.request_stop();
  }
  // The jthreads join as the list goes.
}

std::size_t start_workers_t::running() {
  vt_sync::lock_t lock(mutex_);
  reap_finished();
  return workers_.size();
}

start_workers_t &start_workers() {
  static start_workers_t workers;
  return workers;
}

void stop_vm_start_workers() { start_workers().stop_all(); }

} // namespace confighttp
