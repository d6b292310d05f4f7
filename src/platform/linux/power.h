// Restarting the host and powering the machine off.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace platf {

struct os_release_t {
  bool automated_shutdown_supported = false;
  std::string distribution_id;
};

// The record of /etc/os-release, read once per process (thread-safe) and cached.
const os_release_t &os_release_info();
bool automated_shutdown_supported();
std::string distribution_id();

// The record for an os-release text: the ID value when it names a supported
// distribution, else the ID_LIKE value when that does, else unsupported with ID.
os_release_t parse_os_release(std::istream &in);

// True when one of the blank-separated words of the value, lower-cased, is
// "ubuntu" or "linuxmint".
bool is_supported_distribution(const std::string &value);

// The argument vectors tried in order to power the machine off.
const std::vector<std::vector<std::string>> &power_off_commands();

// Runs each command in turn, its program looked up in `path_var`, until one
// exits with 0; true then. Output goes to /dev/null; each command is waited for.
bool run_power_off_commands(const std::vector<std::vector<std::string>> &commands,
                            const std::string &path_var);

// Powers the machine off when the distribution supports it; true when a
// command was accepted. Blocks until the commands have ended.
bool shutdown_host();

// What a restart needs of the core runtime. The defaults take the exit request
// and the argument vector from lifecycle; main adds the supervisor's two.
struct restart_hooks_t {
  std::function<bool()> supervised;                      // a supervisor channel is active
  std::function<void(const std::string &)> send_intent;  // "restart" to the supervisor
  std::function<void(int, bool)> request_exit;           // exit code, asynchronous
  std::function<std::vector<std::string>()> argv;        // the host's argument vector
};
restart_hooks_t default_restart_hooks();
void set_restart_hooks(restart_hooks_t hooks);

// Restarts the host: through the supervisor when there is one, else by
// re-executing the program when the process exits. Returns at once.
void restart();

// At-exit handler: re-executes /proc/self/exe with the saved argument vector.
void restart_on_exit();

// Replaces the final close-descriptors-and-execv step (tests only).
using exec_fn_t = std::function<void(const std::string &path, const std::vector<std::string> &argv)>;
void set_exec_for_test(exec_fn_t exec);

} // namespace platf
