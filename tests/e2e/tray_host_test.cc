// The built host on a desktop of its own: Xvfb, a private session bus with
// the stub status-area host and notification server of tests/support/desktop/,
// and a recording xdg-open. The stubs click the tray's menu and notifications
// as a user would; a supervisor end of our own takes the host's intents.
#include "src/core/host_threads.h"

#include "support/child_process.h"
#include "support/desktop.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vt::test::child_process_t;
using vt::test::desktop_t;

// An upper bound, not a delay: wait() and wait_for_output() return as soon as they are satisfied,
// so the full 30 seconds pass only when something goes wrong.
constexpr auto deadline = 30s;

// The names of a process's threads.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // A thread may end between the listing and this open. getline then fails and the thread is
    // left out. The kernel cuts the names in comm to 15 characters.
    std::ifstream in(task.path() / "comm");
    if (std::string name; std::getline(in, name)) {
      names.insert(name);
    }
  }
  return names;
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The supervisor's end of the channel: answers the configuration with the
// start command and collects what the host sends afterwards.
class supervisor_t {
public:
  supervisor_t() {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv() yields one whole JSON message. If the
    // call fails both ends stay -1, poll() ignores the negative descriptor, and start() returns
    // false after its time-out.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      ours_ = fds[0];
      theirs_ = fds[1];
      // theirs_ is left without the flag so that it survives execve under the same number, the one
      // host_fd() hands over in the environment.
      fcntl(ours_, F_SETFD, FD_CLOEXEC);  // the host inherits its end only
    }
  }
  ~supervisor_t() {
    for (int fd : {ours_, theirs_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  std::string host_fd() const { return std::to_string(theirs_); }

  // After the host has started: our copy of its end goes, and the start
  // command answers the configuration.
  bool start() {
    // While this copy is open the channel has no end of file, and rest() could finish only by its
    // time-out. The -1 keeps the destructor from closing a number that may have been reused by
    // then.
    close(theirs_);
    theirs_ = -1;
    // The command is 19 bytes long and goes out as one message. MSG_NOSIGNAL turns a send to a
    // host that is already gone into a failed result instead of a SIGPIPE that would end the test
    // program.
    return receive(10s).has_value() && send(ours_, "{\"command\":\"start\"}", 19, MSG_NOSIGNAL) == 19;
  }

  // The messages until the host closed its end.
  std::vector<json> rest() {
    std::vector<json> out;
    // The 20 seconds apply to each message, not to the whole loop. A time-out or a receive error
    // ends the collection just as the closed channel does.
    while (auto message = receive(20s)) {
      out.push_back(std::move(*message));
    }
    return out;
  }

private:
  std::optional<json> receive(std::chrono::milliseconds timeout) {
    pollfd p{ours_, POLLIN, 0};
    // A closed peer also makes poll() return 1, although only POLLIN is asked for. recv() then
    // gives 0, which is reported as nullopt.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[16384];
    const auto n = recv(ours_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    // Text that does not parse comes back as a discarded json value instead of an exception, so
    // one bad message does not end the loop in rest().
    return json::parse(std::string(buffer, static_cast<std::size_t>(n)), nullptr, false);
  }

  int ours_ = -1, theirs_ = -1;
};

// Each test keeps its host in a local variable, so the host is stopped before the fixture's
// members go. Among those, dir_ is declared first and therefore destroyed last, after the desktop.
class TrayHost : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config/vantorel");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // host starts.
    std::ofstream(home_ / ".config/vantorel/apps.json") << R"({"apps":[]})";
  }

  void start_desktop(vt::test::desktop_options_t options) {
    std::string why;
    desktop_ = desktop_t::start(options, why);
    if (!desktop_) {
      if (vt::test::services_required()) {
        FAIL() << why;
      }
      GTEST_SKIP() << why;
    }
  }

  std::unique_ptr<child_process_t> start_host(const std::vector<std::string> &settings = {},
                                              supervisor_t *supervisor = nullptr) {
    // Each start takes a new base port. The pairing and serverinfo requests go to it over HTTP,
    // and web_ui() expects the web interface one above it, so both must be called after
    // start_host().
    base_ = vt::test::free_base_port();
    auto env = desktop_->env();
    // merge() adds only the keys that env does not hold yet, so a variable set by the desktop wins
    // over the one listed here. The nullopt for the supervisor descriptor unsets a value inherited
    // from the test's own environment.
    env.merge(child_process_t::env_t{
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"TMPDIR", dir_.path().string()},
      {"QUELLARIS_SUPERVISOR_FD", supervisor ? std::optional(supervisor->host_fd()) : std::nullopt},
      // No Avahi daemon to publish through, whatever the machine runs.
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
    });
    std::vector<std::string> argv{vt::test::built_program("src/vantorel"), "port=" + std::to_string(base_),
                                  "min_log_level=debug", "vm_enabled=disabled"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    auto host = std::make_unique<child_process_t>(argv, env);
    // The host must already be forked here: start() closes our copy of the descriptor that the
    // host inherits.
    if (supervisor) {
      EXPECT_TRUE(supervisor->start()) << "no configuration message: " << host->out() << host->err();
    }
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // host is still returned to the caller.
    EXPECT_TRUE(host->wait_for_output("Starting main loop", deadline)) << host->out() << host->err();
    return host;
  }

  // Waits until the host's item (the count-th registration) is there.
  bool registered(std::size_t count = 1) {
    // Registrations add up over the life of the desktop. A test that starts a second host must ask
    // for 2, as 1 is already met by the first host's item.
    return vt::test::wait_until([&] { return desktop_->watcher()->events("registered").size() >= count; }, deadline);
  }

  json ask(vt::test::desktop_peer_t *peer, const std::string &request) {
    auto answer = peer->ask(request, deadline);
    EXPECT_TRUE(answer && !answer->contains("error")) << request << ": " << peer->output();
    // Without an answer the caller gets an empty object, so chained value() calls fall back to
    // their defaults and the expectations fail instead of throwing.
    return answer.value_or(json::object());
  }

  // A client that starts PIN pairing and waits for its PIN.
  std::unique_ptr<child_process_t> start_pairing() {
    const std::string url = "http://127.0.0.1:" + std::to_string(base_) +
                            "/pair?uniqueid=0123456789ABCDEF&phrase=getservercert"
                            "&salt=00112233445566778899aabbccddeeff&clientcert=" + std::string(64, 'A');
    // The request stays open while the host waits for the PIN. The returned object must be kept,
    // since its destructor stops curl; otherwise curl gives up after 60 seconds. --noproxy keeps a
    // proxy from the environment out of the way.
    return std::make_unique<child_process_t>(
      std::vector<std::string>{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "60", url});
  }

  std::string web_ui(const std::string &path = {}) const {
    return "https://localhost:" + std::to_string(base_ + 1) + path;
  }

  vt::test::temp_dir_t dir_;
  fs::path home_;
  std::uint16_t base_ = 0;
  std::unique_ptr<desktop_t> desktop_;
};

TEST_F(TrayHost, ThePairingNoticeAndTheMenuOpenTheWebInterfaceAndQuitEndsTheHost) {
  start_desktop({});
  auto host = start_host();
  ASSERT_TRUE(registered()) << host->out();
  auto *watcher = desktop_->watcher();
  EXPECT_EQ(watcher->events("registered")[0].value("service", ""), "/org/ayatana/NotificationItem/tray_id");
  EXPECT_EQ(ask(watcher, "props").value("props", json::object()).value("IconName", ""), "vantorel-tray");
  // The menu reaches the bus shortly after the item.
  const std::vector<std::string> menu{"Open Quellaris Host", "-", "Donate", "-", "Restart", "Quit"};
  std::vector<std::string> labels;
  // The result is ignored on purpose: after a time-out the comparison below prints the last menu
  // seen next to the expected one.
  vt::test::wait_until(
    [&] {
      // The layout is asked for again on each round, and entries left from the round before would
      // keep the lists from ever matching.
      labels.clear();
      const auto layout = ask(watcher, "layout").value("layout", json::object());
      for (const auto &entry : layout.value("children", json::array())) {
        labels.push_back(entry.value("type", "") == "separator" ? "-" : entry.value("label", "?"));
      }
      return labels == menu;
    },
    deadline);
  EXPECT_EQ(labels, menu);

  // The threads a tray brings along are GLib's, and src/core/host_threads.h lists them.
  std::set<std::string_view> listed;
  for (const auto &thread : host_threads::threads) {
    listed.insert(thread.name);
  }
  // The check goes one way: a running thread must be in the table, but a listed thread need not be
  // running.
  for (const auto &name : thread_names(host->pid())) {
    EXPECT_TRUE(listed.count(name)) << name << " is not in the host's thread table";
  }

  // A client waits for its PIN: the desktop is told, and the click leads to
  // the PIN page of the web interface.
  auto client = start_pairing();
  auto *notifications = desktop_->notifications();
  ASSERT_TRUE(vt::test::wait_until([&] { return !notifications->events("notify").empty(); }, deadline))
    << host->out() << client->err();
  const auto notice = notifications->events("notify")[0];
  EXPECT_EQ(notice.value("summary", ""), "Incoming Pairing Request");
  EXPECT_EQ(notice.value("body", ""), "Click here to complete the pairing process");
  EXPECT_EQ(notice.value("app_icon", ""), "zvqlock");
  // "default" is the notification standard's action key for a click on the notification itself,
  // and the id selects the notice just recorded.
  ask(notifications, "action " + std::to_string(notice.value("id", 0)) + " default");
  ASSERT_TRUE(vt::test::wait_until([&] { return desktop_->opened_urls().size() == 1; }, deadline)) << host->out();
  EXPECT_EQ(desktop_->opened_urls()[0], web_ui("/pin"));

  ask(watcher, "click Open Quellaris Host");
  ASSERT_TRUE(vt::test::wait_until([&] { return desktop_->opened_urls().size() == 2; }, deadline)) << host->out();
  EXPECT_EQ(desktop_->opened_urls()[1], web_ui());

  ask(watcher, "click Quit");
  // wait() also collects the remaining output, so the copy taken below can hold the last lines of
  // the shutdown.
  const auto end = host->wait(deadline);
  ASSERT_TRUE(end) << host->out();
  EXPECT_EQ(end->code, 0) << host->out();
  const auto out = host->out();
  // Two pages were opened, but only the menu entry logs this line; the click on the notification
  // does not.
  EXPECT_EQ(count(out, "Opening UI from system tray"), 1u);
  // If the first line is missing, find() gives npos, the largest value, and the comparison fails
  // as well.
  EXPECT_LT(out.find("Quitting from system tray"), out.find("Shutdown event detected, breaking main loop"));
  EXPECT_EQ(out.find("Forcing shutdown"), std::string::npos);
  EXPECT_EQ(notifications->events("close").size(), 1u) << "the end closes the notification shown";
}

TEST_F(TrayHost, SupervisedQuitAndRestartEndWithTheirIntentsStatus) {
  start_desktop({});
  struct case_t {
    const char *entry;
    const char *line;
    const char *intent;
    int status;
  } cases[] = {
    {"Quit", "Quitting from system tray", "stop", 90},
    {"Restart", "Restarting from system tray", "restart", 91},
  };
  // Both cases share one desktop, so the second host is recognised by the second registration.
  std::size_t hosts = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    supervisor_t supervisor;
    auto host = start_host({}, &supervisor);
    ASSERT_TRUE(registered(++hosts)) << host->out();
    ask(desktop_->watcher(), std::string("click ") + c.entry);
    const auto end = host->wait(deadline);
    ASSERT_TRUE(end) << host->out();
    EXPECT_EQ(end->code, c.status) << host->out();
    EXPECT_NE(host->out().find(c.line), std::string::npos);
    // The host has ended, so what it sent is still queued and is read first; then the closed
    // channel ends the loop without the 20-second wait.
    const auto messages = supervisor.rest();
    // Whole objects are compared, so an intent with an additional field would not count.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), json{{"event", "intent"}, {"action", c.intent}}), 1);
  }
}

TEST_F(TrayHost, UnsupervisedRestartRunsTheHostAgain) {
  start_desktop({});
  auto host = start_host();
  ASSERT_TRUE(registered()) << host->out();
  ask(desktop_->watcher(), "click Restart");
  ASSERT_TRUE(registered(2)) << host->out();
  // The second run writes to the same pipes, so its lines follow those of the first. Waiting for
  // the second main loop makes sure that SIGTERM below reaches a host that is up again.
  ASSERT_TRUE(vt::test::wait_until([&] { return count(host->out(), "Starting main loop") == 2; }, deadline))
    << host->out();
  const auto out = host->out();
  EXPECT_LT(out.find("Restarting from system tray"), out.find("Shutdown event detected, breaking main loop"));
  EXPECT_EQ(count(out, "Vantorel version: "), 2u);
  host->send_signal(SIGTERM);
  const auto end = host->wait(deadline);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << host->out();
}

TEST_F(TrayHost, WithTheTraySwitchedOffNothingIsCreatedAndPairingRaisesNothing) {
  start_desktop({});
  auto host = start_host({"system_tray=disabled"});
  auto client = start_pairing();
  // This line shows that pairing got as far as waiting for a PIN, which gives the empty
  // notification list below its meaning.
  ASSERT_TRUE(host->wait_for_output("waits for a PIN", deadline)) << host->out() << client->err();
  host->send_signal(SIGTERM);
  const auto end = host->wait(deadline);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << host->out();
  // The setting's own name is written system_tray, with an underscore, and does not match.
  EXPECT_EQ(host->out().find("system tray"), std::string::npos);
  EXPECT_TRUE(desktop_->watcher()->events("registered").empty());
  EXPECT_TRUE(desktop_->notifications()->events("notify").empty());
}

TEST_F(TrayHost, WithoutADisplayOrPeersTheHostRunsOnAndDropsTheNotices) {
  struct case_t {
    const char *what;
    vt::test::desktop_options_t desktop;
    const char *line;
  } cases[] = {
    {"no display", {.display = false, .status_watcher = true, .notification_server = true},
     "Failed to create system tray"},
    {"no status area or notification server",
     {.display = true, .status_watcher = false, .notification_server = false}, "System tray created"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_desktop(c.desktop);
    // FAIL and GTEST_SKIP return only from start_desktop() itself, and start_host() would then
    // dereference a null desktop_.
    if (!desktop_) {
      return;
    }
    auto host = start_host();
    EXPECT_NE(host->out().find(c.line), std::string::npos) << host->out();
    auto client = start_pairing();
    ASSERT_TRUE(host->wait_for_output("waits for a PIN", deadline)) << host->out() << client->err();
    // The host goes on serving while the notice has nowhere to go.
    child_process_t info({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20",
                          "http://127.0.0.1:" + std::to_string(base_) + "/serverinfo"});
    ASSERT_TRUE(info.wait(deadline));
    EXPECT_NE(info.out().find("status_code=\"200\""), std::string::npos) << info.out() << info.err();
    host->send_signal(SIGTERM);
    const auto end = host->wait(deadline);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 0) << host->out();
    // The pointer is null in the case without a notification server, where there is nothing to
    // look at.
    if (auto *notifications = desktop_->notifications()) {
      EXPECT_TRUE(notifications->events("notify").empty());
    }
    // desktop_ is a member and would outlive the round, so it is reset here for the next case. The
    // client and the host go first because the host uses the desktop's bus and display.
    client.reset();
    host.reset();
    desktop_.reset();
  }
}

} // namespace
