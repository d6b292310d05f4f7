/*
 * Powers the machine off by trying a list of commands, and restarts the program either through a
 * supervisor or by executing its own binary again during exit. Power-off is attempted only if
 * os-release names a supported distribution, and it stops at the first command that exits with 0.
 * restart works on a copy of the mutex-guarded hooks and asks for an exit; without a supervisor it
 * first registers restart_on_exit, which replaces the process once the exit handlers run. The
 * hooks must therefore still be usable at that late point.
 */
#include "src/platform/linux/power.h"

#include "src/core/lifecycle.h"
#include "src/core/logging.h"
#include "src/platform/linux/process.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platf {

namespace {

std::mutex hooks_mutex;
restart_hooks_t restart_hooks = default_restart_hooks();
// atexit runs a handler once for each registration, so repeated restart requests must not add it
// again.
std::once_flag restart_handler_once;

void close_and_exec(const std::string &path, const std::vector<std::string> &argv) {
  const long max_fd = sysconf(_SC_OPEN_MAX);
  // execv passes on descriptors that lack close-on-exec, so sockets and files of the old instance
  // would stay open in the new one. 0 to 2 are kept as its standard streams.
  for (long fd = 3; fd < max_fd; ++fd) {
    close(static_cast<int>(fd));
  }
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  execv(path.c_str(), args.data());
  // Reached only on failure, as a successful execv does not return.
  BOOST_LOG(logging::fatal) << "execv() failed: " << errno;
}

exec_fn_t &exec_fn() {
  static exec_fn_t fn = close_and_exec;
  return fn;
}

std::string trim(const std::string &s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  const auto b = std::find_if(s.begin(), s.end(), not_space);
  const auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  // For " ab " b is at 1 and e at 3. In a blank string b is the end and e the beginning, so the
  // comparison prevents an inverted range.
  return b < e ? std::string(b, e) : std::string();
}

std::string clean_value(const std::string &raw) {
  auto v = trim(raw);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

os_release_t read_os_release() {
  std::ifstream in("/etc/os-release");
  if (!in) {
    return {};
  }
  return parse_os_release(in);
}

} // namespace

// supervised and send_intent stay empty, so with the defaults restart takes the re-execution path.
restart_hooks_t default_restart_hooks() {
  restart_hooks_t hooks;
  hooks.request_exit = [](int code, bool) { lifecycle::request_exit(code); };
  hooks.argv = [] {
    std::vector<std::string> argv;
    for (char **a = lifecycle::argv(); a && *a; ++a) {
      argv.emplace_back(*a);
    }
    return argv;
  };
  return hooks;
}

os_release_t parse_os_release(std::istream &in) {
  std::string id, id_like, line;
  while (std::getline(in, line)) {
    if (line.size() <= 2) {
      continue;
    }
    // Matching only at position 0 keeps keys such as VERSION_ID= out.
    if (line.rfind("ID=", 0) == 0) {
      id = clean_value(line.substr(3));
    }
    else if (line.size() > 7 && line.rfind("ID_LIKE=", 0) == 0) {
      id_like = clean_value(line.substr(8));
    }
  }
  // ID takes precedence; ID_LIKE is consulted only when ID does not match, and the matching value
  // is the one returned.
  if (is_supported_distribution(id)) {
    return {true, id};
  }
  if (is_supported_distribution(id_like)) {
    return {true, id_like};
  }
  return {false, id};
}

bool is_supported_distribution(const std::string &value) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto &c : lower) {
    if (c == '\t') {
      c = ' ';
    }
  }
  std::istringstream words(lower);
  std::string word;
  while (words >> word) {
    if (word == "ubuntu" || word == "linuxmint") {
      return true;
    }
  }
  return false;
}

const os_release_t &os_release_info() {
  static const os_release_t info = read_os_release();
  return info;
}

bool automated_shutdown_supported() {
  return os_release_info().automated_shutdown_supported;
}

std::string distribution_id() {
  return os_release_info().distribution_id;
}

// Tried from top to bottom. The doubled --force powers off without stopping services first, so it
// comes after the orderly requests.
const std::vector<std::vector<std::string>> &power_off_commands() {
  static const std::vector<std::vector<std::string>> commands{
    {"busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
     "org.freedesktop.login1.Manager", "PowerOff", "b", "true"},
    {"systemctl", "poweroff", "--no-wall", "--no-ask-password"},
    {"systemctl", "poweroff", "--force", "--force"},
    {"systemctl", "halt", "--no-wall", "--no-ask-password"},
    {"shutdown", "-h", "now"},
  };
  return commands;
}

bool run_power_off_commands(const std::vector<std::vector<std::string>> &commands,
                            const std::string &path_var) {
  auto env = environment_t::from_host();
  // The lookup below and the child's environment get the same path, whatever PATH this process
  // has.
  env.set("PATH", path_var);
  for (const auto &argv : commands) {
    const auto &program = argv.front();
    try {
      if (search_path(program, path_var).empty()) {
        BOOST_LOG(logging::warning) << "shutdown_host: command not found: " << program;
        continue;
      }
      std::error_code ec;
      auto child = run_program(argv, {}, env, -1, ec, nullptr);
      // A failed start skips the wait. Either kind of error is thrown to the handler below, so
      // that the next command still gets its turn.
      const int code = ec ? -1 : child.wait(ec);
      if (ec) {
        throw std::system_error(ec);
      }
      if (code == 0) {
        BOOST_LOG(logging::info) << "shutdown_host: shutdown command accepted";
        return true;
      }
      BOOST_LOG(logging::warning) << "shutdown_host: command '" << program << "' exited with code " << code;
    }
    catch (const std::exception &e) {
      BOOST_LOG(logging::warning) << "shutdown_host: exception running command '" << program << "': " << e.what();
    }
  }
  BOOST_LOG(logging::error) << "shutdown_host: all shutdown commands failed";
  return false;
}

bool shutdown_host() {
  if (!automated_shutdown_supported()) {
    BOOST_LOG(logging::info) << "shutdown_host: unsupported distribution for automated shutdown";
    return false;
  }
  const char *path = std::getenv("PATH");
  return run_power_off_commands(power_off_commands(), path ? path : "");
}

void set_restart_hooks(restart_hooks_t hooks) {
  std::lock_guard lock(hooks_mutex);
  restart_hooks = std::move(hooks);
}

void restart() {
  restart_hooks_t hooks;
  {
    // Copied so that the hooks run without the mutex; one that calls set_restart_hooks would
    // otherwise deadlock.
    std::lock_guard lock(hooks_mutex);
    hooks = restart_hooks;
  }
  if (hooks.supervised && hooks.supervised()) {
    if (hooks.send_intent) {
      hooks.send_intent("restart");
    }
  }
  else {
    // Registered before the exit is requested, or the exit could begin without the handler.
    std::call_once(restart_handler_once, [] { std::atexit(restart_on_exit); });
  }
  if (hooks.request_exit) {
    hooks.request_exit(0, true);
  }
  else {
    BOOST_LOG(logging::error) << "restart: no exit request is wired up";
  }
}

void restart_on_exit() {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) {
    BOOST_LOG(logging::fatal) << "readlink() failed: " << errno;
    return;
  }
  buf[n] = '\0';
  std::vector<std::string> argv;
  {
    // Here the hook runs with the mutex held, so it must not call restart or set_restart_hooks.
    std::lock_guard lock(hooks_mutex);
    if (restart_hooks.argv) {
      argv = restart_hooks.argv();
    }
  }
  // With no saved arguments the binary's own path serves as argv[0].
  if (argv.empty()) {
    argv.emplace_back(buf);
  }
  exec_fn()(buf, argv);
}

void set_exec_for_test(exec_fn_t exec) {
  // An empty function brings back the real exec.
  exec_fn() = exec ? std::move(exec) : exec_fn_t(close_and_exec);
}

} // namespace platf
