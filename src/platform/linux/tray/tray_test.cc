// The tray library against the real AppIndicator, GTK and libnotify, on Xvfb
// and a private session bus with stub peers: a status-area host that reads the
// item and its menu over D-Bus, and a notification server.
#include "src/platform/linux/tray/tray.h"
#include "src/platform/linux/tray/tray_internal.h"
#include "src/platform/linux/tray/testing/gtk_thread_probe.h"

#include "support/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vt::test::desktop_t;

constexpr auto deadline = 20s;

// Takes one pass without blocking, so that a wait can look at its condition again even when no
// event is pending. The result is ignored because it stays -1 after tray_exit.
void pump() {
  tray_loop(0);
}

// The callbacks of the menu entries note the entry they were given.
std::vector<tray_menu_item_t *> activated;
void note_entry(tray_menu_item_t *item) {
  activated.push_back(item);
}

std::atomic<int> notification_clicks{0};
std::atomic<bool> clicked_on_loop_thread{false};
// Set during static initialisation, on the program's first thread, which also runs the tests and
// with them the tray's loop.
pthread_t loop_thread = pthread_self();
// The callback type takes no argument, so the outcome goes into globals. The thread check is
// stored before the count goes up: a reader that has seen the count also sees the check.
void note_click() {
  clicked_on_loop_thread = pthread_equal(pthread_self(), loop_thread);
  ++notification_clicks;
}

// tray_init succeeds at most once in a process and tray_exit does not undo that, so tests that
// need a tray each need a process of their own.
class TrayLibrary : public ::testing::Test {
protected:
  void start(vt::test::desktop_options_t options) {
    std::string why;
    desktop_ = desktop_t::start(options, why);
    if (!desktop_) {
      if (vt::test::services_required()) {
        FAIL() << why;
      }
      GTEST_SKIP() << why;
    }
    desktop_->enter();
  }

  // The peer's questions about the item are answered from this process's main context, so the loop
  // turns while the reply is awaited. A missing reply fails the test and gives an empty object, on
  // which the callers' lookups fall back to their defaults.
  json ask(vt::test::desktop_peer_t *peer, const std::string &request) {
    auto answer = peer->ask(request, deadline, pump);
    EXPECT_TRUE(answer) << "no reply to " << request << ": " << peer->output();
    EXPECT_FALSE(answer && answer->contains("error")) << answer->dump();
    return answer.value_or(json::object());
  }

  std::string icon_name() {
    return ask(desktop_->watcher(), "props").value("props", json::object()).value("IconName", "");
  }

  bool registered() {
    return vt::test::wait_until([&] { return !desktop_->watcher()->events("registered").empty(); }, deadline, pump);
  }

  bool icon_becomes(const std::string &icon) {
    return vt::test::wait_until([&] { return icon_name() == icon; }, deadline, pump);
  }

  // notify and close events of the notification server, in order.
  std::vector<json> notices() { return desktop_->notifications()->events(); }
  // The count leaves out the server's "ready" event, which stays at index 0: notices_reach(3)
  // waits for four events, and the first notification is at index 1.
  bool notices_reach(std::size_t count) {
    return vt::test::wait_until([&] { return notices().size() >= count + 1; }, deadline, pump);  // + "ready"
  }

  std::unique_ptr<desktop_t> desktop_;
};

// A layout without children gives an empty list, so its size can serve as the condition of a wait.
std::vector<std::string> labels(const json &entry) {
  std::vector<std::string> out;
  for (const auto &child : entry.value("children", json::array())) {
    out.push_back(child.value("type", "") == "separator" ? "-" : child.value("label", "?"));
  }
  return out;
}

TEST_F(TrayLibrary, MenusAreBuiltEntryByEntry) {
  start({.status_watcher = false, .notification_server = false});
  // Menus are built here without a tray, so GTK is initialised directly and not by tray_init.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  tray_menu_item_t inner[] = {{"Inner", 0, 0, 0, note_entry, nullptr, nullptr}, {}};
  // Matched with rows by index; the {} at the end, with its null text, closes the array. The
  // separator carries a callback too, which must not be connected.
  tray_menu_item_t items[] = {
    {"Plain", 0, 0, 0, note_entry, nullptr, nullptr},
    {"-", 0, 0, 0, note_entry, nullptr, nullptr},
    {"--", 0, 0, 0, note_entry, nullptr, nullptr},
    {"- x", 0, 0, 0, note_entry, nullptr, nullptr},
    {"Submenu", 0, 1, 1, note_entry, nullptr, inner},
    {"Checked", 0, 1, 1, note_entry, nullptr, nullptr},
    {"Unchecked", 0, 0, 1, note_entry, nullptr, nullptr},
    {"Greyed", 1, 0, 0, note_entry, nullptr, nullptr},
    {"No callback", 0, 0, 0, nullptr, nullptr, nullptr},
    {},
  };
  enum class kind_e { separator, label, submenu, check };
  struct row_t {
    kind_e kind;
    const char *label;
    bool sensitive;
    bool active;  // check entries only
    bool calls_back;
  } rows[] = {
    {kind_e::label, "Plain", true, false, true},
    {kind_e::separator, nullptr, true, false, false},  // exactly "-"
    {kind_e::label, "--", true, false, true},
    {kind_e::label, "- x", true, false, true},
    {kind_e::submenu, "Submenu", true, false, true},  // the submenu wins over the checkbox
    {kind_e::check, "Checked", true, true, true},
    {kind_e::check, "Unchecked", true, false, true},
    {kind_e::label, "Greyed", false, false, true},  // greyed, still connected
    {kind_e::label, "No callback", true, false, false},
  };
  GtkMenu *menu = tray_menu_build(items);
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  // Fatal, since rows is indexed by the position in this list. The closing {} must not have become
  // an entry.
  ASSERT_EQ(g_list_length(children), std::size(rows));
  std::size_t i = 0;
  for (GList *child = children; child; child = child->next, ++i) {
    SCOPED_TRACE(items[i].text);
    auto *widget = GTK_WIDGET(child->data);
    const auto &row = rows[i];
    EXPECT_TRUE(gtk_widget_get_visible(widget));
    EXPECT_EQ(GTK_IS_SEPARATOR_MENU_ITEM(widget), row.kind == kind_e::separator);
    EXPECT_EQ(GTK_IS_CHECK_MENU_ITEM(widget), row.kind == kind_e::check);
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) != nullptr, row.kind == kind_e::submenu);
    if (row.label) {
      EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), row.label);
    }
    EXPECT_EQ(gtk_widget_get_sensitive(widget), row.sensitive);
    if (row.kind == kind_e::check) {
      EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)), row.active);
    }
    activated.clear();
    // Emits "activate" whatever the sensitivity, so the greyed entry can show that its callback is
    // connected.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    // The callback must get the address of the element in the caller's own array, which is why
    // that array has to outlive the menu.
    const auto expected = row.calls_back ? std::vector<tray_menu_item_t *>{&items[i]} : std::vector<tray_menu_item_t *>{};
    EXPECT_EQ(activated, expected);
    if (row.kind == kind_e::submenu) {
      GList *sub = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))));
      ASSERT_EQ(g_list_length(sub), 1u);
      // The inner entry must report itself and not the entry that opens the submenu, so the note
      // of the outer activation is cleared first.
      activated.clear();
      gtk_menu_item_activate(GTK_MENU_ITEM(sub->data));
      EXPECT_EQ(activated, std::vector<tray_menu_item_t *>{&inner[0]});
      g_list_free(sub);
    }
  }
  g_list_free(children);
  // A new menu carries a floating reference; sinking it turns it into an owned one, which the
  // unref gives up.
  g_object_ref_sink(menu);
  g_object_unref(menu);

  GtkMenu *empty = tray_menu_build(nullptr);
  GList *none = gtk_container_get_children(GTK_CONTAINER(empty));
  EXPECT_EQ(none, nullptr);
  g_object_ref_sink(empty);
  g_object_unref(empty);
}

TEST_F(TrayLibrary, TheItemShowsEachUpdateAndOneNotificationAtATime) {
  start({});
  tray_menu_item_t menu[] = {
    {"First", 0, 0, 0, note_entry, nullptr, nullptr},
    {"-", 0, 0, 0, nullptr, nullptr, nullptr},
    {"Second", 1, 0, 0, note_entry, nullptr, nullptr},
    {},
  };
  // Starts without a notification text, so the first event after "ready" comes from an update made
  // below.
  tray_t tray{"icon-a", "tip", nullptr, nullptr, nullptr, nullptr, menu, 0, nullptr};
  // GTK's own start-up would adopt this locale; the check after tray_init shows that the process
  // still has the "C" locale it began with.
  setenv("LC_ALL", "C.UTF-8", 1);
  ASSERT_EQ(tray_init(&tray), 0);
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C") << "the tray changed the process's locale";
  auto *watcher = desktop_->watcher();
  ASSERT_TRUE(registered()) << watcher->output();
  // D-Bus object paths allow no hyphen, so the id "tray-id" appears as tray_id.
  EXPECT_EQ(watcher->events("registered")[0].value("service", ""), "/org/ayatana/NotificationItem/tray_id");
  const auto props = ask(watcher, "props").value("props", json::object());
  EXPECT_EQ(props.value("IconName", ""), "icon-a");
  EXPECT_EQ(props.value("Id", ""), "tray-id");
  EXPECT_EQ(props.value("Status", ""), "Active");
  // The menu reaches the bus shortly after the item.
  json layout;
  vt::test::wait_until(
    [&] { return labels(layout = ask(watcher, "layout").value("layout", json::object())).size() == 3; }, deadline, pump);
  EXPECT_EQ(labels(layout), (std::vector<std::string>{"First", "-", "Second"}));
  EXPECT_EQ(layout["children"][2].value("enabled", true), false) << "a disabled entry is greyed";

  // An empty text changes the icon and the menu only.
  tray.icon = "icon-b";
  tray.notification_text = "";
  tray.notification_title = "Not shown";
  // The title alone raises nothing: apply looks at the text to decide.
  tray_update(&tray);
  EXPECT_TRUE(icon_becomes("icon-b"));

  // Without a notification icon the indicator's names the notification; without
  // a callback it has no action.
  tray.notification_text = "Body 1";
  tray.notification_title = "Title 1";
  tray_update(&tray);
  tray.notification_text = "Body 2";
  tray.notification_title = "Title 2";
  tray.notification_icon = "note-icon";
  tray.notification_callback = note_click;
  tray_update(&tray);
  ASSERT_TRUE(notices_reach(3)) << desktop_->notifications()->output();
  auto seen = notices();
  // These are "ready", the notify for Title 1, its close, and the notify for Title 2; the update
  // with the empty text left no event.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].value("event", ""), "notify");
  EXPECT_EQ(seen[1].value("summary", ""), "Title 1");
  EXPECT_EQ(seen[1].value("body", ""), "Body 1");
  EXPECT_EQ(seen[1].value("app_icon", ""), "icon-b");
  EXPECT_EQ(seen[1].value("app_name", ""), "tray-icon");
  EXPECT_EQ(seen[1]["actions"], json::array());
  const int first_id = seen[1].value("id", 0);
  EXPECT_EQ(seen[2], (json{{"event", "close"}, {"id", first_id}})) << "the first goes before the second shows";
  EXPECT_EQ(seen[3].value("event", ""), "notify");
  EXPECT_EQ(seen[3].value("summary", ""), "Title 2");
  EXPECT_EQ(seen[3].value("app_icon", ""), "note-icon");
  EXPECT_EQ(seen[3]["actions"], (json{"default", "Default"}));

  // A click on the notification runs its callback inside the loop.
  ask(desktop_->notifications(), "action " + std::to_string(seen[3].value("id", 0)) + " default");
  EXPECT_TRUE(vt::test::wait_until([] { return notification_clicks.load() == 1; }, deadline, pump));
  EXPECT_TRUE(clicked_on_loop_thread);

  // The menu is rebuilt from the same entries on every update: a click still
  // reaches the entry's callback with its address, a greyed one's too.
  activated.clear();
  ask(watcher, "click First");
  ask(watcher, "click Second");
  EXPECT_TRUE(vt::test::wait_until([] { return activated.size() == 2; }, deadline, pump));
  EXPECT_EQ(activated, (std::vector<tray_menu_item_t *>{&menu[0], &menu[2]}));

  // An empty text again: the notification on screen stays.
  tray.icon = "icon-c";
  tray.notification_text = nullptr;
  tray_update(&tray);
  EXPECT_TRUE(icon_becomes("icon-c"));
  // The new icon shows that the update was applied, so an unchanged count means that it neither
  // closed nor raised a notification.
  EXPECT_EQ(notices().size(), 4u);

  // The end closes it.
  tray_exit();
  // With "ready" in front, the fourth notice is the fifth event, at index 4.
  ASSERT_TRUE(notices_reach(4));
  EXPECT_EQ(notices()[4], (json{{"event", "close"}, {"id", seen[3].value("id", 0)}}));
  EXPECT_EQ(tray_loop(0), -1);
  EXPECT_EQ(tray_loop(0), -1);
}

TEST_F(TrayLibrary, UpdatesFromOtherThreadsWaitForTheLoopAndTheEndReleasesThem) {
  start({});
  tray_t tray{"icon-a", "tip", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  ASSERT_EQ(tray_init(&tray), 0);
  ASSERT_TRUE(registered()) << desktop_->watcher()->output();
  tray_testing::expect_calls_on(pthread_self());
  // tray_init has already made counted calls, so those of the update are measured against this
  // number.
  const int calls_before = tray_testing::calls();

  // An update from another thread is applied by the loop, and its caller
  // returns only then.
  std::atomic<bool> returned{false};
  std::thread updater([&] {
    // The record lives on this thread's stack and is read by the loop thread without a copy. That
    // works because tray_update returns only after the record was applied or dropped.
    tray_t mine{"icon-thread", "tip", nullptr, "From a thread", "Thread", nullptr, nullptr, 0, nullptr};
    tray_update(&mine);
    returned = true;
  });
  ASSERT_TRUE(notices_reach(1)) << desktop_->notifications()->output();
  EXPECT_EQ(notices()[1].value("body", ""), "From a thread");
  // The server can see the notification before the updating thread has woken up and set its flag.
  EXPECT_TRUE(vt::test::wait_until([&] { return returned.load(); }, deadline, pump));
  updater.join();
  EXPECT_GT(tray_testing::calls(), calls_before);
  EXPECT_EQ(tray_testing::calls_off_thread(), 0) << "GTK ran on the updating thread";

  // With the loop not turning, updates wait: one handed to the main context,
  // one for its turn. The end releases both; what they handed over is never
  // applied, though the loop turns again afterwards.
  ASSERT_TRUE(vt::test::wait_until([] { return !g_main_context_pending(nullptr); }, deadline, pump));
  // The context was emptied just above, so a pending source below stands for a queued update.
  std::atomic<int> released{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&, i] {
      const std::string text = "Never shown " + std::to_string(i);
      tray_t mine{"icon-never", "tip", nullptr, text.c_str(), "Never", nullptr, nullptr, 0, nullptr};
      tray_update(&mine);
      ++released;
    });
  }
  // No pump is passed: a turn of the loop would apply the update instead of leaving it waiting.
  EXPECT_TRUE(vt::test::wait_until([] { return g_main_context_pending(nullptr) != FALSE; }, deadline))
    << "no update was handed to the main context";
  EXPECT_EQ(released.load(), 0);
  tray_exit();
  // The loop has not turned, so these joins depend on tray_exit having set ending and woken the
  // waiters. A thread that reaches tray_update later finds ending set and returns too.
  for (auto &t : waiting) {
    t.join();
  }
  EXPECT_EQ(released.load(), 2);
  for (int i = 0; i < 5; ++i) {
    // The step left in the main context can run here. It finds ending set and does not touch the
    // record, which is gone with its thread's stack.
    EXPECT_EQ(tray_loop(0), -1);
  }
  // Later updates return at once, from any thread, and change nothing.
  tray_t late{"icon-late", "tip", nullptr, "Too late", "Late", nullptr, nullptr, 0, nullptr};
  tray_update(&late);
  std::thread([&] { tray_update(&late); }).join();
  // This is the last icon applied before the end, so neither "icon-never" nor "icon-late" got
  // through.
  EXPECT_EQ(icon_name(), "icon-thread");
  const auto seen = notices();
  ASSERT_EQ(seen.size(), 3u) << desktop_->notifications()->output();
  EXPECT_EQ(seen[2], (json{{"event", "close"}, {"id", seen[1].value("id", 0)}})) << "the end closes the one shown";
  EXPECT_EQ(tray_testing::calls_off_thread(), 0);
}

TEST_F(TrayLibrary, WithoutADisplayThereIsNoTrayAndNothingWaits) {
  start({.display = false});
  tray_t tray{"icon-a", "tip", nullptr, "Text", "Title", nullptr, nullptr, 0, nullptr};
  // gtk_init_check fails, so initialised stays false and the calls after it return straight away,
  // on this thread as on another.
  EXPECT_EQ(tray_init(&tray), -1);
  tray_update(&tray);
  std::thread([&] { tray_update(&tray); }).join();
  EXPECT_EQ(tray_loop(0), -1);
  tray_exit();
  EXPECT_TRUE(desktop_->watcher()->events("registered").empty());
  EXPECT_TRUE(desktop_->notifications()->events("notify").empty());
}

TEST_F(TrayLibrary, WithoutAStatusAreaOrNotificationServerUpdatesStillComplete) {
  start({.status_watcher = false, .notification_server = false});
  tray_t tray{"icon-a", "tip", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  // The indicator is created even when no status area takes it.
  ASSERT_EQ(tray_init(&tray), 0);
  tray.notification_text = "Nobody shows this";
  tray.notification_title = "Title";
  tray_update(&tray);
  // The record may be changed here because the first update has returned. The second one also has
  // to close the notification whose show failed.
  tray.notification_text = "Nor this";
  std::atomic<bool> returned{false};
  std::thread updater([&] {
    tray_update(&tray);
    returned = true;
  });
  EXPECT_TRUE(vt::test::wait_until([&] { return returned.load(); }, deadline, pump));
  updater.join();
  // Failed shows do not end the loop: the result stays 0 until tray_exit makes it -1.
  EXPECT_EQ(tray_loop(0), 0);
  tray_exit();
  EXPECT_EQ(tray_loop(0), -1);
}

} // namespace
