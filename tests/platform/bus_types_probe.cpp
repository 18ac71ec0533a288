// Starts threads that first reach GLib's D-Bus types and the keyring at once: half open a GDBus connection
// to the session bus, half look a secret up. Without a bus both fail at once; the process ends when every
// thread is done. With "--prepared" the types are set up on the main thread first, as the program does.
#include <gio/gio.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/keyring.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--prepared") == 0) kelo::platform::prepare_bus_types();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &start] {
      start.arrive_and_wait();
      if (i % 2 == 0) {
        try {
          kelo::platform::keyring_lookup("probe");
        } catch (const kelo::platform::KeyringError&) {
        }
      } else {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
          GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
              address,
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &error);
          if (conn) g_object_unref(conn);
          g_free(address);
        }
        g_clear_error(&error);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
