// The single-instance lock and the hand-over on a private session bus.
#include "platform/instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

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
    auto first = InstanceLock::acquire(path);
    ASSERT_TRUE(first);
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
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::acquire(path);
    const char ok = lock ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_FALSE(InstanceLock::acquire(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST(InstanceLock, FolderThatCannotHoldItIsAnError) {
  TempDir dir;
  EXPECT_THROW(InstanceLock::acquire(dir / "missing" / INSTANCE_LOCK_FILE), std::runtime_error);
}

TEST(InstanceBusName, ValidAndItsOwnForEachFolder) {
  const std::string a = instance_bus_name("/home/ann/.config/Kelo_Driftkeep");
  EXPECT_TRUE(g_dbus_is_name(a.c_str()) && !g_dbus_is_unique_name(a.c_str())) << a;
  EXPECT_EQ(a, instance_bus_name("/home/ann/.config/Kelo_Driftkeep"));
  EXPECT_EQ(a, instance_bus_name("/home/ann/.config/./Kelo_Driftkeep"));
  EXPECT_NE(a, instance_bus_name("/home/bob/.config/Kelo_Driftkeep"));
  EXPECT_EQ(a.rfind("org.kelo.Driftkeep.Folder_", 0), 0u);
}

class HandOverTest : public ::testing::Test {
 protected:
  kelo::testing::Daemon bus{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
  kelo::testing::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.line()};
  std::atomic<int> shown{0};
};

TEST_F(HandOverTest, TheRunningProgramShowsItsWindow) {
  InstanceService service("org.kelo.Driftkeep.Folder_test", [this] { ++shown; });
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_test", 10s, &error), HandOver::shown) << error;
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_test", 10s, &error), HandOver::shown) << error;
  EXPECT_EQ(shown.load(), 2);
}

TEST_F(HandOverTest, AProgramStillStartingIsAskedAgainUntilItAnswers) {
  std::thread late([this] {
    std::this_thread::sleep_for(300ms);
    InstanceService service("org.kelo.Driftkeep.Folder_late", [this] { ++shown; });
    kelo::testing::wait_for([this] { return shown.load() > 0; }, 20s);
  });
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_late", 20s, &error), HandOver::shown) << error;
  late.join();
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(HandOverTest, NobodyUnderTheNameIsNoAnswerAfterTheWait) {
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_nobody", 200ms, &error), HandOver::no_answer);
  EXPECT_FALSE(error.empty());
}

TEST(HandOverWithoutBus, IsNoBus) {
  TempDir dir;
  kelo::testing::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
  std::string error;
  EXPECT_EQ(ask_to_show_window("org.kelo.Driftkeep.Folder_x", 10s, &error), HandOver::no_bus);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kelo::platform
