// README's Install and Debian package commands, run as they stand on a fresh copy of the sources. The
// package they make is installed into this machine with apt-get, checked as a Debian system and a user see
// it (desktop-file-validate, lintian, the installed program's window), updated by the installed program
// itself from the stand-in's manifest through the PackageKit stand-in, and removed again; nothing of it
// may stay behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "desktop_session.h"
#include "fake_packagekit.h"
#include "fake_updates.h"
#include "packaging_support.h"
#include "platform/keyring.h"
#include "platform/version.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::dpkg_failure;
using kelo::testing::dpkg_query;
using kelo::testing::read_file;
using kelo::testing::run_tool;
using kelo::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Env = kelo::testing::Environment;

const std::string PACKAGE = "kelo-driftkeep";
// Other test runs on this machine install the same package: one at a time, from install to removal.
const fs::path MACHINE_LOCK = "/tmp/kelo-driftkeep-package-test.lock";
// Present while this test has the package installed, so that a run killed in between is recognised.
const fs::path INSTALLED_MARK = "/tmp/kelo-driftkeep-package-test.installed";

// The sources as a fresh clone has them: no build folders and no client file of the developer's.
void copy_fresh_sources(const fs::path& to) {
  const fs::path from = KELO_SOURCE_DIR;
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("build", 0) == 0 || name == ".git") continue;
    fs::copy(entry.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::remove(to / "assets/credentials.json");
  fs::remove_all(to / "assets/local");
}

// The indented command blocks of one README section, in order.
std::vector<std::string> readme_blocks(const std::string& section) {
  std::istringstream in(read_file(fs::path(KELO_SOURCE_DIR) / "README.md"));
  std::vector<std::string> blocks;
  std::string line;
  bool inside = false, in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == "## " + section;
      in_block = false;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("    ", 0) == 0) {
      if (!in_block) blocks.emplace_back();
      blocks.back() += line.substr(4) + "\n";
      in_block = true;
    } else {
      in_block = false;
    }
  }
  return blocks;
}

// The first of `blocks` that holds `text`, or "" when none does.
std::string block_with(const std::vector<std::string>& blocks, const std::string& text) {
  for (const auto& block : blocks)
    if (block.find(text) != std::string::npos) return block;
  return {};
}

// The block's lines, with "sudo " taken off the front when `drop_sudo`, or only the lines without sudo.
std::string commands(const std::string& block, bool drop_sudo, bool keep_sudo_lines = true) {
  std::istringstream in(block);
  std::string out, line;
  while (std::getline(in, line)) {
    const bool sudo = line.rfind("sudo ", 0) == 0;
    if (sudo && !keep_sudo_lines) continue;
    out += (sudo && drop_sudo ? line.substr(5) : line) + "\n";
  }
  return out;
}

int run_script(const std::string& script, const fs::path& cwd, const Env& env, std::string* output) {
  return run_tool({"bash", "-euo", "pipefail", "-c", script}, env, output, 1800s, cwd);
}

// The paths a .deb holds ("/usr/bin/kelo-driftkeep", "/usr/share/doc", ...), folders included.
std::vector<fs::path> paths_in(const fs::path& deb) {
  std::string listing;
  EXPECT_EQ(run_tool({"dpkg-deb", "-c", deb.string()}, {}, &listing), 0) << listing;
  std::vector<fs::path> paths;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" ./");
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 2);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/" && path != ".") paths.emplace_back(path);
  }
  return paths;
}

std::map<fs::path, bool> existing(const std::vector<fs::path>& paths) {
  std::map<fs::path, bool> found;
  std::error_code ec;
  for (const auto& p : paths) found[p] = fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  return found;
}

// dpkg's state of the package ("install ok installed"), "" when dpkg knows nothing of it, or nothing when
// dpkg-query failed (the test then fails with its words).
std::optional<std::string> package_state() {
  const std::vector<std::string> args = {"-W", "-f=${Status}", PACKAGE};
  auto answer = dpkg_query(args);
  if (answer.status == 1) return std::string();
  if (answer.status != 0) {
    ADD_FAILURE() << dpkg_failure(args, answer);
    return std::nullopt;
  }
  return answer.out;
}
bool installed(const std::optional<std::string>& state) {
  return state && !state->empty() && state->find("not-installed") == std::string::npos;
}

// Holds MACHINE_LOCK (flock; the kernel drops it with the process), waiting for another run to end.
class MachineLock {
 public:
  MachineLock() {
    fd_ = ::open(MACHINE_LOCK.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fd_ = ::open(MACHINE_LOCK.c_str(), O_RDONLY | O_CLOEXEC);
    const auto deadline = std::chrono::steady_clock::now() + 20min;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(1s);
    }
    held_ = fd_ >= 0;
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// apt-get as a test on a shared machine wants it: wait for another apt or dpkg run instead of failing at
// once, ask nothing, and pull in no recommended packages (GNOME Shell for the tray extension).
class AptSettings {
 public:
  AptSettings() {
    kelo::testing::write_file(dir_ / "apt.conf",
                              "DPkg::Lock::Timeout \"600\";\nAPT::Get::Assume-Yes \"true\";\n"
                              "APT::Install-Recommends \"false\";\n");
  }
  Env env() const {
    return {{"APT_CONFIG", (dir_ / "apt.conf").string()}, {"DEBIAN_FRONTEND", "noninteractive"}};
  }

 private:
  TempDir dir_;
};

// Removes the package at the end of the test, whatever happened, once it may have been installed.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(const AptSettings& apt) : apt_(apt) {}
  ~RemoveAtEnd() {
    if (armed_) remove();
  }
  void arm() {
    kelo::testing::write_file(INSTALLED_MARK, "");
    armed_ = true;
  }
  // apt-get remove; true when the package is gone.
  bool remove(std::string* output = nullptr) {
    std::string said;
    int status = -1;
    if (installed(package_state()))
      status = run_tool({"apt-get", "remove", PACKAGE}, apt_.env(), &said, 900s);
    if (output) *output = said;
    const bool gone = !installed(package_state());
    if (gone) {
      armed_ = false;
      fs::remove(INSTALLED_MARK);
    } else {
      ADD_FAILURE() << "apt-get remove " << PACKAGE << " left it installed (status " << status << "):\n"
                    << said;
    }
    return gone;
  }

 private:
  const AptSettings& apt_;
  bool armed_ = false;
};

// README's Updates section: -DKELO_UPDATE_URL=address on the first cmake command of Install makes that
// address the build's own, which the program asks with no KELO_UPDATE_URL in its environment.
void expect_update_option_sets_the_default(const fs::path& src) {
  kelo::fake::FakeGoogle google;
  kelo::fake::FakeUpdates updates(google);
  updates.offer(kelo::APP_VERSION);  // nothing newer: no question on the screen
  google.start();
  std::string output;
  ASSERT_EQ(run_script("cmake -S . -B build/release -DKELO_UPDATE_URL=" + updates.manifest_url() +
                           " >/dev/null\ncmake --build build/release --target kelo-driftkeep -j4\n",
                       src, {}, &output),
            0)
      << output;
  TempDir home;
  kelo::testing::PrivateX x;
  kelo::testing::ClosedPort nowhere;
  kelo::testing::Child program({(src / "build/release/kelo-driftkeep").string()},
                               Env{{"DISPLAY", x.display()},
                                   {"HOME", home.path().string()},
                                   {"APPDATA", (home / "appdata").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"KELO_UPDATE_URL", std::nullopt},
                                   {"KELO_RESOURCE_DIR", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                   {"KELO_DRIVE_API_ROOT", nowhere.url()}},
                               home / "output.txt");
  EXPECT_TRUE(
      kelo::testing::wait_for([&] { return updates.manifest_requests() > 0 || program.status(); }, 60s));
  EXPECT_EQ(updates.manifest_requests(), 1) << read_file(home / "output.txt");
}

// A running /usr/bin/kelo-driftkeep whose application folder's parent is `appdata`, or 0.
pid_t installed_program_on(const fs::path& appdata) {
  const std::string wanted = "APPDATA=" + appdata.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) != "/usr/bin/kelo-driftkeep") continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      if (var == wanted) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// An update of the installed package as a user gets it: the manifest offers 2.8 of the same package, Yes
// hands it to PackageKit (the stand-in on a private bus, installing it with apt-get for real), and the
// installed version starts in the old one's place while the old one ends with 0.
void expect_the_installed_package_updates_itself(const fs::path& deb, const AptSettings& apt) {
  TempDir work;
  std::string output;
  // 2.8: the same files, the version raised.
  ASSERT_EQ(run_tool({"dpkg-deb", "-R", deb.string(), (work / "tree").string()}, {}, &output), 0) << output;
  const std::string control = read_file(work / "tree/DEBIAN/control");
  kelo::testing::write_file(work / "tree/DEBIAN/control",
                            std::regex_replace(control, std::regex("\nVersion: [^\n]*"), "\nVersion: 2.8-1"));
  ASSERT_EQ(run_tool({"dpkg-deb", "--root-owner-group", "-b", (work / "tree").string(),
                      (work / "new.deb").string()},
                     {}, &output),
            0)
      << output;

  kelo::fake::FakeGoogle google;
  kelo::fake::FakeUpdates updates(google);
  updates.set_installer(read_file(work / "new.deb"));
  updates.offer("2.8");
  google.start();
  kelo::testing::Daemon bus{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
  kelo::fake::FakePackageKit packagekit(bus.line());
  std::atomic<int> installed{-1};
  std::string install_output;
  packagekit.on_install([&](const std::string& path) {
    installed = run_tool({"apt-get", "install", path}, apt.env(), &install_output, 900s);
  });

  TempDir home;
  kelo::testing::PrivateX x;
  kelo::testing::ClosedPort nowhere;
  kelo::testing::Child program({"/usr/bin/kelo-driftkeep"},
                               Env{{"DISPLAY", x.display()},
                                   {"HOME", home.path().string()},
                                   {"APPDATA", (home / "appdata").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"KELO_UPDATE_URL", updates.manifest_url()},
                                   {"KELO_RESOURCE_DIR", std::nullopt},
                                   {"BROWSER", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                   {"DBUS_SYSTEM_BUS_ADDRESS", bus.line()},
                                   {"KELO_TRAY_WAIT_MS", "200"},
                                   {"KELO_DRIVE_API_ROOT", nowhere.url()}},
                               home / "output.txt");
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string ignored;
    return run_tool(args, {{"DISPLAY", x.display()}}, &ignored);
  };
  auto question = [&] { return xdotool({"search", "--onlyvisible", "--name", "^Update Available!$"}) == 0; };
  ASSERT_TRUE(kelo::testing::wait_for(question, 60s)) << "no question:\n" << read_file(home / "output.txt");
  for (int attempt = 0; attempt < 10 && question(); ++attempt) {
    std::string id;
    run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Update Available!$"},
             {{"DISPLAY", x.display()}}, &id);
    xdotool({"windowfocus", "--sync", id.substr(0, id.find('\n'))});
    xdotool({"key", "Return"});
    kelo::testing::wait_for([&] { return !question(); }, 1s);
  }
  xdotool({"keyup", "Return"});

  ASSERT_TRUE(program.wait_exit(900s)) << "the program kept running:\n" << read_file(home / "output.txt");
  EXPECT_EQ(*program.status(), 0) << read_file(home / "output.txt");
  EXPECT_EQ(installed.load(), 0) << install_output;
  const auto version = dpkg_query({"-W", "-f=${Version}", PACKAGE});
  EXPECT_EQ(version.out, "2.8-1") << version.err;
  pid_t started = 0;
  EXPECT_TRUE(
      kelo::testing::wait_for([&] { return (started = installed_program_on(home / "appdata")) != 0; }, 30s))
      << "the installed version was not started";
  if (started) {
    kelo::testing::XScreen screen(x.display());
    EXPECT_TRUE(kelo::testing::wait_for(
        [&] {
          return screen.find(std::string("Kelo Driftkeep Pro (v") + kelo::APP_VERSION + ")").has_value();
        },
        30s))
        << "the installed version showed no window";
    ::kill(started, SIGTERM);
    kelo::testing::wait_for([&] { return installed_program_on(home / "appdata") == 0; }, 20s);
  }
  EXPECT_EQ(packagekit.installs().size(), 1u);
  for (const auto& e : fs::directory_iterator(home / "appdata/Kelo_Driftkeep"))
    EXPECT_NE(e.path().extension(), ".deb") << e.path() << " stayed after the install";
}

// README's Troubleshooting and Uninstall commands for a user's own files, in a home where the installed
// program ran with nothing of its folders set: the log shows the run's lines, and the files the program
// made are gone afterwards. The keyring is the session's, which other tests use: a stand-in secret-tool
// shows what it was asked.
void expect_readme_user_commands_work() {
  TempDir home;
  kelo::testing::PrivateX x;
  kelo::testing::ClosedPort nowhere;
  {
    kelo::testing::Child program({"/usr/bin/kelo-driftkeep", "--silent"},
                                 Env{{"DISPLAY", x.display()},
                                     {"HOME", home.path().string()},
                                     {"APPDATA", std::nullopt},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"XDG_STATE_HOME", std::nullopt},
                                     {"KELO_RESOURCE_DIR", std::nullopt},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                     {"KELO_UPDATE_URL", nowhere.url("/version.json")},
                                     {"KELO_DRIVE_API_ROOT", nowhere.url()}},
                                 home / "output.txt");
    const fs::path entry = home / ".config/autostart/Kelo_Driftkeep_Backup.desktop";
    const fs::path log = home / ".local/state/kelo-driftkeep/kelo-driftkeep.log";
    ASSERT_TRUE(kelo::testing::wait_for(
        [&] { return (fs::exists(entry) && fs::exists(log) && fs::file_size(log) > 0) || program.status(); },
        60s))
        << read_file(home / "output.txt");
  }
  const Env env{{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_STATE_HOME", std::nullopt},
                {"APPDATA", std::nullopt},
                {"PATH", (home / "bin").string() + ":/usr/bin:/bin"}};
  const auto troubleshooting = readme_blocks("Troubleshooting");
  ASSERT_FALSE(troubleshooting.empty()) << "README's Troubleshooting section has no commands";
  std::string output;
  ASSERT_EQ(run_script(troubleshooting[0], home.path(), env, &output), 0) << troubleshooting[0] << output;
  EXPECT_THAT(output, ::testing::ContainsRegex(
                          R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} \[)"))
      << output;

  fs::create_directories(home / "bin");
  kelo::testing::write_file(home / "bin/secret-tool", "#!/bin/sh\necho \"$*\" > \"$HOME/secret-tool.txt\"\n");
  fs::permissions(home / "bin/secret-tool", fs::perms::owner_all);
  const std::string own = block_with(readme_blocks("Uninstall"), "rm -rf ~/.config/Kelo_Driftkeep");
  ASSERT_FALSE(own.empty()) << "README's Uninstall section does not remove the user's own files";
  ASSERT_EQ(run_script(own, home.path(), env, &output), 0) << own << output;
  for (const char* gone : {".config/Kelo_Driftkeep", ".local/state/kelo-driftkeep",
                           ".config/autostart/Kelo_Driftkeep_Backup.desktop"})
    EXPECT_FALSE(fs::exists(home / gone)) << gone;
  EXPECT_EQ(read_file(home / "secret-tool.txt"), std::string("clear ") +
                                                     kelo::platform::kKeyringAppAttribute + " " +
                                                     kelo::platform::kKeyringAppValue + "\n");
}

TEST(Readme, InstallAndPackageCommandsWorkOnAFreshCopyAndThePackageComesAndGoesCleanly) {
  TempDir work;
  const fs::path src = work / "src";
  copy_fresh_sources(src);

  // Install: the commands as README gives them, staged under DESTDIR instead of the machine's /usr/local.
  const auto install = readme_blocks("Install");
  ASSERT_FALSE(install.empty()) << "README's Install section has no commands";
  std::string output;
  ASSERT_EQ(run_script(commands(install[0], /*drop_sudo=*/true), src,
                       {{"DESTDIR", (work / "stage").string()}}, &output),
            0)
      << install[0] << output;
  const fs::path local = work / "stage/usr/local";
  for (const char* file : {"bin/kelo-driftkeep", "share/kelo-driftkeep/logo.png",
                           "share/kelo-driftkeep/app_icon.ico", "share/applications/kelo-driftkeep.desktop",
                           "share/doc/kelo-driftkeep/copyright", "share/man/man1/kelo-driftkeep.1.gz"})
    EXPECT_TRUE(fs::exists(local / file)) << file;
  EXPECT_FALSE(fs::exists(src / "build/release/bench")) << "a build without tests built the benchmarks";

  // README's Uninstall for the cmake install: the build's uninstall target takes away exactly what was
  // installed, and the program's own folders; what others put into the shared folders stays.
  const std::vector<std::string> manifest = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read_file(src / "build/release/install_manifest.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  ASSERT_FALSE(manifest.empty());
  for (const auto& file : manifest) EXPECT_TRUE(fs::exists((work / "stage").string() + file)) << file;
  kelo::testing::write_file(local / "share/applications/someone-else.desktop", "[Desktop Entry]\n");
  const std::string uninstall = block_with(readme_blocks("Uninstall"), "--target uninstall");
  ASSERT_FALSE(uninstall.empty()) << "README's Uninstall section has no uninstall command";
  ASSERT_EQ(run_script(commands(uninstall, /*drop_sudo=*/true), src, {{"DESTDIR", (work / "stage").string()}},
                       &output),
            0)
      << uninstall << output;
  for (const auto& file : manifest)
    EXPECT_FALSE(fs::exists((work / "stage").string() + file)) << file << " stayed after the uninstall";
  for (const char* folder : {"share/kelo-driftkeep", "share/doc/kelo-driftkeep"})
    EXPECT_FALSE(fs::exists(local / folder)) << folder;
  EXPECT_TRUE(fs::exists(local / "share/applications/someone-else.desktop"));
  EXPECT_TRUE(fs::is_directory(local / "bin"));

  // The package: README's commands; installing it needs root (CI runs the suite as root).
  const auto package = readme_blocks("Debian package");
  ASSERT_FALSE(package.empty()) << "README's Debian package section has no commands";
  if (::geteuid() != 0) {
    ASSERT_EQ(run_script(commands(package[0], false, /*keep_sudo_lines=*/false), src, {}, &output), 0)
        << package[0] << output;
    expect_update_option_sets_the_default(src);
    GTEST_SKIP() << "installing the package needs root";
  }
  std::vector<fs::path> debs;
  MachineLock lock;
  ASSERT_TRUE(lock.held()) << "another test run held " << MACHINE_LOCK << " for 20 minutes";
  AptSettings apt;
  RemoveAtEnd removal(apt);
  {
    const auto state = package_state();
    ASSERT_TRUE(state);
    if (installed(state)) {
      ASSERT_TRUE(fs::exists(INSTALLED_MARK))
          << PACKAGE << " is installed on this machine (" << *state
          << "), not by this test; remove it (apt-get remove " << PACKAGE << ") before running the test";
      ASSERT_TRUE(removal.remove(&output)) << "the package left by a killed run stays:\n" << output;
    }
  }

  // Which of the package's paths (the shared folders) are there before it comes.
  ASSERT_EQ(run_script(commands(package[0], true, /*keep_sudo_lines=*/false), src, {}, &output), 0)
      << package[0] << output;
  for (const auto& e : fs::directory_iterator(src / "build/release"))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u) << output;
  const std::vector<fs::path> paths = paths_in(debs[0]);
  ASSERT_FALSE(paths.empty());
  const auto before = existing(paths);

  removal.arm();
  ASSERT_EQ(run_script(commands(package[0], /*drop_sudo=*/true), src, apt.env(), &output), 0)
      << package[0] << output;
  ASSERT_EQ(package_state().value_or("?"), "install ok installed");
  for (const auto& [path, there] : existing(paths)) EXPECT_TRUE(there) << path << " was not installed";

  std::string said;
  EXPECT_EQ(run_tool({"desktop-file-validate", "/usr/share/applications/kelo-driftkeep.desktop"}, {}, &said),
            0);
  EXPECT_EQ(said, "") << "desktop-file-validate";

  const int lintian = run_tool({"lintian", "--fail-on", "error", debs[0].string()}, {}, &said, 900s);
  EXPECT_EQ(lintian, 0) << said;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    // Built with dpkg-buildflags' hardening, as Debian's own packages are.
    EXPECT_EQ(line.find("hardening-"), std::string::npos) << line;
  }

  {
    TempDir home;
    auto found = kelo::testing::look_at_program("/usr/bin/kelo-driftkeep", home.path(), "from_package");
    ASSERT_TRUE(found.drawn) << "the installed program showed no window:\n" << found.output;
    EXPECT_TRUE(found.logo) << "no logo: /usr/share/kelo-driftkeep was not found\n" << found.output;
    EXPECT_EQ(found.icon_sizes.size(), 4u) << "the window icon from app_icon.ico";
    // Its logon entry names the installed program, also as the program a desktop checks for.
    const std::string& entry = found.autostart_entry;
    EXPECT_THAT(entry, HasSubstr("\nExec=\"/usr/bin/kelo-driftkeep\" --silent\n"));
    EXPECT_THAT(entry, HasSubstr("\nTryExec=/usr/bin/kelo-driftkeep\n"));
  }

  {
    // A clone's logon entry, switched off by the user: the installed program takes it over and keeps it off.
    TempDir home;
    fs::create_directories(home / "config/autostart");
    kelo::testing::write_file(home / "config/autostart/Kelo_Driftkeep_Backup.desktop",
                              "[Desktop Entry]\nType=Application\nName=Kelo Driftkeep\nExec=\"" +
                                  (src / "build/release/kelo-driftkeep").string() +
                                  "\" --silent\nX-GNOME-Autostart-enabled=true\nHidden=true\n");
    auto found = kelo::testing::look_at_program("/usr/bin/kelo-driftkeep", home.path(), "takes_over");
    ASSERT_TRUE(found.drawn) << found.output;
    EXPECT_THAT(found.autostart_entry, HasSubstr("\nExec=\"/usr/bin/kelo-driftkeep\" --silent\n"));
    EXPECT_THAT(found.autostart_entry, HasSubstr("\nTryExec=/usr/bin/kelo-driftkeep\n"));
    EXPECT_THAT(found.autostart_entry, HasSubstr("\nHidden=true\n"));
  }
  expect_readme_user_commands_work();

  expect_the_installed_package_updates_itself(debs[0], apt);

  // README's Uninstall for the package.
  const std::string purge = block_with(readme_blocks("Uninstall"), "apt-get purge");
  ASSERT_FALSE(purge.empty()) << "README's Uninstall section has no apt-get command";
  EXPECT_EQ(run_script(commands(purge, /*drop_sudo=*/true), src, apt.env(), &output), 0) << purge << output;
  EXPECT_FALSE(installed(package_state())) << output;
  ASSERT_TRUE(removal.remove(&output)) << output;
  for (const auto& [path, there] : existing(paths))
    EXPECT_EQ(there, before.at(path))
        << path << (there ? " stayed behind after apt-get remove" : " went away");
  EXPECT_FALSE(fs::exists("/usr/bin/kelo-driftkeep"));

  expect_update_option_sets_the_default(src);
}

}  // namespace
