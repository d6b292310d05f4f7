#include "src/platform/linux/tray/tray.h"

#include "src/core/thread_annotations.h"
#include "src/platform/linux/tray/tray_internal.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string_view>
#include <thread>

namespace {

// Loop thread only.
AppIndicator *indicator = nullptr;           // made once, kept to the process's end
NotifyNotification *notification = nullptr;  // the one last shown

std::atomic<int> loop_result{0};
// Set once tray_init has succeeded; loop_thread is written before it.
std::atomic<bool> initialised{false};
std::thread::id loop_thread;

// Updates handed over from other threads: one in flight at a time.
vt_sync::mutex_t mutex;
std::condition_variable changed;
tray_t *in_flight VT_GUARDED_BY(mutex) = nullptr;
std::uint64_t queued VT_GUARDED_BY(mutex) = 0;   // updates handed to the main context
std::uint64_t applied VT_GUARDED_BY(mutex) = 0;  // of those, the ones done
bool ending VT_GUARDED_BY(mutex) = false;        // tray_exit has begun

bool has_ended() {
  vt_sync::lock_t lock(mutex);
  return ending;
}

bool on_loop_thread() {
  return initialised.load() && std::this_thread::get_id() == loop_thread;
}

void on_item_activated(GtkMenuItem *, gpointer data) {
  auto *item = static_cast<tray_menu_item_t *>(data);
  if (item->callback) {
    item->callback(item);
  }
}

void on_notification_action(NotifyNotification *, char *, gpointer data) {
  // The caller's callback travels as the action's data.
  reinterpret_cast<tray_notification_callback_t>(data)();
}

void close_notification() {
  if (notification && NOTIFY_IS_NOTIFICATION(notification)) {
    notify_notification_close(notification, nullptr);
    g_object_unref(notification);
  }
  notification = nullptr;
}

void show_notification(const tray_t &tray) {
  close_notification();
  const char *icon = tray.notification_icon ? tray.notification_icon : tray.icon;
  notification = notify_notification_new(tray.notification_title, tray.notification_text, icon);
  if (!notification || !NOTIFY_IS_NOTIFICATION(notification)) {
    return;
  }
  if (tray.notification_callback) {
    notify_notification_add_action(notification, "default", "Default", on_notification_action,
                                   reinterpret_cast<gpointer>(tray.notification_callback), nullptr);
  }
  // Without a notification server the show fails; the next update closes
  // this one all the same.
  notify_notification_show(notification, nullptr);
}

void apply(const tray_t &tray) {
  if (indicator && IS_APP_INDICATOR(indicator)) {
    if (tray.icon) {
      app_indicator_set_icon_full(indicator, tray.icon, tray.icon);
    }
    app_indicator_set_menu(indicator, tray_menu_build(tray.menu));
  }
  if (tray.notification_text && *tray.notification_text && notify_is_initted()) {
    show_notification(tray);
  }
}

// An update queued by another thread, run by the main context on the loop
// thread. The record is taken under the lock, after which it was written.
gboolean apply_queued(gpointer) {
  tray_t *tray = nullptr;
  {
    vt_sync::lock_t lock(mutex);
    if (ending) {
      return G_SOURCE_REMOVE;  // its caller has been released; the record may be gone
    }
    tray = in_flight;
  }
  if (tray) {
    apply(*tray);
  }
  {
    vt_sync::lock_t lock(mutex);
    in_flight = nullptr;
    ++applied;
  }
  changed.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean exit_step(gpointer) {
  {
    vt_sync::lock_t lock(mutex);
    ending = true;
    in_flight = nullptr;
  }
  changed.notify_all();
  loop_result.store(-1);
  close_notification();
  notify_uninit();
  return G_SOURCE_REMOVE;
}

GtkWidget *menu_entry(tray_menu_item_t &item) {
  if (item.submenu) {
    GtkWidget *entry = gtk_menu_item_new_with_label(item.text);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), GTK_WIDGET(tray_menu_build(item.submenu)));
    return entry;
  }
  if (item.checkbox) {
    GtkWidget *entry = gtk_check_menu_item_new_with_label(item.text);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked != 0);
    return entry;
  }
  return gtk_menu_item_new_with_label(item.text);
}

} // namespace

GtkMenu *tray_menu_build(tray_menu_item_t *items) {
  GtkMenu *menu = GTK_MENU(gtk_menu_new());
  for (tray_menu_item_t *item = items; item && item->text; ++item) {
    GtkWidget *entry = nullptr;
    if (item->text == std::string_view("-")) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = menu_entry(*item);
      gtk_widget_set_sensitive(entry, item->disabled == 0);
      if (item->callback) {
        g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activated), item, nullptr, GConnectFlags(0));
      }
    }
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  return menu;
}

int tray_init(tray_t *tray) {
  if (initialised.load()) {
    return -1;
  }
  // GTK would otherwise switch the whole process to the environment's C
  // locale, under the host's other threads, which parse and print numbers.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    return -1;
  }
  notify_init("tray-icon");
  indicator = app_indicator_new("tray-id", tray->icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator || !IS_APP_INDICATOR(indicator)) {
    indicator = nullptr;
    notify_uninit();
    return -1;
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  loop_thread = std::this_thread::get_id();
  initialised.store(true);
  tray_update(tray);
  return 0;
}

void tray_update(tray_t *tray) {
  if (!initialised.load()) {
    return;
  }
  if (on_loop_thread()) {
    if (!has_ended()) {
      apply(*tray);
    }
    return;
  }
  vt_sync::lock_t lock(mutex);
  while (!ending && applied != queued) {
    changed.wait(lock.native());
  }
  if (ending) {
    return;
  }
  in_flight = tray;
  const auto mine = ++queued;
  // Always through the main context: taking the context here while the loop
  // thread sleeps would run GTK on this thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, apply_queued, nullptr, nullptr);
  while (!ending && applied < mine) {
    changed.wait(lock.native());
  }
}

int tray_loop(int blocking) {
  if (!initialised.load()) {
    return -1;
  }
  gtk_main_iteration_do(blocking != 0);
  return loop_result.load();
}

void tray_exit() {
  if (!initialised.load()) {
    return;
  }
  if (on_loop_thread()) {
    exit_step(nullptr);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, exit_step, nullptr, nullptr);
  }
}
