/*
 * Starts programs with posix_spawn and follows them to their end. A command line is split into
 * words, the program is looked up, the working directory is checked, and file actions and
 * attributes are prepared before the spawn; the caller gets a child_t and, when it passed an empty
 * group handle, a new process group led by the child. The raw wait status is stored in the handle
 * once and ends further waiting there. Children detached before a known end go into a
 * mutex-guarded set that reap_released_children() has to poll, or they stay zombies.
 */
#include "src/platform/linux/process.h"

#include "src/core/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

extern char **environ;

namespace platf {

namespace {

// Fallback when neither the child's environment nor the host's has a PATH.
constexpr const char *default_path = "/usr/local/bin:/usr/bin:/bin";

// The system category keeps the value's errno meaning, so the code also compares equal to the
// matching std::errc condition.
std::error_code errno_code(int err) {
  return {err, std::system_category()};
}

// posix_spawn's attribute and file-action objects, destroyed with their scope.
struct spawn_actions_t {
  posix_spawn_file_actions_t actions;
  spawn_actions_t() { posix_spawn_file_actions_init(&actions); }
  ~spawn_actions_t() { posix_spawn_file_actions_destroy(&actions); }
  spawn_actions_t(const spawn_actions_t &) = delete;
  spawn_actions_t &operator=(const spawn_actions_t &) = delete;
};

struct spawn_attr_t {
  posix_spawnattr_t attr;
  spawn_attr_t() { posix_spawnattr_init(&attr); }
  ~spawn_attr_t() { posix_spawnattr_destroy(&attr); }
  spawn_attr_t(const spawn_attr_t &) = delete;
  spawn_attr_t &operator=(const spawn_attr_t &) = delete;
};

// The pointers refer into the given strings, so those must outlive the result and stay unchanged
// while it is used. The extra slot holds the null pointer by which posix_spawn finds the end of
// argv and envp.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (auto &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// 0 when the directory can be entered, else the reason as an errno value.
int enter_error(const std::filesystem::path &dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return ec ? ec.value() : ENOTDIR;
  }
  // On a directory, X_OK asks for search permission, which is what changing into it takes.
  return access(dir.c_str(), X_OK) == 0 ? 0 : errno;
}

// child_t::try_wait's poll; tests replace it.
std::atomic<waitpid_fn_t> poll_waitpid{::waitpid};

// Children let go while they still ran: nobody else waits for them, so they
// are collected here once they end instead of staying zombies.
std::mutex released_mutex;
// Guarded by released_mutex: detach() inserts, reap_released_children() erases.
std::set<pid_t> released_children;

// A backslash and a double quote: a quote that neither opens nor closes.
bool escaped_quote_at(std::string_view text, std::size_t i) {
  return text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"';
}

// One word of split_command_line: an enclosing pair of quotes goes, every
// escaped quote becomes a plain one.
std::string command_word(std::string_view word) {
  // The last quote must not be an escaped one. The word "a\" begins and ends with a quote, but the
  // final one belongs to the text, so no pair is removed and the result is "a" with both quotes.
  const bool enclosed = word.size() >= 2 && word.front() == '"' && word.back() == '"' &&
                        !escaped_quote_at(word, word.size() - 2);
  if (enclosed) {
    word = word.substr(1, word.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Leaving out the backslash is enough: the quote behind it is copied on the next pass, so a\"b
    // becomes a"b.
    if (!escaped_quote_at(word, i)) {
      out += word[i];
    }
  }
  return out;
}

// Where the program of the argument vector lies: a name with a slash is taken
// as it is, anything else is looked up in the child's PATH.
std::filesystem::path resolve_program(const std::string &program, const environment_t &env) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  // The child's PATH wins even when it is set but empty; only a missing one falls back to the
  // host's and then to default_path.
  auto path_var = env.get("PATH");
  if (!path_var) {
    const char *host_path = std::getenv("PATH");
    path_var = host_path ? host_path : default_path;
  }
  return search_path(program, *path_var);
}

// Standard input from /dev/null, output and error each to its descriptor or
// /dev/null, every other descriptor closed, and the working directory when
// one is given.
int add_file_actions(posix_spawn_file_actions_t &fa, const std::filesystem::path &working_dir,
                     int output_fd, int error_fd) {
  // Each step runs only while rc is still 0, so the first failure is the one returned. The child
  // carries the actions out in the order in which they are added.
  int rc = 0;
  if (!working_dir.empty()) {
    // The program is executed after this change of directory, so a relative program path with a
    // slash is resolved against the new directory, not the host's.
    rc = posix_spawn_file_actions_addchdir_np(&fa, working_dir.c_str());
  }
  rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (const auto &[fd, target] : {std::pair{output_fd, STDOUT_FILENO}, std::pair{error_fd, STDERR_FILENO}}) {
    if (fd >= 0) {
      // The duplicate does not inherit close-on-exec, so a descriptor opened with O_CLOEXEC, as by
      // open_for_append(), still reaches the child.
      rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, fd, target);
    }
    else {
      rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY | O_CREAT, 0660);
    }
  }
  // Has to come last: it closes descriptors 3 and up, and a source descriptor closed earlier would
  // make the dup2 steps above fail.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  return rc;
}

// Default signal dispositions and an empty mask: the host's own signal set-up
// (blocked or ignored signals) must not leak into applications.
int set_attributes(posix_spawnattr_t &attr, const process_group_t *group) {
  sigset_t all, none;
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int rc = posix_spawnattr_setsigdefault(&attr, &all);
  rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group id 0 makes the child lead a new group named after its own pid: with an empty handle
    // and a child pid of 4321, the group is 4321, which run_program then has the handle adopt.
    // Another id makes the child join that existing group.
    rc = rc ? rc : posix_spawnattr_setpgroup(&attr, group->id() == -1 ? 0 : group->id());
  }
  // posix_spawn ignores the values stored above unless their flags are set as well.
  return rc ? rc : posix_spawnattr_setflags(&attr, flags);
}

} // namespace

// Splits each entry at its first '=', so A=b=c gives the name A and the value b=c. Entries without
// '=' or with an empty name are dropped. Of duplicate names the first one stays, because emplace
// does not overwrite.
environment_t environment_t::from_host() {
  environment_t env;
  for (char **e = environ; e && *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) {
      env.vars_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return env;
}

std::optional<std::string> environment_t::get(const std::string &name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> environment_t::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto &[name, value] : vars_) {
    out.push_back(name + "=" + value);
  }
  return out;
}

unique_fd_t &unique_fd_t::operator=(unique_fd_t &&other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int unique_fd_t::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void unique_fd_t::reset(int fd) {
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

// Polls once before killing, so a child that has already ended is merely collected. If the poll
// fails, no signal is sent: the pid may have been collected elsewhere and reused for an unrelated
// process.
child_t::~child_t() {
  if (!valid() || !owned_ || ended()) {
    return;
  }
  std::error_code ec;
  if (!try_wait(ec) && !ec) {
    kill(ec);
  }
}

child_t::child_t(child_t &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), owned_(std::exchange(other.owned_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

child_t &child_t::operator=(child_t &&other) noexcept {
  if (this != &other) {
    // The current process moves into a local handle that is destroyed when this block ends, after
    // the members have their new values. An owned process that still runs is killed and waited for
    // at that point, so an assignment can block.
    child_t old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    owned_ = std::exchange(other.owned_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// A known end returns true without another waitpid, since a collected pid cannot be waited for
// again. A result of 0 means the child still runs: false with `ec` clear. False with `ec` set
// means the poll itself failed.
bool child_t::try_wait(std::error_code &ec) {
  ec.clear();
  if (!valid() || ended()) {
    return ended();
  }
  int status = 0;
  const pid_t r = poll_waitpid.load()(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return true;
  }
  if (r < 0) {
    ec = errno_code(errno);
  }
  return false;
}

// Repeats waitpid when a signal interrupts it. A status already stored, by an earlier poll or by
// set_ended(), is returned without waiting; a handle without a process gives -1 and ECHILD.
int child_t::wait(std::error_code &ec) {
  ec.clear();
  if (!valid()) {
    ec = errno_code(ECHILD);
    return -1;
  }
  while (!ended()) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
    }
    else if (r < 0 && errno != EINTR) {
      ec = errno_code(errno);
      return -1;
    }
  }
  return exit_code(*status_);
}

void child_t::kill(std::error_code &ec) {
  ec.clear();
  if (!valid() || ended()) {
    return;
  }
  if (::kill(pid_, SIGKILL) < 0) {
    ec = errno_code(errno);
    return;
  }
  // Collects the killed process so that it does not stay a zombie, and stores its status.
  wait(ec);
}

// Only an owned process without a known end is queued; a collected one has nothing left to reap.
// The pid and status stay readable afterwards, only the ownership ends.
void child_t::detach() {
  if (owned_ && valid() && !ended()) {
    std::lock_guard lock(released_mutex);
    released_children.insert(pid_);
  }
  owned_ = false;
}

void reap_released_children() {
  std::lock_guard lock(released_mutex);
  // Waits for each pid by itself, because waiting for -1 would take the status of children that
  // other code waits for. A pid leaves the set once collected here, or on ECHILD when it is no
  // longer a child to wait for; a result of 0 keeps it for the next call.
  std::erase_if(released_children, [](pid_t pid) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// The result alone does not tell an exit from a signal: exit(9) and death by SIGKILL both give 9.
// The raw status keeps them apart.
int child_t::exit_code(int raw_status) {
  if (WIFEXITED(raw_status)) {
    return WEXITSTATUS(raw_status);
  }
  if (WIFSIGNALED(raw_status)) {
    return WTERMSIG(raw_status);
  }
  return raw_status;
}

// Signals the group but collects nobody; a direct child among the members is still left to its
// child_t or to reap_released_children().
process_group_t::~process_group_t() {
  if (owned_) {
    kill_process_group(id_);
  }
}

process_group_t::process_group_t(process_group_t &&other) noexcept
    : id_(std::exchange(other.id_, -1)), owned_(std::exchange(other.owned_, false)) {}

process_group_t &process_group_t::operator=(process_group_t &&other) noexcept {
  if (this != &other) {
    process_group_t old(std::move(*this));
    id_ = std::exchange(other.id_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

// One pass with the open quote character as state, 0 outside quotes. `in_word` is separate from
// `word` so that an empty pair of quotes still counts: a "" b gives three words, the middle one
// empty. An unclosed quote runs to the end of the text, and a backslash as the last character is
// kept as it is.
std::vector<std::string> split_unix_words(const std::string &cmd) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    const bool has_next = i + 1 < cmd.size();
    if (quote == '\'') {
      // Everything up to the closing quote is literal, as in a shell.
      if (c == '\'') {
        quote = 0;
      }
      else {
        word += c;
      }
    }
    else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      }
      else if (c == '\\' && has_next && (cmd[i + 1] == '"' || cmd[i + 1] == '\\')) {
        word += cmd[++i];
      }
      else {
        word += c;
      }
    }
    else if (c == '\\' && has_next) {
      word += cmd[++i];
      in_word = true;
    }
    else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    }
    else if (c == ' ' || c == '\t') {
      if (in_word) {
        words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is emptied before the next word.
        word.clear();
        in_word = false;
      }
    }
    else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

// Cuts the words out with their quotes, then leaves the unquoting to command_word. In app "a b" c
// the cuts are at indices 3 and 9, while the space at 6 is inside quotes: app, a b, c. Repeated
// spaces add no words, but "" gives an empty argument.
std::vector<std::string> split_command_line(const std::string &cmd) {
  std::vector<std::string> words;
  bool grouped = false;
  std::size_t begin = 0;
  const auto end_word = [&](std::size_t end) {
    if (end > begin) {
      words.push_back(command_word(std::string_view(cmd).substr(begin, end - begin)));
    }
    begin = end + 1;
  };
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (escaped_quote_at(cmd, i)) {
      // Steps over the quote as well, so that it does not toggle the grouping.
      ++i;
    }
    else if (cmd[i] == '"') {
      grouped = !grouped;
    }
    else if (cmd[i] == ' ' && !grouped) {
      end_word(i);
    }
  }
  end_word(cmd.size());
  return words;
}

std::filesystem::path search_path(const std::string &program, const std::string &path_var) {
  if (program.empty()) {
    return {};
  }
  std::size_t begin = 0;
  while (begin <= path_var.size()) {
    auto end = path_var.find(':', begin);
    if (end == std::string::npos) {
      end = path_var.size();
    }
    const std::string dir = path_var.substr(begin, end - begin);
    // An empty entry is skipped, where a shell would take it for the current directory. After the
    // last entry `begin` is size() + 1, which ends the loop.
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / program;
      std::error_code ec;
      // The file type is checked too because a directory can pass X_OK.
      if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    begin = end + 1;
  }
  return {};
}

child_t run_command(bool /*elevated*/, bool /*interactive*/, const std::string &cmd,
                    const std::filesystem::path &working_dir, const environment_t &env,
                    int output_fd, std::error_code &ec, process_group_t *group) {
  // A command that is empty or holds only spaces yields no words and fails with invalid_argument.
  return run_program(split_command_line(cmd), working_dir, env, output_fd, ec, group);
}

child_t run_program(const std::vector<std::string> &argv, const std::filesystem::path &working_dir,
                    const environment_t &env, int output_fd, std::error_code &ec,
                    process_group_t *group) {
  return run_program(argv, working_dir, env, output_fd, output_fd, ec, group);
}

child_t run_program(const std::vector<std::string> &argv_in, const std::filesystem::path &working_dir,
                    const environment_t &env, int output_fd, int error_fd, std::error_code &ec,
                    process_group_t *group) {
  ec.clear();
  // posix_spawn takes pointers to non-const characters, so they point into this copy.
  auto args = argv_in;
  if (args.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const auto program = resolve_program(args.front(), env);
  if (program.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }

  // A command meant for its own directory must not run in the host's instead.
  if (!working_dir.empty()) {
    if (const int err = enter_error(working_dir)) {
      BOOST_LOG(logging::error) << "Couldn't enter working directory [" << working_dir.string() << "]: "
                                << std::strerror(err);
      ec = errno_code(err);
      return {};
    }
  }

  spawn_actions_t fa;
  spawn_attr_t attr;
  int rc = add_file_actions(fa.actions, working_dir, output_fd, error_fd);
  rc = rc ? rc : set_attributes(attr.attr, group);
  if (rc) {
    ec = errno_code(rc);
    return {};
  }

  auto entries = env.entries();
  const auto argv = c_strings(args);
  const auto envp = c_strings(entries);
  pid_t pid = -1;
  // Only the path to execute is the resolved one; the child sees argv[0] as the caller wrote it.
  rc = posix_spawn(&pid, program.c_str(), &fa.actions, &attr.attr, argv.data(), envp.data());
  if (rc) {
    ec = errno_code(rc);
    return {};
  }
  if (group && group->id() == -1) {
    group->adopt(pid);
  }
  return child_t(pid);
}

bool process_group_running(pid_t pgid) {
  // waitpid(-1) and waitpid(0) would collect children outside the group.
  if (pgid <= 1) {
    return false;
  }
  // A negative pid waits for children in that group only. 0 means that members still run. A
  // positive result is a member that has just ended, so the group counts as running until a later
  // call finds no child left and gets -1.
  return waitpid(-pgid, nullptr, WNOHANG) >= 0;
}

bool terminate_process_group(pid_t pgid) {
  // kill(-1) would signal every process the host may signal.
  const int rc = pgid > 1 ? ::kill(-pgid, SIGTERM) : (errno = EINVAL, -1);
  // ESRCH means that the group has no process left, which counts as done. A refused id arrives
  // here with EINVAL and so ends in the warning.
  if (rc == 0 || errno == ESRCH) {
    BOOST_LOG(logging::debug) << "Successfully sent SIGTERM to process group: " << pgid;
    return true;
  }
  BOOST_LOG(logging::warning) << "Unable to send SIGTERM to process group [" << pgid << "]: " << errno;
  return false;
}

void kill_process_group(pid_t pgid) {
  // Group ids 0 and 1 would make kill() reach far more than the application.
  if (pgid > 1 && pgid != getpgrp()) {
    ::kill(-pgid, SIGKILL);
  }
}

pid_t own_process_group() {
  return getpgrp();
}

void set_waitpid_for_test(waitpid_fn_t fn) {
  poll_waitpid = fn ? fn : ::waitpid;
}

unique_fd_t open_for_append(const std::string &path) {
  // O_APPEND puts each write at the current end of the file, so several writers do not overwrite
  // one another.
  return unique_fd_t(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

} // namespace platf
