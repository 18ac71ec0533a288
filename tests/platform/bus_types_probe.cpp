// Starts the threads that first reach D-Bus and the keyring at once, as the program's tray, instance and
// keyring threads do at start-up: half connect to the session bus, half look a secret up. Without a bus
// both fail at once; the process ends when every thread is done. With "--prepared" the types are set up
// on the main thread first, as the program does.
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/keyring.h"
#include "platform/session_bus.h"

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
        if (GDBusConnection* conn = kelo::platform::connect_own_session_bus(&error)) g_object_unref(conn);
        g_clear_error(&error);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
