// What dpkg says, asked as a program: the owner of a file and a package's program (against a dpkg
// database of the test's own through DPKG_ADMINDIR), running a tool with one descriptor handed over, and
// the desktop's handler for a file (stand-ins for gio and xdg-open on PATH).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_packagekit.h"
#include "platform/package.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using namespace std::chrono_literals;

// One shell call writes to both streams and exits with 3, so a mix-up of the streams or a lost
// exit code would show.
TEST(RunTool, KeepsOutputAndErrorsApartAndGivesTheExitCode) {
  auto r = kelo::platform::run_tool({"sh", "-c", "echo out; echo err >&2; exit 3"}, 60s);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  // A tool that cannot be started is an exception, not a status.
  EXPECT_THROW(kelo::platform::run_tool({"/nonexistent/tool"}, 60s), std::runtime_error);
}

TEST(RunTool, HandsOverOneDescriptorAsThreeAndNothingElse) {
  TempDir dir;
  kelo::testing::write_file(dir / "data", "through the descriptor");
  // Opened first, so it gets a lower number than `other`. With O_CLOEXEC it would close when the
  // tool starts, so the tool can read it only if run_tool passes it on.
  const int handed = ::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 0);
  // Opened without O_CLOEXEC: a careless spawn would pass it on.
  const int other = ::open((dir / "data").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // The shell's exit code is that of its last command. With `other` closed in the tool, `test -e`
  // gives 1 and the echo is skipped; a leak would give status 0 and add "leaked" to the output.
  auto r = kelo::platform::run_tool(
      {"sh", "-c", "cat /proc/self/fd/3; test -e /proc/self/fd/" + std::to_string(other) + " && echo leaked"},
      60s, handed);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "through the descriptor");
  ::close(handed);
  ::close(other);
}

TEST(RunTool, ATimeLimitEndsTheTool) {
  auto r = kelo::platform::run_tool({"sleep", "600"}, 200ms);
  // -1 cannot be mistaken for a tool's own exit code, which is 0 to 255.
  EXPECT_EQ(r.status, -1);
}

class PackageDatabase : public ::testing::Test {
 protected:
  // The order of these members matters: `dpkg` is built inside `dir`, and `admin` asks `dpkg` for
  // its folder.
  TempDir dir;
  kelo::fake::FakeDpkg dpkg{dir / "dpkg"};
  ScopedEnv admin{"DPKG_ADMINDIR", dpkg.admindir().string()};
};

TEST_F(PackageDatabase, TheOwnerOfAFileIsTheOneDpkgNames) {
  const std::string program = (dir / "usr/bin/kelo-driftkeep").string();
  const std::string shared = (dir / "usr/share/doc/shared").string();
  dpkg.own("kelo-driftkeep", "2.7-1", {program, shared});
  dpkg.own("kelo-extras", "1.0", {shared});
  EXPECT_EQ(kelo::platform::packages_owning(program), std::vector<std::string>{"kelo-driftkeep"});
  // Two packages own this file; sorting keeps the test independent of the order in which they are
  // listed.
  auto owners = kelo::platform::packages_owning(shared);
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"kelo-driftkeep", "kelo-extras"}));
  // A file that no package owns gives an empty list, not an exception.
  EXPECT_TRUE(kelo::platform::packages_owning(dir / "build/kelo-driftkeep").empty());
}

TEST_F(PackageDatabase, APackagesProgramIsTheInstalledFileUnderBin) {
  EXPECT_EQ(kelo::platform::package_program("kelo-driftkeep", "kelo-driftkeep"), std::nullopt)
      << "not installed";
  const std::string deb = kelo::fake::make_deb({"kelo-driftkeep",
                                                "2.8-1",
                                                kelo::fake::machine_architecture(),
                                                {{"usr/share/doc/kelo-driftkeep/README", "read me", false},
                                                 {"usr/bin/kelo-driftkeep", "#!/bin/sh\n", true}}},
                                               dir.path());
  kelo::testing::write_file(dir / "new.deb", deb);
  ASSERT_TRUE(dpkg.install(dir / "new.deb"));
  // The expected path starts with the test database's own root, not with the machine's /usr/bin.
  EXPECT_EQ(kelo::platform::package_program("kelo-driftkeep", "kelo-driftkeep"),
            dpkg.root() / "usr/bin/kelo-driftkeep");
  // An installed package without a program of that name gives the same answer as a missing
  // package.
  EXPECT_EQ(kelo::platform::package_program("kelo-driftkeep", "other"), std::nullopt);
}

TEST(DpkgArchitecture, IsDpkgsOwnName) {
  EXPECT_EQ(kelo::platform::dpkg_architecture(), kelo::fake::machine_architecture());
}

// Stand-ins for gio and xdg-open on PATH write down what they were asked and answer with `status`.
class DesktopHandler : public ::testing::Test {
 protected:
  // Calling this again for the same name replaces the script and so its answer. Each run appends
  // one line: after tool("gio", 2), `gio open /x/p.deb` logs "gio open /x/p.deb" and exits with 2.
  void tool(const std::string& name, int status) {
    kelo::testing::write_file(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" +
                                              (dir / "asked").string() + "'\nexit " + std::to_string(status) +
                                              "\n");
    fs::permissions(bin / name, fs::perms(0755), fs::perm_options::replace);
  }
  std::string asked() { return fs::exists(dir / "asked") ? kelo::testing::read_file(dir / "asked") : ""; }
  TempDir dir;
  // Initialized after `dir` and before `path`, which both depend on this order.
  fs::path bin = [this] {
    fs::create_directories(dir / "bin");
    return dir / "bin";
  }();
  // PATH holds this one folder alone, so the machine's real gio and xdg-open cannot be found. The
  // scripts still run because they name /bin/sh in full and use only shell builtins.
  ScopedEnv path{"PATH", bin.string()};
};

TEST_F(DesktopHandler, GioFirstThenXdgOpen) {
  const fs::path file = dir / "p.deb";
  tool("gio", 0);
  tool("xdg-open", 0);
  EXPECT_TRUE(kelo::platform::open_with_desktop(file));
  // After gio's success xdg-open must not run, or the file would open twice.
  EXPECT_EQ(asked(), "gio open " + file.string() + "\n");

  // The log is cleared so that the next check sees only the calls that follow.
  fs::remove(dir / "asked");
  tool("gio", 2);
  EXPECT_TRUE(kelo::platform::open_with_desktop(file));
  EXPECT_EQ(asked(), "gio open " + file.string() + "\nxdg-open " + file.string() + "\n");

  fs::remove(dir / "asked");
  // gio still answers 2 from the step before, so now both fail.
  tool("xdg-open", 3);
  EXPECT_FALSE(kelo::platform::open_with_desktop(file));
  fs::remove(bin / "gio");
  fs::remove(bin / "xdg-open");
  EXPECT_FALSE(kelo::platform::open_with_desktop(file)) << "neither is there";
}

}  // namespace
