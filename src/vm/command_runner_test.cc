// The command runner on real programs: what a run gives for each way a
// program can end, its deadline and stop request, and the shared child list
// that keeps the reaper away from children someone waits for.
#include "src/platform/linux/child_list.h"
#include "src/platform/linux/process.h"
#include "src/vm/command_runner.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto generous = 10s;  // a failure bound on a loaded machine, never the measure

std::vector<std::string> sh(const std::string &script) {
  return {"-c", script};
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds bound = 10s) {
  const auto until = clock_type::now() + bound;
  while (!condition()) {
    if (clock_type::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the process is gone entirely (no zombie left).
bool gone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::size_t listed_children() {
  platf::child_list::guard_t guard(platf::child_list::lock);
  return platf::child_list::size();
}

TEST(CommandRunner, ResultsTable) {
  struct row_t {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::int64_t timeout_ms;
    std::optional<std::string> expected;
  };
  const row_t rows[] = {
    {"output and status 0", "/bin/sh", sh("printf 'a\\nb'"), 5000, "a\nb"},
    {"nothing printed", "/bin/true", {}, 5000, ""},
    {"empty arguments are arguments", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "x", "", "y"}, 5000, "|y|"},
    {"status 1 after output", "/bin/sh", sh("echo out; exit 1"), 5000, std::nullopt},
    {"killed by a signal", "/bin/sh", sh("echo out; kill -9 $$"), 5000, std::nullopt},
    {"standard error is dropped", "/bin/sh", sh("echo err >&2; echo out"), 5000, "out\n"},
    {"the limit exactly", "/usr/bin/head", {"-c", "65536", "/dev/zero"}, 5000, std::string(65536, '\0')},
    {"one byte over the limit", "/usr/bin/head", {"-c", "65537", "/dev/zero"}, 5000, std::nullopt},
    {"not executable", "/dev/null", {}, 5000, std::nullopt},
    {"no such program", "/nonexistent/program", {}, 5000, std::nullopt},
    {"output closed early, exit later", "/bin/sh", sh("echo early; exec >&-; sleep 0.2; exit 0"), 5000, "early\n"},
    {"exit while a descendant holds the output", "/bin/sh", sh("(sleep 3) & echo x"), 400, std::nullopt},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = clock_type::now();
    const auto result = vm::run_command(row.program, row.args, {}, row.timeout_ms);
    EXPECT_EQ(result, row.expected);
    EXPECT_LT(clock_type::now() - started, generous);
  }
  EXPECT_EQ(listed_children(), 0u);
}

TEST(CommandRunner, RefusedRequestsStartNothing) {
  vt::test::temp_dir_t dir;
  const auto marker = (dir / "started").string();
  const std::string touch = "touch '" + marker + "'";
  struct row_t {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::int64_t timeout_ms;
  };
  const row_t rows[] = {
    {"time-out 0", "/bin/sh", sh(touch), 0},
    {"time-out 10001", "/bin/sh", sh(touch), 10001},
    {"a negative time-out", "/bin/sh", sh(touch), -5},
    {"a relative path", "bin/sh", sh(touch), 1000},
    {"a bare name", "sh", sh(touch), 1000},
    {"an empty path", "", sh(touch), 1000},
    {"a NUL in the path", std::string("/bin/sh\0x", 9), sh(touch), 1000},
    {"a NUL in an argument", "/bin/sh", {"-c", touch, std::string("a\0b", 3)}, 1000},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vm::run_command(row.program, row.args, {}, row.timeout_ms), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The bounds themselves are allowed.
  EXPECT_EQ(vm::run_command("/bin/sh", sh(touch + "; echo ok"), {}, 10000), "ok\n");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(CommandRunner, MarginsTable) {
  const std::pair<std::int64_t, std::chrono::milliseconds> rows[] = {
    {8000, 100ms}, {400, 100ms}, {399, 99ms}, {200, 50ms}, {3, 0ms}, {1, 0ms}, {10000, 100ms},
  };
  for (const auto &[timeout, margin] : rows) {
    EXPECT_EQ(vm::run_command_margin(timeout), margin) << timeout;
  }
}

TEST(CommandRunner, TheDeadlineKillsAndReapsTheProgram) {
  vt::test::temp_dir_t dir;
  const auto pid_file = dir / "pid";
  const auto started = clock_type::now();
  // 300 ms less a margin of 75 ms.
  const auto result = vm::run_command("/bin/sh", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), {}, 300);
  const auto took = clock_type::now() - started;
  EXPECT_EQ(result, std::nullopt);
  EXPECT_GE(took, 225ms);  // never before the deadline
  EXPECT_LT(took, generous);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(gone(pid));  // killed and reaped: not even a zombie
  EXPECT_EQ(listed_children(), 0u);
}

TEST(CommandRunner, AStopRequestEndsTheRunAtOnce) {
  vt::test::temp_dir_t dir;
  const auto pid_file = dir / "pid";
  std::stop_source stop;
  std::atomic<clock_type::time_point> stopped_at{};
  std::thread stopper([&] {
    // Once the program runs (it wrote its pid), ask the run to stop.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return std::filesystem::file_size(pid_file, ec) > 0 && !ec;
    }));
    stopped_at = clock_type::now();
    stop.request_stop();
  });
  const auto result =
    vm::run_command("/bin/sh", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), stop.get_token(), 10000);
  const auto returned = clock_type::now();
  stopper.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_LT(returned - stopped_at.load(), 100ms);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(gone(pid));

  // A stop requested before the call starts nothing.
  const auto marker = dir / "started";
  EXPECT_EQ(vm::run_command("/bin/sh", sh("touch '" + marker.string() + "'"), stop.get_token(), 1000), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandRunner, TheProgramSeesOnlyLcAllCAndNoOtherDescriptor) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("VT_RUNNER_PROBE", "kept", 1);
  const auto env = vm::run_command("/usr/bin/env", {}, {}, 5000);
  ::unsetenv("LC_ALL");
  ::unsetenv("VT_RUNNER_PROBE");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->ends_with("\nLC_ALL=C\n")) << *env;
  EXPECT_EQ(env->find("LC_ALL="), env->rfind("LC_ALL="));  // once
  EXPECT_NE(env->find("\nVT_RUNNER_PROBE=kept\n"), std::string::npos);

  // Standard input is /dev/null, and nothing of the host's is open beyond 0-2.
  EXPECT_EQ(vm::run_command("/bin/sh", sh("cat; ls /proc/self/fd"), {}, 5000), "0\n1\n2\n3\n");  // 3: ls's own
  // argv[0] is the full path.
  EXPECT_EQ(vm::run_command("/bin/sh", sh("echo \"$0\""), {}, 5000), "/bin/sh\n");
}

// A child of the host that a handle of its own waits for.
pid_t spawn_own(const char *script) {
  pid_t pid = -1;
  char sh_path[] = "/bin/sh", dash_c[] = "-c";
  std::string text = script;
  char *argv[] = {sh_path, dash_c, text.data(), nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(CommandRunner, TheReaperTakesOnlyChildrenNobodyWaitsFor) {
  // Another waiter's child, ended and not yet collected.
  const pid_t own = spawn_own("exit 7");
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT), 0);
  // A child the launcher let go, ended.
  const auto env = platf::environment_t::from_host();
  std::error_code ec;
  auto released = platf::run_command(false, false, "/bin/sh -c \"exit 3\"", {}, env, -1, ec, nullptr);
  ASSERT_FALSE(ec);
  const pid_t let_go = released.id();
  released.detach();
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(let_go), &info, WEXITED | WNOWAIT), 0);

  // Runs whose children end while the reaper runs all the time.
  std::atomic<bool> done = false;
  std::thread reaper([&] {
    while (!done) {
      vm::reap_children();
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(vm::run_command("/bin/sh", sh("echo " + std::to_string(i)), {}, 5000), std::to_string(i) + "\n");
  }
  done = true;
  reaper.join();

  vm::reap_children();
  EXPECT_TRUE(gone(let_go));
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);  // still there for its own waiter
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(listed_children(), 0u);
}

TEST(CommandRunner, KillAndReapOfNothingOrOfAnEndedChild) {
  vm::child_handle_t none;
  vm::kill_and_reap(none);  // no process: nothing to do
  EXPECT_EQ(none.pid, -1);

  // A child someone else reaped already: only the list entry goes.
  const pid_t pid = spawn_own("exit 0");
  {
    platf::child_list::guard_t guard(platf::child_list::lock);
    platf::child_list::reserve_one();
    platf::child_list::add_waited(pid);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  vm::child_handle_t reaped{pid, -1};
  vm::kill_and_reap(reaped);
  EXPECT_EQ(reaped.pid, -1);
  EXPECT_EQ(listed_children(), 0u);
}

} // namespace
