// D-Bus connections through sd-bus, each owned by the one thread that runs it on an sd-event loop, and a
// way for other threads to hand that thread work. sd-bus and sd-event objects are not thread-safe: only
// the thread that runs the loop touches them.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <functional>
#include <memory>
#include <string>

namespace kelo::platform {

struct BusUnref {
  void operator()(sd_bus* bus) const;  // flushes what is queued, closes, unrefs
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct EventUnref {
  void operator()(sd_event* event) const;
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// A match, an exported object or a pending call: dropping it ends it (a call's reply is then ignored).
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

// A new connection of the caller's own (never sd-bus's shared default one), so that its owner can close it
// at will. The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus; the system
// bus DBUS_SYSTEM_BUS_ADDRESS, else the standard socket. Nothing is started when there is none. nullptr,
// with `*error` saying why, when it cannot be opened.
BusPtr open_session_bus(std::string* error);
BusPtr open_system_bus(std::string* error);

// A new event loop; throws std::runtime_error when it cannot be made.
EventPtr new_event_loop();

// "name: message" of a D-Bus error, or the text of errno `-r` when `error` is empty.
std::string bus_error_text(const sd_bus_error* error, int r);

// Hands closures from any thread to the thread that runs `event`, which runs them in the order they came,
// one loop iteration after they are posted. Made and destroyed on the loop's thread, before it runs and
// after it ends.
class EventPoster {
 public:
  explicit EventPoster(sd_event* event);  // throws std::runtime_error when its eventfd cannot be made
  ~EventPoster();
  EventPoster(const EventPoster&) = delete;
  EventPoster& operator=(const EventPoster&) = delete;

  // Any thread. False once close() was called: the closure is dropped and will never run.
  bool post(std::function<void()> work);
  // Any thread. Later posts are refused, and what was posted but has not run yet is dropped.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
