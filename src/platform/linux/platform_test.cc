// Command running, process groups, restart and power-off, on real processes.
#include "src/core/lifecycle.h"
#include "src/platform/linux/power.h"
#include "src/platform/linux/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so the loop that polls /proc below needs
// no separate check for a missing process.
std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell script (without double quotes) to its end with its output in a
// file; returns the output.
std::string run_script(const vt::test::temp_dir_t &dir, const std::string &script,
                       const platf::environment_t &env = platf::environment_t::from_host(),
                       const std::filesystem::path &working_dir = {}) {
  platf::unique_fd_t out = platf::open_for_append((dir / "out").string());
  std::error_code ec;
  // The script is wrapped in double quotes and the line is split before the shell sees it, so a
  // double quote in the script would end the group early.
  auto child = platf::run_command(false, true, "/bin/sh -c \"" + script + "\"", working_dir, env, out.get(), ec, nullptr);
  EXPECT_FALSE(ec) << ec.message();
  // The wait comes before the read, so that the shell has written all its output. The script must
  // also end with status 0.
  EXPECT_EQ(child.wait(ec), 0);
  const auto text = read_file(dir / "out");
  // The file is opened for appending, so without this a second call with the same directory would
  // return the first call's output as well.
  std::filesystem::remove(dir / "out");
  return text;
}

// A command line is split at spaces; only double quotes group, and \" is a
// quote inside a group.
TEST(split_command_line, spaces_and_double_quotes_only) {
  using words = std::vector<std::string>;
  // A group that spans a whole word loses its quotes, but quotes opened inside a word stay:
  // --opt="a b" remains one word with both of them. An unclosed quote takes the rest of the line
  // and is kept too. Single quotes, tabs and a backslash before a space have no special meaning,
  // so echo 'a b' gives three words.
  const struct {
    const char *in;
    words out;
  } cases[] = {
    {R"(sh -c "echo it's here")", {"sh", "-c", "echo it's here"}},
    {"a b  c", {"a", "b", "c"}},
    {"  lead and trail  ", {"lead", "and", "trail"}},
    {R"(echo 'a b')", {"echo", "'a", "b'"}},
    {R"(echo a\ b)", {"echo", R"(a\)", "b"}},
    {R"(printf "%s\n" x)", {"printf", R"(%s\n)", "x"}},
    {R"(echo "say \"hi there\"")", {"echo", R"(say "hi there")"}},
    {R"(run --opt="a b" c)", {"run", R"(--opt="a b")", "c"}},
    {R"(x "" y)", {"x", "", "y"}},
    {R"(echo "open ended)", {"echo", R"("open ended)"}},
    {"a\tb", {"a\tb"}},
    {"", {}},
    {"   ", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::split_command_line(c.in), c.out) << c.in;
  }
}

// In contrast to split_command_line, tabs separate words, single quotes group, and a backslash
// outside quotes keeps the following space in the word. Quoted parts join their neighbours, so
// pre"mid dle"post is a single word without quotes.
TEST(split_unix_words, words_quotes_and_escapes) {
  using words = std::vector<std::string>;
  // Inside double quotes a backslash disappears only before a quote or another backslash: b\"\\\n
  // becomes b"\\n, where the last backslash belongs to the untouched \n. Inside single quotes it
  // is an ordinary character.
  const struct {
    const char *in;
    words out;
  } cases[] = {
    {"a b  c", {"a", "b", "c"}},
    {"\ta\t", {"a"}},
    {R"("a b" c)", {"a b", "c"}},
    {R"('it"s' x)", {R"(it"s)", "x"}},
    {R"(a\ b)", {"a b"}},
    {R"('a\n' "b\"\\\n")", {R"(a\n)", R"(b"\\n)"}},
    {R"(x "" y)", {"x", "", "y"}},
    {R"(pre"mid dle"post)", {"premid dlepost"}},
    {"", {}},
    {"   ", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::split_unix_words(c.in), c.out) << c.in;
  }
}

TEST(run_command, environment_directory_and_descriptors) {
  vt::test::temp_dir_t dir;
  auto env = platf::environment_t::from_host();
  env.set("VT_CHILD_VALUE", "a b $(c)");
  // A descriptor the host leaves inheritable must still not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's own standard streams, so a leak could not be told apart from
  // them.
  ASSERT_GE(leaked, 3);
  // The shell only stats the descriptor: listing /proc/$$/fd through a
  // pipeline would also show the shell's own pipe ends while they are open.
  const auto fd = std::to_string(leaked);
  // The value must come back literally, as the shell does not evaluate the result of an expansion
  // again. read:1 shows that standard input is at its end, so a command that reads cannot hang.
  // The closing true is needed because the last test in the loop fails when the descriptor is
  // absent, and run_script expects status 0.
  const auto out = run_script(dir,
                              "echo $VT_CHILD_VALUE; pwd; read line; echo read:$?; "
                              "for n in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$n ] && printf %s' ' $n; done; true",
                              env, dir.path());
  close(leaked);
  EXPECT_EQ(out, "a b $(c)\n" + dir.path().string() + "\nread:1\n0 1 2 ");

  // A directory that cannot be entered is a failure: the command must not run
  // in the host's directory instead.
  std::error_code ec;
  auto child = platf::run_command(false, true, "/bin/true", dir / "missing", env, -1, ec, nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(child.valid());
}

TEST(run_command, failures_set_the_error_code) {
  vt::test::temp_dir_t dir;
  const auto env = platf::environment_t::from_host();
  // Left without execute permission, unlike the tool in the next test, so that starting it is
  // refused.
  const auto not_executable = dir.write("plain", "#!/bin/sh\n");
  const struct {
    std::string cmd;
    std::errc want;
  } cases[] = {
    {"", std::errc::invalid_argument},
    {(dir / "missing").string(), std::errc::no_such_file_or_directory},
    {"vt-no-such-program-anywhere", std::errc::no_such_file_or_directory},
    {not_executable.string(), std::errc::permission_denied},
  };
  for (const auto &c : cases) {
    std::error_code ec;
    // The id -1 stands for no group. A failed start must leave it that way, or a later terminate
    // could be aimed at a group that was never created.
    platf::process_group_t group;
    auto child = platf::run_command(false, true, c.cmd, {}, env, -1, ec, &group);
    EXPECT_EQ(ec, c.want) << c.cmd;
    EXPECT_FALSE(child.valid());
    EXPECT_EQ(group.id(), -1);
  }
}

TEST(run_command, the_program_is_found_on_the_childs_path) {
  vt::test::temp_dir_t dir;
  const auto tool = dir.write("vt-tool", "#!/bin/sh\necho tool \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  auto env = platf::environment_t::from_host();
  // The directory is added only to the environment handed to the child, not to this process, so
  // the bare name is found only if the lookup uses the child's PATH.
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  const auto out = platf::open_for_append((dir / "out").string());
  std::error_code ec;
  auto child = platf::run_command(false, true, "vt-tool \"x y\"", {}, env, out.get(), ec, nullptr);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(child.wait(ec), 0);
  EXPECT_EQ(read_file(dir / "out"), "tool x y\n");
}

TEST(process_group, lifecycle_of_a_new_group) {
  const auto env = platf::environment_t::from_host();
  platf::process_group_t group;
  std::error_code ec;
  auto child = platf::run_command(false, true, "sleep 30", {}, env, -1, ec, &group);
  ASSERT_FALSE(ec);
  // An empty group is filled by the first command: the child leads a new group whose id is its own
  // pid. A group that already has an id is joined instead, as the second command shows.
  EXPECT_EQ(group.id(), child.id());
  EXPECT_EQ(getpgid(child.id()), child.id());
  EXPECT_TRUE(platf::process_group_running(group.id()));

  // A second process can join the group.
  auto member = platf::run_command(false, true, "sleep 30", {}, env, -1, ec, &group);
  ASSERT_FALSE(ec);
  EXPECT_EQ(getpgid(member.id()), group.id());

  EXPECT_TRUE(platf::terminate_process_group(group.id()));
  // A signalled child reports the signal number as its code. Both waits have to come before the
  // next check, because an ended process stays a member of its group until it is collected.
  EXPECT_EQ(child.wait(ec), SIGTERM);
  EXPECT_EQ(member.wait(ec), SIGTERM);
  EXPECT_FALSE(platf::process_group_running(group.id()));
  EXPECT_TRUE(platf::terminate_process_group(group.id()));  // gone already: ESRCH counts as sent
  group.clear();
}

// In kill(), a target of 0 means the caller's own group and -1 means every process it may signal.
// Negating 0 or 1 as a group id would produce exactly these targets, so both ids must be turned
// down.
TEST(process_group, unsafe_ids_are_refused) {
  EXPECT_FALSE(platf::process_group_running(0));
  EXPECT_FALSE(platf::process_group_running(1));
  EXPECT_FALSE(platf::terminate_process_group(1));
  EXPECT_FALSE(platf::terminate_process_group(0));
}

TEST(child, an_owned_process_is_killed_with_its_handle) {
  const auto env = platf::environment_t::from_host();
  std::error_code ec;
  pid_t pid;
  {
    auto child = platf::run_command(false, true, "sleep 30", {}, env, -1, ec, nullptr);
    ASSERT_FALSE(ec);
    pid = child.id();
    // False with a clear error code means still running; a child that can no longer be waited for
    // is also false, but sets the code.
    EXPECT_FALSE(child.try_wait(ec));
    EXPECT_FALSE(ec);
  }
  // Signal 0 only tests whether the pid exists. It would succeed for a zombie too, so -1 proves
  // that the handle also waited for the child.
  EXPECT_EQ(kill(pid, 0), -1);  // killed and collected

  auto child = platf::run_command(false, true, "sleep 30", {}, env, -1, ec, nullptr);
  pid = child.id();
  child.detach();
  // Replacing the handle ends its hold on the process, which would kill the child had it not been
  // detached first.
  child = platf::child_t();
  EXPECT_EQ(kill(pid, 0), 0);  // let go: still running
  kill(pid, SIGKILL);
  // Ended, it is a zombie until the reaper collects it.
  const auto stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // In /proc stat the state letter follows the command name in parentheses, as in "123 (sleep) Z".
  // The kill takes effect at some later moment, hence the polling; the deadline keeps a failure
  // from hanging the run.
  while (read_file(stat).find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(read_file(stat).find(") Z "), std::string::npos);
  // The /proc entry of a zombie disappears once its status is collected, so the missing file shows
  // that the reaper did so.
  platf::reap_released_children();
  EXPECT_FALSE(std::filesystem::exists(stat));
}

TEST(child, exit_codes_and_signals) {
  const auto env = platf::environment_t::from_host();
  std::error_code ec;
  auto exits = platf::run_command(false, true, "/bin/sh -c \"exit 7\"", {}, env, -1, ec, nullptr);
  EXPECT_EQ(exits.wait(ec), 7);
  // The raw status keeps the exit code in its second byte, so 7 is stored as 1792. A terminating
  // signal sits in the low bits instead, and exit_code maps that case to the signal number.
  EXPECT_EQ(exits.raw_status(), 7 << 8);
  auto killed = platf::run_command(false, true, "sleep 30", {}, env, -1, ec, nullptr);
  killed.kill(ec);
  EXPECT_FALSE(ec);
  // No wait comes in between, so kill itself has to collect the child and store its status.
  EXPECT_EQ(platf::child_t::exit_code(*killed.raw_status()), SIGKILL);

  // A child that another waiter collected reads as ECHILD.
  auto other = platf::run_command(false, true, "true", {}, env, -1, ec, nullptr);
  waitpid(other.id(), nullptr, 0);
  EXPECT_FALSE(other.try_wait(ec));
  EXPECT_EQ(ec, std::errc::no_child_process);
  // The pid was freed by waitpid and may be given to another process, so the handle must not act
  // on it when it is destroyed.
  other.detach();
}

TEST(os_release, supported_distributions) {
  // The id reported is the value that matched: pop is accepted through ID_LIKE and reports "ubuntu
  // debian", while fedora matches nothing and reports its ID. A repeated ID line replaces the
  // earlier one, and blanks and quotes around a value are dropped.
  const struct {
    const char *text;
    bool supported;
    const char *id;
  } cases[] = {
    {"NAME=x\nID=\"Ubuntu\"\n", true, "Ubuntu"},
    {"ID=pop\nID_LIKE=\"ubuntu debian\"\n", true, "ubuntu debian"},
    {"ID=fedora\n", false, "fedora"},
    {"ID=linuxmint\nID_LIKE=ubuntu\n", true, "linuxmint"},
    {"ID=debian\nID=  \"ubuntu\"  \n", true, "ubuntu"},
    {"", false, ""},
  };
  for (const auto &c : cases) {
    std::istringstream in(c.text);
    const auto info = platf::parse_os_release(in);
    EXPECT_EQ(info.automated_shutdown_supported, c.supported) << c.text;
    EXPECT_EQ(info.distribution_id, c.id) << c.text;
  }
  // Matching ignores case and goes by whole words, so a name that merely begins with ubuntu does
  // not count.
  EXPECT_TRUE(platf::is_supported_distribution("debian\tLinuxMint"));
  EXPECT_FALSE(platf::is_supported_distribution("ubuntu-like"));
  EXPECT_EQ(&platf::os_release_info(), &platf::os_release_info());  // read once
}

TEST(power_off, commands_are_tried_in_order_until_one_is_accepted) {
  vt::test::temp_dir_t dir;
  const auto log = (dir / "calls").string();
  // Writes a script that logs its name and arguments and exits with the given code; a second call
  // with the same name replaces it.
  const auto fake = [&](const std::string &name, int code) {
    const auto p = dir.write("bin/" + name, "#!/bin/sh\necho " + name + " \"$@\" >> " + log + "\nexit " +
                                              std::to_string(code) + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  fake("systemctl", 1);  // busctl is missing, every systemctl form refuses
  fake("shutdown", 0);
  // The search path holds nothing but the fakes. Adding a system directory would let this test
  // reach the machine's real power-off programs.
  const auto path = (dir / "bin").string();
  EXPECT_TRUE(platf::run_power_off_commands(platf::power_off_commands(), path));
  EXPECT_EQ(read_file(log), "systemctl poweroff --no-wall --no-ask-password\n"
                            "systemctl poweroff --force --force\n"
                            "systemctl halt --no-wall --no-ask-password\n"
                            "shutdown -h now\n");
  fake("shutdown", 2);
  EXPECT_FALSE(platf::run_power_off_commands(platf::power_off_commands(), path));
}

TEST(restart, through_the_supervisor_and_by_reexecution) {
  std::vector<std::string> calls;
  // The hooks are given by position: supervision check, intent, exit request, argument vector.
  platf::set_restart_hooks({
    [] { return true; },
    [&](const std::string &intent) { calls.push_back("intent " + intent); },
    [&](int code, bool async) { calls.push_back("exit " + std::to_string(code) + (async ? " async" : "")); },
    [] { return std::vector<std::string>{"vantorel", "--flag"}; },
  });
  // Because the supervision hook says yes, no exit handler is registered; otherwise the test
  // process would try to execute itself again when it ends.
  platf::restart();
  EXPECT_EQ(calls, (std::vector<std::string>{"intent restart", "exit 0 async"}));

  std::string exec_path;
  std::vector<std::string> exec_argv;
  // Has to be in place before restart_on_exit, whose default closes the descriptors and replaces
  // the running process.
  platf::set_exec_for_test([&](const std::string &p, const std::vector<std::string> &argv) {
    exec_path = p;
    exec_argv = argv;
  });
  platf::restart_on_exit();
  EXPECT_EQ(exec_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"vantorel", "--flag"}));
  // The recorder and the hooks hold references to local variables, so both are put back before the
  // test returns.
  platf::set_exec_for_test(nullptr);
  platf::set_restart_hooks(platf::default_restart_hooks());

  // By default the argument vector is the one the entry saved.
  char program[] = "vantorel", option[] = "--saved";
  char *saved[] = {program, option, nullptr};
  lifecycle::save_argv(saved);
  EXPECT_EQ(platf::default_restart_hooks().argv(), (std::vector<std::string>{"vantorel", "--saved"}));
  // The vector lives in this function's frame, so the saved one is reset before the frame goes
  // away.
  lifecycle::save_argv(nullptr);
}

} // namespace
