// The hand-over to PackageKit over a real D-Bus connection: a private bus in the role of the system bus,
// with the PackageKit stand-in on it answering as the daemon does.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_packagekit.h"
#include "fake_updates.h"
#include "test_support.h"
#include "update/packagekit.h"

namespace {

namespace fs = std::filesystem;
using kelo::fake::FakePackageKit;
using kelo::update::InstallOutcome;
using Kind = InstallOutcome::Kind;
using Answer = FakePackageKit::Answer;
using namespace std::chrono_literals;

std::vector<std::string> bus_daemon() {
  return {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
}

const std::string BYTES = "the package's bytes";

// The process of the bus DBUS_SYSTEM_BUS_ADDRESS names, as the bus itself tells it; 0 when it cannot.
pid_t bus_daemon_pid() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  uint32_t pid = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error, &reply, "s", "org.freedesktop.DBus") >= 0)
    (void)sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return static_cast<pid_t>(pid);
}

class PackageKitHandOver : public ::testing::Test {
 protected:
  PackageKitHandOver() { kelo::testing::write_file(package, BYTES); }

  InstallOutcome install() {
    seen.clear();
    return kelo::update::install_with_packagekit(package, [this](int pct) { seen.push_back(pct); });
  }

  kelo::testing::TempDir dir;
  fs::path package = dir / "kelo-driftkeep_2.8_amd64.deb";
  kelo::testing::Daemon bus{bus_daemon()};
  // Set before any thread of the test starts (the stand-in's is the first).
  kelo::testing::ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS", bus.line()};
  std::vector<int> seen;
};

TEST_F(PackageKitHandOver, InstallsTheFileInteractivelyAndReportsThePercentages) {
  FakePackageKit packagekit(bus.line());
  packagekit.set_percentages({101, 10, 101, 60, 100});
  std::vector<std::string> installed;
  packagekit.on_install([&](const std::string& path) { installed.push_back(path); });
  InstallOutcome outcome = install();
  EXPECT_EQ(outcome.kind, Kind::installed) << outcome.reason;
  EXPECT_EQ(seen, (std::vector<int>{10, 60, 100})) << "101 means unknown and is not shown";
  EXPECT_EQ(installed, std::vector<std::string>{package.string()});
  auto installs = packagekit.installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].paths, std::vector<std::string>{package.string()});
  EXPECT_EQ(installs[0].flags, 0u);
  EXPECT_EQ(installs[0].sha256, kelo::fake::FakeUpdates::sha256_hex(BYTES));
  const auto& hints = installs[0].hints;
  EXPECT_NE(std::find(hints.begin(), hints.end(), "interactive=true"), hints.end());
  EXPECT_EQ(packagekit.transactions(), 1);
}

struct RefusalCase {
  const char* name;
  Answer answer;
  Kind kind;
  std::string reason;
};

TEST_F(PackageKitHandOver, ARefusalOrACancelComesBackInPlainWords) {
  FakePackageKit packagekit(bus.line());
  bool installed = false;
  packagekit.on_install([&](const std::string&) { installed = true; });
  const std::vector<RefusalCase> cases = {
      {"not authorised", Answer::not_authorized, Kind::failed,
       "The installation was not authorised: the password was not given or not accepted."},
      {"dpkg busy", Answer::cannot_get_lock, Kind::failed,
       "Another program is installing or updating software right now, so the update could not be "
       "installed. Wait until it has finished, then start Kelo Driftkeep again to try once more."},
      {"cancelled", Answer::cancel, Kind::cancelled, "The installation was cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packagekit.set_answer(c.answer);
    InstallOutcome outcome = install();
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(seen, (std::vector<int>{0, 25, 50, 75, 100}));
  }
  EXPECT_FALSE(installed);
  EXPECT_EQ(packagekit.installs().size(), cases.size());
}

// The transaction ends only with Finished: while PackageKit waits (for the password, for dpkg) the call
// waits too, however long that takes.
TEST_F(PackageKitHandOver, TheCallWaitsForFinished) {
  FakePackageKit packagekit(bus.line());
  packagekit.hold(true);
  std::optional<InstallOutcome> outcome;
  std::thread worker([&] { outcome = install(); });
  ASSERT_TRUE(kelo::testing::wait_for([&] { return packagekit.waiting(); }, 20s));
  // The stand-in's end is counted; until then nothing may have come back.
  EXPECT_FALSE(packagekit.wait_finished(1, 300ms));
  packagekit.release();
  worker.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::installed);
}

TEST_F(PackageKitHandOver, PackageKitLeavingTheBusMidwayIsAFailure) {
  FakePackageKit packagekit(bus.line());
  packagekit.set_answer(Answer::vanish);
  InstallOutcome outcome = install();
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.reason, "The software installer stopped before the update was installed.");
}

// The bus dying ends the wait as well: killed, it says nothing more (no NameOwnerChanged), and nothing would
// ever come again.
TEST_F(PackageKitHandOver, TheBusDyingMidwayIsAFailure) {
  const pid_t daemon = bus_daemon_pid();
  ASSERT_GT(daemon, 0);
  FakePackageKit packagekit(bus.line());
  packagekit.hold(true);
  std::optional<InstallOutcome> outcome;
  std::thread worker([&] { outcome = install(); });
  const bool waiting = kelo::testing::wait_for([&] { return packagekit.waiting(); }, 20s);
  ::kill(daemon, SIGKILL);
  worker.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::failed);
  EXPECT_EQ(outcome->reason, "The software installer stopped before the update was installed.");
}

TEST_F(PackageKitHandOver, NoPackageKitOnTheBusOrNoBusAtAllMeansNoInstaller) {
  InstallOutcome outcome = install();
  EXPECT_EQ(outcome.kind, Kind::no_installer) << outcome.reason;
  {
    kelo::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    outcome = install();
  }
  EXPECT_EQ(outcome.kind, Kind::no_installer) << outcome.reason;
}

}  // namespace
