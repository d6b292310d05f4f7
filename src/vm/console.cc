/*
 * Builds the command line and environment for opening a domain's console in virt-manager, and
 * starts such a launch as a process that the host need not wait for. The launch passes from
 * console_launch to launch_detached, which prepares all strings and pointer arrays before forking
 * twice. The grandchild then sheds the host's session, descriptors and signal state and tries each
 * candidate path in turn.
 */
#include "src/vm/console.h"

#include "src/vm/seams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace vm {

namespace {

// Old entries go first, so the name ends up in the list once. The prefix includes the "=", so
// setting DISPLAY leaves a DISPLAY_X entry alone.
void set_env(std::vector<std::string> &env, const std::string &name, const std::string &value) {
  const auto prefix = name + "=";
  std::erase_if(env, [&](const std::string &entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + value);
}

// The candidates execvp would try, worked out before forking: execvp itself
// may allocate, which a child of a threaded process must not.
std::vector<std::string> program_paths(const std::string &program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> paths;
  std::size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry, which stands for the current
  // directory: "/a::/b:" gives /a/p, ./p, /b/p and ./p for program p.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const auto dir = dirs.substr(start, end - start);
    paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = end + 1;
  }
  return paths;
}

// The pointers borrow from the strings, so texts must outlive the result and stay unchanged.
std::vector<char *> pointers(const std::vector<std::string> &texts) {
  std::vector<char *> out;
  out.reserve(texts.size() + 1);
  for (const auto &t : texts) {
    out.push_back(const_cast<char *>(t.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// The second child: async-signal-safe calls only.
[[noreturn]] void become_program(const std::vector<char *> &paths, char *const *argv, char *const *envp) {
  ::setsid();
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      ::close(fd);
    }
  }
  // The host ignores SIGPIPE, which a new program would otherwise inherit.
  ::signal(SIGPIPE, SIG_DFL);
  // A blocked-signal mask survives execve, so it is emptied here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // If the host ran with a standard stream closed, open may return 0, 1 or 2, and closing that
    // would undo the redirection.
    if (null_fd > 2) {
      ::close(null_fd);
    }
  }
  // execve returns only on failure, so the loop moves on to the next candidate.
  for (char *path : paths) {
    if (path) {
      ::execve(path, argv, envp);
    }
  }
  ::_exit(127);
}

} // namespace

console_launch_t console_launch(const std::string &domain_name) {
  console_launch_t launch;
  launch.argv = {"virt-manager", "--connect", seams::libvirt_uri(), "--show-domain-console", domain_name};
  for (char **entry = environ; entry && *entry; ++entry) {
    launch.env.emplace_back(*entry);
  }
  const char *home = std::getenv("HOME");
  set_env(launch.env, "DISPLAY", ":0");
  set_env(launch.env, "XAUTHORITY", std::string(home ? home : "") + "/.Xauthority");
  set_env(launch.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/" + std::to_string(::getuid()) + "/bus");
  return launch;
}

bool launch_detached(const console_launch_t &launch) {
  const auto path_texts = program_paths(launch.argv.empty() ? std::string() : launch.argv.front());
  const auto paths = pointers(path_texts);
  const auto argv = pointers(launch.argv);
  const auto envp = pointers(launch.env);
  // The first child exits at once and is reaped below; the orphaned second one is reaped by its
  // new parent, leaving the host no zombie.
  const pid_t first = ::fork();
  if (first < 0) {
    return false;
  }
  if (first == 0) {
    // _Fork runs no fork handlers: safe in the child of a threaded process.
    const pid_t second = ::_Fork();
    if (second == 0) {
      become_program(paths, argv.data(), envp.data());
    }
    ::_exit(second < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

} // namespace vm
