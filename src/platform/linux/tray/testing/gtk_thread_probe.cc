/*
 * Defines library functions again under their own names, so that calls from the program land here
 * first. Each definition passes through note_call, which raises the total and, on a thread other
 * than the expected one, the second count, and then forwards to the function that dlsym finds
 * next. The counts are never reset, so a test names its loop thread before the calls it judges and
 * compares totals with an earlier reading.
 */
#include "src/platform/linux/tray/testing/gtk_thread_probe.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>

namespace tray_testing {

namespace {

std::atomic<pthread_t> expected{pthread_self()};
// Atomic because a probe may run on whichever thread makes the call.
std::atomic<int> all{0}, off_thread{0};

} // namespace

void note_call() {
  ++all;
  if (!pthread_equal(pthread_self(), expected.load())) {
    ++off_thread;
  }
}

void expect_calls_on(pthread_t thread) {
  expected = thread;
}

int calls() {
  return all.load();
}

int calls_off_thread() {
  return off_thread.load();
}

} // namespace tray_testing

// Each probe notes the call and hands it to the next definition, the library's.
#define VT_PROBE(ret, name, params, args)                                                 \
  extern "C" ret name params {                                                            \
    tray_testing::note_call();                                                            \
    static const auto real = reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)); \
    return real args;                                                                     \
  }

// Functions without a line here are not counted, such as gtk_widget_show. The last argument
// repeats the parameter names in order, because the macro pastes it as the argument list of the
// real call.
VT_PROBE(GtkWidget *, gtk_menu_new, (), ())
VT_PROBE(GtkWidget *, gtk_menu_item_new_with_label, (const gchar *label), (label))
VT_PROBE(GtkWidget *, gtk_check_menu_item_new_with_label, (const gchar *label), (label))
VT_PROBE(GtkWidget *, gtk_separator_menu_item_new, (), ())
VT_PROBE(void, gtk_menu_shell_append, (GtkMenuShell * shell, GtkWidget *child), (shell, child))
VT_PROBE(void, gtk_widget_set_sensitive, (GtkWidget * widget, gboolean sensitive), (widget, sensitive))
VT_PROBE(gboolean, gtk_main_iteration_do, (gboolean blocking), (blocking))
VT_PROBE(void, app_indicator_set_icon_full, (AppIndicator * self, const gchar *name, const gchar *desc),
         (self, name, desc))
VT_PROBE(void, app_indicator_set_menu, (AppIndicator * self, GtkMenu *menu), (self, menu))
VT_PROBE(NotifyNotification *, notify_notification_new, (const char *summary, const char *body, const char *icon),
         (summary, body, icon))
VT_PROBE(gboolean, notify_notification_show, (NotifyNotification * n, GError **error), (n, error))
VT_PROBE(gboolean, notify_notification_close, (NotifyNotification * n, GError **error), (n, error))
VT_PROBE(void, notify_notification_add_action,
         (NotifyNotification * n, const char *action, const char *label, NotifyActionCallback callback,
          gpointer user_data, GFreeFunc free_func),
         (n, action, label, callback, user_data, free_func))
