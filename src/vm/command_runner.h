// Running an outside program for the VM side (virsh, the GPU-start preflight,
// the VM-start unit): one program from an argument vector, never through a
// shell, its standard output collected, a deadline enforced. Only a program
// that exits normally with status 0 in time gives a result; every other
// outcome (a start failure, another status, a signal, the deadline, a stop
// request, more output than the limit) is the same plain failure, and the
// program is dead and reaped when the call returns.
//
// The runner's children and the children the application launcher let go
// share one list and one lock (src/platform/linux/child_list.h): a child is
// recorded in the same locked step as its spawn and removed in the same
// locked step as its reap, so reap_children() never takes a child whose exit
// status a runner call still needs. Nothing here waits for "any child".
//
// Every function may be called from any thread, concurrently; none logs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vm {

// Every byte the program wrote to its standard output, unchanged, when it
// exited with status 0 in time; nothing otherwise. Standard error is dropped.
using command_result_t = std::optional<std::string>;

// The most standard output a run keeps; one byte more fails the run.
inline constexpr std::size_t command_output_limit = 65536;

// Checks the request and runs it with a deadline of now + the time-out minus
// a margin (run_command_margin). Nothing is started when the program path is
// empty, not absolute or holds a NUL, when an argument holds a NUL (empty
// arguments are fine), or when the time-out lies outside 1..10000 ms.
command_result_t run_command(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                             std::int64_t timeout_ms);

// What run_command keeps back of a time-out for killing and reaping: 100 ms
// from 400 ms on, a quarter below (integer milliseconds).
std::chrono::milliseconds run_command_margin(std::int64_t timeout_ms);

// Runs the program once: argv[0] is the path itself (no PATH search), then
// the arguments. The child gets the host's environment without LC_ALL and
// with "LC_ALL=C" as its last entry, /dev/null as standard input and error,
// no other descriptor of the host, and the host's process group; signal
// dispositions and mask are the defaults. A stop request (an empty token
// never asks) or the deadline kills it with SIGKILL at once.
command_result_t run_process(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                             std::chrono::steady_clock::time_point deadline);

// One runner call's child: its pid (-1 when none, or once reaped) and a
// process descriptor for it (-1 when the kernel gave none).
struct child_handle_t {
  pid_t pid = -1;
  int pidfd = -1;
};

// Makes sure the child is dead and reaped, takes it off the shared list and
// closes its descriptor. A child that cannot be waited for is handed to the
// collector of reap_children() instead of being forgotten. Never throws.
void kill_and_reap(child_handle_t &child) noexcept;

// Collects the host's exited children that nobody waits for (those the
// launcher let go); a runner's children and every child a handle owns are
// left alone. Returns at once while a runner holds the shared list's lock.
void reap_children();

} // namespace vm
