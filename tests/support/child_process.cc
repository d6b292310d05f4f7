/*
 * Runs a program with its standard streams on pipes and lets a test follow it. The constructor
 * forks and starts one reader thread per output stream; these append to out_ and err_ under mutex_
 * and wake waiting calls through cv_. wait() reaps the program and records exit_, after which no
 * more signals are sent. The process ID, exit_ and the input descriptor have no lock, so one
 * thread should drive an object. The destructor stops the program before it joins the readers.
 */
#include "support/child_process.h"

#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace vt::test {

namespace {

std::vector<std::string> merged_environment(const child_process_t::env_t &changes) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      // Only the first equals sign splits: "A=b=c" becomes A with the value "b=c".
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto &[name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto &[name, value] : env) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve, and
// the list must end with a null pointer.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

} // namespace

child_process_t::child_process_t(std::vector<std::string> argv, env_t env, std::string cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork: the child of a threaded process must not allocate, as another thread
  // may have held the allocator's lock.
  auto envp_strings = merged_environment(env);
  auto envp = c_strings(envp_strings);
  auto args = c_strings(argv);

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive execve while the original
    // pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    // _exit leaves the exit handlers and unflushed buffers copied from the test program alone.
    // wait() reports 127 as an ordinary exit code.
    _exit(127);
  }
  // The readers would never see end of file while the parent held the write ends.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, err_); });
}

child_process_t::~child_process_t() {
  stop();
  close_stdin();
  if (out_reader_.joinable()) {
    out_reader_.join();
  }
  if (err_reader_.joinable()) {
    err_reader_.join();
  }
}

void child_process_t::read_loop(int fd, std::string &sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    std::lock_guard lock(mutex_);
    sink.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // At 0 both streams have ended, and wait_for_output() and drain_output() stop waiting.
  --open_streams_;
  cv_.notify_all();
}

void child_process_t::write_stdin(const std::string &text) {
  std::size_t done = 0;
  while (stdin_fd_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

void child_process_t::close_stdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::string child_process_t::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string child_process_t::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool child_process_t::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also ends when both streams close, so the text is looked for once more. It must lie
  // within one stream.
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || open_streams_ == 0;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

bool child_process_t::wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) const {
  return vt::test::wait_for_port(port, timeout);
}

void child_process_t::drain_output(std::chrono::milliseconds timeout) {
  // A program's children may keep the pipes open after it ended: wait only
  // a bounded time for the rest of its output.
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return open_streams_ == 0; });
}

void child_process_t::send_signal(int sig) const {
  // Once the program is reaped, its process ID may belong to another process.
  if (pid_ > 0 && !exit_) {
    kill(pid_, sig);
  }
}

std::optional<exit_t> child_process_t::wait(std::chrono::milliseconds timeout) {
  // A program can be reaped only once, so later calls return the recorded result.
  if (exit_) {
    return exit_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_t e;
      if (WIFEXITED(status)) {
        e.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
      }
      exit_ = e;
      drain_output(std::chrono::seconds(2));
      return exit_;
    }
    // The time is checked after waitpid, so even a zero time-out looks once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

exit_t child_process_t::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) {
    return {};
  }
  send_signal(SIGTERM);
  if (auto e = wait(grace)) {
    return *e;
  }
  send_signal(SIGKILL);
  return wait(std::chrono::seconds(10)).value_or(exit_t{});
}

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: ":/bin" tries "./name" first.
    const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string built_program(const std::string &relative) {
  return std::string(VT_TEST_BINARY_DIR) + "/" + relative;
}

} // namespace vt::test
