// Starting the commands of an application launch, and watching and ending the
// process groups they run in. Commands run without a shell: the command line is
// split into an argument vector here and the program is started directly.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platf {

// An environment block for a child process, kept apart from the host's own.
class environment_t {
public:
  environment_t() = default;
  // A copy of the host's environment as it is now.
  static environment_t from_host();

  void set(const std::string &name, const std::string &value) { vars_[name] = value; }
  void erase(const std::string &name) { vars_.erase(name); }
  std::optional<std::string> get(const std::string &name) const;
  const std::map<std::string, std::string> &vars() const { return vars_; }
  // "NAME=value" entries, for execve.
  std::vector<std::string> entries() const;

private:
  std::map<std::string, std::string> vars_;
};

// An owned file descriptor, closed on destruction.
class unique_fd_t {
public:
  unique_fd_t() = default;
  explicit unique_fd_t(int fd) : fd_(fd) {}
  ~unique_fd_t() { reset(); }
  unique_fd_t(unique_fd_t &&other) noexcept : fd_(other.release()) {}
  unique_fd_t &operator=(unique_fd_t &&other) noexcept;
  unique_fd_t(const unique_fd_t &) = delete;
  unique_fd_t &operator=(const unique_fd_t &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// A child process. While the handle owns a process that may still run,
// destroying it kills the process with SIGKILL and collects it; detach() lets
// the process go. Not thread-safe: one owner at a time.
class child_t {
public:
  child_t() = default;  // no process
  explicit child_t(pid_t pid) : pid_(pid), owned_(true) {}
  ~child_t();
  child_t(child_t &&other) noexcept;
  child_t &operator=(child_t &&other) noexcept;
  child_t(const child_t &) = delete;
  child_t &operator=(const child_t &) = delete;

  bool valid() const { return pid_ > 0; }
  pid_t id() const { return pid_; }
  bool owned() const { return owned_; }
  // The raw waitpid status once the end is known.
  std::optional<int> raw_status() const { return status_; }
  bool ended() const { return status_.has_value(); }

  // Polls without waiting: true once the process has ended (its status is then
  // known). A child that someone else already collected sets ec to ECHILD.
  bool try_wait(std::error_code &ec);
  // Waits for the end; returns the exit code (the signal number after a kill).
  int wait(std::error_code &ec);
  // SIGKILL, then waits for the end.
  void kill(std::error_code &ec);
  // Records an end known from elsewhere (another waiter collected the child).
  void set_ended(int raw_status) { status_ = raw_status; }
  // Lets the process go: it is never killed or waited for by this handle. A
  // process that may still run is collected by reap_released_children().
  void detach();

  // The exit code of a raw status: the status of a normal exit, else the signal.
  static int exit_code(int raw_status);

private:
  pid_t pid_ = -1;
  bool owned_ = false;
  std::optional<int> status_;
};

// The process group of an application's main command. An owned group is killed
// with SIGKILL when the handle is destroyed.
class process_group_t {
public:
  process_group_t() = default;  // no group yet: id -1
  ~process_group_t();
  process_group_t(process_group_t &&other) noexcept;
  process_group_t &operator=(process_group_t &&other) noexcept;
  process_group_t(const process_group_t &) = delete;
  process_group_t &operator=(const process_group_t &) = delete;

  pid_t id() const { return id_; }
  bool owned() const { return owned_; }
  // The handle takes a new group (led by the process with that id).
  void adopt(pid_t id) {
    clear();
    id_ = id;
    owned_ = true;
  }
  // Forgets the group without signalling it.
  void clear() {
    id_ = -1;
    owned_ = false;
  }

private:
  pid_t id_ = -1;
  bool owned_ = false;
};

// Splits a command line into the program and its arguments. Words are
// separated by spaces outside double quotes; only double quotes group: a word
// that begins and ends with one loses that pair, and \" stands for a quote
// that neither opens nor closes a group. Single quotes, backslashes before
// anything else and tabs are ordinary characters.
std::vector<std::string> split_command_line(const std::string &cmd);

// Splits a command line into words as a Unix command line reads: blanks and
// tabs separate; single and double quotes group; a backslash takes the next
// character literally (inside double quotes only before '"' and '\'). Used
// to find the program of a command, never to run it.
std::vector<std::string> split_unix_words(const std::string &cmd);

// The first regular file named `program` that the host may execute in the
// colon-separated directory list `path_var`; empty when there is none.
std::filesystem::path search_path(const std::string &program, const std::string &path_var);

// Starts the program argv[0] (looked up in the PATH of `env` when it holds no
// slash) with the arguments, without a shell; the other arguments as in
// run_command below.
child_t run_program(const std::vector<std::string> &argv, const std::filesystem::path &working_dir,
                    const environment_t &env, int output_fd, std::error_code &ec,
                    process_group_t *group);
// The same with standard output to `output_fd` and standard error to
// `error_fd`, each to /dev/null when it is -1.
child_t run_program(const std::vector<std::string> &argv, const std::filesystem::path &working_dir,
                    const environment_t &env, int output_fd, int error_fd, std::error_code &ec,
                    process_group_t *group);

// Starts the program of `cmd` with its arguments, without a shell. `elevated`
// and `interactive` have no effect on Linux. The working directory applies when
// it is not empty and can be entered. Standard input reads /dev/null; standard
// output and error go to `output_fd` when it is >= 0, else to /dev/null; no other
// descriptor of the host stays open in the child. With `group`, the child joins
// that group, or leads a new one that the handle adopts when its id is -1.
// A failure sets `ec` and returns a handle without a process.
child_t run_command(bool elevated, bool interactive, const std::string &cmd,
                    const std::filesystem::path &working_dir, const environment_t &env,
                    int output_fd, std::error_code &ec, process_group_t *group);

// Collects every process let go by child_t::detach() that has ended since,
// without blocking; the children other code waits for are left alone.
void reap_released_children();

// True while the host has a child in the group. Collects one ended member,
// whose status is then lost to anyone else.
bool process_group_running(pid_t pgid);

// SIGTERM to the group; true when sent or when the group is gone already.
bool terminate_process_group(pid_t pgid);

// SIGKILL to the group. Ids 0 and 1 and the host's own group are refused.
void kill_process_group(pid_t pgid);

// The host's own process group.
pid_t own_process_group();

// Replaces waitpid() in child_t::try_wait (tests only: a poll that fails for
// another reason than "no such child" cannot be caused from outside). Null
// restores waitpid().
using waitpid_fn_t = pid_t (*)(pid_t, int *, int);
void set_waitpid_for_test(waitpid_fn_t fn);

// Opens a file for appending (created when missing, mode 0644 before the
// umask); an empty handle when it cannot be opened.
unique_fd_t open_for_append(const std::string &path);

} // namespace platf
