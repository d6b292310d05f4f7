/*
 * Finds the session program, looks through its bytes for the microphone role marker, and ends a
 * running instance together with its process group. A stop sends SIGTERM, waits up to three
 * seconds, and then uses SIGKILL on the process if needed and on whatever remains of the group.
 * The waits rest on a check that asks the child handle first and falls back to a null signal. The
 * caller owns the instance, which is emptied at the end of a stop.
 */
#include "src/audio/bridge/instance.h"

#include "src/config/config.h"
#include "src/core/logging.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sonobus {

namespace {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

constexpr const char *installed_program = "/usr/libexec/vantorel/sonobus";
constexpr std::size_t marker_block = 65536;
// 256 MiB, a bound on the search in case the path leads to something huge or endless.
constexpr std::uint64_t marker_limit = 256ull * 1024 * 1024;
constexpr auto term_grace = 3000ms;
constexpr auto kill_grace = 1000ms;
constexpr auto poll_step = 50ms;

// Collects the process if it has ended. Pids below 2 and our own count as gone, so no caller waits
// for them.
bool gone(platf::child_t &process) {
  const pid_t pid = process.id();
  if (pid < 2 || pid == ::getpid()) {
    return true;
  }
  std::error_code ec;
  if (process.try_wait(ec)) {
    return true;
  }
  if (!ec) {
    return false;  // our child, still running
  }
  // No child of ours (any more): gone unless it still answers a null signal.
  return ::kill(pid, 0) != 0 && errno != EPERM;
}

// Until the process ends or the deadline passes; woken by its end where the
// kernel offers a descriptor for it, else every 50 ms.
void await_end(platf::child_t &process, clock_t_::time_point deadline) {
  platf::unique_fd_t exited(process.valid() ? int(::syscall(SYS_pidfd_open, process.id(), 0)) : -1);
  while (!gone(process)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now());
    if (left <= 0ms) {
      return;
    }
    if (exited) {
      // The result is not needed: the loop checks the process and the time left again, so a poll
      // cut short by a signal only costs another round.
      pollfd p{exited.get(), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, poll_step));
    }
  }
}

void signal_process(platf::child_t &process, int signal, const std::string &label) {
  if (process.ended()) {
    return;  // collected: the pid may belong to someone else by now
  }
  if (::kill(process.id(), signal) != 0 && errno != ESRCH) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to signal " << label << " pid " << process.id() << ".";
  }
}

bool executable_file(const std::filesystem::path &path) {
  std::error_code ec;
  // The check for a regular file matters because directories usually pass X_OK as well.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

// A configured path wins and is returned unchecked; then comes the installed program, then PATH.
std::optional<std::string> find_executable() {
  if (!config::sonobus.sonobus_path.empty()) {
    return config::sonobus.sonobus_path;
  }
  std::error_code ec;
  // Does not follow links, so even a dangling link here is chosen over a program from PATH.
  if (std::filesystem::symlink_status(installed_program, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return std::string(installed_program);
  }
  const char *path_var = std::getenv("PATH");
  for (const char *name : {"sonobus", "SonoBus"}) {
    const auto found = platf::search_path(name, path_var ? path_var : "");
    if (!found.empty() && executable_file(found)) {
      return found.string();
    }
  }
  return std::nullopt;
}

bool has_mic_role_marker(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  const std::string_view marker = mic_role_marker;
  std::string buffer;
  std::uint64_t read = 0;
  std::vector<char> block(marker_block);
  while (read < marker_limit) {
    in.read(block.data(), std::streamsize(block.size()));
    const auto got = std::size_t(in.gcount());
    if (got == 0) {
      return false;
    }
    read += got;
    buffer.append(block.data(), got);
    if (buffer.find(marker) != std::string::npos) {
      return true;
    }
    // A marker split between two blocks is still found.
    buffer.erase(0, buffer.size() - std::min(buffer.size(), marker.size() - 1));
    // A short read means the end of the file, and its last bytes have just been searched.
    if (!in) {
      return false;
    }
  }
  return false;
}

void signal_process_group(pid_t group, int signal, const std::string &label) {
  // kill would take -1 as every process it may signal and 0 as our own group.
  if (group <= 1) {
    return;
  }
  if (group == ::getpgrp()) {
    BOOST_LOG(logging::warning) << "Sonobus: refusing to signal current process group while stopping " << label
                                << ".";
    return;
  }
  if (::kill(-group, signal) != 0 && errno != ESRCH) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to signal process group " << group << " for " << label << ".";
  }
}

// Looks once more after the deadline, so an end at the last moment still counts.
bool wait_for_exit(platf::child_t &process, std::chrono::milliseconds timeout) {
  await_end(process, clock_t_::now() + timeout);
  return gone(process);
}

void stop_instance(instance_t &instance, const std::string &label) {
  const pid_t pid = instance.process.id();
  const pid_t group = instance.group.id();
  if (pid > 1 || group > 1) {
    signal_process_group(group, SIGTERM, label);
    // The process is also signalled by itself, in case there is no group to reach it through.
    if (pid > 1) {
      signal_process(instance.process, SIGTERM, label);
      if (!wait_for_exit(instance.process, term_grace)) {
        BOOST_LOG(logging::warning) << "Sonobus: " << label << " still running after timeout; forcing exit.";
        signal_process(instance.process, SIGKILL, label);
        wait_for_exit(instance.process, kill_grace);
      }
    }
    // Whatever the instance started itself ends with it.
    signal_process_group(group, SIGKILL, label);
  }
  // Both handles are let go even if the process outlived the last wait.
  instance.group.clear();
  instance.process.detach();
}

} // namespace sonobus
