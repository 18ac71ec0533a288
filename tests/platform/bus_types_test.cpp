// Fresh processes whose threads are the first to call the keyring at the same moment never hang. GLib's
// type system deadlocks now and then when one thread registers the D-Bus connection's type while another
// sets up the Secret Service's proxy class; the keyring sets up every class its calls need as it loads
// libsecret, one thread at a time, so that its first calls on several threads never meet there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::Child;
using kelo::testing::TempDir;

TEST(BusTypes, FirstKeyringCallsOnSeveralThreadsAtOnceNeverHang) {
  TempDir dir;
  // A bus without a Secret Service, where nothing is started on demand: each call gets as far as the
  // service's proxy and then fails at once, so only a deadlock can keep a probe running.
  const kelo::testing::Daemon bus{{"dbus-daemon",
                                   "--config-file=" KELO_SOURCE_DIR "/tests/support/private_session_bus.conf",
                                   "--nofork", "--nopidfile", "--print-address=3"}};
  const kelo::testing::Environment env{{"DBUS_SESSION_BUS_ADDRESS", bus.line()}};
  // The deadlock needs the threads to meet at one moment: between a GDBus connection opened on one thread
  // and a first keyring call on another, it came in about 1 of 200 fresh processes.
  constexpr int kProbes = 800, kAtOnce = 8;
  int hung = 0, failed = 0;
  for (int done = 0; done < kProbes && hung == 0; done += kAtOnce) {
    std::vector<std::unique_ptr<Child>> probes;
    for (int i = 0; i < kAtOnce; ++i)
      probes.push_back(std::make_unique<Child>(std::vector<std::string>{KELO_BUS_TYPES_PROBE}, env,
                                               dir / ("probe" + std::to_string(i) + ".txt")));
    for (auto& probe : probes) {
      // Far longer than a probe takes even on a loaded machine: one still running then is stuck.
      const auto status = probe->wait_exit(hung ? 0s : 60s);
      if (!status)
        ++hung;
      else if (*status != 0)
        ++failed;
    }
  }
  EXPECT_EQ(hung, 0) << "a probe was still running after a minute";
  EXPECT_EQ(failed, 0) << "of " << kProbes << " probes";
}

}  // namespace
