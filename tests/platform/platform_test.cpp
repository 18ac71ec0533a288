// The Linux services: own path, autostart entry, browser launch, detached start of a program.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelo::testing::read_file;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::wait_for;
using kelo::testing::write_file;

namespace {

void write_script(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0700)) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, mode);
}

// A script body that writes `printf_args` output to `marker` in one step, so a reader never sees half.
std::string write_marker(const std::string& printf_args, const fs::path& marker) {
  const std::string part = "'" + marker.string() + ".part'";
  return "printf " + printf_args + " > " + part + "; /bin/mv " + part + " '" + marker.string() + "'\n";
}

// Our children that have ended but were never reaped.
int zombie_children() {
  int count = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++count;
  }
  return count;
}

bool file_has(const fs::path& path, const std::string& expected) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  return read_file(path) == expected;
}

TEST(ExecutablePath, IsThisTestProgram) {
  const fs::path exe = kelo::platform::executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_test");
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

TEST(Autostart, FileFollowsXdgConfigHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path expected;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/Kelo_Driftkeep_Backup.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/Kelo_Driftkeep_Backup.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/Kelo_Driftkeep_Backup.desktop"},
  };
  for (const auto& c : cases) {
    ScopedEnv e1("XDG_CONFIG_HOME", c.xdg), e2("HOME", c.home);
    EXPECT_EQ(kelo::platform::autostart_file(), c.expected);
  }
}

TEST(Autostart, QuotesByTheDesktopEntryRules) {
  // Each character the Exec rules reserve gets one backslash, and the file's string rules double that
  // backslash; "%" is doubled; control characters are spelled out so the entry stays one line.
  struct Case {
    const char* arg;
    const char* expected;
  } cases[] = {
      {"/usr/bin/kelo", R"("/usr/bin/kelo")"},
      {"/opt/My Apps/kelo", R"("/opt/My Apps/kelo")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`id`", R"("/a\\`id\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
      {"/é ☀", "\"/é ☀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::platform::desktop_exec_quote(c.arg), c.expected) << c.arg;
}

TEST(Autostart, WrittenWhenMissing) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
  kelo::platform::add_to_startup("/opt/Kelo Driftkeep/bin/kelo-driftkeep");
  const fs::path entry = tmp / "config" / "autostart" / "Kelo_Driftkeep_Backup.desktop";
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Kelo Driftkeep\n"
            "Exec=\"/opt/Kelo Driftkeep/bin/kelo-driftkeep\" --silent\n"
            "TryExec=/opt/Kelo Driftkeep/bin/kelo-driftkeep\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(entry.parent_path()), {}),
            std::vector<fs::path>{entry});
}

// A program that is not the installed package's (a clone, another install): the machine's package, which
// another test may be installing meanwhile, must not count.
bool not_packaged(const fs::path&) {
  return false;
}

TEST(Autostart, PresentEntryIsNeverTouched) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().string());
  const fs::path entry = tmp / "autostart" / "Kelo_Driftkeep_Backup.desktop";
  fs::create_directories(entry.parent_path());
  write_file(entry, "[Desktop Entry]\nExec=/somewhere/else\nHidden=true\n");
  kelo::platform::add_to_startup("/usr/bin/kelo-driftkeep", not_packaged);
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nExec=/somewhere/else\nHidden=true\n");

  // A dangling link counts as present too: the user put it there.
  fs::remove(entry);
  fs::create_symlink(tmp / "nowhere", entry);
  kelo::platform::add_to_startup("/usr/bin/kelo-driftkeep", not_packaged);
  EXPECT_TRUE(fs::is_symlink(entry));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// After the package is installed, the first start of the installed program takes over an entry left by a
// clone or another install whose program is gone or is not the package's, keeping the user's switch-off.
TEST(Autostart, TheInstalledProgramTakesOverAnEntryOfAProgramThatIsGoneOrNotThePackages) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().string());
  const fs::path entry = tmp / "autostart" / "Kelo_Driftkeep_Backup.desktop";
  const fs::path installed = tmp / "usr bin" / "kelo-driftkeep";
  const fs::path other_install = tmp / "local" / "kelo-driftkeep";  // there, but not the package's
  const fs::path clone = tmp / "My \"clone\"" / "kelo-driftkeep";   // an odd name, quoted in Exec
  for (const fs::path& exe : {installed, other_install, clone}) {
    fs::create_directories(exe.parent_path());
    write_script(exe, "exit 0\n");
  }
  const auto packaged = [&](const fs::path& p) { return p == installed; };
  const auto entry_for = [](const fs::path& exe, const std::string& rest) {
    return "[Desktop Entry]\nType=Application\nName=Kelo Driftkeep\nExec=" +
           kelo::platform::desktop_exec_quote(exe.string()) + " --silent\n" + rest;
  };
  const std::string ours =
      entry_for(installed, "TryExec=" + installed.string() + "\nX-GNOME-Autostart-enabled=true\n");
  struct Case {
    const char* name;
    std::string before;
    fs::path running;
    std::string after;  // "" when the entry must stay as it was
  };
  const Case cases[] = {
      {"a clone's entry", entry_for(clone, ""), installed, ours},
      {"another install's entry", entry_for(other_install, "TryExec=" + other_install.string() + "\n"),
       installed, ours},
      {"a gone program's entry, switched off by the user",
       entry_for(tmp / "gone" / "kelo-driftkeep", "X-GNOME-Autostart-enabled=true\nHidden=true\n"), installed,
       ours + "Hidden=true\n"},
      {"an entry switched off for GNOME", entry_for(clone, "X-GNOME-Autostart-enabled=false\n"), installed,
       entry_for(installed, "TryExec=" + installed.string() + "\nX-GNOME-Autostart-enabled=false\n")},
      {"the package's own entry", entry_for(installed, "Hidden=false\n"), installed, ""},
      {"a clone's start", entry_for(other_install, ""), clone, ""},
      {"a clone's start after a gone program", entry_for(tmp / "gone", ""), clone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(entry.parent_path());
    write_file(entry, c.before);
    kelo::platform::add_to_startup(c.running, packaged);
    EXPECT_EQ(read_file(entry), c.after.empty() ? c.before : c.after);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(entry.parent_path()), {}),
              std::vector<fs::path>{entry});
  }
}

TEST(Autostart, ThePackagesFilesAreThoseOfDpkgsList) {
  TempDir tmp;
  write_file(tmp / "kelo-driftkeep.list",
             "/.\n/usr\n/usr/bin\n/usr/bin/kelo-driftkeep\n/usr/share/man/man1/kelo-driftkeep.1.gz\n");
  write_file(tmp / "other.list", "/usr/local/bin/kelo-driftkeep\n");
  EXPECT_TRUE(kelo::platform::package_holds(tmp.path(), "/usr/bin/kelo-driftkeep"));
  EXPECT_TRUE(kelo::platform::package_holds(tmp.path(), "/usr/bin/../bin/kelo-driftkeep"));
  EXPECT_FALSE(kelo::platform::package_holds(tmp.path(), "/usr/local/bin/kelo-driftkeep"));
  EXPECT_FALSE(kelo::platform::package_holds(tmp.path(), "/usr/bin/kelo"));
  EXPECT_FALSE(kelo::platform::package_holds(tmp / "no-dpkg", "/usr/bin/kelo-driftkeep"));
  // Whatever the machine has installed, a program in a test's folder is not the package's.
  EXPECT_FALSE(kelo::platform::installed_package_file(tmp / "kelo-driftkeep"));
}

// Under umask 000 a missing config folder and its autostart folder are still made private, as the base
// directory rules ask, so that no other user can plant a logon entry there.
TEST(Autostart, MissingFoldersArePrivateWhateverTheUmask) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
  const mode_t old = ::umask(0);
  kelo::platform::add_to_startup("/usr/bin/kelo-driftkeep", not_packaged);
  ::umask(old);
  for (const fs::path& folder : {tmp / "config", tmp / "config" / "autostart"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  EXPECT_EQ(fs::status(tmp / "config" / "autostart" / "Kelo_Driftkeep_Backup.desktop").permissions(),
            fs::perms(0644));
}

TEST(Autostart, FailuresAreSwallowed) {
  TempDir tmp;
  write_file(tmp / "config", "a file where the folder should be");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
    EXPECT_NO_THROW(kelo::platform::add_to_startup("/usr/bin/kelo-driftkeep"));
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt);
  EXPECT_NO_THROW(kelo::platform::add_to_startup("/usr/bin/kelo-driftkeep"));
}

// What a desktop session does with the entry: GLib parses it and starts the program with "--silent"; once
// the program is gone (a removed package or clone), TryExec makes GLib skip the entry.
TEST(Autostart, DesktopSessionStartsTheProgramFromAnOddPathAndSkipsItOnceItIsGone) {
  TempDir tmp;
  const fs::path dir = tmp / "My \"Apps\" $HOME `x` back\\slash";
  fs::create_directories(dir);
  const fs::path exe = dir / "kelo driftkeep";
  const fs::path marker = tmp / "marker";
  write_script(exe, write_marker("'%s\\n' \"$0\" \"$@\"", marker));
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
  kelo::platform::add_to_startup(exe);

  const fs::path entry = tmp / "config" / "autostart" / "Kelo_Driftkeep_Backup.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << read_file(entry);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (error) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  g_object_unref(info);
  ASSERT_TRUE(launched);
  EXPECT_TRUE(wait_for([&] { return file_has(marker, exe.string() + "\n--silent\n"); }));

  fs::remove(exe);
  GDesktopAppInfo* gone = g_desktop_app_info_new_from_filename(entry.c_str());
  EXPECT_EQ(gone, nullptr) << read_file(entry);
  if (gone) g_object_unref(gone);
}

TEST(OpenBrowser, PassesTheUrlAsItsOneArgument) {
  TempDir tmp;
  const fs::path marker = tmp / "marker";
  write_script(tmp / "browser", write_marker("'%s|' \"$#\" \"$@\"", marker));
  const std::string url = "http://127.0.0.1:8080/auth?a=1&b=$(touch x);c='d' \"e\" `f`";
  ScopedEnv browser("BROWSER", (tmp / "browser").string());
  kelo::platform::open_browser(url);
  EXPECT_TRUE(wait_for([&] { return file_has(marker, "1|" + url + "|"); }));
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }));
}

TEST(OpenBrowser, FallsBackToXdgOpenOnThePath) {
  TempDir tmp;
  const fs::path marker = tmp / "marker";
  write_script(tmp / "xdg-open", write_marker("'%s' \"$1\"", marker));
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    fs::remove(marker);
    ScopedEnv path("PATH", tmp.path().string()), browser("BROWSER", value);
    kelo::platform::open_browser("https://example.org/");
    EXPECT_TRUE(wait_for([&] { return file_has(marker, "https://example.org/"); }));
  }
}

TEST(OpenBrowser, ThrowsWhenNothingCanBeStarted) {
  TempDir tmp;
  {
    ScopedEnv browser("BROWSER", (tmp / "missing-browser").string());
    EXPECT_THROW(kelo::platform::open_browser("http://127.0.0.1/"), std::runtime_error);
  }
  ScopedEnv path("PATH", tmp.path().string()), browser("BROWSER", std::nullopt);
  try {
    kelo::platform::open_browser("http://127.0.0.1/");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot start xdg-open: No such file or directory");
  }
}

TEST(SpawnDetached, StartsTheProgramInItsOwnSessionWithoutArguments) {
  TempDir tmp;
  const fs::path marker = tmp / "marker";
  // Field 6 of /proc/PID/stat is the session; a session leader's session id is its own pid.
  write_script(tmp / "installer",
               "ARGC=$#\nset -- $(sed 's/.*) //' /proc/$$/stat)\n" +
                   write_marker("'argc=%s pid=%s sid=%s\\n' \"$ARGC\" \"$$\" \"$4\"", marker));
  kelo::platform::spawn_detached(tmp / "installer");
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }));
  const std::string text = read_file(marker);
  const auto pid_at = text.find("pid=") + 4;
  const auto pid = text.substr(pid_at, text.find(' ', pid_at) - pid_at);
  EXPECT_EQ(text, "argc=0 pid=" + pid + " sid=" + pid + "\n");
  EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }));
}

TEST(SpawnDetached, ThrowsWhenTheFileIsNoProgram) {
  TempDir tmp;
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>(rng() & 0xff);
  noise[0] = 'M';  // never a "#!" or ELF header by chance
  write_file(tmp / "noise.bin", noise);
  fs::permissions(tmp / "noise.bin", fs::perms(0700));
  write_script(tmp / "not-executable", "exit 0\n", fs::perms(0600));
  fs::create_directories(tmp / "folder");
  struct Case {
    fs::path program;
    const char* reason;
  } cases[] = {
      {tmp / "noise.bin", "Exec format error (not a program this system can run)"},
      {tmp / "not-executable", "Permission denied"},
      {tmp / "folder", "Permission denied"},
      {tmp / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      kelo::platform::spawn_detached(c.program);
      ADD_FAILURE() << "no exception for " << c.program;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot start " + c.program.string() + ": " + c.reason);
    }
  }
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
