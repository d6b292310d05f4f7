// A VM's graphical console on the host's desktop: virt-manager, started
// detached so that it outlives the request and never becomes a child the
// host has to reap.
//
// Everything the new process needs (argument vector, environment, the
// places to look for the program) is built before forking; the children run
// only async-signal-safe calls, so a launch is safe while other threads hold
// locks or allocate. The first child forks the second and ends at once; the
// host waits for the first only. The second leads a new session, has
// /dev/null on 0-2 and no other descriptor of the host.
//
// Any thread.
#pragma once

#include <string>
#include <vector>

namespace vm {

struct console_launch_t {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value
};

// virt-manager --connect URI --show-domain-console NAME, in the host's
// environment with DISPLAY ":0", XAUTHORITY HOME + "/.Xauthority" and the
// user's session bus address set.
console_launch_t console_launch(const std::string &domain_name);

// False only when the first fork failed; a failure of the second fork or of
// starting the program is not seen here.
bool launch_detached(const console_launch_t &launch);

} // namespace vm
