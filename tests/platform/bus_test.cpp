/*
 * Tests how closures reach an event loop and what opening the session bus reports when it fails.
 * The poster tests run the loop on the test's own thread, so plain variables show what ran, where
 * and in which order. The tests that open a bus change the environment of the whole process, so
 * they put the old values back before they check anything.
 */
#include "platform/bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelo::platform {
namespace {

TEST(EventPoster, ClosuresFromOtherThreadsRunOnTheLoopThreadInTheirOrder) {
  EventPtr event = new_event_loop();
  EventPoster poster(event.get());
  const std::thread::id loop_thread = std::this_thread::get_id();
  // Needs no lock: the closures run on the loop's thread, which is this one, and the sender only
  // captures a reference.
  std::vector<int> seen;
  bool all_on_loop_thread = true;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(poster.post([&, i] {
        seen.push_back(i);
        all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread;
      }));
    // Posted last, so the hundred closures before it have run when it ends the loop.
    poster.post([&] { sd_event_exit(event.get(), 0); });
  });
  ASSERT_GE(sd_event_loop(event.get()), 0);
  sender.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(all_on_loop_thread);
}

TEST(EventPoster, AfterCloseNothingPostedRuns) {
  EventPtr event = new_event_loop();
  EventPoster poster(event.get());
  int ran = 0;
  // Accepted before the close, yet it must not run either: close also drops what is still waiting.
  ASSERT_TRUE(poster.post([&] { ++ran; }));
  poster.close();
  EXPECT_FALSE(poster.post([&] { ++ran; }));
  // The loop finds nothing to do: one iteration that does not wait.
  ASSERT_GE(sd_event_run(event.get(), 0), 0);
  EXPECT_EQ(ran, 0);
}

TEST(Bus, NoSessionBusIsAnErrorThatSaysSo) {
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, since setenv may invalidate the pointer from getenv; old then only tells whether the
  // variable was set.
  const std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelo-bus-test", 1);
  std::string error;
  BusPtr bus = open_session_bus(&error);
  if (old)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(bus, nullptr);
  EXPECT_EQ(error.rfind("No session bus (", 0), 0u) << error;
}

TEST(Bus, NoAddressAtAllSaysWhatIsMissing) {
  const char* old_address = getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved_address = old_address ? old_address : "",
                    saved_runtime = old_runtime ? old_runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Both have to go: without an address, sd-bus falls back to the bus socket in the runtime
  // folder.
  unsetenv("XDG_RUNTIME_DIR");
  std::string error;
  BusPtr bus = open_session_bus(&error);
  if (old_address) setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  EXPECT_EQ(bus, nullptr);
  EXPECT_EQ(error, "No session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
}

TEST(Bus, ErrorTextNamesTheDBusError) {
  sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.ServiceUnknown", "no such name");
  EXPECT_EQ(bus_error_text(&error, -EHOSTUNREACH), "org.freedesktop.DBus.Error.ServiceUnknown: no such name");
  // Without a D-Bus error the text comes from the negative errno value.
  EXPECT_EQ(bus_error_text(nullptr, -ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace kelo::platform
