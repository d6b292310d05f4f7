/*
 * Signals registered with the dispatcher travel as one byte each: the handler writes the number to
 * a pipe, and the dispatcher thread reads it, looks up its operation and calls it in ordinary
 * thread context. An exit request takes the same path by raising SIGINT, so an operation must have
 * been added for SIGINT first. The handler finds the pipe through one global descriptor. SIGSEGV
 * bypasses all this and is reported inside its own handler.
 */
#include "src/core/lifecycle.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace lifecycle {

std::atomic<int> exit_code{0};

namespace {
char **saved_argv = nullptr;
int signal_pipe_write = -1;

void write_signal_number(int sig) {
  // The interrupted code may be about to read errno, so its value is put back after write() may
  // have changed it.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (signal_pipe_write >= 0) {
    [[maybe_unused]] auto n = ::write(signal_pipe_write, &byte, 1);
  }
  errno = saved_errno;
}

void write_all(int fd, const char *text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) {
      return;
    }
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_sigsegv(int sig) {
  char number[12];
  int i = sizeof(number) - 1;
  number[i] = '\0';
  unsigned value = static_cast<unsigned>(sig);
  // Digits go in from the end of the buffer, lowest first, since snprintf is not
  // async-signal-safe: 11 ends as "11" at number + i.
  do {
    number[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && i > 0);
  write_all(STDERR_FILENO, "Error: SIGSEGV caught \xe2\x80\x94 vantorel crashed (signal ");
  write_all(STDERR_FILENO, number + i);
  write_all(STDERR_FILENO, ")\nError: This may be caused by GPU on vfio-pci (passthrough mode)\n");
  signal(sig, SIG_DFL);
  raise(sig);
}
} // namespace

void save_argv(char **argv) {
  saved_argv = argv;
}

char **argv() {
  return saved_argv;
}

void request_exit(int code) {
  int expected = 0;
  // Zero counts as no code yet: after request_exit(3), a request with 5 finds 3 and changes
  // nothing.
  exit_code.compare_exchange_strong(expected, code);
  raise(SIGINT);
}

void debug_trap() {
  raise(SIGTRAP);
}

struct signal_dispatcher_t::impl_t {
  std::mutex mutex;
  std::map<int, std::function<void()>> handlers;
  std::thread thread;
  int read_fd = -1;
  int write_fd = -1;
  int stop_read_fd = -1;
  int stop_write_fd = -1;
};

signal_dispatcher_t::signal_dispatcher_t() : impl_(new impl_t) {
  int fds[2], stop[2];
  // The signal pipe is non-blocking at both ends: a full pipe cannot stall the handler, and run()
  // can read until it is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
  }
  impl_->read_fd = fds[0];
  impl_->write_fd = fds[1];
  impl_->stop_read_fd = stop[0];
  impl_->stop_write_fd = stop[1];
  signal_pipe_write = impl_->write_fd;
  impl_->thread = std::thread([this] {
    host_threads::name_this_thread("vt-signals");
    run();
  });
}

signal_dispatcher_t::~signal_dispatcher_t() {
  {
    // The default actions come back before the pipe goes away, and the join precedes the closes
    // because run() still polls these descriptors.
    std::lock_guard lock(impl_->mutex);
    for (const auto &[sig, op] : impl_->handlers) {
      signal(sig, SIG_DFL);
    }
  }
  signal_pipe_write = -1;
  write_all(impl_->stop_write_fd, "x");
  impl_->thread.join();
  for (int fd : {impl_->read_fd, impl_->write_fd, impl_->stop_read_fd, impl_->stop_write_fd}) {
    close(fd);
  }
  delete impl_;
}

void signal_dispatcher_t::add(int sig, std::function<void()> op) {
  {
    // Stored before the handler is installed, so that the first signal already finds its
    // operation.
    std::lock_guard lock(impl_->mutex);
    impl_->handlers.emplace(sig, std::move(op));
  }
  struct sigaction action {};
  action.sa_handler = write_signal_number;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void signal_dispatcher_t::run() {
  pollfd fds[2] = {{impl_->read_fd, POLLIN, 0}, {impl_->stop_read_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents) {
      return;
    }
    unsigned char sig = 0;
    while (::read(impl_->read_fd, &sig, 1) == 1) {
      std::function<void()> op;
      {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->handlers.find(sig);
        if (it != impl_->handlers.end()) {
          // Copied so that it runs with the mutex free; an operation may then call add() itself.
          op = it->second;
        }
      }
      if (op) {
        op();
      }
    }
  }
}

void install_crash_handler() {
  signal(SIGSEGV, on_sigsegv);
}

} // namespace lifecycle
