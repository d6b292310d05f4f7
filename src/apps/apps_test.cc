// The application list and the launcher, on real files and real processes.
#include "src/apps/proc.h"
#include "src/apps/testing/log_text.h"
#include "src/core/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A missing or unreadable file reads as an empty string, not as an error. The polling loops below
// take that as "not written yet", and ended() takes it as a process that has left /proc.
std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tried before the clock, so one that already holds returns without sleeping, and
// false comes only once the deadline has passed. The long default is only an upper bound: a
// passing test leaves as soon as the condition holds.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The process is gone or only a zombie: it runs no more.
bool ended(pid_t pid) {
  // The entry vanishes once the process has been collected by its parent, and read_file() then
  // gives empty text.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) {
    return true;
  }
  // The state letter follows the program name in brackets, and that name may itself hold spaces or
  // brackets, hence the search from the end. In "42 (sleep) Z 1" the last ")" is at 9 and the
  // state at 11.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// atoi stops at the newline that echo writes. An empty or missing file gives 0, so callers first
// wait until the file has text.
pid_t read_pid(const std::filesystem::path &p) {
  return static_cast<pid_t>(std::atoi(read_file(p).c_str()));
}

// The scripts leave files in dir_ as evidence of what ran, and log_ holds the messages to compare.
// A launcher made in a test body is destroyed before these members, so the directory outlives it.
class launcher_test: public ::testing::Test {
protected:
  // The result goes unquoted into shell scripts, so a name must not hold spaces or characters
  // special to the shell.
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  bool exists(const std::string &name) const { return std::filesystem::exists(dir_ / name); }

  // A shell script as one command of apps.json, whose "$" is written "$$"
  // there, in the double quotes of a command line (its own quotes escaped).
  static std::string sh(const std::string &script) {
    // The script "echo $$ > f" is written "echo $$$$ > f"; reading apps.json halves the dollars
    // again and the shell then prints its own pid. Only "$" and the double quote are changed, so a
    // script with a backslash would need more than this.
    std::string escaped;
    for (const char c : script) {
      escaped += c == '$' ? "$$" : c == '"' ? "\\\"" : std::string(1, c);
    }
    return "/bin/sh -c \"" + escaped + "\"";
  }
  // A preparation command that logs its step and keeps a marker file while it is owed an undo.
  json marker_step(const std::string &name) const {
    // Both commands append to the one file "steps", which therefore records the order across all
    // steps and launches of a test.
    return {{"do", sh("echo do " + name + " >> " + path("steps") + "; touch " + path(name))},
            {"undo", sh("echo undo " + name + " >> " + path("steps") + "; rm " + path(name))}};
  }

  // Goes through a real file and the real parser. The empty "env" object has to be there, because
  // a file without that node is refused.
  proc::table_t read(const json &apps, const std::vector<proc::prep_cmd_t> &global = {}) {
    const auto file = dir_.write("apps.json", json{{"env", json::object()}, {"apps", apps}}.dump());
    auto table = proc::parse(file.string(), global);
    EXPECT_TRUE(table.has_value());
    // A refused file has already been counted as a failure above; the empty table only lets the
    // test go on without reading an empty optional.
    return table ? std::move(*table) : proc::table_t{};
  }

  std::unique_ptr<proc::proc_t> launcher(const json &apps) {
    auto p = std::make_unique<proc::proc_t>(read(apps));
    // Sets a tick of 20 ms for the grace period, for the tests that wait out an exit-timeout.
    p->set_grace_tick_for_test(20ms);
    return p;
  }

  // Ids are computed from the name and image, so the tests look them up by name instead of
  // spelling them out. With equal names the first entry wins.
  static int id_of(const proc::proc_t &p, const std::string &name) {
    for (const auto &app : p.get_apps()) {
      if (app.name == name) {
        return std::stoi(app.id);
      }
    }
    ADD_FAILURE() << "no app " << name;
    return -1;
  }

  static std::shared_ptr<rtsp_stream::launch_session_t> session() {
    auto s = std::make_shared<rtsp_stream::launch_session_t>();
    s->width = 1920;
    s->height = 1080;
    s->fps = 60;
    s->gcmap = 3;
    // The low half is the channel count, 6, which the environment test expects to see as 5.1. The
    // 0x3F sits in the bits above it and must not leak into the count.
    s->surround_info = (0x3F << 16) | 6;
    // If a shell ever expanded this text, it would create a file named pwned; the environment test
    // checks that the text arrives unchanged and that no such file appears.
    s->surround_params = "$(touch pwned); \"x\"";
    s->enable_hdr = true;
    s->enable_sops = true;
    return s;
  }

  vt::test::temp_dir_t dir_;
  vt::test::log_text_t log_;
};

TEST_F(launcher_test, prep_commands_run_in_order_and_undo_newest_first) {
  // The main command marks its start and then becomes a long sleep, so it is still alive when
  // running() is asked.
  auto p = launcher(json::array({{{"name", "Game"},
                                  {"prep-cmd", {marker_step("a"), marker_step("b")}},
                                  {"cmd", sh("touch " + path("main") + "; exec sleep 30")}}}));
  const int id = id_of(*p, "Game");
  ASSERT_EQ(p->execute(id, session()), 0);
  // No waiting here: execute() returns only after the preparation commands have finished. The main
  // command runs alongside the test, so its marker has to be waited for.
  EXPECT_TRUE(exists("a") && exists("b"));
  EXPECT_TRUE(wait_until([&] { return exists("main"); }));
  EXPECT_EQ(p->running(), id);
  EXPECT_EQ(p->get_running_app_name(), "Game");

  p->terminate();
  // Read straight after terminate(), which must therefore have run the undo commands to their end
  // before returning.
  EXPECT_EQ(read_file(path("steps")), "do a\ndo b\nundo b\nundo a\n");
  EXPECT_FALSE(exists("a") || exists("b"));
  EXPECT_EQ(p->running(), 0);
  // This script holds no "$", so its text in the log is the same as in apps.json.
  EXPECT_TRUE(log_.contains("Executing Do Cmd: [" + sh("echo do a >> " + path("steps") + "; touch " + path("a")) + "]"));
  EXPECT_TRUE(log_.contains("All app processes have successfully exited."));
  // Stopping twice is harmless and runs nothing again.
  p->terminate();
  EXPECT_EQ(read_file(path("steps")), "do a\ndo b\nundo b\nundo a\n");
}

TEST_F(launcher_test, a_main_command_ignoring_sigterm_is_killed_after_the_grace_period) {
  // The trap is set before the pid is written, so a pid in the file means that SIGTERM is already
  // ignored. The sleeps started by the loop inherit that.
  auto p = launcher(json::array({{{"name", "Stubborn"},
                                  {"exit-timeout", 3},
                                  {"cmd", sh("trap \"\" TERM; echo $$ > " + path("pid") +
                                             "; while :; do sleep 0.05; done")}}}));
  ASSERT_EQ(p->execute(id_of(*p, "Stubborn"), session()), 0);
  // Without this wait terminate() could reach the shell before its trap is set; SIGTERM would then
  // end it and the timeout message would be missing.
  ASSERT_TRUE(wait_until([&] { return !read_file(path("pid")).empty(); }));
  const pid_t pid = read_pid(path("pid"));

  p->terminate();
  // Checked without polling: the kill has to be complete when terminate() returns.
  EXPECT_TRUE(ended(pid));
  EXPECT_TRUE(log_.contains("Successfully requested the app to exit. Waiting up to 3 seconds for it to close."));
  EXPECT_TRUE(log_.contains("App did not fully exit within the timeout. Terminating the app's remaining processes."));
}

TEST_F(launcher_test, no_grace_period_kills_at_once) {
  // An exit-timeout of 0 skips the polite request altogether, which is why the test also checks
  // that its message is absent.
  auto p = launcher(json::array({{{"name", "Quick"}, {"exit-timeout", 0}, {"cmd", "sleep 30"}}}));
  ASSERT_EQ(p->execute(id_of(*p, "Quick"), session()), 0);
  p->terminate();
  EXPECT_TRUE(log_.contains("No graceful exit timeout was specified for this app. Forcefully terminating the app's processes."));
  EXPECT_FALSE(log_.contains("Successfully requested the app to exit."));
}

TEST_F(launcher_test, a_failing_preparation_command_undoes_the_earlier_ones) {
  // The middle step fails with 3. Step a has run and is undone, step c and the main command never
  // start, and execute() gives -1.
  auto p = launcher(json::array({{{"name", "Broken"},
                                  {"prep-cmd", {marker_step("a"), {{"do", sh("exit 3")}}, marker_step("c")}},
                                  {"cmd", sh("touch " + path("main"))}}}));
  EXPECT_EQ(p->execute(id_of(*p, "Broken"), session()), -1);
  EXPECT_EQ(read_file(path("steps")), "do a\nundo a\n");
  EXPECT_FALSE(exists("a") || exists("c") || exists("main"));
  EXPECT_TRUE(log_.contains("[" + sh("exit 3") + "] failed with code [3]"));
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, commands_that_cannot_start_fail_the_launch_and_leave_nothing_behind) {
  const std::string missing = path("no-such-program");
  // The same missing program is tried in both places it can stand: as the main command after step
  // a, and as a preparation command after step b. The main command of BadPrep would keep running()
  // above 0 if it were started by mistake.
  auto p = launcher(json::array({
    {{"name", "BadMain"}, {"prep-cmd", {marker_step("a")}}, {"cmd", missing + " --flag"}},
    {{"name", "BadPrep"}, {"prep-cmd", {marker_step("b"), {{"do", missing}}}}, {"cmd", "sleep 30"}},
  }));
  EXPECT_EQ(p->execute(id_of(*p, "BadMain"), session()), -1);
  EXPECT_TRUE(log_.contains("Couldn't run [" + missing + " --flag]: System: No such file or directory"));
  EXPECT_EQ(p->execute(id_of(*p, "BadPrep"), session()), -1);
  EXPECT_TRUE(log_.contains("Couldn't run [" + missing + "]: System: No such file or directory"));
  // One file covers both launches: each completed step is undone within its own failed launch,
  // before the next one begins.
  EXPECT_EQ(read_file(path("steps")), "do a\nundo a\ndo b\nundo b\n");
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, a_desktop_entry_passes_over_a_preparation_command_it_may_not_run) {
  const auto plain = dir_.write("plain", "#!/bin/sh\n");  // not executable
  // This entry has no "cmd". In contrast to BadPrep above, the command that cannot run is only
  // logged, step a still runs, and the launch succeeds.
  auto p = launcher(json::array({{{"name", "Desktop"}, {"prep-cmd", {{{"do", plain.string()}}, marker_step("a")}}}}));
  const int id = id_of(*p, "Desktop");
  EXPECT_EQ(p->execute(id, session()), 0);
  EXPECT_TRUE(log_.contains("Couldn't run [" + plain.string() + "]: System: Permission denied"));
  EXPECT_EQ(p->running(), id);
  p->terminate();
  EXPECT_EQ(read_file(path("steps")), "do a\nundo a\n");
}

TEST_F(launcher_test, an_unknown_id_is_404_after_stopping_the_running_app) {
  auto p = launcher(json::array({{{"name", "Game"}, {"prep-cmd", {marker_step("a")}}, {"cmd", "sleep 30"}}}));
  ASSERT_EQ(p->execute(id_of(*p, "Game"), session()), 0);
  // The result 404 tells an unknown id from a launch that failed, which gives -1. The marker of
  // step a is gone afterwards, so the earlier application was stopped with its undo.
  EXPECT_EQ(p->execute(12345, session()), 404);
  EXPECT_TRUE(log_.contains("Couldn't find app with ID [12345]"));
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, an_early_clean_exit_auto_detaches) {
  // Launcher leaves auto-detach at its default, which is on, while Plain switches it off; both
  // main commands end at once with status 0.
  auto p = launcher(json::array({
    {{"name", "Launcher"}, {"prep-cmd", {marker_step("a")}}, {"cmd", sh("echo $$ > " + path("pid1"))}},
    {{"name", "Plain"}, {"auto-detach", false}, {"cmd", sh("echo $$ > " + path("pid2"))}},
  }));
  const int launcher_id = id_of(*p, "Launcher");
  ASSERT_EQ(p->execute(launcher_id, session()), 0);
  // This waits on /proc and not on running(), so that the two calls below are the first to look at
  // the ended process. A zombie is enough for ended().
  ASSERT_TRUE(wait_until([&] { return !read_file(path("pid1")).empty() && ended(read_pid(path("pid1"))); }));
  // The first look collects the ended main process through its group, the
  // second finds it gone and turns the application into a placebo.
  EXPECT_EQ(p->running(), launcher_id);
  EXPECT_EQ(p->running(), launcher_id);
  EXPECT_TRUE(log_.contains("App exited gracefully within 5 seconds of launch. Treating the app as a detached command."));
  EXPECT_EQ(p->running(), launcher_id);  // a placebo now, until stopped
  // The main process has gone, but the undo of step a is owed until the application is stopped.
  EXPECT_TRUE(exists("a"));

  ASSERT_EQ(p->execute(id_of(*p, "Plain"), session()), 0);  // stops the placebo first
  EXPECT_FALSE(exists("a"));
  ASSERT_TRUE(wait_until([&] { return !read_file(path("pid2")).empty() && ended(read_pid(path("pid2"))); }));
  // Polled, because more than one look may be needed before the end is noticed. With auto-detach
  // off, the same clean exit ends the application.
  EXPECT_TRUE(wait_until([&] { return p->running() == 0; }));
  EXPECT_TRUE(log_.contains("App exited with code [0]"));
}

TEST_F(launcher_test, without_wait_all_the_raw_exit_status_is_reported) {
  // Auto-detach is on by default here too, but an exit status of 1 is not a clean exit, so the
  // application ends instead of becoming a placebo.
  auto p = launcher(json::array({{{"name", "Fails"}, {"wait-all", false}, {"cmd", sh("exit 1")}}}));
  ASSERT_EQ(p->execute(id_of(*p, "Fails"), session()), 0);
  EXPECT_TRUE(wait_until([&] { return p->running() == 0; }));
  // The wait status keeps the exit code in its second byte: exit 1 is 1 * 256 = 256.
  EXPECT_TRUE(log_.contains("App exited with code [256]"));
}

TEST_F(launcher_test, the_client_values_reach_the_application_as_environment_only) {
  // The sort puts the variables in a fixed order, so the whole file can be compared at once. The
  // sleep keeps the application running for the second launch below.
  auto p = launcher(json::array({{{"name", "Env"},
                                  {"cmd", sh("env | grep ^VANTOREL_ | sort > " + path("env") + "; exec sleep 30")},
                                  {"working-dir", dir_.path().string()}}}));
  const int id = id_of(*p, "Env");
  ASSERT_EQ(p->execute(id, session()), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(path("env")).empty(); }));
  // The surround text is expected character for character, with its "$(...)" and quotes. session()
  // sets nothing for host audio, and false is expected for it.
  EXPECT_EQ(read_file(path("env")), "VANTOREL_APP_ID=" + std::to_string(id) +
                                      "\n"
                                      "VANTOREL_APP_NAME=Env\n"
                                      "VANTOREL_CLIENT_AUDIO_CONFIGURATION=5.1\n"
                                      "VANTOREL_CLIENT_AUDIO_SURROUND_PARAMS=$(touch pwned); \"x\"\n"
                                      "VANTOREL_CLIENT_ENABLE_SOPS=true\n"
                                      "VANTOREL_CLIENT_FPS=60\n"
                                      "VANTOREL_CLIENT_GCMAP=3\n"
                                      "VANTOREL_CLIENT_HDR=true\n"
                                      "VANTOREL_CLIENT_HEIGHT=1080\n"
                                      "VANTOREL_CLIENT_HOST_AUDIO=false\n"
                                      "VANTOREL_CLIENT_WIDTH=1920\n");
  // The working directory is dir_, so a file made by an expanded command would have turned up
  // here.
  EXPECT_FALSE(exists("pwned"));
  EXPECT_EQ(std::getenv("VANTOREL_APP_ID"), nullptr);  // the host's own environment stays untouched

  // A channel count without a name keeps the configuration of the earlier launch.
  std::filesystem::remove(dir_ / "env");
  auto odd = session();
  // The low half is now 4, a count that maps to no configuration name.
  odd->surround_info = 4;
  ASSERT_EQ(p->execute(id, odd), 0);
  // The old file was removed above, so any text in it comes from the second launch.
  ASSERT_TRUE(wait_until([&] { return !read_file(path("env")).empty(); }));
  EXPECT_NE(read_file(path("env")).find("VANTOREL_CLIENT_AUDIO_CONFIGURATION=5.1\n"), std::string::npos);
  p->terminate();
}

TEST_F(launcher_test, an_application_environment_reaches_its_commands_only) {
  const std::string dump = "env | grep ^VT_APPENV_ | sort > ";
  // The second variable refers to the first: "1" followed by "2" gives 12. The two unusable names
  // are to be skipped without losing the rest, and the forged application name must lose to the
  // real one.
  auto p = launcher(json::array({
    {{"name", "Own"},
     {"env", {{"VT_APPENV_A", "1"}, {"VT_APPENV_B", "$(VT_APPENV_A)2"}, {"", "x"}, {"VT_APPENV_C=D", "x"},
              {"VANTOREL_APP_NAME", "forged"}}},
     {"prep-cmd", {{{"do", sh(dump + path("prep"))}, {"undo", ""}}}},
     {"cmd", sh(dump + path("own") + "; echo $VANTOREL_APP_NAME >> " + path("own") + "; exec sleep 30")}},
    {{"name", "Other"}, {"cmd", sh(dump + path("other") + "; echo end >> " + path("other") + "; exec sleep 30")}},
  }));
  // Reported while the list is read, before anything is launched.
  EXPECT_TRUE(log_.contains("env of [Own]: invalid variable name [] skipped"));
  EXPECT_TRUE(log_.contains("env of [Own]: invalid variable name [VT_APPENV_C=D] skipped"));
  ASSERT_EQ(p->execute(id_of(*p, "Own"), session()), 0);
  // The name is the last line the command writes, so finding it means that the dump before it is
  // complete. It also shows that "forged" did not win.
  ASSERT_TRUE(wait_until([&] { return read_file(path("own")).find("Own\n") != std::string::npos; }));
  EXPECT_EQ(read_file(path("own")), "VT_APPENV_A=1\nVT_APPENV_B=12\nOwn\n");
  // The preparation command had finished before the main command started, so its file needs no
  // wait.
  EXPECT_EQ(read_file(path("prep")), "VT_APPENV_A=1\nVT_APPENV_B=12\n");
  EXPECT_EQ(std::getenv("VT_APPENV_A"), nullptr);  // the host's own environment stays untouched
  // Launched in the same launcher after Own, so that variables left over from the earlier
  // application would show up in the dump.
  ASSERT_EQ(p->execute(id_of(*p, "Other"), session()), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(path("other")).empty(); }));
  p->terminate();
  // The dump is empty and only the closing line is left; that line proves the command ran at all.
  EXPECT_EQ(read_file(path("other")), "end\n");
}

TEST_F(launcher_test, a_refresh_keeps_the_running_app_tracked) {
  auto p = launcher(json::array({{{"name", "Game"},
                                  {"prep-cmd", {marker_step("a")}},
                                  {"cmd", sh("echo $$ > " + path("pid") + "; exec sleep 30")}}}));
  const int id = id_of(*p, "Game");
  ASSERT_EQ(p->execute(id, session()), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(path("pid")).empty(); }));

  // The new table has no entry for the running application, so what follows must come from what
  // the launcher kept of the old one.
  p->replace_table(read(json::array({{{"name", "Other"}, {"cmd", "sleep 1"}}})));
  EXPECT_EQ(p->get_apps().size(), 1u);
  EXPECT_EQ(p->get_apps()[0].name, "Other");
  EXPECT_EQ(p->running(), id);
  EXPECT_EQ(p->get_running_app_name(), "Game");

  p->terminate();
  // The undo command stands only in the replaced table, and it still runs once.
  EXPECT_EQ(read_file(path("steps")), "do a\nundo a\n");
  EXPECT_TRUE(ended(read_pid(path("pid"))));
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, a_desktop_entry_runs_its_steps_and_counts_as_running) {
  // There is no main command to watch, only a step and a detached command. The exec keeps the pid
  // written by the shell valid for the sleep.
  auto p = launcher(json::array({{{"name", "Desktop"},
                                  {"prep-cmd", {marker_step("a")}},
                                  {"detached", {sh("echo $$ > " + path("detached") + "; exec sleep 30")}}}}));
  const int id = id_of(*p, "Desktop");
  ASSERT_EQ(p->execute(id, session()), 0);
  EXPECT_TRUE(log_.contains("Executing [Desktop]"));
  ASSERT_TRUE(wait_until([&] { return !read_file(path("detached")).empty(); }));
  EXPECT_EQ(p->running(), id);

  p->terminate();
  EXPECT_FALSE(exists("a"));
  // Detached commands are let go, never stopped.
  const pid_t detached = read_pid(path("detached"));
  // Must stop the test before kill(): a pid of 0 would signal the test's own process group, and -1
  // nearly every process it may signal. An unreadable pid file gives 0.
  ASSERT_GT(detached, 1) << read_file(path("detached"));
  EXPECT_FALSE(ended(detached)) << read_file("/proc/" + std::to_string(detached) + "/stat");
  // The launcher has let this process go, so the test has to end it itself.
  kill(detached, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ended(detached); }));
  // Collects the killed child, so that no zombie is left for later tests.
  platf::reap_released_children();
}

TEST_F(launcher_test, detached_commands_that_ended_are_collected_by_the_reaping_hook) {
  auto p = launcher(json::array({{{"name", "Helpers"},
                                  {"detached", {sh("echo $$ >> " + path("pids")), sh("echo $$ >> " + path("pids")),
                                                sh("echo $$ >> " + path("pids"))}}}}));
  // The hook ties the collecting of released children to the questions put to the launcher;
  // without it they would stay zombies here.
  p->set_hooks({.app_stopped = {}, .reap_children = platf::reap_released_children});
  const int id = id_of(*p, "Helpers");
  ASSERT_EQ(p->execute(id, session()), 0);
  std::vector<pid_t> pids;
  // The file is parsed anew on each try, as the three shells may append at any moment. When the
  // wait succeeds, pids holds all three for the checks below.
  ASSERT_TRUE(wait_until([&] {
    std::istringstream in(read_file(path("pids")));
    pids.assign(std::istream_iterator<pid_t>(in), std::istream_iterator<pid_t>());
    return pids.size() == 3 && std::all_of(pids.begin(), pids.end(), ended);
  }));
  // Ended but not collected: zombies until the launcher is next asked.
  for (const pid_t pid : pids) {
    // Asks for the /proc entry itself, because ended() gives true for a zombie and for a collected
    // process alike.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
  }
  // This call runs the hook, and by its return all three entries must be gone. The application
  // itself still counts as running.
  EXPECT_EQ(p->running(), id);
  for (const pid_t pid : pids) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
  }
  p->terminate();
}

// A poll of the main process that fails for another reason than "no such
// child" says nothing about the process: it is an error, not a clean exit.
TEST_F(launcher_test, a_failing_poll_of_the_main_process_is_a_running_error) {
  auto p = launcher(json::array({{{"name", "Game"}, {"wait-all", false}, {"cmd", "sleep 30"}}}));
  const int id = id_of(*p, "Game");
  ASSERT_EQ(p->execute(id, session()), 0);
  // The replacement holds for the whole program until it is taken out. It sets errno as the real
  // call does, since a caller reads the reason from there.
  platf::set_waitpid_for_test([](pid_t, int *, int) -> pid_t {
    errno = EINVAL;
    return -1;
  });
  // EXPECT_THROW checks only the type, so the inner handler compares the text and throws the same
  // exception on.
  EXPECT_THROW(
    try { p->running(); } catch (const std::system_error &e) {
      EXPECT_STREQ(e.what(), "running error: Invalid argument");
      throw;
    },
    std::system_error);
  // Taken out before the next question, as running() and terminate() need the real call to learn
  // about the process.
  platf::set_waitpid_for_test(nullptr);
  EXPECT_EQ(p->running(), id);  // still running, not ended or auto-detached
  EXPECT_FALSE(log_.contains("App exited"));
  p->terminate();
}

TEST_F(launcher_test, a_working_directory_that_cannot_be_entered_fails_the_launch) {
  const std::string missing = path("gone");
  // The directory is never created. The launch has to fail for that reason alone, as the commands
  // themselves are fine.
  auto p = launcher(json::array({{{"name", "Lost"},
                                  {"working-dir", missing},
                                  {"prep-cmd", {marker_step("a")}},
                                  {"cmd", sh("touch " + path("main"))}}}));
  EXPECT_EQ(p->execute(id_of(*p, "Lost"), session()), -1);
  EXPECT_TRUE(log_.contains("Couldn't enter working directory [" + missing + "]: No such file or directory"));
  // The marker of step a is absent whether the step never ran or was undone; either way no undo is
  // owed.
  EXPECT_FALSE(exists("main") || exists("a"));
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, the_output_file_collects_every_command) {
  auto p = launcher(json::array({{{"name", "Loud"},
                                  {"output", path("out.log")},
                                  {"prep-cmd", {{{"do", "echo prep"}, {"undo", "echo undo"}}}},
                                  {"cmd", sh("echo main; exec sleep 30")}}}));
  ASSERT_EQ(p->execute(id_of(*p, "Loud"), session()), 0);
  // Stopping earlier could kill the main command before it has written its line.
  ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")).find("main") != std::string::npos; }));
  p->terminate();
  // All three lines are present, so each command adds to the file and none truncates it.
  EXPECT_EQ(read_file(path("out.log")), "prep\nmain\nundo\n");
}

// A preparation or undo command may take as long as it likes: the questions
// other threads ask meanwhile (/serverinfo, a session's control loop) are
// answered at once, and the command goes on.
TEST_F(launcher_test, commands_that_take_long_never_hold_the_questions_of_other_threads) {
  // Each step says it started, then waits for a line on its own FIFO.
  const auto gated = [&](const std::string &name) {
    // Opening a FIFO for reading blocks until a writer opens it, which holds the step for as long
    // as the test likes. It is made while the list is built, before any command can look for it.
    EXPECT_EQ(mkfifo(path(name + ".gate").c_str(), 0600), 0);
    // The marker is touched before the blocking read, so its presence means that the step is under
    // way.
    return sh("touch " + path(name + ".started") + "; read line < " + path(name + ".gate"));
  };
  // Opening for writing waits for the reader in turn, so the line cannot be lost when the gate
  // opens early.
  const auto open_gate = [&](const std::string &name) { std::ofstream(path(name + ".gate")) << "go\n"; };
  auto p = launcher(json::array({{{"name", "Slow"},
                                  {"prep-cmd", {{{"do", gated("do")}, {"undo", gated("undo")}}}},
                                  {"cmd", "sleep 30"}}}));
  const int id = id_of(*p, "Slow");
  // Asked from another thread while the command waits; the gate opens either way.
  const auto answered_while_waiting = [&](const std::string &step) {
    EXPECT_TRUE(wait_until([&] { return exists(step + ".started"); }));
    auto answer = std::async(std::launch::async, [&] { return std::make_pair(p->running(), p->get_running_app_name()); });
    // Five seconds tell a prompt answer from one that is stuck behind the waiting command.
    const bool answered = answer.wait_for(5s) == std::future_status::ready;
    // Opened even without an answer: a stuck call could not return otherwise, and the destructor
    // of the future would wait for it forever.
    open_gate(step);
    return answered ? std::optional(answer.get()) : std::nullopt;
  };

  // execute() stays inside the preparation command until the gate opens, so it needs a thread of
  // its own.
  auto launching = std::async(std::launch::async, [&] { return p->execute(id, session()); });
  const auto during_launch = answered_while_waiting("do");
  // Collected before the ASSERT below, so that the launch has ended even if the test stops there.
  EXPECT_EQ(launching.get(), 0);
  ASSERT_TRUE(during_launch) << "running() waited for a preparation command";
  // The launch in progress is already known by its name, while the id is reported only once
  // execute() is through.
  EXPECT_EQ(during_launch->first, 0) << "nothing runs before the launch has started the application";
  EXPECT_EQ(during_launch->second, "Slow");
  EXPECT_EQ(p->running(), id);

  auto stopping = std::async(std::launch::async, [&] { p->terminate(); });
  const auto during_stop = answered_while_waiting("undo");
  stopping.get();
  ASSERT_TRUE(during_stop) << "running() waited for an undo command";
  EXPECT_EQ(during_stop->first, 0) << "a stopping application runs no more";
  EXPECT_EQ(p->running(), 0);
}

TEST_F(launcher_test, calls_from_several_threads_are_serialised) {
  auto p = launcher(json::array({{{"name", "Game"}, {"prep-cmd", {marker_step("a")}}, {"cmd", "sleep 30"}}}));
  const int id = id_of(*p, "Game");
  std::atomic<bool> stop{false};
  // The answers are not checked; the thread is there to overlap its calls with the launches,
  // refreshes and stops below.
  std::thread watcher([&] {
    while (!stop) {
      p->running();
      p->get_apps();
      p->get_running_app_name();
    }
  });
  for (int i = 0; i < 3; ++i) {
    // EXPECT and not ASSERT: leaving the test here would destroy a thread not yet joined, which
    // ends the whole program.
    EXPECT_EQ(p->execute(id, session()), 0);
    // The table is exchanged while the application runs, so the undo that follows has to come from
    // the launched entry.
    p->replace_table(read(json::array({{{"name", "Game"}, {"prep-cmd", {marker_step("a")}}, {"cmd", "sleep 30"}}})));
    p->terminate();
  }
  // Has to come before join(), or the watcher would loop forever.
  stop = true;
  watcher.join();
  // Three rounds, each with one do and one undo: no step is lost, doubled or out of order.
  EXPECT_EQ(read_file(path("steps")), "do a\nundo a\ndo a\nundo a\ndo a\nundo a\n");
}

// The file's reading: each bad file is refused and the table in force stays.
class list_test: public ::testing::Test {
protected:
  // The text stays behind as apps.json in dir_, where the refresh in the test below reads it
  // again.
  std::optional<proc::table_t> parse_text(const std::string &text, const std::vector<proc::prep_cmd_t> &global = {}) {
    return proc::parse(dir_.write("apps.json", text).string(), global);
  }
  vt::test::temp_dir_t dir_;
  vt::test::log_text_t log_;
};

TEST_F(list_test, bad_files_are_refused_and_the_old_table_kept) {
  const auto good = dir_.write("good.json", R"({"env": {}, "apps": [{"name": "Kept"}]})");
  // Fills the launcher object shared by the whole test program, which the bad files must then
  // leave as it is.
  proc::refresh(good.string());
  ASSERT_EQ(proc::proc.get_apps().size(), 1u);

  // Each text breaks one thing and is paired with a part of the message it must log. For the
  // first, broken as JSON, only the file name is expected.
  const struct {
    const char *text;
    const char *logged;
  } cases[] = {
    {R"({"env": {}, "apps": [)", "apps.json"},
    {R"({"env": {}})", "No such node (apps)"},
    {R"({"apps": []})", "No such node (env)"},
    {R"({"env": {}, "apps": [{"cmd": "true"}]})", "No such node (name)"},
    {R"({"env": {}, "apps": [{"name": "x", "cmd": "$(HOME"}]})", "Missing closing bracket ')'"},
    {R"({"env": {"A=B": "1"}, "apps": []})", "env: invalid variable name [A=B]"},
    {R"({"env": {"": "1"}, "apps": []})", "env: invalid variable name []"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Drops the messages of the earlier cases, so that a match comes from this one.
    log_.clear();
    EXPECT_FALSE(parse_text(c.text).has_value());
    EXPECT_TRUE(log_.contains(c.logged)) << log_.text();
    // The same bad text goes through the refresh, which must keep the single entry from good.json.
    proc::refresh((dir_ / "apps.json").string());
    ASSERT_EQ(proc::proc.get_apps().size(), 1u);
    EXPECT_EQ(proc::proc.get_apps()[0].name, "Kept");
  }
  // Empties the shared launcher, so that later tests do not find this entry.
  proc::proc.replace_table({});
}

TEST_F(list_test, members_read_with_their_defaults) {
  // Full gives most members in an unusual type or spelling, Defaults leaves most of them out, and
  // NoGlobals refuses the one global command passed in.
  const auto table = parse_text(R"({"env": {"VT_LIST_A": "1", "VT_LIST_B": "$(VT_LIST_A)2"}, "apps": [
    {"name": "Full", "cmd": "run $(VT_LIST_B) $$(HOME) $(VT_LIST_UNSET)x", "working-dir": "/w", "output": "o",
     "detached": ["d1", {"x": 1}], "elevated": "true", "auto-detach": "yes", "wait-all": "0",
     "exit-timeout": "10s", "prep-cmd": [{"do": "p", "elevated": true}]},
    {"name": "Defaults", "exit-timeout": -1, "exclude-global-prep-cmd": false, "auto-detach": " false "},
    {"name": "NoGlobals", "exclude-global-prep-cmd": true}
  ]})",
                                {{"g-do", "g-undo", true}});
  ASSERT_TRUE(table.has_value());
  // The values go to the launched programs only; other threads of the host
  // read its own environment, which no table changes.
  EXPECT_EQ(std::getenv("VT_LIST_A"), nullptr);
  EXPECT_EQ(std::getenv("VT_LIST_B"), nullptr);
  ASSERT_EQ(table->apps.size(), 3u);
  const auto &full = table->apps[0];
  // The first reference gives 12, "$$" protects the second from being replaced, and the unset
  // variable gives nothing, which leaves the bare x.
  EXPECT_EQ(full.cmd, "run 12 $(HOME) x");
  EXPECT_EQ(full.working_dir, "/w");
  EXPECT_EQ(full.output, "o");
  // An element that is not text becomes an empty command and keeps its place.
  EXPECT_EQ(full.detached, (std::vector<std::string>{"d1", ""}));
  EXPECT_TRUE(full.elevated);
  EXPECT_TRUE(full.auto_detach);
  EXPECT_FALSE(full.wait_all);
  // "10s" is not a number, so the value is 5 seconds and not 10.
  EXPECT_EQ(full.exit_timeout, std::chrono::seconds(5));
  // One global command and one of its own, with the global one first.
  ASSERT_EQ(full.prep_cmds.size(), 2u);
  EXPECT_EQ(full.prep_cmds[0].do_cmd, "g-do");
  EXPECT_TRUE(full.prep_cmds[0].elevated);
  EXPECT_EQ(full.prep_cmds[1].do_cmd, "p");
  EXPECT_EQ(full.prep_cmds[1].undo_cmd, "");
  EXPECT_TRUE(full.prep_cmds[1].elevated);

  const auto &defaults = table->apps[1];
  // A negative number is kept as it stands, unlike the unreadable text above.
  EXPECT_EQ(defaults.exit_timeout, std::chrono::seconds(-1));
  // The text " false " counts as false in spite of the spaces around it.
  EXPECT_FALSE(defaults.auto_detach);
  EXPECT_TRUE(defaults.wait_all);
  EXPECT_FALSE(defaults.elevated);
  EXPECT_EQ(defaults.prep_cmds.size(), 1u);
  // The global command is excluded and the entry has none of its own.
  EXPECT_TRUE(table->apps[2].prep_cmds.empty());
  EXPECT_EQ(table->env.get("VT_LIST_B"), "12");
}

TEST_F(launcher_test, the_env_block_reaches_the_commands_and_their_program_lookup) {
  vt::test::temp_dir_t bin;
  const auto tool = bin.write("vt-env-tool", "#!/bin/sh\necho \"$VT_ENV_GREETING\" > \"$1\"\n");
  // Gives the owner the right to execute, without which the launch would be refused.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // The tool's directory is put in front of the host's own PATH. Only the block names that
  // directory, so the bare program name can be found through it alone. The file is written by hand
  // because read() always uses an empty block.
  const auto file = dir_.write("apps.json", json{{"env", {{"VT_ENV_GREETING", "hello"}, {"PATH", bin.path().string() + ":$(PATH)"}}},
                                                 {"apps", json::array({{{"name", "Tool"}, {"cmd", "vt-env-tool " + path("said")}}})}}
                                              .dump());
  auto table = proc::parse(file.string(), {});
  ASSERT_TRUE(table.has_value());
  proc::proc_t p(std::move(*table));
  ASSERT_EQ(p.execute(id_of(p, "Tool"), session()), 0);
  // Compares the full text, because the redirection creates the file before the greeting is in it.
  EXPECT_TRUE(wait_until([&] { return read_file(path("said")) == "hello\n"; })) << log_.text();
  // Its working directory is the tool's, found on the block's PATH.
  EXPECT_TRUE(log_.contains("in [\"" + bin.path().string() + "\"]")) << log_.text();
  EXPECT_EQ(std::getenv("VT_ENV_GREETING"), nullptr);
  p.terminate();
}

TEST_F(list_test, ids_and_images) {
  vt::test::temp_dir_t data;
  // The data directory is a setting of the whole program, so it is saved here and put back at the
  // end.
  const std::string installed = paths::data_dir();
  paths::set_data_dir_for_test(data.path().string());
  // This file is the fallback picture for every entry whose own image cannot be used.
  data.write("box.png", "box");
  // The extension is in capitals, and the image must be accepted all the same.
  const auto image = dir_.write("art.PNG", "pixels");
  const auto table = parse_text(R"({"env": {}, "apps": [
    {"name": "Desktop"}, {"name": "Desktop"}, {"name": "Jpeg", "image-path": "/x/y.jpg"},
    {"name": "Missing", "image-path": "/nowhere/gone.png"}, {"name": "Art", "image-path": ")" + image.string() + R"("}
  ]})");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->apps[0].id, "958645192");   // CRC-32 of the name alone
  EXPECT_EQ(table->apps[1].id, "1424454891");  // the name followed by its index
  // A .jpg is not accepted, so the id is the one of an entry without an image. The same holds for
  // the missing file below.
  EXPECT_EQ(table->apps[2].id, proc::calculate_app_id("Jpeg", "", 2).first);
  EXPECT_EQ(table->apps[3].id, proc::calculate_app_id("Missing", "", 3).first);
  EXPECT_TRUE(log_.contains("Couldn't find app image at path [/nowhere/gone.png]"));
  EXPECT_EQ(proc::file_digest(image.string()), "6ec9c2b0eb14010746c8bce8939303b382344b296206612eb8a907a37b2b2f37");
  EXPECT_EQ(table->apps[4].id, "246996817");  // the name followed by the image's digest
  EXPECT_EQ(proc::file_digest((dir_ / "none.png").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // nothing read

  proc::proc_t p(std::move(*table));
  const auto box = (data.path() / "box.png").string();
  EXPECT_EQ(p.get_app_image(std::stoi(p.get_apps()[4].id)), image.string());
  EXPECT_EQ(p.get_app_image(std::stoi(p.get_apps()[2].id)), box);
  EXPECT_EQ(p.get_app_image(1), box);  // no application has that id
  EXPECT_EQ(proc::validate_app_image_path(""), box);
  // This path is mapped to the data directory although no such file was written there.
  EXPECT_EQ(proc::validate_app_image_path("./assets/steam.png"), (data.path() / "steam.png").string());
  EXPECT_EQ(proc::validate_app_image_path("box.png"), box);  // found in the data directory
  EXPECT_EQ(proc::validate_app_image_path(".png"), box);     // a hidden file has no extension
  // Only regular files: reading a FIFO would block the list's reader.
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  // The name ends in .png and the path exists, so only the kind of file can rule it out.
  std::filesystem::create_directory(dir_ / "folder.png");
  EXPECT_EQ(proc::validate_app_image_path((dir_ / "pipe.png").string()), box);
  EXPECT_EQ(proc::validate_app_image_path((dir_ / "folder.png").string()), box);
  paths::set_data_dir_for_test(installed);
}

TEST(substitution, references_and_escapes) {
  platf::environment_t env;
  env.set("VT_SUBST", "/home/u");
  // A name with brackets of its own shows that the closing bracket is matched by depth.
  env.set("A(B)", "nested");
  // In "$$$(VT_SUBST)" the first two dollars become one and the third opens the reference, giving
  // "$/home/u". A dollar before any other character, or at the end, stays.
  const struct {
    const char *in, *out;
  } cases[] = {
    {"$(VT_SUBST)/games", "/home/u/games"}, {"$$(VT_SUBST)", "$(VT_SUBST)"}, {"x$y", "x$y"},
    {"end$", "end$"},                       {"$(A(B))", "nested"},            {"[$(VT_SUBST_UNSET)]", "[]"},
    {"$$$(VT_SUBST)", "$/home/u"},          {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(proc::parse_env_val(c.in, env), c.out) << c.in;
  }
  EXPECT_THROW(proc::parse_env_val("$(VT_SUBST", env), std::out_of_range);
  // The inner bracket is closed here but the outer one is not, so this is as incomplete as the
  // case above.
  EXPECT_THROW(proc::parse_env_val("$(A(B)", env), std::out_of_range);
  const std::string text = "(a(b)c)d";
  // Depth goes to 1 at index 0, to 2 at index 2, back to 1 at index 4 and to 0 at index 6, which
  // is the match.
  EXPECT_EQ(proc::find_match(text.begin(), text.end()) - text.begin(), 6);
}

TEST(working_directory, from_the_program_of_the_command) {
  vt::test::log_text_t log;
  const std::string path = "/usr/local/bin:/usr/bin:/bin";
  EXPECT_EQ(proc::find_working_directory("/bin/sh -c x", path), "/bin");
  EXPECT_EQ(proc::find_working_directory("\"/usr/bin/env\" a", path), "/usr/bin");
  // Only checked for not being empty, since the directory that holds sh differs between systems.
  EXPECT_FALSE(proc::find_working_directory("sh -c x", path).empty());
  // With an empty search path a bare program name is found nowhere.
  EXPECT_EQ(proc::find_working_directory("sh -c x", ""), "");
  EXPECT_EQ(proc::find_working_directory("steam://rungameid/1", path), "");
  EXPECT_EQ(proc::find_working_directory("vt-no-such-program-here", path), "");
  EXPECT_TRUE(log.contains("Unable to find executable [vt-no-such-program-here]. Is it in your PATH?"));
  // Only blanks, so there is no program word to look for; the log repeats the blanks after its own
  // space.
  EXPECT_EQ(proc::find_working_directory("   ", path), "");
  EXPECT_TRUE(log.contains("Unable to parse command:    "));
}

TEST(app_id, crc_of_the_text) {
  // The CRC-32 of "a" is 0xE8B7BE43, which is -390611389 as a signed 32-bit number; the id is that
  // number without its sign.
  EXPECT_EQ(proc::calculate_app_id("a", "", 0).first, "390611389");
  // The second value covers the name with its index, here "Desktop1". It is the id that the second
  // Desktop entry gets in ids_and_images.
  EXPECT_EQ(proc::calculate_app_id("Desktop", "", 1).second, "1424454891");
}

} // namespace
