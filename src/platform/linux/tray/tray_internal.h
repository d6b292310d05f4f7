// The tray library's menu building, for its own tests: GTK types stay out of
// tray.h.
#pragma once

#include "src/platform/linux/tray/tray.h"

#include <gtk/gtk.h>

// A new menu for the entry array up to the entry with a null text (a null
// array: the empty menu). "-" is a separator; an entry with a submenu is a
// submenu entry even with checkbox set; every other entry is sensitive unless
// disabled, and its "activate" runs its callback with the entry's address.
// Loop thread only.
GtkMenu *tray_menu_build(tray_menu_item_t *items);
