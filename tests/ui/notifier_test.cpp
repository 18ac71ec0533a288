// The event loop's own wait: Tk's window events, file handlers and timers as Tcl's notifier gave them, and a
// post from another thread waking the UI thread whether it is asleep or just about to sleep; no notifier
// thread of Tcl's.
#include <sys/syscall.h>
#include <tcl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ui/notifier.h"
#include "ui_fixture.h"

// Last: Xlib defines words such as None and Status that other headers use.
#include <X11/Xlib.h>

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;
using Notifier = TkFixture;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True while thread `tid` of this process sleeps in ppoll(), as the kernel tells it.
bool sleeping_in_ppoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_ppoll;
}

struct Calls {
  int count = 0;
  int mask = 0;
};

void record_call(ClientData data, int mask) {
  auto* calls = static_cast<Calls*>(data);
  ++calls->count;
  calls->mask = mask;
}

// Runs Tcl's event loop until `done` or a generous limit; true when done.
bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Tcl_TimerToken guard = Tcl_CreateTimerHandler(
      static_cast<int>(limit / 1ms), [](ClientData) {}, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) Tcl_DoOneEvent(0);
  Tcl_DeleteTimerHandler(guard);
  return done();
}

TEST_F(Notifier, IsTheOneTclWaitsInAndStartsNoThread) {
  ASSERT_TRUE(ui::notifier_in_use());
  interp->call({"wm", "geometry", ".", "200x100"});
  interp->call({"update"});
  const std::size_t threads = thread_count();
  const auto before = ui::notifier_counts();
  interp->eval("after 50 {set ::fired 1}; vwait ::fired");
  const auto after = ui::notifier_counts();
  EXPECT_GT(after.sleeps, before.sleeps);
  EXPECT_EQ(thread_count(), threads);
}

// Tk's X connection is one of the file handlers: an event the server sends while the loop sleeps (here a
// window manager's close request from another client) wakes it and reaches Tk.
TEST_F(Notifier, AWindowEventWhileTheLoopSleepsWakesIt) {
  interp->eval("wm protocol . WM_DELETE_WINDOW {set ::closed 1}");
  interp->call({"wm", "geometry", ".", "200x100"});
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", "."}) == "1"; }));
  const unsigned long wrapper = std::stoul(interp->call({"wm", "frame", "."}), nullptr, 0);
  const pid_t ui_tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> saw_sleep{false}, sent{false};
  std::thread window_manager([&] {
    saw_sleep = wait_for([&] { return sleeping_in_ppoll(ui_tid); }, 20s);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = wrapper;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, wrapper, False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
  });
  const auto before = ui::notifier_counts();
  interp->eval("after 30000 {set ::closed timeout}; vwait ::closed");
  window_manager.join();
  EXPECT_TRUE(saw_sleep.load());
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(interp->get_var("closed"), "1");
  const auto after = ui::notifier_counts();
  EXPECT_GT(after.file_events, before.file_events);
  EXPECT_EQ(after.timeouts, before.timeouts);
  interp->eval("foreach a [after info] {after cancel $a}");
}

TEST_F(Notifier, FileHandlersFireForWhatIsReadyAndNotOnceDeleted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Calls reader, writer;
  Tcl_CreateFileHandler(fds[0], TCL_READABLE, record_call, &reader);
  Tcl_CreateFileHandler(fds[1], TCL_WRITABLE, record_call, &writer);
  // The empty pipe is writable, not readable.
  ASSERT_TRUE(loop_until([&] { return writer.count > 0; }));
  EXPECT_EQ(writer.mask, TCL_WRITABLE);
  EXPECT_EQ(reader.count, 0);
  Tcl_DeleteFileHandler(fds[1]);
  // Data written by another thread while the loop sleeps wakes it.
  std::thread([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); }).join();
  ASSERT_TRUE(loop_until([&] { return reader.count > 0; }));
  EXPECT_EQ(reader.mask, TCL_READABLE);
  // Deleted, it is never called again though the data is still there.
  Tcl_DeleteFileHandler(fds[0]);
  const int calls = reader.count;
  const int written = writer.count;
  interp->pump();
  interp->eval("after 20 {set ::fired 1}; vwait ::fired");
  EXPECT_EQ(reader.count, calls);
  EXPECT_EQ(writer.count, written);
  // The end of the file (the writer closed) makes it readable, as select() says.
  Calls eof;
  close(fds[1]);
  char byte;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  Tcl_CreateFileHandler(fds[0], TCL_READABLE, record_call, &eof);
  ASSERT_TRUE(loop_until([&] { return eof.count > 0; }));
  EXPECT_EQ(eof.mask, TCL_READABLE);
  Tcl_DeleteFileHandler(fds[0]);
  close(fds[0]);
}

TEST_F(Notifier, AHandlerDeletedWhileItsEventWaitsIsNotCalled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Calls first, second;
  Tcl_CreateFileHandler(fds[0], TCL_READABLE, record_call, &first);
  // Wait once without handling what is queued, then replace the handler's callback.
  Tcl_Time no_wait{0, 0};
  Tcl_WaitForEvent(&no_wait);
  Tcl_WaitForEvent(&no_wait);  // still ready: no second event for the same handler
  Tcl_DeleteFileHandler(fds[0]);
  interp->pump();
  EXPECT_EQ(first.count, 0);
  // A new handler for the same descriptor starts afresh and is called once per readiness it has not seen.
  Tcl_CreateFileHandler(fds[0], TCL_READABLE, record_call, &second);
  ASSERT_TRUE(loop_until([&] { return second.count > 0; }));
  EXPECT_EQ(first.count, 0);
  Tcl_DeleteFileHandler(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Notifier, TimersFireAfterTheirTimeWithoutPolling) {
  interp->call({"update"});
  interp->pump();
  const auto before = ui::notifier_counts();
  const auto start = std::chrono::steady_clock::now();
  interp->eval("after 400 {set ::fired 1}; vwait ::fired");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 20s);
  // At most one sleep ends at its timeout, the timer's moment, not one every few milliseconds on the way
  // (events from the display may wake it earlier, and it sleeps again for the rest).
  EXPECT_LE(ui::notifier_counts().timeouts - before.timeouts, 1u);
  // Several timers in order, each at its time.
  interp->eval(
      "set ::order {}; after 120 {lappend ::order b}; after 60 {lappend ::order a}; "
      "after 180 {lappend ::order c; set ::done 1}; vwait ::done");
  EXPECT_EQ(interp->get_var("order"), "a b c");
}

// What one wait for a post did: how it ended, as the notifier counted it.
struct PostedWait {
  bool saw_sleep = true;
  std::string done;
  unsigned long alerts = 0, timeouts = 0, file_events = 0;
};

// Runs `post_and_wait` until one of its waits is ended by nothing but what it posts, at most ten times. The
// window stays withdrawn, but the display still sends every client some events of its own (a keyboard
// mapping changed by another program, say); a wait that such an event ended proves nothing about the post,
// and is tried again.
PostedWait first_clean_wait(ui::Interp& interp, const std::function<bool()>& post_and_wait) {
  PostedWait result;
  for (int attempt = 0; attempt < 10; ++attempt) {
    interp.eval("foreach a [after info] {after cancel $a}; unset -nocomplain ::done");
    const auto before = ui::notifier_counts();
    result.saw_sleep = post_and_wait();
    const auto after = ui::notifier_counts();
    result.done = interp.get_var("done");
    result.alerts = after.alerts - before.alerts;
    result.timeouts = after.timeouts - before.timeouts;
    result.file_events = after.file_events - before.file_events;
    if (result.file_events == 0) break;
  }
  interp.eval("foreach a [after info] {after cancel $a}");
  return result;
}

// The race a lost alert would hang in: Tcl has looked at its queue and found it empty, and the post comes
// before the thread sleeps. The wait must end at once, woken by the post (not by the guard timer, nor by a
// window event).
TEST_F(Notifier, APostJustBeforeTheWaitSleepsWakesIt) {
  interp->call({"wm", "withdraw", "."});
  interp->call({"update"});
  ui::Poster poster = interp->poster();
  const PostedWait wait = first_clean_wait(*interp, [&] {
    std::atomic<int> hooked{0};
    ui::set_notifier_before_sleep([&] {
      if (hooked++ == 0) std::thread([&] { poster.post([&] { interp->set_var("done", "posted"); }); }).join();
    });
    interp->eval("after 30000 {set ::done timeout}; vwait ::done");
    ui::set_notifier_before_sleep({});
    return hooked.load() >= 1;
  });
  EXPECT_TRUE(wait.saw_sleep) << "the hook before the sleep never ran";
  EXPECT_EQ(wait.done, "posted");
  EXPECT_GE(wait.alerts, 1u);
  EXPECT_EQ(wait.timeouts, 0u);
  EXPECT_EQ(wait.file_events, 0u) << "every wait was ended by an event from the display";
}

// And a post while the UI thread is asleep in ppoll() (the kernel says so) wakes it. The window stays
// withdrawn: a window on the screen gets events whenever another program's window covers or uncovers it or
// the pointer crosses it.
TEST_F(Notifier, APostWakesTheSleepingWait) {
  interp->call({"wm", "withdraw", "."});
  interp->call({"update"});
  ui::Poster poster = interp->poster();
  const pid_t ui_tid = static_cast<pid_t>(syscall(SYS_gettid));
  const PostedWait wait = first_clean_wait(*interp, [&] {
    std::atomic<bool> saw_sleep{false};
    std::thread worker([&] {
      saw_sleep = wait_for([&] { return sleeping_in_ppoll(ui_tid); }, 20s);
      poster.post([&] { interp->set_var("done", "posted"); });
    });
    interp->eval("after 30000 {set ::done timeout}; vwait ::done");
    worker.join();
    return saw_sleep.load();
  });
  EXPECT_TRUE(wait.saw_sleep);
  EXPECT_EQ(wait.done, "posted");
  EXPECT_GE(wait.alerts, 1u);
  EXPECT_EQ(wait.timeouts, 0u);
  EXPECT_EQ(wait.file_events, 0u) << "every wait was ended by an event from the display";
}

}  // namespace
}  // namespace kelo::testing
