// A GDBus connection of the caller's own to the session bus.
#include "platform/session_bus.h"

namespace kelo::platform {

GDBusConnection* connect_own_session_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  if (conn) g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace kelo::platform
