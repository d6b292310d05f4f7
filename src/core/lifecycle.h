// Process-wide lifecycle: the saved argument vector, the exit request that
// other threads make, and the signal dispatch of the process entry.
#pragma once

#include <atomic>
#include <functional>

namespace lifecycle {

// Written once, by the first request_exit; read by main at the end.
extern std::atomic<int> exit_code;

void save_argv(char **argv);
char **argv();

// Stores `code` unless one is stored already and raises SIGINT in the calling
// thread; the shutdown itself is main's.
void request_exit(int code);

// SIGTRAP: the last resort of a shutdown that hangs.
void debug_trap();

// SIGINT and SIGTERM run their operations on a dispatcher thread, not in the
// signal context, because the operations log, lock and free. The signal
// handler only writes the signal number to a pipe.
class signal_dispatcher_t {
public:
  signal_dispatcher_t();
  ~signal_dispatcher_t();  // restores the default actions, then joins
  signal_dispatcher_t(const signal_dispatcher_t &) = delete;
  signal_dispatcher_t &operator=(const signal_dispatcher_t &) = delete;

  // Registers `op` for `sig` when it has none yet, and installs the handler.
  void add(int sig, std::function<void()> op);

private:
  void run();
  struct impl_t;
  impl_t *impl_;
};

// SIGSEGV: two lines written with async-signal-safe calls, then the default
// action, so the process ends as a crash does.
void install_crash_handler();

} // namespace lifecycle
