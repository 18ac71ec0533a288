// The real program before its window: the command line answers and ends, an application folder that is not
// the user's alone is refused with a box and nothing written into it, and under umask 000 every folder and
// file the program makes is still private.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "child_process.h"
#include "desktop_session.h"
#include "platform/version.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const std::string PROGRAM = std::string(KELO_BINARY_DIR) + "/kelo-driftkeep";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything the program may write goes into `home`; nothing reaches a bus, the internet or a browser.
Environment private_home(const TempDir& home, const RefusingPort& nowhere) {
  return {{"HOME", home.path().string()},
          {"APPDATA", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
          {"KELO_UPDATE_URL", nowhere.url() + "/version.json"},
          {"KELO_DRIVE_API_ROOT", nowhere.url()},
          {"KELO_TRAY_WAIT_MS", "600000"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"BROWSER", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

TEST(CommandLine, HelpVersionAndAWrongOptionAnswerAndEndWithoutAWindow) {
  const std::string usage_start = "Usage: kelo-driftkeep [--silent]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output begins with ("" for nothing at all)
    std::string err;  // what standard error begins with
  };
  const Case cases[] = {
      {{"--help"}, 0, usage_start, ""},
      {{"--silent", "--help"}, 0, usage_start, ""},
      {{"--version"}, 0, std::string("Kelo Driftkeep ") + APP_VERSION + "\n", ""},
      {{"--hepl"}, 2, "", "kelo-driftkeep: unknown option '--hepl'\n" + usage_start},
      {{"--silent", "stray"}, 2, "", "kelo-driftkeep: unknown argument 'stray'\n" + usage_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir home;
    RefusingPort nowhere;
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERR\"", PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Environment env = private_home(home, nowhere);
    env["ERR"] = (home / "stderr.txt").string();
    Child program(argv, env, home / "stdout.txt");
    ASSERT_EQ(program.wait_exit(30s), c.status);
    const std::string out = read_file(home / "stdout.txt"), err = read_file(home / "stderr.txt");
    if (c.out.empty())
      EXPECT_EQ(out, "");
    else
      EXPECT_THAT(out, StartsWith(c.out));
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_THAT(err, StartsWith(c.err));
    if (c.args[0] == "--help") {
      EXPECT_THAT(out, HasSubstr("--version"));
    }
    // It ended before anything else: no application folder, no log, no logon entry in the home.
    std::set<fs::path> left;
    for (const auto& e : fs::directory_iterator(home.path())) left.insert(e.path());
    EXPECT_EQ(left, (std::set<fs::path>{home / "stderr.txt", home / "stdout.txt"}));
    for (const char* made : {".config", ".local"}) EXPECT_FALSE(fs::exists(home / made)) << made;
  }
}

// Another user's application folder (root makes one for "nobody"; anyone else finds the root's "/" there
// through a link): a box names it and why, the program ends once it is closed, and nothing in the folder
// was read or written.
TEST(AppFolder, AnotherUsersFolderIsRefusedWithABoxAndLeftAlone) {
  TempDir home;
  RefusingPort nowhere;
  PrivateX x;
  const fs::path appdata = home / "appdata";
  const fs::path folder = appdata / "Kelo_Driftkeep";
  fs::create_directories(appdata);
  if (::geteuid() == 0) {
    fs::create_directory(folder);
    write_file(folder / "kelo_settings.json", R"({"folder_path": "/planted", "sync_interval": 900})");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "kelo_settings.json").c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
  } else {
    fs::create_directory_symlink("/", folder);
  }
  const auto listing = [&] {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path());
    return names;
  };
  const auto before = listing();
  const auto settings_read = fs::exists(folder / "kelo_settings.json")
                                 ? fs::last_write_time(folder / "kelo_settings.json")
                                 : fs::file_time_type{};

  Environment env = private_home(home, nowhere);
  env["APPDATA"] = appdata.string();
  env["DISPLAY"] = x.display();
  Child program({PROGRAM}, env, home / "output.txt");
  XScreen screen(x.display());
  std::optional<unsigned long> box;
  ASSERT_TRUE(wait_for([&] { return (box = screen.find("Kelo Driftkeep")) || program.status(); }, 20s))
      << read_file(home / "output.txt");
  ASSERT_TRUE(box) << "no box; the program ended with " << program.status().value_or(-1) << ":\n"
                   << read_file(home / "output.txt");
  EXPECT_FALSE(screen.find(std::string("Kelo Driftkeep Pro (v") + APP_VERSION + ")"))
      << "the main window came";
  const std::string said = "[start] Kelo Driftkeep cannot use its folder " + folder.string() +
                           ": it belongs to another user (user ID ";
  EXPECT_THAT(read_file(home / "output.txt"), HasSubstr(said));
  EXPECT_THAT(read_file(home / ".local/state/kelo-driftkeep/kelo-driftkeep.log"), HasSubstr(said));

  screen.close(*box);
  EXPECT_EQ(program.wait_exit(20s), 1);
  EXPECT_EQ(listing(), before);
  if (::geteuid() == 0) {
    EXPECT_EQ(mode_of(folder), 0777u);
    EXPECT_EQ(fs::last_write_time(folder / "kelo_settings.json"), settings_read);
  }
  EXPECT_FALSE(fs::exists(home / ".config")) << "no logon entry for a program that did not start";
}

// umask 000 would leave every folder made with the default mode open to all: the program's own folders,
// the config and autostart folders it makes, and the log's folders are 0700 and its files are not
// writable by others.
TEST(AppFolder, EverythingMadeUnderAnOpenUmaskIsPrivate) {
  TempDir home;
  RefusingPort nowhere;
  PrivateX x;
  Environment env = private_home(home, nowhere);
  env["DISPLAY"] = x.display();
  const mode_t old = ::umask(0);
  Child program({PROGRAM, "--silent"}, env, home / "output.txt");
  ::umask(old);
  const fs::path entry = home / ".config/autostart/Kelo_Driftkeep_Backup.desktop";
  const fs::path log = home / ".local/state/kelo-driftkeep/kelo-driftkeep.log";
  ASSERT_TRUE(wait_for([&] { return (fs::exists(entry) && fs::exists(log)) || program.status(); }, 30s))
      << read_file(home / "output.txt");
  ASSERT_FALSE(program.status()) << read_file(home / "output.txt");
  for (const char* folder : {".config", ".config/Kelo_Driftkeep", ".config/autostart", ".local",
                             ".local/state", ".local/state/kelo-driftkeep"})
    EXPECT_EQ(mode_of(home / folder), 0700u) << folder;
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(home / ".config/Kelo_Driftkeep/instance.lock"), 0600u);
}

}  // namespace
}  // namespace kelo::testing
