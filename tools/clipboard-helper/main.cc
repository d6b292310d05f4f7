// vantorel-clipboard: puts one text on the desktop clipboard for the host.
//
//   vantorel-clipboard HOST_PID
//
// Reads the whole text (UTF-8 without NUL, at most 1 MiB) from standard input
// until end of input, hands it to the desktop's clipboard tool and answers one
// line on standard output within 2.5 s of its start:
//
//   "READY 1\n"      the text is on the X11 clipboard (xclip)
//   "READY 2\n"      the text is on the Wayland clipboard (wl-copy)
//   "UNSUPPORTED\n"  no display or no clipboard tool
//
// ("READY 3" is never answered.) An answer of READY is given only once the
// text reads back from the clipboard. After it the helper keeps serving the
// text until another program takes the clipboard over (the tool then ends, and
// so does the helper) or it is killed; the tool is tied to the helper's life,
// and the helper to the host's, so that neither outlives the other. Any failure
// ends the helper without an answer. The helper writes nothing else and never
// echoes the text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t max_text = 1048576;
// The host gives up after 2.5 s; leave room for the answer itself.
constexpr auto confirm_time = std::chrono::milliseconds(2000);
constexpr auto confirm_pause = std::chrono::milliseconds(20);

using clock_type = std::chrono::steady_clock;

struct tool_t {
  std::vector<std::string> copy;   // reads the text on its input and serves it
  std::vector<std::string> paste;  // prints what the clipboard holds
  const char *answer;
};

bool has_env(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

// The program found in PATH, or empty.
std::string in_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

std::optional<tool_t> choose_tool() {
  if (has_env("WAYLAND_DISPLAY")) {
    const auto copy = in_path("wl-copy");
    const auto paste = in_path("wl-paste");
    if (!copy.empty() && !paste.empty()) {
      return tool_t{{copy, "--foreground", "--type", "text/plain;charset=utf-8"},
                    {paste, "--no-newline", "--type", "text/plain;charset=utf-8"},
                    "READY 2\n"};
    }
  }
  if (has_env("DISPLAY")) {
    const auto xclip = in_path("xclip");
    if (!xclip.empty()) {
      return tool_t{{xclip, "-selection", "clipboard", "-target", "UTF8_STRING", "-quiet", "-in"},
                    {xclip, "-selection", "clipboard", "-target", "UTF8_STRING", "-out"},
                    "READY 1\n"};
    }
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads standard input to its end; nullopt when it is longer than allowed or
// the read fails.
std::optional<std::string> read_text() {
  std::string text;
  char buffer[65536];
  while (true) {
    const auto n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    if (text.size() + static_cast<std::size_t>(n) > max_text) {
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Starts argv with the given descriptors as its input and output (-1: none,
// /dev/null instead). The child is killed when this helper ends.
pid_t start(const std::vector<std::string> &argv, int input, int output) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(input >= 0 ? input : null_fd, 0);
  ::dup2(output >= 0 ? output : null_fd, 1);
  ::dup2(null_fd, 2);
  ::close_range(3, ~0U, 0);
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// What the paste command prints, or nullopt when it fails.
std::optional<std::string> paste(const std::vector<std::string> &argv, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const pid_t pid = start(argv, -1, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  bool too_long = false;
  while (true) {
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      too_long = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (too_long) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

} // namespace

int main(int argc, char **argv) {
  const auto started = clock_type::now();
  ::signal(SIGPIPE, SIG_IGN);
  // Ends with the host that started it (the host's process id is the argument).
  if (argc != 2) {
    return 2;
  }
  char *end = nullptr;
  const long host = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || host <= 0) {
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(host)) {
    return 2;  // the host is already gone, or someone else started us
  }

  const auto text = read_text();
  if (!text || text->find('\0') != std::string::npos) {
    return 1;
  }
  const auto tool = choose_tool();
  if (!tool) {
    write_all(1, "UNSUPPORTED\n");
    return 0;
  }

  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    return 1;
  }
  const pid_t server = start(tool->copy, input[0], -1);
  ::close(input[0]);
  if (server < 0) {
    ::close(input[1]);
    return 1;
  }
  const bool sent = write_all(input[1], *text);
  ::close(input[1]);
  if (!sent) {
    ::kill(server, SIGKILL);
    return 1;
  }

  // The text counts as placed once the clipboard gives it back.
  while (true) {
    if (!running(server)) {
      return 1;
    }
    const auto back = paste(tool->paste, text->size());
    if (back && *back == *text && running(server)) {
      break;
    }
    if (clock_type::now() - started > confirm_time) {
      ::kill(server, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(confirm_pause);
  }
  if (!write_all(1, tool->answer)) {
    ::kill(server, SIGKILL);
    return 1;
  }
  ::close(1);

  // Serve until the tool ends (another program took the clipboard).
  int status = 0;
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
