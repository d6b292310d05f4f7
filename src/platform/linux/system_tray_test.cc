// The host's tray module on the real tray library, Xvfb and a private session
// bus with stub peers: the status-area host reads the item and clicks its
// menu over D-Bus, the notification server records what is shown and closed
// and clicks notifications; xdg-open, first on PATH, records what is opened.
// The test's own thread plays the host's main loop.
#include "src/platform/linux/system_tray.h"

#include "src/platform/linux/tray/testing/gtk_thread_probe.h"
#include "src/testing/log_capture.h"

#include "support/desktop.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vt::test::desktop_t;

// Upper bound for the waits below, so that a silent peer ends in a failed expectation and not in a
// hang.
constexpr auto deadline = 20s;

// Handed to the waits as the work to do between two looks at their condition. Queued notices and
// menu clicks are handled on this thread, so a wait without it would stand still.
void loop_pass() {
  system_tray::process_events();
}

// What the menu's actions were asked to do, in order.
class actions_t {
public:
  // The lock lets one thread record an action while another reads the list; calls() returns a
  // copy, so comparing needs no lock.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The usual order is start, which brings up the desktop and gives the module its actions, then
// create, which makes the tray, and then questions to the peers. The helpers that wait pass
// loop_pass along, because the test's thread also has to turn the loop.
class SystemTray : public ::testing::Test {
protected:
  void start(vt::test::desktop_options_t options, std::vector<system_tray::link_t> links = {}) {
    std::string why;
    desktop_ = desktop_t::start(options, why);
    if (!desktop_) {
      // Where the desktop services are required, a missing one is a failure; elsewhere the test is
      // skipped with the reason.
      if (vt::test::services_required()) {
        FAIL() << why;
      }
      GTEST_SKIP() << why;
    }
    desktop_->enter();
    // Each action becomes one line of text in actions_, with its argument if it has one:
    // request_exit(0) is recorded as "exit request 0". The order across different actions can then
    // be checked with one comparison.
    system_tray::set_up({
      .donate_links = std::move(links),
      .open_web_ui = [this](const std::string &path) { actions_.add("open web UI at '" + path + "'"); },
      .send_intent = [this](const std::string &action) { actions_.add("intent " + action); },
      .restart = [this] { actions_.add("restart"); },
      .request_exit = [this](int code) { actions_.add("exit request " + std::to_string(code)); },
    });
    // The calling thread is the one that will run process_events, so GTK calls noted on another
    // thread count as misplaced.
    tray_testing::expect_calls_on(pthread_self());
  }

  // A result of 0 does not mean that the status area knows the item yet: registration goes over
  // the bus and needs passes of the loop, so it is waited for before a test asks about the item.
  void create() {
    ASSERT_EQ(system_tray::create_tray(), 0);
    ASSERT_TRUE(
      vt::test::wait_until([&] { return !desktop_->watcher()->events("registered").empty(); }, deadline, loop_pass))
      << desktop_->watcher()->output();
  }

  // The loop has to turn while the peer works: the item it queries lives in this process and
  // answers from the main context, so a plain blocking read would wait for itself.
  json ask(vt::test::desktop_peer_t *peer, const std::string &request) {
    auto answer = peer->ask(request, deadline, loop_pass);
    EXPECT_TRUE(answer) << "no reply to " << request << ": " << peer->output();
    // An absent answer passes here, having failed the line before. The text after << is evaluated
    // only on failure, so dump is not called on an empty optional.
    EXPECT_FALSE(answer && answer->contains("error")) << answer->dump();
    return answer.value_or(json::object());
  }

  std::string icon_name() {
    return ask(desktop_->watcher(), "props").value("props", json::object()).value("IconName", "");
  }

  // The item's menu once it has reached the bus (shortly after the item).
  json layout() {
    json menu;
    // Each try overwrites menu, so after a timeout the last answer is returned, possibly without
    // children; the comparisons in the tests then show it.
    vt::test::wait_until(
      [&] {
        menu = ask(desktop_->watcher(), "layout").value("layout", json::object());
        return !menu.value("children", json::array()).empty();
      },
      deadline, loop_pass);
    return menu;
  }

  // The notify and close calls the server saw, in order.
  std::vector<json> notices() {
    // The "ready" event is taken out, so that index 0 is the first notification.
    auto all = desktop_->notifications()->events();
    all.erase(std::remove_if(all.begin(), all.end(), [](const json &e) { return e.value("event", "") == "ready"; }),
              all.end());
    return all;
  }
  bool notices_reach(std::size_t count) {
    return vt::test::wait_until([&] { return notices().size() >= count; }, deadline, loop_pass);
  }

  // Runs `notice` on a thread of its own, as the host's callers do, while
  // this thread turns the loop until it has returned.
  void from_a_thread(const std::function<void()> &notice) {
    // A notice may block until the loop has applied it, so joining straight away would deadlock.
    // The flag tells when the call is over.
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      notice();
      returned = true;
    });
    EXPECT_TRUE(vt::test::wait_until([&] { return returned.load(); }, deadline, loop_pass));
    caller.join();
  }

  std::unique_ptr<desktop_t> desktop_;
  actions_t actions_;
};

bool logged(const vt::test::log_capture_t &log, const std::string &line) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.message == line; });
}

// Lists the direct children of one entry, with "-" for a separator and "?" for a missing label.
// The entries of a submenu take a second call on that child.
std::vector<std::string> labels(const json &entry) {
  std::vector<std::string> out;
  for (const auto &child : entry.value("children", json::array())) {
    out.push_back(child.value("type", "") == "separator" ? "-" : child.value("label", "?"));
  }
  return out;
}

TEST(SystemTrayLinks, AreLabelUrlPairsSeparatedByBars) {
  using system_tray::link_t;
  // A text and the links expected from it. The last row has five pieces between its bars, and just
  // the fifth gives a link: the others lack a "=", a label, an address, or everything.
  struct case_t {
    const char *text;
    std::vector<link_t> links;
  } cases[] = {
    {"", {}},
    {"Fund=https://fund.example", {{"Fund", "https://fund.example"}}},
    {"A=https://a.example/?x=1&y=2|B=https://b.example",
     {{"A", "https://a.example/?x=1&y=2"}, {"B", "https://b.example"}}},  // split at the first "="
    {"no-equals|=https://nolabel.example|Empty=||C=https://c.example", {{"C", "https://c.example"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto links = system_tray::links_from_text(c.text);
    ASSERT_EQ(links.size(), c.links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].label, c.links[i].label);
      EXPECT_EQ(links[i].url, c.links[i].url);
    }
  }
}

TEST_F(SystemTray, TheMenuOpensTheWebInterfaceItsLinksRestartsAndQuits) {
  start({}, {{"Fund A", "https://a.example/give"}, {"Fund B", "https://b.example/?x=1&y=2"}});
  // Capturing starts before create, because the line about the created tray is logged during it.
  vt::test::log_capture_t log;
  create();
  EXPECT_TRUE(logged(log, "System tray created"));
  EXPECT_EQ(icon_name(), "vantorel-tray");
  const auto layout = this->layout();
  EXPECT_EQ(labels(layout),
            (std::vector<std::string>{"Open Quellaris Host", "-", "Donate", "-", "Restart", "Quit"}));
  for (const auto &entry : layout["children"]) {
    EXPECT_TRUE(entry.value("enabled", true)) << entry.dump();
  }
  EXPECT_EQ(labels(layout["children"][2]), (std::vector<std::string>{"Fund A", "Fund B"}));

  // Each link opens its own address, logging only what the opener logs.
  ask(desktop_->watcher(), "click Donate/Fund B");
  ask(desktop_->watcher(), "click Donate/Fund A");
  EXPECT_TRUE(vt::test::wait_until([&] { return desktop_->opened_urls().size() == 2; }, deadline, loop_pass));
  // Fund B was clicked first, so this order differs from the menu's and shows that each click
  // carried its own address.
  EXPECT_EQ(desktop_->opened_urls(),
            (std::vector<std::string>{"https://b.example/?x=1&y=2", "https://a.example/give"}));

  ask(desktop_->watcher(), "click Open Quellaris Host");
  ask(desktop_->watcher(), "click Restart");
  ask(desktop_->watcher(), "click Quit");
  // Three clicks give four calls: Quit first sends the intent "stop" and then requests exit with
  // code 0.
  const std::vector<std::string> expected{"open web UI at ''", "restart", "intent stop", "exit request 0"};
  EXPECT_TRUE(vt::test::wait_until([&] { return actions_.calls().size() == expected.size(); }, deadline, loop_pass));
  EXPECT_EQ(actions_.calls(), expected);
  for (const char *line : {"Opening UI from system tray", "Restarting from system tray", "Quitting from system tray"}) {
    EXPECT_TRUE(logged(log, line)) << line;
  }
  EXPECT_EQ(tray_testing::calls_off_thread(), 0);
}

TEST_F(SystemTray, WithoutLinksTheDonateEntryIsGreyed) {
  start({});
  create();
  // Index 2 is Donate, behind the web interface entry and a separator; without links the entry
  // keeps its place.
  const auto donate = layout()["children"][2];
  EXPECT_EQ(donate.value("label", ""), "Donate");
  EXPECT_FALSE(donate.value("enabled", true));
  EXPECT_TRUE(donate["children"].empty());
}

// One notification as the server saw it.
struct shown_t {
  std::string summary, body, icon;
  bool clickable;
  bool operator==(const shown_t &) const = default;
};
// Clickable means that the action list is exactly the key "default" and its label; an empty list
// gives false. The two strings in braces make a JSON array, not an object.
shown_t shown(const json &notify) {
  return {notify.value("summary", ""), notify.value("body", ""), notify.value("app_icon", ""),
          notify["actions"] == json{"default", "Default"}};
}
std::ostream &operator<<(std::ostream &out, const shown_t &s) {
  return out << s.summary << " | " << s.body << " | " << s.icon << (s.clickable ? " | clickable" : "");
}

TEST_F(SystemTray, EachNoticeSetsTheIconAndReplacesTheNotificationShown) {
  start({});
  create();
  const shown_t pairing{"Incoming Pairing Request", "Click here to complete the pairing process", "zvqlock", true};
  // One call and what must follow from it. With raised empty, the icon is still checked but no
  // notification may appear.
  struct step_t {
    const char *what;
    std::function<void()> notice;
    std::string icon;  // the indicator's afterwards
    std::optional<shown_t> raised;
  } steps[] = {
    {"stream of Game A", [] { system_tray::notify_stream_started("Game A"); }, "zvqplay",
     shown_t{"Stream Started", "Streaming started for Game A", "zvqplay", false}},
    {"stream of Game B", [] { system_tray::notify_stream_started("Game B"); }, "zvqplay",
     shown_t{"Stream Started", "Streaming started for Game B", "zvqplay", false}},
    // From the pairing handler's thread: marked there, raised by the loop,
    // once for however many came.
    {"pairing while the stream's notification shows",
     [] {
       // Three requests in a row must end in one notification. The next step shows that a further
       // request adds none while the pairing notification is the latest, and the last step that it
       // is raised again after another notice.
       for (int i = 0; i < 3; ++i) {
         system_tray::notify_pairing_request();
       }
     },
     "vantorel-tray", pairing},
    {"another pairing request right after", [] { system_tray::notify_pairing_request(); }, "vantorel-tray",
     std::nullopt},
    {"paused", [] { system_tray::notify_stream_paused("Game B"); }, "zvqpause",
     shown_t{"Stream Paused", "Streaming paused for Game B", "zvqpause", false}},
    {"application stopped", [] { system_tray::notify_app_stopped("Game B"); }, "vantorel-tray",
     shown_t{"Application Stopped", "Application Game B successfully stopped", "vantorel-tray", false}},
    {"pairing after another notice", [] { system_tray::notify_pairing_request(); }, "vantorel-tray", pairing},
  };
  // Events expected so far. The first notification adds one and each later one two, a close and a
  // notify: the six raising steps give 1, 3, 5, 7, 9 and 11, and the step that raises nothing
  // leaves the count at 5.
  std::size_t expected_notices = 0;
  int last_id = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    from_a_thread(step.notice);
    if (step.raised) {
      expected_notices += last_id ? 2 : 1;
      ASSERT_TRUE(notices_reach(expected_notices)) << desktop_->notifications()->output();
      const auto seen = notices();
      ASSERT_EQ(seen.size(), expected_notices);
      if (last_id) {
        // Of the two new events the close is the last but one, and it must name the id from the
        // previous raising step.
        EXPECT_EQ(seen[expected_notices - 2], (json{{"event", "close"}, {"id", last_id}}))
          << "the notification shown closes first";
      }
      EXPECT_EQ(seen.back().value("event", ""), "notify");
      EXPECT_EQ(shown(seen.back()), *step.raised);
      EXPECT_EQ(seen.back().value("app_name", ""), "tray-icon");
      last_id = seen.back().value("id", 0);
    } else {
      // Several passes of the loop, and nothing more is shown.
      for (int i = 0; i < 5; ++i) {
        loop_pass();
      }
    }
    EXPECT_EQ(icon_name(), step.icon);
    // Reading the icon turned the loop as well, so a late extra notification would be counted
    // here.
    EXPECT_EQ(notices().size(), expected_notices);
  }

  // A click on the pairing notification opens the PIN page.
  ask(desktop_->notifications(), "action " + std::to_string(last_id) + " default");
  EXPECT_TRUE(vt::test::wait_until([&] { return !actions_.calls().empty(); }, deadline, loop_pass));
  // The last step left the pairing notification on screen, so last_id names it and its click gives
  // the "/pin" path.
  EXPECT_EQ(actions_.calls(), std::vector<std::string>{"open web UI at '/pin'"});
  EXPECT_EQ(tray_testing::calls_off_thread(), 0);
}

TEST_F(SystemTray, EightThreadsAtOnceEachGetAWholeNotification) {
  start({});
  create();
  constexpr int threads = 8;
  // The latch holds the eight callers back until the last has arrived, so that their notices
  // compete for the loop.
  std::latch go(threads);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i) {
    callers.emplace_back([&, i] {
      const std::string name = "Game " + std::to_string(i);
      go.arrive_and_wait();
      switch (i % 3) {
        case 0: system_tray::notify_stream_started(name); break;
        case 1: system_tray::notify_stream_paused(name); break;
        default: system_tray::notify_app_stopped(name); break;
      }
      ++returned;
    });
  }
  EXPECT_TRUE(vt::test::wait_until([&] { return returned.load() == threads; }, deadline, loop_pass));
  for (auto &t : callers) {
    t.join();
  }
  const auto seen = notices();
  // Eight notifications with a close between each two make 8 + 7 = 15 events.
  ASSERT_EQ(seen.size(), 2u * threads - 1) << desktop_->notifications()->output();
  std::vector<bool> named(threads, false);
  int last_id = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Odd places must hold the close of the notification just before; anything else means that two
    // notices overlapped.
    if (i % 2) {
      EXPECT_EQ(seen[i], (json{{"event", "close"}, {"id", last_id}})) << "notices interleaved";
      continue;
    }
    ASSERT_EQ(seen[i].value("event", ""), "notify");
    last_id = seen[i].value("id", 0);
    const auto body = seen[i].value("body", "");
    const auto at = body.find("Game ");
    ASSERT_NE(at, std::string::npos) << body;
    // The number in the name is one digit because threads is below ten. "Streaming paused for Game
    // 4" gives 4, and 4 % 3 = 1 selects the paused text, the same choice that the caller made.
    const int k = body[at + 5] - '0';
    ASSERT_TRUE(k >= 0 && k < threads) << body;
    named[k] = true;
    const std::string name = "Game " + std::to_string(k);
    const shown_t kinds[] = {{"Stream Started", "Streaming started for " + name, "zvqplay", false},
                             {"Stream Paused", "Streaming paused for " + name, "zvqpause", false},
                             {"Application Stopped", "Application " + name + " successfully stopped", "vantorel-tray",
                              false}};
    EXPECT_EQ(shown(seen[i]), kinds[k % 3]) << "a notification mixes two calls";
  }
  // Eight notifications and eight names marked: none was lost or shown twice.
  EXPECT_EQ(std::count(named.begin(), named.end(), true), threads);
  // Without this, zero calls off the thread could also mean that the probes saw nothing.
  EXPECT_GT(tray_testing::calls(), 0);
  EXPECT_EQ(tray_testing::calls_off_thread(), 0) << "GTK ran on a notifying thread";
}

TEST_F(SystemTray, TheEndReleasesAWaitingNoticeAndDropsLaterOnes) {
  start({});
  // No tray yet: nothing waits, nothing is shown.
  system_tray::notify_stream_started("Early");
  // Made on the test's own thread: if this call waited for the loop, the test would stop here.
  system_tray::notify_pairing_request();
  // The answer is 1 without a running tray and 0 with one.
  EXPECT_EQ(system_tray::process_events(), 1);
  EXPECT_EQ(system_tray::end_tray(), 0);
  create();

  // A notice waits for a loop that does not turn; the end lets it go and
  // nothing of it is shown.
  ASSERT_TRUE(vt::test::wait_until([] { return !g_main_context_pending(nullptr); }, deadline, loop_pass));
  // The main context has just been emptied, so a source that becomes pending below is taken to be
  // the notice's.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    system_tray::notify_stream_started("During shutdown");
    returned = true;
  });
  // No loop_pass here, since a pass would apply the notice and release its caller.
  EXPECT_TRUE(vt::test::wait_until([] { return g_main_context_pending(nullptr) != FALSE; }, deadline));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(system_tray::end_tray(), 0);
  // Returns only if the end has released the caller, since the loop has not turned in between.
  caller.join();

  // Afterwards every call returns at once.
  std::thread([] {
    system_tray::notify_stream_paused("Late");
    system_tray::notify_app_stopped("Late");
    system_tray::notify_pairing_request();
  }).join();
  system_tray::notify_pairing_request();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(system_tray::process_events(), 1);
  }
  EXPECT_EQ(system_tray::end_tray(), 0);
  EXPECT_TRUE(desktop_->notifications()->events("notify").empty()) << desktop_->notifications()->output();
}

TEST_F(SystemTray, WithoutADisplayTheHostRunsOnWithoutTray) {
  start({.display = false});
  vt::test::log_capture_t log;
  EXPECT_EQ(system_tray::create_tray(), 1);
  EXPECT_TRUE(logged(log, "Failed to create system tray"));
  EXPECT_EQ(system_tray::process_events(), 1);
  std::thread([] {
    system_tray::notify_stream_started("Game");
    system_tray::notify_pairing_request();
  }).join();
  EXPECT_EQ(system_tray::process_events(), 1);
  EXPECT_EQ(system_tray::end_tray(), 0);
  // The stub peers still run without the display, so their empty records mean that nothing reached
  // them.
  EXPECT_TRUE(desktop_->watcher()->events("registered").empty());
  EXPECT_TRUE(desktop_->notifications()->events("notify").empty());
}

TEST_F(SystemTray, WithoutAStatusAreaOrNotificationServerNoticesAreDropped) {
  start({.status_watcher = false, .notification_server = false});
  // The create helper would wait for a registration that no status area can record; create_tray
  // itself succeeds all the same.
  ASSERT_EQ(system_tray::create_tray(), 0);
  // The notice still goes through the loop and has to let its caller go, though nobody displays
  // it.
  from_a_thread([] { system_tray::notify_stream_started("Game"); });
  from_a_thread([] { system_tray::notify_pairing_request(); });
  EXPECT_EQ(system_tray::process_events(), 0);
  EXPECT_EQ(system_tray::end_tray(), 0);
  EXPECT_EQ(system_tray::process_events(), 1);
}

} // namespace
