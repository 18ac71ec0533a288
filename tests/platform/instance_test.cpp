// The single-instance lock and the hand-over on a private session bus.
#include "platform/instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::TempDir;

TEST(InstanceLock, OneHolderAtATimeAndTheFileIsTheOwnersOnly) {
  TempDir dir;
  const auto path = dir / INSTANCE_LOCK_FILE;
  {
    // Held until the end of this block; the acquire after it succeeds because the lock goes with
    // its holder.
    auto first = InstanceLock::acquire(path);
    ASSERT_TRUE(first);
    // This attempt comes from the same process, so the lock has to keep out a second holder here
    // too, not just in another process. A lock that is taken gives an empty result, not an
    // exception.
    EXPECT_FALSE(InstanceLock::acquire(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST(InstanceLock, AHolderThatIsKilledLeavesNoLockBehind) {
  TempDir dir;
  const auto path = dir / INSTANCE_LOCK_FILE;
  // Over this pipe the child reports that it has tried the lock; without it the parent could try
  // first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays held while the child pauses. The child ends by the signal or by _exit, so it never
    // returns into the test runner.
    auto lock = InstanceLock::acquire(path);
    const char ok = lock ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // Waits for the child's byte. The parent has closed its own writing end, so if the child dies
  // early, read returns 0 instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_FALSE(InstanceLock::acquire(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL lets no destructor run, so the lock has to go with the process itself. The waitpid
  // before this makes sure that the process has ended.
  EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST(InstanceLock, FolderThatCannotHoldItIsAnError) {
  TempDir dir;
  // A folder that is missing throws, which keeps it apart from the empty result for a lock that
  // another holder has.
  EXPECT_THROW(InstanceLock::acquire(dir / "missing" / INSTANCE_LOCK_FILE), std::runtime_error);
}

TEST(InstanceBusName, ValidAndItsOwnForEachFolder) {
  const std::string a = instance_bus_name("/home/ann/.config/Kelo_Driftkeep");
  // It must be a well-known name: a unique one (":1.5") is given out by the bus and cannot be
  // requested.
  EXPECT_TRUE(g_dbus_is_name(a.c_str()) && !g_dbus_is_unique_name(a.c_str())) << a;
  EXPECT_EQ(a, instance_bus_name("/home/ann/.config/Kelo_Driftkeep"));
  // The "." part changes nothing about the folder, so two spellings of one path must lead to the
  // same running program.
  EXPECT_EQ(a, instance_bus_name("/home/ann/.config/./Kelo_Driftkeep"));
  EXPECT_NE(a, instance_bus_name("/home/bob/.config/Kelo_Driftkeep"));
  EXPECT_EQ(a.rfind("org.kelo.Driftkeep.Folder_", 0), 0u);
}

// Gives each test a bus daemon of its own and points the process at it. The member order matters:
// address needs the line the daemon printed, and on the way out the variable is restored before
// the daemon goes.
class HandOverTest : public ::testing::Test {
 protected:
  kelo::testing::Daemon bus{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
  kelo::testing::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.line()};
  // Atomic, as the callback runs while the test's thread is blocked in its call.
  std::atomic<int> shown{0};
  std::mutex mutex;
  std::vector<std::string> ids;  // the startup id of each call, in order
  // The returned function holds this, so a service that uses it must not outlive the fixture; the
  // tests keep theirs as locals. The id is stored before the count rises.
  std::function<void(const std::string&)> record() {
    return [this](const std::string& id) {
      std::lock_guard<std::mutex> hold(mutex);
      ids.push_back(id);
      ++shown;
    };
  }
};

TEST_F(HandOverTest, TheRunningProgramShowsItsWindow) {
  InstanceService service("org.kelo.Driftkeep.Folder_test", [this](const std::string&) { ++shown; });
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_test", 10s, &error), HandOver::shown) << error;
  // Read without a wait: the answer "shown" must not come before the callback has run.
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_test", 10s, &error), HandOver::shown) << error;
  EXPECT_EQ(shown.load(), 2);
}

// The launcher's startup id of the second start reaches the running program; a start without one, or a
// caller that knows only the older ShowWindow, hands over none.
TEST_F(HandOverTest, TheSecondStartsStartupIdReachesTheRunningProgram) {
  InstanceService service("org.kelo.Driftkeep.Folder_id", record());
  std::string error;
  const std::string id = "launcher-1234-host-kelo_TIME98765";
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_id", 10s, &error, id), HandOver::shown) << error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_id", 10s, &error), HandOver::shown) << error;

  // A raw client, to send calls that ask_to_show_window would not make. The message bus flag lets
  // GLib say Hello, which the bus demands before it passes on other calls.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.line().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(conn);
  // Waits at most 10 seconds for the reply. The call takes over the floating params; the reply
  // belongs to the caller and is released here.
  auto call = [&](const char* method, GVariant* params) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.kelo.Driftkeep.Folder_id", "/org/kelo/Driftkeep",
                                                  "org.kelo.Driftkeep.Instance", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    EXPECT_TRUE(reply) << (failure ? failure->message : "");
    if (reply) g_variant_unref(reply);
    g_clear_error(&failure);
  };
  call("ShowWindow", nullptr);  // an older second start
  // Only the Wayland token, then an id no launcher makes (a space and a line break in it).
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string("wayland-token-7"));
  call("Activate", g_variant_new("(a{sv})", &data));
  // g_variant_new has used up the builder's content, so it must be set up again before the next
  // entries.
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string("two words\nand more"));
  call("Activate", g_variant_new("(a{sv})", &data));
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);

  std::lock_guard<std::mutex> hold(mutex);
  // One entry for each call in order: the id, the start without one, ShowWindow, the Wayland
  // token, and the unusable id, which arrives as an empty string and not as a refused call.
  EXPECT_EQ(ids, (std::vector<std::string>{id, "", "", "wayland-token-7", ""}));
}

// What the running program takes from Activate's platform data: the first entry under a key counts, and only
// when it holds a usable string; the X11 id before the Wayland token, the token when the id is unusable.
TEST_F(HandOverTest, ActivatesPlatformDataGivesTheFirstUsableStringId) {
  InstanceService service("org.kelo.Driftkeep.Folder_data", record());
  std::string error;
  // The service answers before the table's calls go out.
  ASSERT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_data", 10s, &error), HandOver::shown) << error;
  struct Case {
    const char* name;
    // Adds this case's entries to a builder that is already open; the loop below opens it and
    // sends the result.
    std::function<void(GVariantBuilder*)> fill;
    std::string expected;
  };
  const auto text = [](GVariantBuilder* b, const char* key, const char* value) {
    g_variant_builder_add(b, "{sv}", key, g_variant_new_string(value));
  };
  const std::vector<Case> cases = {
      {"none", [](GVariantBuilder*) {}, ""},
      {"both",
       [&](GVariantBuilder* b) {
         // The token comes first in the data and still loses: the key decides, not the position.
         text(b, "activation-token", "tok-1");
         text(b, "desktop-startup-id", "id-1");
       },
       "id-1"},
      {"unusable id, then the token",
       [&](GVariantBuilder* b) {
         // An empty string is no usable id, so the token after it is taken.
         text(b, "desktop-startup-id", "");
         text(b, "activation-token", "tok-2");
       },
       "tok-2"},
      {"a number as the id",
       [&](GVariantBuilder* b) {
         // An id of the wrong type is treated like an unusable one and does not make the call
         // fail.
         g_variant_builder_add(b, "{sv}", "desktop-startup-id", g_variant_new_uint32(7));
         text(b, "activation-token", "tok-3");
       },
       "tok-3"},
      {"a second entry under the key does not count",
       [&](GVariantBuilder* b) {
         // The number is the first entry under the key and hides the good string after it; with no
         // token either, nothing is left.
         g_variant_builder_add(b, "{sv}", "desktop-startup-id", g_variant_new_int32(1));
         text(b, "desktop-startup-id", "id-late");
       },
       ""},
      {"other keys around it",
       [&](GVariantBuilder* b) {
         g_variant_builder_add(b, "{sv}", "pid", g_variant_new_int64(42));
         text(b, "desktop-startup-id", "id-4");
         // A usable first entry wins over a later one under the same key, and the unknown "pid"
         // does no harm.
         g_variant_builder_add(b, "{sv}", "desktop-startup-id", g_variant_new_string("id-other"));
       },
       "id-4"},
      {"too long", [&](GVariantBuilder* b) { text(b, "activation-token", std::string(1025, 'x').c_str()); },
       ""},
  };
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.line().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the call: record's function needs the same mutex,
      // and holding it here would keep the service from answering until the call timed out.
      std::lock_guard<std::mutex> hold(mutex);
      // Also drops the empty id that the first hand-over above left.
      ids.clear();
    }
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    c.fill(&data);
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.kelo.Driftkeep.Folder_data",
                                                  "/org/kelo/Driftkeep", "org.kelo.Driftkeep.Instance",
                                                  "Activate", g_variant_new("(a{sv})", &data), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    EXPECT_TRUE(reply) << (failure ? failure->message : "");
    if (reply) g_variant_unref(reply);
    g_clear_error(&failure);
    std::lock_guard<std::mutex> hold(mutex);
    // Exactly one element: each Activate runs the callback once, even when its data holds no
    // usable id.
    EXPECT_EQ(ids, std::vector<std::string>{c.expected});
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// A running program of an older version offers ShowWindow alone: the second start still brings its window.
TEST_F(HandOverTest, AnOlderRunningProgramIsAskedWithShowWindow) {
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.line().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(conn);
  // Only ShowWindow is declared, so GLib itself answers an Activate call with an error, and the
  // hand-over has to fall back.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.kelo.Driftkeep.Instance'><method name='ShowWindow'/></interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer self) {
        // The user data is the fixture's shown counter, passed at the registration below.
        if (std::string(method) == "ShowWindow") ++*static_cast<std::atomic<int>*>(self);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  // Registered before the name is requested, so nobody can reach the name while the object is
  // still missing.
  const guint registration = g_dbus_connection_register_object(
      conn, "/org/kelo/Driftkeep", info->interfaces[0], &vtable, &shown, nullptr, nullptr);
  ASSERT_NE(registration, 0u);
  GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kelo.Driftkeep.Folder_old", 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_TRUE(owned);
  g_variant_unref(owned);
  // The older program's calls are served on this thread's default context, while the hand-over waits.
  std::atomic<bool> done{false};
  HandOver result = HandOver::no_answer;
  std::string error;
  // On a thread of its own: made here, the call would wait for an answer that only this thread's
  // context can give.
  std::thread second([&] {
    result = ask_to_show_window("org.kelo.Driftkeep.Folder_old", 10s, &error, "launcher-1-host-x_TIME5");
    done = true;
  });
  // Each iteration handles what is pending without blocking. The 20 seconds outlast the 10 of the
  // hand-over, so it can end by itself first.
  kelo::testing::wait_for([&] { return done.load(); }, 20s, [] { g_main_context_iteration(nullptr, FALSE); });
  // result and error are plain variables; only after the join may this thread read them.
  second.join();
  EXPECT_EQ(result, HandOver::shown) << error;
  EXPECT_EQ(shown.load(), 1);
  g_dbus_connection_unregister_object(conn, registration);
  g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// What a launcher put in the environment is taken out of it, the X11 startup id before the Wayland token.
TEST(StartupId, IsTakenFromTheEnvironmentAndLeavesIt) {
  {
    kelo::testing::ScopedEnv x11{"DESKTOP_STARTUP_ID", "launcher-42-host-kelo_TIME1000"};
    kelo::testing::ScopedEnv wayland{"XDG_ACTIVATION_TOKEN", "wayland-token"};
    EXPECT_EQ(take_startup_id(), "launcher-42-host-kelo_TIME1000");
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    // The token goes too although the id was taken, so neither is left for a later call or for
    // child processes to inherit.
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
  }
  {
    // Unset on purpose: an id from the environment the tests were started in would win over the
    // token.
    kelo::testing::ScopedEnv x11{"DESKTOP_STARTUP_ID", std::nullopt};
    kelo::testing::ScopedEnv wayland{"XDG_ACTIVATION_TOKEN", "wayland-token"};
    EXPECT_EQ(take_startup_id(), "wayland-token");
    // The first call removed the token, so the same one is never handed out twice.
    EXPECT_EQ(take_startup_id(), "");
  }
  {
    kelo::testing::ScopedEnv x11{"DESKTOP_STARTUP_ID", "not\tone"};
    kelo::testing::ScopedEnv wayland{"XDG_ACTIVATION_TOKEN", std::nullopt};
    EXPECT_EQ(take_startup_id(), "");
    // An id with a tab in it is not used, but it is still removed.
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  }
}

TEST_F(HandOverTest, AProgramStillStartingIsAskedAgainUntilItAnswers) {
  std::thread late([this] {
    // The asking below starts while nobody has the name yet, so a single try would fail; the 20
    // seconds leave room for the retries.
    std::this_thread::sleep_for(300ms);
    InstanceService service("org.kelo.Driftkeep.Folder_late", [this](const std::string&) { ++shown; });
    // Keeps the service alive until a call has come in; leaving at once would take it off the bus
    // again.
    kelo::testing::wait_for([this] { return shown.load() > 0; }, 20s);
  });
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_late", 20s, &error), HandOver::shown) << error;
  late.join();
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(HandOverTest, NobodyUnderTheNameIsNoAnswerAfterTheWait) {
  std::string error;
  // A bus is running here and only the name is missing, so the result is no_answer and not no_bus.
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_nobody", 200ms, &error), HandOver::no_answer);
  EXPECT_FALSE(error.empty());
}

TEST(HandOverWithoutBus, IsNoBus) {
  TempDir dir;
  // Nothing listens at this path in the fresh folder, so connecting to the bus is what fails.
  kelo::testing::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_x", 10s, &error), HandOver::no_bus);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kelo::platform
