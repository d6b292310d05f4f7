// A small tray library: one status indicator with a menu in the desktop's
// status area (AppIndicator on GTK 3) and desktop notifications (libnotify).
// One tray per process. The caller describes the whole tray in one record and
// hands it over again after every change; the library applies it on the GLib
// default main context, which the caller's loop drives one iteration at a time
// (tray_loop).
//
// Threads: tray_init, tray_loop and tray_exit run on one thread, the tray's
// loop thread (the host's main thread); GTK, AppIndicator and libnotify are
// called there only, and the menu and notification callbacks run there, from
// within tray_loop. tray_update may be called from any thread: off the loop
// thread it queues its step to the main context and waits until the loop
// thread has applied it, one update at a time. It never runs the step itself,
// even when it could take the main context while the loop thread sleeps.
//
// The library reports nothing itself: no log, no error text.
#pragma once

struct tray_menu_item_t;

using tray_menu_callback_t = void (*)(tray_menu_item_t *item);
using tray_notification_callback_t = void (*)();

// One menu entry. Entries form an array ended by an entry whose text is null;
// the array must outlive every menu built from it (the callback receives the
// entry's address).
struct tray_menu_item_t {
  const char *text;   // label; exactly "-" makes a separator
  int disabled;       // non-zero: shown insensitive (greyed), still connected
  int checked;        // state of a check entry
  int checkbox;       // non-zero: a check entry (unless it has a submenu)
  tray_menu_callback_t callback;  // run when the entry is activated; may be null
  void *context;      // the caller's, for the callback; not read here
  tray_menu_item_t *submenu;      // an entry array: makes the entry a submenu
};

// The tray description, owned by the caller, who keeps it and every text it
// points to valid and unchanged while an update of it is in flight (the
// record is read later, on the loop thread, and not copied).
struct tray_t {
  const char *icon;                // icon-theme name of the indicator; also the
                                   // notification's when notification_icon is null
  const char *tooltip;             // carried, not shown by this back-end
  const char *notification_icon;   // may be null
  const char *notification_text;   // null or empty: no new notification
  const char *notification_title;
  tray_notification_callback_t notification_callback;  // a click on the notification; may be null
  tray_menu_item_t *menu;          // the indicator's menu; may be null
  int icon_count;                  // every icon name the caller may use; not read here
  const char *const *icon_names;
};

// 0 on success; -1 without a usable display or when the indicator cannot be
// made. The calling thread becomes the loop thread. Called once per process.
int tray_init(tray_t *tray);

// Applies the record's icon, menu (rebuilt each time) and notification: a
// non-empty notification text closes the notification shown before and shows
// a new one. Returns once applied, or at once before a successful tray_init
// and once tray_exit has begun (nothing is applied then, and a caller waiting
// for its turn or its step is released without touching GTK).
void tray_update(tray_t *tray);

// One GTK main-loop iteration, blocking for events when `blocking` is
// non-zero. 0 while running, -1 once tray_exit was called.
int tray_loop(int blocking);

// Ends the tray: releases every waiting and later update, closes the shown
// notification and the notification system. On the loop thread this happens
// at once; elsewhere the closing is queued to the loop thread.
void tray_exit();
