// The real program against the local update server, on a private X server, with the PackageKit stand-in on
// a private bus in the role of the system bus and a dpkg database of the test's own: Yes hands the checked
// package to PackageKit, and once it is installed the installed version starts in the program's place and
// the program ends with 0; a refused install leaves the program running with a box that says why; without
// PackageKit the desktop's handler gets the package; No downloads nothing and the offer comes again at the
// next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../tray/tray_test_env.h"
#include "child_process.h"
#include "desktop_session.h"
#include "fake_google.h"
#include "fake_packagekit.h"
#include "fake_updates.h"
#include "platform/instance.h"
#include "platform/version.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelo::fake::FakeGoogle;
using kelo::fake::FakePackageKit;
using kelo::fake::FakeUpdates;
using kelo::testing::Child;
using kelo::testing::read_file;
using kelo::testing::run_program;
using kelo::testing::wait_for;
using namespace std::chrono_literals;

const char* QUESTION_TITLE = "^Update Available!$";

class UpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "resources");
    google.start();
  }
  void TearDown() override {
    program.reset();
    updates.set_manifest_delay(0ms);
    google.stop();
  }

  fs::path appdata() const { return dir / "appdata"; }
  fs::path app_dir() const { return appdata() / "Kelo_Driftkeep"; }
  fs::path package_file() const {
    return app_dir() / ("kelo-driftkeep_2.8_" + kelo::fake::machine_architecture() + ".deb");
  }

  // Starts the program. Unless `at_once`, the manifest is held back until the main window is on the
  // screen, so that these tests see the answer's effects whatever the start-up order. `extra` adds to or
  // overrides its environment.
  void launch(bool at_once = false, const kelo::testing::Environment& extra = {},
              const std::vector<std::string>& args = {}) {
    program.reset();
    updates.set_manifest_delay(at_once ? 0ms : 60s);
    std::vector<std::string> argv = {std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    kelo::testing::Environment env{
        {"DISPLAY", display.display()},
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
        {"APPDATA", appdata().string()},
        {"KELO_RESOURCE_DIR", (dir / "resources").string()},
        {"KELO_UPDATE_URL", updates.manifest_url()},
        // A port nothing listens on: nothing reaches the internet.
        {"KELO_DRIVE_API_ROOT", no_drive.url()},
        // No session bus, so no notification area is waited for long.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"KELO_TRAY_WAIT_MS", "200"},
        // Nothing of the caller's desktop or browser.
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        {"BROWSER", std::nullopt},
        // No system bus unless a test gives one, and nothing of this machine's dpkg.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
        {"DPKG_ADMINDIR", dpkg.admindir().string()},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    program.emplace(argv, env, output);
    if (at_once) return;
    if (std::find(args.begin(), args.end(), "--silent") == args.end()) {
      EXPECT_TRUE(wait_for(
          [&] {
            return xdotool({"search", "--onlyvisible", "--name", "^Kelo Driftkeep Pro \\(v"}) == 0;
          },
          20s))
          << "no main window; program output:\n"
          << read_file(output);
    }
    updates.set_manifest_delay(0ms);
  }

  int xdotool(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display.display(), "xdotool"});
    std::string ignored;
    return run_program(args, out ? out : &ignored);
  }

  bool question_shown(std::string* id = nullptr) {
    std::string out;
    if (xdotool({"search", "--onlyvisible", "--name", QUESTION_TITLE}, &out) != 0) return false;
    if (id) *id = out.substr(0, out.find('\n'));
    return true;
  }

  // The question box's window, once the program shows it.
  std::string wait_for_question() {
    std::string id;
    bool shown = wait_for([&] { return question_shown(&id) && !id.empty(); }, 20s);
    EXPECT_TRUE(shown) << "no question box; program output:\n" << read_file(output);
    return id;
  }

  // Presses `key` in the question box (Return takes its default, Yes; Escape answers No). The box may be
  // mapped a moment before it takes the keyboard, so the key is pressed again while the box stays open.
  void answer(const std::string& window, const std::string& key) {
    bool closed = false;
    for (int attempt = 0; attempt < 10 && !closed; ++attempt) {
      xdotool({"windowfocus", "--sync", window});
      xdotool({"key", key});
      closed = wait_for([&] { return !question_shown(); }, 1s);
    }
    // A key pressed on a box that closes on it can stay down on the display and answer the next box.
    xdotool({"keyup", key});
    EXPECT_TRUE(closed) << "the question box stayed open";
  }

  // A box with this title on the screen.
  bool box_shown(const std::string& title) {
    return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}) == 0;
  }

  kelo::testing::TempDir dir;
  fs::path output = dir / "program-output.txt";
  kelo::testing::PrivateX display;
  FakeGoogle google;
  FakeUpdates updates{google};
  kelo::testing::RefusingPort no_drive;
  kelo::fake::FakeDpkg dpkg{dir / "dpkg"};
  std::optional<Child> program;
};

std::vector<std::string> bus_daemon() {
  return {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
}

// The program on a desktop with PackageKit: a private system bus with the stand-in on it, a session bus
// (for the program's own name), and the new version as a real package whose program is a script that
// writes down how it was started and whether the lock and the bus name were free by then.
class UpdateWithPackageKit : public UpdateProgram {
 protected:
  void SetUp() override {
    UpdateProgram::SetUp();
    const std::string lock = (app_dir() / "instance.lock").string();
    const std::string name = kelo::platform::instance_bus_name(app_dir());
    const std::string script =
        "#!/bin/sh\n"
        "echo \"started with: $*\" >> '" +
        marker.string() +
        "'\n"
        "if flock -n '" +
        lock + "' true; then echo 'lock free' >> '" + marker.string() +
        "'; fi\n"
        "if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        name +
        " | grep -q 'boolean false'; then "
        "echo 'name free' >> '" +
        marker.string() + "'; fi\n";
    deb = kelo::fake::make_deb({"kelo-driftkeep",
                                "2.8-1",
                                kelo::fake::machine_architecture(),
                                {{"usr/bin/kelo-driftkeep", script, true}}},
                               dir.path());
    updates.set_installer(deb);
    updates.offer("2.8");
    updates.set_offered_size(deb.size());
    packagekit.on_install([this](const std::string& path) { dpkg.install(path); });
  }

  kelo::testing::Environment buses() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.line()}, {"DBUS_SESSION_BUS_ADDRESS", session_bus.line()}};
  }

  // Launches, checks the question and says Yes.
  void launch_and_accept(const std::vector<std::string>& args = {}) {
    auto env = buses();
    // Hidden stays hidden: no notification area turns up, and none is waited for within the test.
    env["KELO_TRAY_WAIT_MS"] = "600000";
    launch(false, env, args);
    std::string question = wait_for_question();
    ASSERT_FALSE(question.empty());
    answer(question, "Return");
  }

  fs::path marker = dir / "new-version-started";
  std::string deb;
  kelo::testing::Daemon system_bus{bus_daemon()};
  kelo::testing::Daemon session_bus{bus_daemon()};
  FakePackageKit packagekit{system_bus.line()};
};

TEST_F(UpdateWithPackageKit, YesInstallsTheCheckedPackageThenTheInstalledVersionTakesOver) {
  packagekit.hold(true);
  launch_and_accept();
  ASSERT_TRUE(wait_for([&] { return packagekit.waiting(); }, 60s)) << read_file(output);
  // PackageKit has the package and has not finished: the program waits for it, running.
  auto installs = packagekit.installs();
  ASSERT_EQ(installs.size(), 1u);
  ASSERT_EQ(installs[0].paths.size(), 1u);
  EXPECT_EQ(installs[0].paths[0], package_file().string());
  EXPECT_EQ(installs[0].sha256, FakeUpdates::sha256_hex(deb)) << "not the manifest's file";
  EXPECT_NE(std::find(installs[0].hints.begin(), installs[0].hints.end(), "interactive=true"),
            installs[0].hints.end());
  EXPECT_FALSE(program->status().has_value()) << "the program ended before PackageKit finished";
  EXPECT_FALSE(fs::exists(marker));

  packagekit.release();
  ASSERT_TRUE(wait_for([&] { return program->status().has_value(); }, 30s))
      << "the program kept running; output:\n"
      << read_file(output);
  EXPECT_EQ(*program->status(), 0);
  ASSERT_TRUE(wait_for(
      [&] { return fs::exists(marker) && read_file(marker).find("name") != std::string::npos; }, 20s))
      << (fs::exists(marker) ? read_file(marker) : "the installed version was not started");
  EXPECT_EQ(read_file(marker), "started with: \nlock free\nname free\n");
  EXPECT_EQ(dpkg.installed().at("kelo-driftkeep"), "2.8-1");
  EXPECT_FALSE(fs::exists(package_file())) << "the installed package file stayed";
  EXPECT_EQ(packagekit.transactions(), 1);
  EXPECT_EQ(read_file(output).find("[update]"), std::string::npos) << read_file(output);
}

// Started hidden (as at logon): the question brings the window up; once the user has closed it to the
// notification area again, the installed version starts hidden as well. (Left open, it would start shown.)
TEST_F(UpdateWithPackageKit, AHiddenStartStartsTheInstalledVersionHiddenToo) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto pump = [ctx] {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
  };
  {
    kelo::testing::FakeWatcher watcher(session_bus.line());
    packagekit.hold(true);
    launch_and_accept({"--silent"});
    ASSERT_TRUE(wait_for([&] { return !watcher.registrations.empty(); }, 20s, pump)) << read_file(output);
    ASSERT_TRUE(wait_for([&] { return packagekit.waiting(); }, 60s, pump)) << read_file(output);
    kelo::testing::XScreen x(display.display());
    auto main = x.client("Kelo Driftkeep Pro (v" + std::string(kelo::APP_VERSION) + ")");
    ASSERT_TRUE(main) << "the question did not bring the window up";
    x.close(*main);
    ASSERT_TRUE(wait_for(
        [&] {
          return xdotool({"search", "--onlyvisible", "--name", "^Kelo Driftkeep Pro \\(v"}) != 0;
        },
        20s, pump))
        << "the window did not go to the notification area";
    packagekit.release();
    ASSERT_TRUE(wait_for([&] { return program->status().has_value(); }, 60s, pump)) << read_file(output);
    EXPECT_EQ(*program->status(), 0);
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(marker) && read_file(marker).find("name") != std::string::npos; },
                 20s, pump));
    EXPECT_EQ(read_file(marker), "started with: --silent\nlock free\nname free\n");
    program.reset();
    pump();
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

struct RefusedCase {
  const char* name;
  FakePackageKit::Answer answer;
};

class UpdateRefused : public UpdateWithPackageKit, public ::testing::WithParamInterface<RefusedCase> {};

// The password dialog closed, or another apt run holding dpkg: the box says why, the program runs on, and
// the offer is not made again in this run.
TEST_P(UpdateRefused, TheProgramStaysAndSaysWhy) {
  packagekit.set_answer(GetParam().answer);
  launch_and_accept();
  EXPECT_TRUE(wait_for([&] { return box_shown("Update Error"); }, 60s)) << "no Update Error box; output:\n"
                                                                        << read_file(output);
  EXPECT_EQ(packagekit.installs().size(), 1u);
  EXPECT_FALSE(program->status().has_value()) << "the program ended; output:\n" << read_file(output);
  EXPECT_FALSE(fs::exists(marker)) << "a new version was started";
  EXPECT_FALSE(fs::exists(package_file())) << "the refused package stayed";
  EXPECT_FALSE(question_shown()) << "the offer came again at once";
  EXPECT_EQ(updates.manifest_requests(), 1);
  EXPECT_EQ(dpkg.installed().count("kelo-driftkeep"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateRefused,
    ::testing::Values(RefusedCase{"NotAuthorized", FakePackageKit::Answer::not_authorized},
                      RefusedCase{"CannotGetLock", FakePackageKit::Answer::cannot_get_lock},
                      RefusedCase{"Cancelled", FakePackageKit::Answer::cancel}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// No PackageKit on the system bus: the desktop's handler (here a stand-in `gio` on PATH that writes down
// what it was given) opens the package, or, with no handler at all, a box says what to type.
TEST_F(UpdateWithPackageKit, WithoutPackageKitTheDesktopsHandlerGetsThePackage) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir / "opened";
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "a handler" : "no handler");
    const std::string gio =
        handler ? "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\nexit 0\n" : "#!/bin/sh\nexit 2\n";
    kelo::testing::write_file(bin / "gio", gio);
    kelo::testing::write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / "gio", fs::perms(0755), fs::perm_options::replace);
    fs::permissions(bin / "xdg-open", fs::perms(0755), fs::perm_options::replace);
    auto env = buses();
    // A bus with no PackageKit on it.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = session_bus.line();
    env["PATH"] =
        bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    launch(false, env);
    std::string question = wait_for_question();
    ASSERT_FALSE(question.empty());
    answer(question, "Return");
    if (handler) {
      ASSERT_TRUE(wait_for([&] { return fs::exists(opened); }, 60s)) << read_file(output);
      EXPECT_EQ(read_file(opened), "open " + package_file().string() + "\n");
    } else {
      EXPECT_TRUE(wait_for([&] { return box_shown("Update Downloaded"); }, 60s)) << read_file(output);
    }
    EXPECT_EQ(read_file(package_file()), deb) << "the package for the user's installer";
    EXPECT_FALSE(program->status().has_value()) << read_file(output);
    program.reset();
    fs::remove(package_file());
  }
  EXPECT_TRUE(packagekit.installs().empty());
}

TEST_F(UpdateProgram, NoDownloadsNothingAndTheOfferComesAgainAtTheNextStart) {
  updates.set_installer("#!/bin/sh\nexit 0\n");
  updates.offer("2.8");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    launch();
    std::string question = wait_for_question();
    ASSERT_FALSE(question.empty());
    answer(question, "Escape");
    // That No fetches nothing, also later, the update flow test shows with the check's thread ended.
    EXPECT_EQ(updates.installer_requests(), 0);
    EXPECT_FALSE(program->status().has_value()) << "the program ended; output:\n" << read_file(output);
    program.reset();
  }
  EXPECT_EQ(updates.manifest_requests(), 2);
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_FALSE(fs::exists(package_file()));
}

struct StartCase {
  const char* name;
  bool window_manager;
  int starts;
};

class UpdateProgramAtStart : public UpdateProgram, public ::testing::WithParamInterface<StartCase> {};

// A server that answers at once: the question comes while the main window is still being mapped. It must
// open over the window (transient for it, centred on it, above it) and take the answer, every time. With
// openbox the window manager's stacking list and focus say so; on a bare display the answer alternates
// between Escape and a click on No.
TEST_P(UpdateProgramAtStart, TheQuestionOpensOverTheWindowAndTakesTheAnswer) {
  const StartCase& c = GetParam();
  std::optional<kelo::testing::WindowManager> wm;
  if (c.window_manager) wm.emplace(display.display());
  kelo::testing::XScreen x(display.display());
  const std::string main_title = "Kelo Driftkeep Pro (v2.7)";
  updates.set_installer("#!/bin/sh\nexit 0\n");
  updates.offer("2.8");
  for (int start = 1; start <= c.starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    launch(true);
    ASSERT_TRUE(wait_for([&] { return x.client("Update Available!") && x.client(main_title); }, 20s))
        << read_file(output);
    // The main window, when it comes up late, has had its turn to be stacked over the box by now.
    wait_for([] { return false; }, 500ms);
    unsigned long box = *x.client("Update Available!");
    unsigned long main = *x.client(main_title);
    EXPECT_EQ(x.transient_for(box), main) << "the question is not tied to the main window";
    std::vector<unsigned long> order = x.client_stacking();
    if (!c.window_manager) {
      order.clear();
      for (const auto& t : x.tops()) order.push_back(t.id);
    }
    auto box_at = std::find(order.begin(), order.end(), box) - order.begin();
    auto main_at = std::find(order.begin(), order.end(), main) - order.begin();
    EXPECT_GT(box_at, main_at) << "the main window is stacked over the question";
    auto box_rect = x.geometry(box), main_rect = x.geometry(main);
    ASSERT_TRUE(box_rect && main_rect);
    EXPECT_NEAR(box_rect->centre_x(), main_rect->centre_x(), 4) << "not centred on the main window";
    EXPECT_NEAR(box_rect->centre_y(), main_rect->centre_y(), c.window_manager ? 40 : 4);

    if (c.window_manager) {
      EXPECT_EQ(x.active_window(), box) << "the question does not have the focus";
      x.key("Escape");
    } else if (start % 2 == 0) {
      // Yes and No are the lowest parts of the box; No is the right one.
      auto parts = x.inner_windows(box);
      std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        return std::make_pair(a.second.y, a.second.x) > std::make_pair(b.second.y, b.second.x);
      });
      ASSERT_GE(parts.size(), 2u);
      x.click(parts[0].first, parts[0].second.width / 2, parts[0].second.height / 2);
    } else {
      x.point_at(box, box_rect->width / 2, box_rect->height / 2);  // keys go to the window under it
      x.key("Escape");
    }
    EXPECT_TRUE(wait_for([&] { return !x.client("Update Available!"); }, 10s))
        << "the question took no answer";
    EXPECT_FALSE(program->status().has_value()) << read_file(output);
    program.reset();
  }
  EXPECT_EQ(updates.installer_requests(), 0) << "No was taken for Yes";
}

INSTANTIATE_TEST_SUITE_P(Desktops, UpdateProgramAtStart,
                         ::testing::Values(StartCase{"Bare", false, 6}, StartCase{"Openbox", true, 2}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
