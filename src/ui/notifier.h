// The program's own wait for Tcl's event loop. Tcl's threaded Unix notifier keeps a thread of its own that
// select()s on the file handlers and hands every event (and every post from a worker) to the waiting thread
// through a pipe and a condition variable: several wake-ups of two threads for each. This one waits in the
// waiting thread itself, in one ppoll() over the file handlers (Tk's X connection) and an eventfd that posts
// from other threads write to, with the timeout Tcl asks for: no thread, one wake-up per event.
#pragma once

#include <functional>

namespace kelo::ui {

// Makes Tcl use this notifier. Must come before Tcl starts (its first Tcl_FindExecutable or interpreter);
// later calls do nothing. The ui layer calls it before it starts Tcl.
void install_notifier();

// True when the calling thread's Tcl notifier is this one (Tcl was started after install_notifier).
bool notifier_in_use();

// What the calling thread's waits have done so far.
struct NotifierCounts {
  unsigned long waits = 0;        // calls from Tcl's event loop
  unsigned long sleeps = 0;       // of those, waits that could sleep (a timeout other than zero)
  unsigned long alerts = 0;       // waits that ended because another thread alerted this one (a post)
  unsigned long file_events = 0;  // file handler events queued
  unsigned long timeouts = 0;     // waits that ended at their timeout with nothing ready
};
NotifierCounts notifier_counts();

// Runs on the waiting thread in each wait that may sleep, after the last look at Tcl's queue and right
// before the thread sleeps: a test posts from another thread there, the moment a lost alert would hang.
// An empty function removes it.
void set_notifier_before_sleep(std::function<void()> hook);

}  // namespace kelo::ui
