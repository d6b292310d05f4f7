// The bridge program's processes: finding the program, the role marker in
// files of every size, and stopping instances of the stand-in that end on
// SIGTERM, ignore it, leave a child behind in their group, or are gone.
#include "src/audio/bridge/instance.h"
#include "src/audio/bridge/testing/kit.h"
#include "src/config/config.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The marker offsets below are built from this unit, so that the marker straddles multiples of
// 65536.
constexpr std::uint64_t block = 65536;

// The process's state letter in /proc; 0 when it no longer exists.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold blanks or ')', so the search is for
  // the last one: in "42 (a) b) S 1" it finds the one before " S", and the letter is two
  // characters on. For a missing process nothing is read and the result is 0.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A zombie counts as not alive: it has ended and only waits to be collected.
bool alive(pid_t pid) {
  const char state = state_of(pid);
  return state != 0 && state != 'Z';
}

// Processes of the group that still run (zombies excluded).
int group_members(pid_t group) {
  int members = 0;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Entries of /proc whose names are digits are processes; this check also keeps std::stoi below
    // from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    // A process may end between the listing and this line; its state is then 0 or getpgid gives
    // -1, and it is not counted.
    if (alive(pid) && getpgid(pid) == group) {
      ++members;
    }
  }
  return members;
}

class instance_test : public ::testing::Test {
protected:
  // Clears a sonobus_path that an earlier test may have set.
  void SetUp() override { config::sonobus = {}; }

  // The stand-in in a group of its own, with the environment changes given.
  sonobus::instance_t start(const std::map<std::string, std::string> &vars = {}) {
    auto env = platf::environment_t::from_host();
    env.set("VT_STANDIN_DIR", dir_.path().string());
    env.set("PULSE_SERVER", (dir_ / "no-server").string());  // plays nothing
    for (const auto &[name, value] : vars) {
      env.set(name, value);
    }
    sonobus::instance_t instance;
    std::error_code ec;
    instance.process = platf::run_program({VT_SONOBUS_STANDIN}, {}, env, -1, -1, ec, &instance.group);
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(ec) << ec.message();
    return instance;
  }
  // Waits until the stand-in has recorded its start (and its child).
  void started(const sonobus::instance_t &instance) {
    // The record's name carries the process id, so an instance is not taken for started on another
    // one's record.
    const auto record = "start-" + std::to_string(instance.process.id()) + ".txt";
    ASSERT_TRUE(vt::test::eventually([&] { return fs::exists(dir_ / record); })) << "the stand-in did not start";
  }
  std::string events(const sonobus::instance_t &instance) const {
    return dir_.read("events-" + std::to_string(instance.process.id()) + ".txt");
  }
  // Reads the number after "child " (6 characters); std::stoi stops at the line's end. Without
  // such a line the result is -1, which the caller's ASSERT_GT(child, 1) catches.
  pid_t child_of(const sonobus::instance_t &instance) const {
    const auto text = events(instance);
    const auto at = text.find("child ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 6));
  }

  vt::test::temp_dir_t dir_;
};

TEST_F(instance_test, an_instance_that_ends_on_sigterm_is_collected_and_its_group_killed) {
  auto instance = start({{"VT_STANDIN_CHILD", "1"}});
  started(instance);
  const pid_t pid = instance.process.id();
  const pid_t child = child_of(instance);
  ASSERT_GT(child, 1);
  ASSERT_EQ(instance.group.id(), pid);
  vt::test::log_capture_t log;
  const auto begun = std::chrono::steady_clock::now();
  sonobus::stop_instance(instance, "session instance");
  // The grace is 3 s. A child that has ended but is not collected still exists as a zombie, so a
  // mere existence check would use up all of it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2900ms) << "waited out the grace of a child that had ended";
  EXPECT_EQ(state_of(pid), 0) << "collected, not left a zombie";
  // This child is not ours to collect, and its death by the group's SIGKILL may come after the
  // stop returns, hence the polling.
  EXPECT_TRUE(vt::test::eventually([&] { return !alive(child); })) << "the child that ignores SIGTERM";
  EXPECT_EQ(group_members(pid), 0);
  EXPECT_NE(events(instance).find("sigterm\nexit\n"), std::string::npos) << events(instance);
  for (const auto &entry : log.entries()) {
    EXPECT_LT(entry.severity, 3) << entry.message;
  }
  EXPECT_FALSE(instance.process.owned());
  EXPECT_FALSE(instance.group.owned());
}

TEST_F(instance_test, an_instance_that_ignores_sigterm_is_killed_after_its_grace) {
  auto instance = start({{"VT_STANDIN_IGNORE_TERM", "1"}});
  started(instance);
  const pid_t pid = instance.process.id();
  vt::test::log_capture_t log;
  const auto begun = std::chrono::steady_clock::now();
  sonobus::stop_instance(instance, "session instance");
  // Slightly under the 3 s grace, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2900ms) << "killed before its grace";
  EXPECT_TRUE(vt::test::has_line(log, 3, "Sonobus: session instance still running after timeout; forcing exit."));
  EXPECT_EQ(state_of(pid), 0);
  EXPECT_NE(events(instance).find("sigterm"), std::string::npos);
  EXPECT_EQ(events(instance).find("exit"), std::string::npos) << "ended by SIGKILL, not by itself";
}

TEST_F(instance_test, an_empty_instance_sends_nothing) {
  sonobus::instance_t empty;
  vt::test::log_capture_t log;
  sonobus::stop_instance(empty, "UI instance");
  EXPECT_EQ(empty.process.id(), -1);
  EXPECT_EQ(empty.group.id(), -1);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(instance_test, the_hosts_own_group_is_never_signalled) {
  vt::test::log_capture_t log;
  // Were this signal sent, SIGTERM would reach the test program itself. Of the three calls only
  // this one warns; ids 1 and 0 are passed over silently, so the log holds exactly one entry.
  sonobus::signal_process_group(getpgrp(), SIGTERM, "UI instance");
  sonobus::signal_process_group(1, SIGTERM, "UI instance");
  sonobus::signal_process_group(0, SIGTERM, "UI instance");
  EXPECT_TRUE(vt::test::has_line(log, 3, "Sonobus: refusing to signal current process group while stopping UI instance."));
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(instance_test, an_exited_child_is_collected_at_once) {
  auto instance = start({{"VT_STANDIN_EXIT", "1"}});
  const auto begun = std::chrono::steady_clock::now();
  // The time-out is far longer than the 5 s allowed below, so waiting it out for an ended child
  // would show.
  EXPECT_TRUE(sonobus::wait_for_exit(instance.process, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(instance.process.ended());
  EXPECT_EQ(state_of(instance.process.id()), 0);
}

TEST_F(instance_test, the_program_is_found_where_configured_then_on_the_path) {
  const char *path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv gave.
  const std::string old_path = path ? path : "";
  const auto program = [&](const std::string &name) {
    const auto p = dir_.write("bin/" + name, "#!/bin/sh\n");
    chmod(p.c_str(), 0755);
    return p.string();
  };
  // Only the test's own directory is searched, so a bridge program elsewhere on the machine's PATH
  // cannot be found.
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  if (fs::exists("/usr/libexec/vantorel/sonobus")) {
    // GTEST_SKIP returns from the test, so the PATH has to be restored before it.
    setenv("PATH", old_path.c_str(), 1);
    GTEST_SKIP() << "a bridge program is installed at /usr/libexec/vantorel/sonobus";
  }
  EXPECT_EQ(sonobus::find_executable(), std::nullopt);
  // "SonoBus" is created first and found alone; once "sonobus" exists beside it, the lower-case
  // name wins.
  const auto upper = program("SonoBus");
  EXPECT_EQ(sonobus::find_executable(), upper);
  const auto lower = program("sonobus");
  EXPECT_EQ(sonobus::find_executable(), lower);
  config::sonobus.sonobus_path = (dir_ / "nowhere/sonobus").string();
  EXPECT_EQ(sonobus::find_executable(), config::sonobus.sonobus_path) << "taken unchecked";
  EXPECT_FALSE(sonobus::has_mic_role_marker(config::sonobus.sonobus_path));
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(instance_test, the_role_marker_is_found_within_the_first_256_mib_only) {
  const std::string marker = sonobus::mic_role_marker;
  // Sparse files: the marker written at an offset, nothing else on disk.
  const auto file_with_marker_at = [&](const std::string &name, std::uint64_t offset, std::uint64_t size = 0) {
    const auto path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, marker.data(), marker.size(), off_t(offset)), ssize_t(marker.size()));
    if (size > 0) {
      EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    }
    ::close(fd);
    return path.string();
  };
  struct case_t {
    const char *name;
    std::uint64_t offset;
    bool found;
  };
  // The marker has 23 characters. At 65536 - 10 = 65526, 10 of them lie before the boundary and 13
  // after; at 7 * 65536 - 1 = 458751, one before and 22 after. At 268435456 - 23 = 268435433 the
  // marker ends exactly on the 256 MiB limit and still counts.
  const std::vector<case_t> cases = {
    {"start", 0, true},
    {"across_the_first_block_boundary", block - 10, true},
    {"across_a_later_boundary", 7 * block - 1, true},
    {"just_inside_the_limit", 256 * 1024 * 1024 - marker.size(), true},
    {"beyond_the_limit", 256 * 1024 * 1024 + 4096, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sonobus::has_mic_role_marker(file_with_marker_at(c.name, c.offset)), c.found);
    // Removed at once, so that the large sparse files do not pile up.
    fs::remove(dir_ / c.name);
  }
  // All but the last character: 22 of 23 must not pass for the marker.
  const auto partial = dir_.write("partial", marker.substr(0, marker.size() - 1));
  EXPECT_FALSE(sonobus::has_mic_role_marker(partial.string()));
  EXPECT_FALSE(sonobus::has_mic_role_marker((dir_ / "missing").string()));
  EXPECT_TRUE(sonobus::has_mic_role_marker(VT_SONOBUS_STANDIN));
}

} // namespace
