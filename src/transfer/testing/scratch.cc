/*
 * Gives the tests plain file-system actions and a way to run code in a second process. The file
 * helpers throw std::runtime_error or a filesystem exception where they check for failure, so a
 * broken setup stops the test. run_in_child forks, lets the child send its text back through a
 * pipe, and collects it under one deadline before reaping the child.
 */
#include "src/transfer/testing/scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace file_transfer::testing {

std::string thrown(const std::function<void()> &action) {
  try {
    action();
  } catch (const std::exception &e) {
    return e.what();
  }
  return {};
}

int open_descriptors() {
  int n = 0;
  // The iterator's own descriptor is listed too and so is counted; it cancels out when two counts
  // are compared.
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

void write_file(const std::filesystem::path &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // One check covers a failed open, write or flush, since the stream keeps its error state.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

void make_fifo(const std::filesystem::path &path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make a FIFO at " + path.string());
  }
}

std::set<std::string> names_in(const std::filesystem::path &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

unsigned mode_of(const std::filesystem::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot stat " + path.string());
  }
  return st.st_mode & 07777;
}

dir_ptr open_dir(const std::filesystem::path &path) { return open_root_directory(std::filesystem::canonical(path)); }

std::string run_in_child(const std::function<std::string()> &body) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of any program the body starts, which could otherwise hold
  // the write end open and delay the end of input.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception &e) {
      result = e.what();
    }
    // A write may take only part of the text, so the loop goes on from what was sent. The child
    // then leaves by _exit, which skips the exit handlers and stream buffers copied from the
    // parent.
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(pipe_fds[1], result.data() + done, result.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The deadline is for the whole run, not for each read: after 4 seconds, the next poll waits at
  // most 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string result;
  bool timed_out = false;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p {pipe_fds[0], POLLIN, 0};
    // Testing for zero or less first also keeps a negative timeout from reaching poll, which would
    // wait without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero means that the write end is closed; the parent closed its own copy above, or this would
    // not come.
    if (n <= 0) {
      break;
    }
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // ended, or killed just now
  // What arrived before a timeout is dropped.
  return timed_out ? "child timed out" : result;
}

} // namespace file_transfer::testing
