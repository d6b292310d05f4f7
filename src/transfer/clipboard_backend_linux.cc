/*
 * Puts text on the clipboard by starting a helper program, feeding it the text over a socket and
 * reading a one-line answer from a pipe. set_text runs the whole path in order: drop ended
 * helpers, find the program, spawn it, exchange text for answer. A helper that answers READY
 * becomes the current one, and its predecessor is retired with a deadline instead of being killed
 * at once. Later calls of reap drop retired helpers that ended or ran out of time, and stop drops
 * them all. A process and its descriptors go when the owning pointer does.
 */
#include "src/transfer/clipboard_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char **environ;

namespace clipboard {

namespace {

using clock_fn_t = std::function<std::chrono::steady_clock::time_point()>;

constexpr std::string_view helper_name = "vantorel-clipboard";
constexpr std::size_t max_answer_bytes = 64;
constexpr std::size_t max_retired = 3;
constexpr auto kill_wait = std::chrono::milliseconds(500);

// Sets the descriptor to -1 after closing, so a second call does nothing and cannot close a number
// the kernel has since given to another file.
void close_fd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void sleep_5ms() {
  // nanosleep writes the unslept time back into the same variable, so a signal makes the loop
  // sleep the rest and not another full 5 ms.
  timespec left{0, 5'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// True when the process ended and was collected now, or is not our child.
bool collected(pid_t pid) {
  // WNOHANG returns 0 while the child still runs, which counts as not collected. ECHILD counts as
  // ended, since there is nothing left to wait for.
  const auto r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// One started helper program. Dropping it closes its descriptors and kills and
// collects the program if it still runs.
struct helper_process {
  pid_t pid = -1;
  int input_fd = -1;
  int status_fd = -1;

  helper_process() = default;
  helper_process(const helper_process &) = delete;
  helper_process &operator=(const helper_process &) = delete;
  ~helper_process() { dispose(); }

  // False once the program ended (and was collected).
  bool running() {
    if (pid <= 0) {
      return false;
    }
    if (collected(pid)) {
      // Once collected, the process number may be reused by the system. Forgetting it here keeps
      // dispose from sending SIGKILL to an unrelated process.
      pid = -1;
      return false;
    }
    return true;
  }

  void dispose() {
    close_fd(input_fd);
    close_fd(status_fd);
    if (pid <= 0) {
      return;
    }
    // Tries to collect first, so a helper that already ended is not signalled. After SIGKILL it
    // polls about every 5 ms, at most some 100 times in 500 ms, so the caller can block for that
    // long.
    if (!collected(pid)) {
      ::kill(pid, SIGKILL);
      // The real clock: this bounds a wait, it is not a protocol time.
      const auto give_up = std::chrono::steady_clock::now() + kill_wait;
      while (!collected(pid) && std::chrono::steady_clock::now() < give_up) {
        sleep_5ms();
      }
    }
    pid = -1;
  }
};

using helper_ptr = std::unique_ptr<helper_process>;

// A configured path stands for a program whose directory is searched, not for the helper itself.
// With /opt/x/bin/app the candidates are /opt/x/bin/vantorel-clipboard and then
// /opt/x/bin/../libexec/vantorel/vantorel-clipboard. An empty result means no executable regular
// file was found.
std::filesystem::path find_helper(const std::filesystem::path &configured) {
  std::error_code ec;
  const auto exe = configured.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : configured;
  if (ec) {
    return {};
  }
  const auto dir = exe.parent_path();
  for (const auto &candidate : {dir / helper_name, dir / "../libexec/vantorel/" / helper_name}) {
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Starts the helper with one end of a socket pair as its input and a pipe as
// its output; nullptr when a system call fails.
helper_ptr spawn_helper(const std::filesystem::path &program) {
  int sockets[2];
  // A socket, not a pipe, because exchange uses send with MSG_NOSIGNAL: if the helper is gone the
  // write fails with an error and raises no SIGPIPE in the host.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return nullptr;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(sockets[0]);
    ::close(sockets[1]);
    return nullptr;
  }
  auto helper = std::make_unique<helper_process>();
  // From here the helper object owns the host's two ends, so the failure return further down
  // closes them through its destructor.
  helper->input_fd = sockets[0];
  helper->status_fd = pipe_fds[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child copies without the close-on-exec flag, so descriptors 0 and 1 survive the
  // exec while the originals do not. Everything from 3 up is closed, which keeps the host's other
  // files out of the helper.
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string path = program.string();
  const std::string host_pid = std::to_string(::getpid());
  char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(host_pid.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The host must let go of the child's ends. If it kept the pipe's write end, read in exchange
  // would not report end of file when the helper exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(sockets[1]);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself, not -1 with errno.
  if (rc != 0) {
    return nullptr;
  }
  helper->pid = pid;
  return helper;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The helper's answer line: the READY number, result_unsupported, or 0 for
// anything else.
int read_answer(std::string_view line) {
  if (line == "UNSUPPORTED\n") {
    return result_unsupported;
  }
  for (const char n : {'1', '2', '3'}) {
    // The whole answer has to match, so bytes after the newline or a different number give 0.
    // "READY 2\n" gives 2 * 256 = 512.
    if (line == std::string("READY ") + n + "\n") {
      return (n - '0') * 256;
    }
  }
  return 0;
}

class linux_backend : public backend {
public:
  explicit linux_backend(linux_backend_options_t options) : options_(std::move(options)) {}

  ~linux_backend() override { stop(); }

  int set_text(const char *text, std::size_t size, const std::function<bool()> &cancelled) override {
    // Runs first so that helpers which have ended or passed their deadline do not count against
    // the limit below.
    reap();
    if (cancelled()) {
      return result_failed;
    }
    if (retired_.size() > max_retired) {
      return result_too_many_helpers;
    }
    const auto program = find_helper(options_.executable);
    if (program.empty()) {
      return result_unsupported;
    }
    auto helper = spawn_helper(program);
    if (!helper) {
      return result_failed;
    }
    // The new helper is not yet stored in current_, so a failed exchange kills it and leaves the
    // previous helper in place.
    const int result = exchange(*helper, {text, size}, cancelled);
    if (result == result_failed || result == result_unsupported) {
      return result;  // helper disposed of as it goes
    }
    // The single answer has been read and nothing reads this pipe again.
    close_fd(helper->status_fd);
    if (current_) {
      retired_.push_back({std::move(current_), options_.now() + helper_retire_time});
    }
    current_ = std::move(helper);
    return result;
  }

  void reap() override {
    if (current_ && !current_->running()) {
      current_.reset();
    }
    const auto now = options_.now();
    // Erasing an entry destroys its helper, which kills a process that still runs. The running()
    // call also collects one that ended by itself.
    std::erase_if(retired_, [&](retired_t &r) { return !r.helper->running() || r.deadline <= now; });
  }

  void stop() override {
    current_.reset();
    retired_.clear();
  }

private:
  struct retired_t {
    helper_ptr helper;
    std::chrono::steady_clock::time_point deadline;
  };

  // Sends the text and reads the one-line answer: a READY result, or
  // result_failed / result_unsupported.
  int exchange(helper_process &helper, std::string_view text, const std::function<bool()> &cancelled) {
    // Both host ends are non-blocking, so one loop can write, read and watch for cancellation
    // without getting stuck in a single call.
    set_nonblocking(helper.input_fd);
    set_nonblocking(helper.status_fd);
    const auto deadline = options_.now() + helper_answer_time;
    std::size_t sent = 0;
    std::string answer;
    while (true) {
      if (cancelled() || options_.now() >= deadline) {
        return result_failed;
      }
      // Closing the input tells the helper that the text is complete. For an empty text 0 == 0
      // holds in the first round, so the input closes before anything is sent. Afterwards the
      // descriptor is -1, which poll ignores.
      if (sent == text.size() && helper.input_fd >= 0) {
        ::shutdown(helper.input_fd, SHUT_WR);
        close_fd(helper.input_fd);
      }
      pollfd fds[2] = {{helper.input_fd, POLLOUT, 0}, {helper.status_fd, POLLIN, 0}};
      // The timeout sets how soon cancellation and the deadline are looked at again. An
      // interrupted poll just goes on, as the revents fields start at 0 and the read below does
      // not block.
      if (::poll(fds, 2, static_cast<int>(helper_poll_interval.count())) < 0 && errno != EINTR) {
        return result_failed;
      }
      // Error and hang-up lead into send as well, so that its errno decides whether the exchange
      // fails. A short send advances sent, and the rest goes out in later rounds.
      if (helper.input_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const auto n = ::send(helper.input_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          return result_failed;
        }
      }
      char buffer[max_answer_bytes];
      // Read without looking at revents: with nothing there it fails with EAGAIN and the loop
      // continues. An answer may arrive in pieces, which are joined until a newline shows up.
      const auto got = ::read(helper.status_fd, buffer, sizeof buffer);
      if (got > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
        if (answer.size() > max_answer_bytes) {
          return result_failed;
        }
        if (answer.find('\n') != std::string::npos) {
          // An answer before the whole text was taken is no answer.
          if (cancelled() || sent != text.size()) {
            return result_failed;
          }
          const int result = read_answer(answer);
          return result == 0 ? result_failed : result;
        }
      } else if (got == 0) {
        return result_failed;  // output closed without a whole line
      } else if (errno != EAGAIN && errno != EINTR) {
        return result_failed;
      }
      // Checked after the read, so an answer already in the pipe is taken before the end of the
      // process is noticed.
      if (!helper.running()) {
        return result_failed;
      }
    }
  }

  linux_backend_options_t options_;
  // The helper that last answered READY; null before the first success and after it ended or stop
  // ran.
  helper_ptr current_;
  std::vector<retired_t> retired_;
};

} // namespace

std::unique_ptr<backend> make_linux_backend(linux_backend_options_t options) {
  return std::make_unique<linux_backend>(std::move(options));
}

} // namespace clipboard
