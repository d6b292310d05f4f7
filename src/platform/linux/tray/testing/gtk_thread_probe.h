// Counts the tray library's calls into GTK, AppIndicator and libnotify, and
// those that ran off the loop thread. Linked into a test program, its
// definitions of those entry points take the place of the libraries' own for
// the whole program, note the call, and go on to the library's.
#pragma once

#include <pthread.h>

namespace tray_testing {

// The thread every call is expected on; until set, the program's first thread.
void expect_calls_on(pthread_t thread);
int calls();
int calls_off_thread();
// What every probe does first.
void note_call();

} // namespace tray_testing
