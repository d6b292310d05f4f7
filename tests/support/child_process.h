// Starts a program for a test, reads what it prints, and stops it by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

struct exit_t {
  int code = -1;   // exit status, or -1 when a signal ended the program
  int signal = 0;  // the signal that ended it, 0 when it exited
};

class child_process_t {
public:
  using env_t = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

  // argv[0] is the program path. env changes the inherited environment.
  child_process_t(std::vector<std::string> argv, env_t env = {}, std::string cwd = {});
  ~child_process_t();  // stop()
  child_process_t(const child_process_t &) = delete;
  child_process_t &operator=(const child_process_t &) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the program's standard input; close_stdin() sends end of file.
  void write_stdin(const std::string &text);
  void close_stdin();

  // Everything printed so far; standard output and standard error separately.
  std::string out() const;
  std::string err() const;

  // Waits until the combined output holds text. False after the time-out or
  // when the program ended without printing it.
  bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout);
  // Waits until a TCP connection to 127.0.0.1:port succeeds.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) const;

  void send_signal(int sig) const;
  // Waits for the program to end and for what it printed to be read;
  // nullopt after the time-out.
  std::optional<exit_t> wait(std::chrono::milliseconds timeout);
  // SIGTERM, up to `grace` for the end, then SIGKILL; returns how it ended.
  exit_t stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
  void read_loop(int fd, std::string &sink);
  void drain_output(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<exit_t> exit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_reader_, err_reader_;
};

// Path of a program built in this tree (relative to the build directory).
std::string built_program(const std::string &relative);

// The path of a program found on PATH, empty when there is none.
std::string find_program(const std::string &name);

} // namespace vt::test
