#include "src/vm/command_runner.h"

#include "src/platform/linux/child_list.h"
#include "src/platform/linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

extern char **environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vm {

namespace {

using clock_t_ = std::chrono::steady_clock;
namespace child_list = platf::child_list;

constexpr auto slice = std::chrono::milliseconds(100);
constexpr std::size_t read_piece = 4096;

bool over(const std::stop_token &stop, clock_t_::time_point deadline) {
  return stop.stop_requested() || clock_t_::now() >= deadline;
}

// An owned descriptor.
struct fd_t {
  int fd = -1;
  fd_t() = default;
  explicit fd_t(int f) : fd(f) {}
  ~fd_t() { reset(); }
  fd_t(const fd_t &) = delete;
  fd_t &operator=(const fd_t &) = delete;
  void reset(int f = -1) {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = f;
  }
};

// A descriptor below 3 would be taken over by the child's standard streams:
// such an end moves to the lowest free descriptor from 3 on.
bool lift_above_stdio(fd_t &end) {
  if (end.fd > STDERR_FILENO) {
    return true;
  }
  const int moved = ::fcntl(end.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return false;
  }
  end.reset(moved);
  return true;
}

// The host's environment without LC_ALL, then "LC_ALL=C": programs whose
// output is parsed answer in the C locale whatever the host's session uses.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) {
      env.emplace_back(*e);
    }
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (auto &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

struct spawn_plan_t {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool ready = false;

  spawn_plan_t() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawn_plan_t() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_plan_t(const spawn_plan_t &) = delete;
  spawn_plan_t &operator=(const spawn_plan_t &) = delete;

  // /dev/null in and for errors, the pipe as standard output, nothing else
  // of the host's; the host's ignored SIGPIPE and any blocked signal do not
  // reach the program.
  bool prepare(int write_end) {
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, write_end, STDOUT_FILENO);
    rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &all);
    rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
    rc = rc ? rc : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ready = rc == 0;
    return ready;
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// waitid on the child, by its descriptor when there is one and the kernel
// takes it, else by pid. 0 with info.si_pid 0 means "still running".
int wait_child(child_handle_t &child, siginfo_t &info, int options) {
  info = {};
  if (child.pidfd >= 0) {
    const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, options);
    if (r == 0 || errno != EINVAL) {
      return r;
    }
    info = {};  // a kernel without waits by descriptor: by pid from now on
    ::close(child.pidfd);
    child.pidfd = -1;
  }
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, options);
}

void send_kill(const child_handle_t &child) {
#ifdef SYS_pidfd_send_signal
  if (child.pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0) {
    return;
  }
#endif
  ::kill(child.pid, SIGKILL);
}

// Wakes the collecting loop's poll when a stop is requested, so that a stop
// is acted on at once rather than at the next slice.
class stop_wake_t {
public:
  explicit stop_wake_t(const std::stop_token &stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(stop, [this] { wake(); }) {}
  int fd() const { return fd_.fd; }

private:
  void wake() const {
    if (fd_.fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd_.fd, &one, sizeof one);
    }
  }
  fd_t fd_;  // before the callback: it goes after the callback is gone
  std::stop_callback<std::function<void()>> callback_;
};

enum class step_e { go_on, success, failure };

// One non-blocking exit test with reaping, under the list's lock.
step_e exit_test(child_handle_t &child, bool output_ended, bool &exited_cleanly) {
  child_list::guard_t guard(child_list::lock);
  siginfo_t info;
  if (wait_child(child, info, WEXITED | WNOHANG) < 0) {
    if (errno == EINTR) {
      return step_e::go_on;
    }
    if (errno == ECHILD) {
      // Someone else collected it: its status is lost, so the run fails.
      child_list::remove(child.pid);
      child.pid = -1;
    }
    return step_e::failure;
  }
  if (info.si_pid == 0) {
    return step_e::go_on;
  }
  child_list::remove(child.pid);
  child.pid = -1;
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    return step_e::failure;
  }
  exited_cleanly = true;
  return output_ended ? step_e::success : step_e::go_on;
}

// What to do after reading the pipe once.
enum class after_read_e { read_again, exit_test, wait, success, failure };

after_read_e read_output(int fd, std::string &output, bool &output_ended, bool exited_cleanly) {
  char buffer[read_piece];
  const auto n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    if (output.size() + static_cast<std::size_t>(n) > command_output_limit) {
      return after_read_e::failure;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    return after_read_e::read_again;
  }
  if (n == 0) {
    output_ended = true;
    return exited_cleanly ? after_read_e::success : after_read_e::exit_test;
  }
  if (errno == EAGAIN || errno == EINTR) {
    return exited_cleanly ? after_read_e::wait : after_read_e::exit_test;
  }
  return after_read_e::failure;
}

// Waits for output, the child's end or a stop, at most a slice and never
// past the deadline.
bool wait_for_event(int read_fd, const child_handle_t &child, int stop_fd, clock_t_::time_point deadline) {
  pollfd fds[3];
  nfds_t count = 0;
  if (read_fd >= 0) {
    fds[count++] = {read_fd, POLLIN, 0};
  }
  if (child.pid > 0 && child.pidfd >= 0) {
    fds[count++] = {child.pidfd, POLLIN, 0};
  }
  if (stop_fd >= 0) {
    fds[count++] = {stop_fd, POLLIN, 0};
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_t_::now());
  const auto timeout = std::clamp(left, std::chrono::milliseconds(0), slice);
  const int r = ::poll(fds, count, static_cast<int>(timeout.count()));
  if (r < 0) {
    return errno == EINTR;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents & POLLNVAL) {
      return false;
    }
  }
  return true;
}

// Spawns under the list's lock, waiting for it in slices so that the stop
// request and the deadline are tested in between.
bool spawn_recorded(const std::string &program, std::vector<char *> &argv, std::vector<char *> &envp,
                    spawn_plan_t &plan, const std::stop_token &stop, clock_t_::time_point deadline,
                    child_handle_t &child) {
  while (true) {
    if (over(stop, deadline)) {
      return false;
    }
    if (child_list::lock.try_lock_until(std::min(clock_t_::now() + slice, deadline))) {
      break;
    }
  }
  try {
    child_list::reserve_one();
  } catch (...) {
    child_list::lock.unlock();
    return false;
  }
  pid_t pid = -1;
  if (over(stop, deadline) ||
      posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data()) != 0) {
    child_list::lock.unlock();
    return false;
  }
  child_list::add_waited(pid);
  child.pid = pid;
  child.pidfd = open_pidfd(pid);
  child_list::lock.unlock();
  return true;
}

// Reads until the output ends and the child has exited, both in time: a
// program that closed its output early is still waited for, one that exited
// is still read until its output ends.
command_result_t collect(int read_fd, child_handle_t &child, const std::stop_token &stop,
                         clock_t_::time_point deadline) {
  const stop_wake_t wake(stop);
  std::string output;
  bool output_ended = false, exited_cleanly = false;
  while (!over(stop, deadline)) {
    if (!output_ended) {
      const auto next = read_output(read_fd, output, output_ended, exited_cleanly);
      if (next == after_read_e::read_again) {
        continue;
      }
      if (next == after_read_e::success || next == after_read_e::failure) {
        return next == after_read_e::success ? command_result_t(std::move(output)) : std::nullopt;
      }
      if (next == after_read_e::exit_test && child.pid > 0) {
        const auto step = exit_test(child, output_ended, exited_cleanly);
        if (step != step_e::go_on) {
          return step == step_e::success ? command_result_t(std::move(output)) : std::nullopt;
        }
      }
    } else if (child.pid > 0) {
      const auto step = exit_test(child, output_ended, exited_cleanly);
      if (step != step_e::go_on) {
        return step == step_e::success ? command_result_t(std::move(output)) : std::nullopt;
      }
    }
    if (!wait_for_event(output_ended ? -1 : read_fd, child, wake.fd(), deadline)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace

std::chrono::milliseconds run_command_margin(std::int64_t timeout_ms) {
  return std::chrono::milliseconds(timeout_ms >= 400 ? 100 : timeout_ms / 4);
}

command_result_t run_command(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                             std::int64_t timeout_ms) {
  const auto has_nul = [](const std::string &s) { return s.find('\0') != std::string::npos; };
  if (program.empty() || program.front() != '/' || has_nul(program) || timeout_ms < 1 || timeout_ms > 10000 ||
      std::any_of(args.begin(), args.end(), has_nul)) {
    return std::nullopt;
  }
  const auto deadline = clock_t_::now() + std::chrono::milliseconds(timeout_ms) - run_command_margin(timeout_ms);
  return run_process(program, args, std::move(stop), deadline);
}

command_result_t run_process(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                             std::chrono::steady_clock::time_point deadline) {
  if (over(stop, deadline)) {
    return std::nullopt;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto env_text = child_environment();
  auto argv = c_strings(argv_text);
  auto envp = c_strings(env_text);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  fd_t read_end(ends[0]), write_end(ends[1]);
  if (!lift_above_stdio(read_end) || !lift_above_stdio(write_end) ||
      ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  spawn_plan_t plan;
  if (!plan.prepare(write_end.fd)) {
    return std::nullopt;
  }
  child_handle_t child;
  if (!spawn_recorded(program, argv, envp, plan, stop, deadline, child)) {
    return std::nullopt;
  }
  write_end.reset();  // the end of file comes once the child's copy goes
  auto result = collect(read_end.fd, child, stop, deadline);
  kill_and_reap(child);
  return result;
}

void kill_and_reap(child_handle_t &child) noexcept {
  const auto close_fd = [&child] {
    if (child.pidfd >= 0) {
      ::close(child.pidfd);
      child.pidfd = -1;
    }
  };
  if (child.pid <= 0) {
    close_fd();
    return;
  }
  siginfo_t info;
  int r;
  do {
    r = wait_child(child, info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == ECHILD) {
    child_list::guard_t guard(child_list::lock);
    child_list::remove(child.pid);
    child.pid = -1;
    close_fd();
    return;
  }
  bool ended = false;
  if (r == 0) {
    if (info.si_pid == 0) {
      send_kill(child);
    }
    do {
      r = wait_child(child, info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    ended = r == 0 || errno == ECHILD;
  }
  child_list::guard_t guard(child_list::lock);
  if (ended) {
    do {
      r = wait_child(child, info, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    child_list::remove(child.pid);
  } else {
    // It cannot be waited for here: the collector takes it once it can.
    // Its entry exists, so changing it allocates nothing.
    try {
      child_list::add_released(child.pid);
    } catch (...) {
    }
  }
  child.pid = -1;
  close_fd();
}

void reap_children() {
  platf::reap_released_children();
}

} // namespace vm
