// A Tcl notifier that waits in the thread that runs the event loop: ppoll() over the thread's file
// handlers and an eventfd that Tcl_ThreadAlert writes to.
#include "ui/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace kelo::ui {

namespace {

struct FileHandler {
  int fd;
  int mask;        // what the handler waits for (TCL_READABLE | TCL_WRITABLE | TCL_EXCEPTION)
  int ready_mask;  // what was found ready and not yet handled; non-zero while its event is queued
  Tcl_FileProc* proc;
  ClientData data;
};

// One for each thread that runs Tcl's event loop. Alerts come from any thread and touch only `wake_fd`.
struct Notifier {
  int wake_fd = -1;
  std::vector<FileHandler> handlers;
  NotifierCounts counts;
  std::function<void()> before_sleep;
};

thread_local Notifier* current = nullptr;

struct FileEvent {
  Tcl_Event header;  // must come first: Tcl frees the event through it
  int fd;
};

FileHandler* find_handler(Notifier& n, int fd) {
  for (auto& h : n.handlers)
    if (h.fd == fd) return &h;
  return nullptr;
}

// The handler is looked up by its descriptor when the event is handled, not kept in the event: a handler
// deleted (or replaced for a reopened descriptor) while its event waits is never called for it.
int handle_file_event(Tcl_Event* event, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  if (!current) return 1;
  FileHandler* h = find_handler(*current, reinterpret_cast<FileEvent*>(event)->fd);
  if (!h) return 1;
  const int mask = h->ready_mask & h->mask;
  h->ready_mask = 0;
  if (mask) {
    Tcl_FileProc* proc = h->proc;
    ClientData data = h->data;
    proc(data, mask);  // may create or delete handlers: `h` is not used after this
  }
  return 1;
}

ClientData init_notifier() {
  auto* n = new Notifier;
  n->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->wake_fd < 0) Tcl_Panic("cannot create the notifier's eventfd");
  current = n;
  return n;
}

void finalize_notifier(ClientData data) {
  auto* n = static_cast<Notifier*>(data);
  if (!n) return;
  if (current == n) current = nullptr;
  close(n->wake_fd);
  delete n;
}

// Tcl calls this from any thread, for a notifier not yet finalized.
void alert_notifier(ClientData data) {
  auto* n = static_cast<Notifier*>(data);
  const std::uint64_t one = 1;
  // EAGAIN means the counter is full, so the waiting thread is woken anyway.
  while (write(n->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void set_timer(const Tcl_Time*) {
  // Nothing: the only event loop is Tcl_DoOneEvent, which hands its timeout to wait_for_event.
}

void service_mode_hook(int) {
  // Nothing: there is no thread to start.
}

void create_file_handler(int fd, int mask, Tcl_FileProc* proc, ClientData data) {
  if (!current) Tcl_Panic("Tcl_CreateFileHandler on a thread without a notifier");
  if (FileHandler* h = find_handler(*current, fd)) {
    h->mask = mask;
    h->proc = proc;
    h->data = data;
    return;
  }
  current->handlers.push_back({fd, mask, 0, proc, data});
}

void delete_file_handler(int fd) {
  if (!current) return;
  auto& hs = current->handlers;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (it->fd == fd) {
      hs.erase(it);
      return;
    }
  }
}

short poll_events(int mask) {
  short events = 0;
  if (mask & TCL_READABLE) events |= POLLIN;
  if (mask & TCL_WRITABLE) events |= POLLOUT;
  if (mask & TCL_EXCEPTION) events |= POLLPRI;
  return events;
}

// As select() reports them: an end of file, a hang-up or an error make a descriptor readable and
// writable for whoever waits for that, so its handler gets to find out.
int ready_mask(short revents, int mask) {
  int ready = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ready |= TCL_READABLE;
  if (revents & (POLLOUT | POLLERR | POLLNVAL)) ready |= TCL_WRITABLE;
  if (revents & POLLPRI) ready |= TCL_EXCEPTION;
  return ready & mask;
}

int wait_for_event(const Tcl_Time* time) {
  if (!current) Tcl_Panic("Tcl_WaitForEvent on a thread without a notifier");
  Notifier& n = *current;
  ++n.counts.waits;
  std::vector<pollfd> fds;
  fds.reserve(n.handlers.size() + 1);
  fds.push_back({n.wake_fd, POLLIN, 0});
  for (const auto& h : n.handlers) fds.push_back({h.fd, poll_events(h.mask), 0});

  timespec timeout{};
  timespec* timeout_ptr = nullptr;  // no timeout: until an event or an alert
  if (time) {
    const long long usec = std::max<long long>(0, 1000000LL * time->sec + time->usec);
    timeout.tv_sec = static_cast<time_t>(usec / 1000000);
    timeout.tv_nsec = static_cast<long>(usec % 1000000 * 1000);
    timeout_ptr = &timeout;
  }
  const bool may_sleep = !time || time->sec > 0 || time->usec > 0;
  if (may_sleep) {
    ++n.counts.sleeps;
    if (n.before_sleep) n.before_sleep();
  }
  const int found = ppoll(fds.data(), fds.size(), timeout_ptr, nullptr);
  if (found < 0) return 0;  // EINTR: Tcl's loop looks at its sources and comes back
  if (found == 0) {
    if (may_sleep) ++n.counts.timeouts;
    return 0;
  }
  if (fds[0].revents & POLLIN) {
    std::uint64_t alerts = 0;
    if (read(n.wake_fd, &alerts, sizeof alerts) == static_cast<ssize_t>(sizeof alerts)) ++n.counts.alerts;
  }
  // Queue one event per ready handler; one already queued (ready_mask set) only learns the new mask.
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    FileHandler* h = find_handler(n, fds[i].fd);
    if (!h) continue;
    const int mask = ready_mask(fds[i].revents, h->mask);
    if (!mask) continue;
    if (h->ready_mask == 0) {
      auto* event = reinterpret_cast<FileEvent*>(Tcl_Alloc(sizeof(FileEvent)));
      event->header.proc = handle_file_event;
      event->header.nextPtr = nullptr;
      event->fd = h->fd;
      Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
      ++n.counts.file_events;
    }
    h->ready_mask = mask;
  }
  return 0;
}

}  // namespace

void install_notifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = set_timer;
    procs.waitForEventProc = wait_for_event;
    procs.createFileHandlerProc = create_file_handler;
    procs.deleteFileHandlerProc = delete_file_handler;
    procs.initNotifierProc = init_notifier;
    procs.finalizeNotifierProc = finalize_notifier;
    procs.alertNotifierProc = alert_notifier;
    procs.serviceModeHookProc = service_mode_hook;
    Tcl_SetNotifier(&procs);
  });
}

bool notifier_in_use() {
  return current != nullptr;
}

NotifierCounts notifier_counts() {
  return current ? current->counts : NotifierCounts{};
}

void set_notifier_before_sleep(std::function<void()> hook) {
  if (current) current->before_sleep = std::move(hook);
}

}  // namespace kelo::ui
