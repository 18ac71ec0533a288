// A session-bus connection of the caller's own, for the threads that keep one for as long as they run.
#pragma once

#include <gio/gio.h>

namespace kelo::platform {

// A new connection to the session bus, not the process-wide shared one: its owner can close it at will (the
// tray drops its icon at once that way), and losing the bus never ends the program (the shared connection
// exits the process on close). nullptr with `error` set when there is no bus.
GDBusConnection* connect_own_session_bus(GError** error);

}  // namespace kelo::platform
