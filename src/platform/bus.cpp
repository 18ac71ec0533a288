/*
 * Opens private sd-bus connections and sd-event loops as owning pointers, and lets other threads
 * queue closures for a loop's thread. A post appends to a mutex-guarded queue and then writes to
 * an eventfd. The loop watches that descriptor and answers by calling run_posted, which drains the
 * queue.
 */
#include "platform/bus.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace kelo::platform {

// The mutex guards `queue` and `closed`; `fd` and `source` are set while the poster is constructed
// and stay the same until it is destroyed.
struct EventPoster::State {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool closed = false;
  int fd = -1;
  sd_event_source* source = nullptr;
};

namespace {

// Takes an errno in either sign, since sd-bus returns it negated and errno itself is positive: -2
// and 2 give the same text.
std::string errno_text(int r) {
  return std::strerror(r < 0 ? -r : r);
}

BusPtr open_bus(int (*open)(sd_bus**), const char* which, std::string* error) {
  sd_bus* bus = nullptr;
  const int r = open(&bus);
  if (r < 0) {
    // sd-bus says "no medium" when there is no address to try: no DBUS_SESSION_BUS_ADDRESS and no
    // XDG_RUNTIME_DIR (a session without a login manager, or a program started outside the session).
    const std::string why =
        r == -ENOMEDIUM ? "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set" : errno_text(r);
    if (error) *error = std::string("No ") + which + " bus (" + why + ")";
    return nullptr;
  }
  return BusPtr(bus);
}

int run_posted(sd_event_source*, int fd, uint32_t, void* data) {
  auto& s = *static_cast<EventPoster::State*>(data);
  // Reset the counter before taking the queue: a post landing in between causes at most one
  // wake-up with nothing to do, whereas the reverse order could clear the signal of a closure
  // still queued. Three posts before a wake-up are drained by one call.
  eventfd_t count = 0;
  (void)eventfd_read(fd, &count);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(s.mutex);
    work.swap(s.queue);
  }
  // Runs without the lock, so a closure may itself call post() or close(); what it posts waits for
  // the next wake-up.
  for (auto& w : work) {
    if (w) w();
  }
  return 0;
}

}  // namespace

void BusUnref::operator()(sd_bus* bus) const {
  sd_bus_flush_close_unref(bus);
}

void EventUnref::operator()(sd_event* event) const {
  sd_event_unref(event);
}

BusPtr open_session_bus(std::string* error) {
  return open_bus(sd_bus_open_user, "session", error);
}

BusPtr open_system_bus(std::string* error) {
  return open_bus(sd_bus_open_system, "system", error);
}

EventPtr new_event_loop() {
  sd_event* event = nullptr;
  const int r = sd_event_new(&event);
  if (r < 0) throw std::runtime_error("Could not make an event loop: " + errno_text(r));
  return EventPtr(event);
}

std::string bus_error_text(const sd_bus_error* error, int r) {
  if (error && sd_bus_error_is_set(error)) {
    std::string text = error->name ? error->name : "";
    if (error->message) text += (text.empty() ? "" : ": ") + std::string(error->message);
    return text;
  }
  return errno_text(r);
}

EventPoster::EventPoster(sd_event* event) : state_(std::make_shared<State>()) {
  state_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->fd < 0) throw std::runtime_error("Could not make an eventfd: " + errno_text(errno));
  // The callback gets a raw pointer, so the source must be gone before the state is freed.
  const int r = sd_event_add_io(event, &state_->source, state_->fd, EPOLLIN, run_posted, state_.get());
  if (r < 0) {
    ::close(state_->fd);
    throw std::runtime_error("Could not watch an eventfd: " + errno_text(r));
  }
}

EventPoster::~EventPoster() {
  close();
  // The source goes first, while the descriptor it watches is still open.
  sd_event_source_disable_unref(state_->source);
  ::close(state_->fd);
}

bool EventPoster::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(work));
  }
  (void)eventfd_write(state_->fd, 1);
  return true;
}

void EventPoster::close() {
  // Declared before the lock so that it is destroyed after the unlock: destructors of captured
  // objects then run without the mutex held.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  dropped.swap(state_->queue);
}

}  // namespace kelo::platform
