/*
 * Runs one program to its end and returns its exit code, with a failed spawn, a failed wait and
 * death by a signal all reported as -1.
 */
#include "gpu_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>

extern char **environ;

namespace gpu_tool {

int run_program(const std::string &path, const std::vector<std::string> &args, bool discard_stderr) {
  // What we printed so far must come before anything the child prints.
  std::cout.flush();
  std::cerr.flush();

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const auto &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  // posix_spawn finds the end of the argument list by this null entry.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A child that exits with 3 gives 3; one killed by a signal has no exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace gpu_tool
