// The real program started twice on one application folder, on a private bus and a private X server:
// the second start hands over to the first and ends; a first copy that was killed leaves no lock behind.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "child_process.h"
#include "desktop_session.h"
#include "platform/instance.h"
#include "platform/version.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + APP_VERSION + ")";

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    client = g_dbus_connection_new_for_address_sync(
        bus.line().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(client) << error->message;
    std::filesystem::create_directories(home / "config");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (std::size_t i = 0; i < programs.size(); ++i)
        std::printf("start %zu:\n%s\n", i + 1, output(i).c_str());
    }
    programs.clear();
    if (client) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
    }
  }

  // Starts the program once more on the same application folder; returns its index.
  std::size_t launch(const std::vector<std::string>& args, const std::string& bus_address = "",
                     const Environment& launcher = {}) {
    std::vector<std::string> argv{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::size_t index = programs.size();
    Environment env{
        {"DISPLAY", x_server.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address.empty() ? bus.line() : bus_address},
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"APPDATA", (home / "appdata").string()},
        {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"},
        // No notification area here: the hidden window must stay hidden for the test's length.
        {"KELO_TRAY_WAIT_MS", "600000"},
        {"KELO_UPDATE_URL", nothing_there.url() + "/version.json"},
        {"KELO_DRIVE_API_ROOT", nothing_there.url()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"BROWSER", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        // What a launcher hands over only when the test plays one.
        {"DESKTOP_STARTUP_ID", std::nullopt},
        {"XDG_ACTIVATION_TOKEN", std::nullopt},
    };
    for (const auto& [name, value] : launcher) env[name] = value;
    programs.push_back(
        std::make_unique<Child>(argv, env, home / ("output" + std::to_string(index + 1) + ".txt")));
    return index;
  }
  // A startup id as a desktop's launcher makes one for the user's click now: unique, with the click's time.
  std::string launch_id() {
    static int launches = 0;
    return "kelo-test-launcher-" + std::to_string(::getpid()) + "-" + std::to_string(++launches) + "_TIME" +
           std::to_string(x.server_time());
  }
  bool launch_ended(const std::string& id) {
    const auto messages = x.startup_messages();
    return std::find(messages.begin(), messages.end(), "remove: ID=" + id) != messages.end();
  }
  Child& program(std::size_t index) { return *programs.at(index); }
  std::string output(std::size_t index) {
    try {
      return read_file(home / ("output" + std::to_string(index + 1) + ".txt"));
    } catch (const std::exception&) {
      return "";
    }
  }
  // The process that owns the application folder's name on the bus, 0 for none.
  pid_t name_owner() {
    const std::string name = platform::instance_bus_name(home / "appdata" / "Kelo_Driftkeep");
    GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }
  // The first copy, started hidden, running and answering on the bus.
  std::size_t first_copy() {
    const std::size_t first = launch({"--silent"});
    EXPECT_TRUE(
        wait_for([&] { return name_owner() == program(first).pid() || program(first).status(); }, 30s));
    EXPECT_FALSE(program(first).status()) << "the first copy ended";
    EXPECT_FALSE(x.viewable(MAIN_TITLE));
    return first;
  }
  bool window_in_front(unsigned long cover) {
    auto main = x.viewable(MAIN_TITLE);
    if (!main) return false;
    for (const auto& t : x.tops())
      if (t.id == cover) return main->stack_position > t.stack_position;
    return false;
  }

  Daemon bus{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
  PrivateX x_server;
  XScreen x{x_server.display()};
  TempDir home;
  RefusingPort nothing_there;
  GDBusConnection* client = nullptr;
  std::vector<std::unique_ptr<Child>> programs;
};

TEST_F(SingleInstance, SecondStartBringsTheFirstWindowToTheFrontAndEndsWithZero) {
  const std::size_t first = first_copy();
  const unsigned long cover = x.cover(0, 0, 1280, 1024);  // another program's window over everything

  const auto started = std::chrono::steady_clock::now();
  const std::size_t second = launch({});
  const auto status = program(second).wait_exit(30s);
  ASSERT_TRUE(status) << "the second start is still running";
  std::printf("the second start ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(output(second), "");
  EXPECT_TRUE(wait_for([&] { return window_in_front(cover); }, 10s)) << "the first copy's window";
  EXPECT_FALSE(program(first).status());
  EXPECT_EQ(name_owner(), program(first).pid());
}

// Under a window manager, for a window hidden by --silent and for one that lies behind another program's:
// the hand-over puts it over that window, with the focus.
TEST_F(SingleInstance, UnderAWindowManagerTheSecondStartRaisesAndFocusesTheFirstWindow) {
  WindowManager wm(x_server.display());
  for (const bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden by --silent" : "behind another window");
    const std::size_t first =
        launch(hidden ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
    ASSERT_TRUE(
        wait_for([&] { return name_owner() == program(first).pid() || program(first).status(); }, 30s));
    if (!hidden) {
      ASSERT_TRUE(wait_for([&] { return x.client(MAIN_TITLE).has_value(); }, 30s));
    }
    const unsigned long cover = x.cover(0, 0, 1280, 1024);
    ASSERT_TRUE(wait_for([&] { return x.active_window() == cover; }, 10s)) << "the other window has no focus";

    const std::size_t second = launch({});
    const auto status = program(second).wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const auto in_front = [&] {
      const auto main = x.client(MAIN_TITLE);
      if (!main) return false;
      const auto stacking = x.client_stacking();
      const auto main_at = std::find(stacking.begin(), stacking.end(), *main);
      const auto cover_at = std::find(stacking.begin(), stacking.end(), cover);
      return main_at != stacking.end() && cover_at != stacking.end() && main_at > cover_at &&
             x.active_window() == *main;
    };
    EXPECT_TRUE(wait_for(in_front, 10s)) << "the first copy's window is not in front with the focus";
    program(first).kill_group(SIGKILL);
    ASSERT_TRUE(program(first).wait_exit(10s));
  }
}

// Under GNOME's mutter, which brings a window forward only for the user's own doing: a second start from a
// launcher hands the launcher's startup id over, and the first copy's window (hidden by --silent, behind
// another program's, or minimised) comes over that window with the focus, carries the id and reports the
// launch finished.
TEST_F(SingleInstance, UnderMutterTheSecondStartHandsOverTheLaunchersStartupId) {
  WindowManager wm(x_server.display(), WmKind::mutter);
  x.watch_startup_messages();
  enum class Where { hidden, behind, minimised };
  for (const Where where : {Where::hidden, Where::behind, Where::minimised}) {
    SCOPED_TRACE(where == Where::hidden   ? "hidden by --silent"
                 : where == Where::behind ? "behind another window"
                                          : "minimised");
    const std::size_t first =
        launch(where == Where::hidden ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
    ASSERT_TRUE(
        wait_for([&] { return name_owner() == program(first).pid() || program(first).status(); }, 30s));
    std::optional<unsigned long> main;
    if (where != Where::hidden) {
      ASSERT_TRUE(wait_for([&] { return (main = x.client(MAIN_TITLE)) && x.wm_state(*main) == 1; }, 30s));
    }
    if (where == Where::minimised) {
      // Without a notification area the close box minimises; the window manager's button does the same.
      x.iconify(*main);
      ASSERT_TRUE(wait_for([&] { return x.wm_state(*main) == 3; }, 20s)) << "not minimised";
    }
    const unsigned long other = x.placed_window(0, 0, 1280, 1024);
    ASSERT_TRUE(wait_for(
        [&] {
          if (x.active_window() != other) x.activate(other);
          return wait_for([&] { return x.active_window() == other; }, 2s);
        },
        20s))
        << "the other window has no focus";

    const std::string id = launch_id();
    const std::size_t second = launch({}, "", {{"DESKTOP_STARTUP_ID", id}});
    const auto status = program(second).wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(output(second), "");
    ASSERT_TRUE(wait_for([&] { return (main = x.client(MAIN_TITLE)) && x.wm_state(*main) == 1; }, 20s))
        << "the first copy's window is not back on the screen";
    const auto in_front = [&] {
      const auto stacking = x.server_stacking();
      const auto main_at = std::find(stacking.begin(), stacking.end(), *main);
      const auto other_at = std::find(stacking.begin(), stacking.end(), other);
      return main_at != stacking.end() && other_at != stacking.end() && main_at > other_at &&
             x.active_window() == *main && x.focus_within(*main);
    };
    EXPECT_TRUE(wait_for(in_front, 20s)) << "the first copy's window is not in front with the focus";
    EXPECT_TRUE(wait_for([&] { return x.startup_id(*main) == id; }, 20s))
        << "the window does not carry the launch's startup id: " << x.startup_id(*main);
    EXPECT_TRUE(wait_for([&] { return launch_ended(id); }, 20s)) << "the launch was never reported finished";
    program(first).kill_group(SIGKILL);
    ASSERT_TRUE(program(first).wait_exit(10s));
  }
}

// A first start from a launcher: its window carries the launch's id and the launch is reported finished;
// a hidden one (a logon start) reports it finished too, and stays hidden.
TEST_F(SingleInstance, AFirstStartFromALauncherReportsTheLaunchFinished) {
  WindowManager wm(x_server.display(), WmKind::mutter);
  x.watch_startup_messages();
  for (const bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "--silent" : "shown");
    const std::string id = launch_id();
    const std::size_t first =
        launch(hidden ? std::vector<std::string>{"--silent"} : std::vector<std::string>{}, "",
               {{"DESKTOP_STARTUP_ID", id}});
    EXPECT_TRUE(wait_for([&] { return launch_ended(id) || program(first).status(); }, 30s))
        << "the launch was never reported finished";
    if (hidden) {
      EXPECT_FALSE(x.client(MAIN_TITLE));
    } else {
      std::optional<unsigned long> main;
      ASSERT_TRUE(wait_for([&] { return (main = x.client(MAIN_TITLE)).has_value(); }, 20s));
      EXPECT_TRUE(wait_for([&] { return x.startup_id(*main) == id; }, 20s)) << x.startup_id(*main);
      EXPECT_TRUE(wait_for([&] { return x.active_window() == *main; }, 20s));
    }
    EXPECT_FALSE(program(first).status());
    program(first).kill_group(SIGKILL);
    ASSERT_TRUE(program(first).wait_exit(10s));
  }
}

TEST_F(SingleInstance, SilentSecondStartJustEnds) {
  const std::size_t first = first_copy();
  const std::size_t second = launch({"--silent"});
  const auto status = program(second).wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(output(second), "");
  EXPECT_FALSE(program(first).status());
  EXPECT_FALSE(x.viewable(MAIN_TITLE));
}

TEST_F(SingleInstance, AKilledCopyLeavesNoLockBehind) {
  const std::size_t first = first_copy();
  program(first).kill_group(SIGKILL);
  ASSERT_TRUE(program(first).wait_exit(10s));
  // The next start is the program, not a hand-over: it runs and answers on the bus itself.
  const std::size_t next = first_copy();
  EXPECT_NE(program(next).pid(), program(first).pid());
  EXPECT_FALSE(program(next).status());
}

TEST_F(SingleInstance, WithoutASessionBusTheSecondStartSaysSoInOneLineAndEnds) {
  const std::size_t first = first_copy();
  const std::size_t second = launch({}, "unix:path=" + (home / "no-bus").string());
  const auto status = program(second).wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string out = output(second);
  EXPECT_EQ(out.rfind("[instance] Kelo Driftkeep is already running; without a session bus", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(program(first).status());
  EXPECT_FALSE(x.viewable(MAIN_TITLE));
}

// A program that took the folder's bus name first would get every second start's call, and this window would
// never come: the program says so on the console and in its log.
TEST_F(SingleInstance, ABusNameHeldByAnotherProgramIsNamedOnTheConsoleAndInTheLog) {
  const std::string name = platform::instance_bus_name(home / "appdata" / "Kelo_Driftkeep");
  GVariant* reply = g_dbus_connection_call_sync(
      client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_TRUE(reply);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ASSERT_EQ(result, 1u) << "the test did not get the name";

  const std::size_t first = launch({"--silent"});
  const std::string said =
      "[instance] Cannot own the session-bus name " + name +
      ": another program holds it, so a second start cannot bring this window to the front\n";
  EXPECT_TRUE(
      wait_for([&] { return output(first).find(said) != std::string::npos || program(first).status(); }, 30s))
      << output(first);
  EXPECT_FALSE(program(first).status());
  const std::string log = read_file(home / "state/kelo-driftkeep/kelo-driftkeep.log");
  EXPECT_NE(log.find(" " + said), std::string::npos) << log;
}

}  // namespace
}  // namespace kelo::testing
