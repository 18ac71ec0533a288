// The application folder, the settings and history files, the atomic writes and the resource folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/history.h"
#include "store/store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelo::store::dump_json;
using kelo::store::Json;
using kelo::testing::read_file;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using ::testing::HasSubstr;

namespace {

// Returns the permission bits together with setuid, setgid and sticky, following links. A path
// that cannot be examined gives 0, so a missing file fails the comparisons with 0600 or 0700
// instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Writes `entries` the way the program does: one run that records each of them, then closes.
void save_history(const Json& entries) {
  // Values must be numbers, since get<double> throws on other types. A failing record() throws
  // before close() is reached, so the caller sees the exception and the run ends through its
  // destructor.
  kelo::backup::History run;
  for (const auto& [key, value] : entries.items()) run.record(key, value.get<double>());
  run.close();
}

// The iterator's order is unspecified, so the names are sorted before tests compare them with a
// fixed list. Hidden names are listed too, which makes a leftover temporary file show up as an
// extra entry.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Points the application folder at a fresh temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: the variable and the paths below are initialised from it, in order
  // of declaration. The application folder itself is not created here, so a test that writes a
  // file there directly has to make it first.
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp.path().string()};
  fs::path dir = tmp.path() / "Kelo_Driftkeep";
  fs::path settings = dir / "kelo_settings.json";
  fs::path history = dir / "sync_history.json";
};

// Makes every write past `bytes` fail with EFBIG, as a full disk would cut a write short. Works for root.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, because SIGXFSZ by default kills the
  // process; once ignored, the write returns EFBIG. Only the soft limit changes, so that the
  // destructor can raise it again without privileges. Both settings hold for the whole process,
  // other threads included.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in the reverse order: the old limit is back before the old signal handler, so a write
  // between the two calls cannot kill the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// Captures standard output through a pipe: a file-size limit does not apply to pipes, and a few lines
// fit in the pipe's buffer.
class StdoutPipe {
 public:
  // Text already buffered by stdio is flushed first, so it goes to the real output and not into
  // the capture. The duplicate of descriptor 1 is what finish() later puts back.
  StdoutPipe() {
    std::fflush(stdout);
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
  }
  // To be called once; until then standard output stays redirected. Both buffers are flushed while
  // descriptor 1 is still the pipe, or the last lines would end up on the real output. Then both
  // copies of the write end go, descriptor 1 by dup2 and fds_[1] by close: with one left open, the
  // read loop would wait forever for the end of the data.
  std::string finish() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(AppDataDir, FollowsTheEnvironmentInOrder) {
  TempDir tmp;
  const std::string a = (tmp / "a").string(), x = (tmp / "x").string(), h = (tmp / "h").string();
  // nullopt leaves a variable unset and "" sets it to nothing; the code must treat the two alike
  // and go on to the next variable. For example, with an empty APPDATA and XDG_CONFIG_HOME set to
  // x, the folder lies under x. Only the HOME case adds ".config".
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::optional<fs::path> expected;  // nullopt: throws
  } cases[] = {
      {a, x, h, fs::path(a) / "Kelo_Driftkeep"},
      {"", x, h, fs::path(x) / "Kelo_Driftkeep"},
      {std::nullopt, x, h, fs::path(x) / "Kelo_Driftkeep"},
      {std::nullopt, "", h, fs::path(h) / ".config" / "Kelo_Driftkeep"},
      {std::nullopt, std::nullopt, h, fs::path(h) / ".config" / "Kelo_Driftkeep"},
      {"", "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared in each round, so the values of the machine running
    // the test cannot decide a case.
    ScopedEnv e1("APPDATA", c.appdata), e2("XDG_CONFIG_HOME", c.xdg), e3("HOME", c.home);
    if (!c.expected) {
      EXPECT_THROW(kelo::store::get_appdata_dir(), std::runtime_error);
      EXPECT_THROW(kelo::store::settings_file(), std::runtime_error);
      continue;
    }
    EXPECT_EQ(kelo::store::appdata_dir_path(), *c.expected);
    EXPECT_EQ(kelo::store::settings_file(), *c.expected / "kelo_settings.json");
    EXPECT_EQ(kelo::store::token_file(), *c.expected / "token.json");
    EXPECT_EQ(kelo::store::sync_history_file(), *c.expected / "sync_history.json");
    EXPECT_EQ(kelo::store::update_package_file("2.8", "amd64"), *c.expected / "kelo-driftkeep_2.8_amd64.deb");
    EXPECT_EQ(kelo::store::get_appdata_dir(), *c.expected);
    EXPECT_TRUE(fs::is_directory(*c.expected));
    EXPECT_EQ(mode_of(*c.expected), 0700u);
  }
}

TEST(AppDataDir, CreatesMissingParentsPrivately) {
  TempDir tmp;
  // Two missing parents and a last name with a space, an umlaut and a symbol: creation has to work
  // through several levels and pass UTF-8 names on unchanged.
  const fs::path base = tmp / "deep" / "er" / "Frühling ☀";
  ScopedEnv e("APPDATA", base.string());
  EXPECT_EQ(kelo::store::get_appdata_dir(), base / "Kelo_Driftkeep");
  EXPECT_EQ(mode_of(base / "Kelo_Driftkeep"), 0700u);
  EXPECT_EQ(mode_of(tmp / "deep"), 0700u);
  // A second call finds the folder and leaves it as it is.
  EXPECT_EQ(kelo::store::get_appdata_dir(), base / "Kelo_Driftkeep");
}

TEST(AppDataDir, MissingFoldersArePrivateUnderAnOpenUmask) {
  TempDir tmp;
  // With a umask of 0 the system removes no bits, so 0700 can only come from the mode the code
  // itself asks for. Under a umask of 077 a careless 0777 would also end as 0700 and hide the
  // mistake. The umask belongs to the whole process, so it is put back before the checks.
  const mode_t old = ::umask(0);
  ScopedEnv e1("APPDATA", std::nullopt), e2("XDG_CONFIG_HOME", std::nullopt),
      e3("HOME", (tmp / "home").string());
  const fs::path dir = kelo::store::get_appdata_dir();
  ::umask(old);
  EXPECT_EQ(dir, tmp / "home" / ".config" / "Kelo_Driftkeep");
  for (const fs::path& folder : {tmp / "home", tmp / "home" / ".config", dir})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

// An application folder another user could read or fill is refused with its name and the reason, and
// nothing is written into it; one of the user's own that others may open is closed up.
TEST(AppDataDir, AFolderOfAnotherUserOrOpenToOthersIsRefusedOrClosedUp) {
  TempDir tmp;
  ScopedEnv e("APPDATA", tmp.path().string());
  const fs::path dir = tmp / "Kelo_Driftkeep";

  // The umask trims the mode of a newly made folder, so the chmod that follows is what makes it
  // exactly 0777.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(kelo::store::get_appdata_dir(), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::remove(dir);

  // Another user's folder: root makes one for the user "nobody"; anyone else links to the root's "/".
  if (::geteuid() == 0) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ::chmod(dir.c_str(), 0777);
  } else {
    fs::create_directory_symlink("/", dir);
  }
  try {
    kelo::store::get_appdata_dir();
    ADD_FAILURE() << "another user's folder was taken";
  } catch (const kelo::store::AppFolderRefused& refused) {
    EXPECT_EQ(refused.folder(), dir);
    // The number is left out because it depends on the branch above: 65534 for the folder made by
    // root, the owner of "/" for the link.
    EXPECT_THAT(refused.reason(), HasSubstr("it belongs to another user (user ID "));
    EXPECT_THAT(refused.what(), HasSubstr(dir.string()));
  }
  // Checked for root alone, since in the other branch the path leads to "/", whose mode and
  // contents are not the test's.
  if (::geteuid() == 0) {
    EXPECT_EQ(mode_of(dir), 0777u) << "another user's folder was changed";
    EXPECT_TRUE(fs::is_empty(dir));
  }
  // For the link this removes the link itself and leaves "/" alone; for root's folder it works
  // because the folder is still empty.
  fs::remove(dir);

  // A plain file in the folder's place is refused with the same exception type as a folder of the
  // wrong owner.
  write_file(dir, "a file");
  EXPECT_THROW(kelo::store::get_appdata_dir(), kelo::store::AppFolderRefused);
}

// Sets or clears the immutable flag of `path` (chattr +i): then not even root can change its mode.
bool set_immutable(const fs::path& path, bool on) {
  // The flags are read, one bit is changed and the result is written back, so the folder's other
  // flags survive. False means the folder could not be opened, the file system lacks these flags
  // or the caller may not set them; the descriptor is closed on both ioctl outcomes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(AppDataDir, AnOpenFolderWhoseModeCannotBeSetIsRefused) {
  TempDir tmp;
  ScopedEnv e("APPDATA", tmp.path().string());
  const fs::path dir = tmp / "Kelo_Driftkeep";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0757);
  if (!set_immutable(dir, true))
    GTEST_SKIP() << "the immutable flag needs root and a file system that has it";
  // The reason is kept here and checked only after the flag is cleared. A fatal assertion leaves
  // the test at once, and a folder still immutable could not be removed with the temporary folder.
  std::optional<std::string> reason;
  try {
    kelo::store::get_appdata_dir();
  } catch (const kelo::store::AppFolderRefused& refused) {
    reason = refused.reason();
  }
  set_immutable(dir, false);
  ASSERT_TRUE(reason) << "a folder others may open was taken";
  // The expected text stops at the colon, because what follows is not fixed by this test. Mode
  // 0757 gives others full access, and the later check shows that the failed attempt left it as it
  // was.
  EXPECT_THAT(*reason,
              HasSubstr("others may open it (mode 0757) and its permissions cannot be set to 0700: "));
  EXPECT_EQ(mode_of(dir), 0757u);
}

TEST(AppDataDir, ThrowsWhenAFileBlocksTheWay) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // The variable names a regular file, so no folder can be created beneath it, whatever rights the
  // user has.
  ScopedEnv e("APPDATA", (tmp / "file").string());
  EXPECT_THROW(kelo::store::get_appdata_dir(), std::runtime_error);
}

TEST_F(StoreTest, LoadSettingsFallsBackToDefaults) {
  const char* defaults = "{\"folder_path\": \"\", \"sync_interval\": 3600}";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    const char* expected;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"not json", defaults},
      {"[1, 2]", defaults},
      {"\"text\"", defaults},
      {"null", defaults},
      {"{\"folder_path\": \"/a\"", defaults},        // cut short
      {"{\"folder_path\": \"caf\xe9\"}", defaults},  // not UTF-8
      {"{}", "{\"sync_interval\": 3600}"},           // folder_path is not added
      {"{\"folder_path\": \"/a\"}", "{\"folder_path\": \"/a\", \"sync_interval\": 3600}"},
      {"{\"sync_interval\": 60, \"x\": {\"n\": [1.0, \"\\u00e9\"]}, \"folder_path\": \"/b\"}",
       "{\"sync_interval\": 60, \"x\": {\"n\": [1.0, \"\\u00e9\"]}, \"folder_path\": \"/b\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    // Removed in each round, so the content of one case cannot answer for the next. In the first
    // case not even the parent folder exists, which remove() accepts.
    fs::remove(settings);
    if (c.content) {
      fs::create_directories(dir);
      write_file(settings, *c.content);
    }
    // Comparing the text also checks member order and number type: 1.0 read back as 1, or an added
    // sync_interval placed first, would fail.
    EXPECT_EQ(dump_json(kelo::store::load_settings()), c.expected);
  }
}

TEST_F(StoreTest, LoadSettingsTreatsAFolderInTheWayAsMissing) {
  // Makes a folder at the path of the settings file itself, so the path exists but cannot be read
  // as a file.
  fs::create_directories(settings);
  EXPECT_EQ(dump_json(kelo::store::load_settings()), "{\"folder_path\": \"\", \"sync_interval\": 3600}");
}

TEST_F(StoreTest, LoadSyncHistoryFallsBackToEmpty) {
  // A case counts as damaged when it has content and yet loads as "{}". A file holding a valid
  // empty object would be taken for damaged by this rule, so it cannot simply be added to the
  // table.
  struct Case {
    std::optional<std::string> content;
    const char* expected;
  } cases[] = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"[]", "{}"},
      {"{\"/a/b\": 1700000000.5", "{}"},
      {"garbage", "{}"},
      {"{\"/a/b\": 1700000000.5, \"/a/c\": 12}", "{\"/a/b\": 1700000000.5, \"/a/c\": 12}"},
  };
  const fs::path damaged = dir / "sync_history.json.damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    fs::remove(history);
    fs::remove(damaged);
    if (c.content) {
      fs::create_directories(dir);
      write_file(history, *c.content);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dump_json(kelo::backup::load_sync_history()), c.expected);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // What holds no history is kept aside, so that no save overwrites it.
    const bool is_damaged = c.content && std::string(c.expected) == "{}";
    EXPECT_EQ(fs::exists(damaged), is_damaged);
    if (is_damaged) {
      EXPECT_EQ(read_file(damaged), *c.content);
      // The file is moved, not copied: its old name is free again and the bytes are found
      // unchanged under the new one.
      EXPECT_FALSE(fs::exists(history));
      EXPECT_EQ(out, "[history] The backup history " + history.string() +
                         " cannot be read: it is kept as sync_history.json.damaged, and every file is sent "
                         "again\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(StoreTest, SaveSettingsKeepsOtherKeysAndTheirOrder) {
  fs::create_directories(dir);
  write_file(settings, "{\"theme\": {\"dark\": true, \"scale\": 1.0}, \"sync_interval\": 900, \"n\": 1e16}");
  // An existing key keeps its place and takes the new value, so sync_interval stays second;
  // folder_path was absent and goes to the end. The double 1e16 comes back spelled 1e+16, which is
  // the same value.
  kelo::store::save_settings("/home/u/Docs", 1800);
  EXPECT_EQ(read_file(settings),
            "{\"theme\": {\"dark\": true, \"scale\": 1.0}, \"sync_interval\": 1800, \"n\": 1e+16, "
            "\"folder_path\": \"/home/u/Docs\"}");
}

TEST_F(StoreTest, SaveSettingsReplacesAnArrayWithAProperObject) {
  fs::create_directories(dir);
  write_file(settings, "[1, 2, 3]");
  // An array has no members to keep, so saving starts from the defaults, which is why folder_path
  // comes first here.
  kelo::store::save_settings("/x", 600);
  EXPECT_EQ(read_file(settings), "{\"folder_path\": \"/x\", \"sync_interval\": 600}");
  EXPECT_EQ(kelo::store::load_settings()["sync_interval"], 600);
}

TEST_F(StoreTest, NonAsciiFolderPathIsEscapedAndReadBackUnchanged) {
  const std::string folder = "/home/jürgen/Fotos 日本/🔄 \"q\" \\ back";
  kelo::store::save_settings(folder, 3600);
  EXPECT_EQ(
      read_file(settings),
      "{\"folder_path\": \"/home/j\\u00fcrgen/Fotos \\u65e5\\u672c/\\ud83d\\udd04 \\\"q\\\" \\\\ back\", "
      "\"sync_interval\": 3600}");
  EXPECT_EQ(kelo::store::load_settings()["folder_path"].get<std::string>(), folder);
}

TEST(StoreFolder, WorksUnderANonAsciiApplicationFolder) {
  TempDir tmp;
  ScopedEnv e("APPDATA", (tmp / "Données ✓").string());
  kelo::store::save_settings("/d", 900);
  Json h = Json::object();
  h["/d/é"] = 1.25;
  save_history(h);
  EXPECT_EQ(kelo::store::load_settings()["sync_interval"], 900);
  EXPECT_EQ(kelo::backup::load_sync_history(), h);
  EXPECT_TRUE(fs::exists(tmp / "Données ✓" / "Kelo_Driftkeep" / "sync_history.json"));
}

TEST_F(StoreTest, FractionalMtimesSurviveAsTheSameDouble) {
  // These values need up to 17 digits. Near 1.7e9 neighbouring doubles are about 2.4e-7 apart, so
  // 1699999999.0000002 is the very next double after 1699999999 and would be lost by rounding to
  // six decimals. 1e16 is a whole number that must still come back as a double.
  const double mtimes[] = {1700000000.123456, 1712345678.9876543, 1.5, 1e16, 0.1 + 0.2, 1699999999.0000002};
  Json h = Json::object();
  for (std::size_t i = 0; i < std::size(mtimes); ++i) h["/f/" + std::to_string(i)] = mtimes[i];
  save_history(h);
  const Json back = kelo::backup::load_sync_history();
  for (std::size_t i = 0; i < std::size(mtimes); ++i) {
    ASSERT_TRUE(back["/f/" + std::to_string(i)].is_number_float());
    EXPECT_EQ(back["/f/" + std::to_string(i)].get<double>(), mtimes[i]);
  }
  EXPECT_NE(read_file(history).find("\"/f/0\": 1700000000.123456,"), std::string::npos);
}

TEST_F(StoreTest, FilesArePrivate) {
  fs::create_directories(dir);
  // Folder and settings file start out readable by others, so the test shows that saving tightens
  // what exists and not only what it creates.
  fs::permissions(dir, fs::perms(0755));
  write_file(settings, "{}");
  fs::permissions(settings, fs::perms(0644));
  kelo::store::save_settings("/a", 60);
  save_history(Json::object({{"/a/x", 1.5}}));
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(history), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"kelo_settings.json", "sync_history.json"}));
}

TEST_F(StoreTest, AWriteCutShortLeavesTheOldFileWhole) {
  fs::create_directories(dir);
  const std::string old_settings = "{\"folder_path\": \"/old\", \"sync_interval\": 60}";
  const std::string old_history = "{\"/old/a\": 1.5}";
  write_file(settings, old_settings);
  write_file(history, old_history);
  Json big = Json::object();
  for (int i = 0; i < 200; ++i) big["/new/file" + std::to_string(i)] = 1700000000.25 + i;

  std::string out;
  {
    // The run's lines go to the journal before the limit; the whole file is due at its end, and cannot be
    // written then.
    kelo::backup::History run;
    // Recording has to come before the limit: the journal lines for 200 files are far longer than
    // 64 bytes and would fail as well.
    for (const auto& [key, value] : big.items()) run.record(key, value.get<double>());
    FileSizeLimit limit(64);
    // Proves that the limit really bites: 1000 bytes cannot fit in 64, and the failed attempt must
    // leave the history untouched.
    EXPECT_THROW(kelo::store::write_file_atomic(history, std::string(1000, 'x')), std::runtime_error);
    // GoogleTest's own capture goes through a temporary file, which the limit would cut off after
    // 64 bytes.
    StdoutPipe capture;
    EXPECT_NO_THROW(run.close());  // the journal holds every line
    kelo::store::save_settings(std::string(200, 'p'), 120);
    out = capture.finish();
  }
  EXPECT_EQ(read_file(history), old_history);
  EXPECT_EQ(read_file(settings), old_settings);
  // The journal stays, so the next load still has every file the run sent.
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"kelo_settings.json", "sync_history.journal", "sync_history.json"}));
  // The 200 files of the journal plus the one entry of the old history, 201 in all.
  EXPECT_EQ(kelo::backup::load_sync_history().size(), big.size() + 1);
  EXPECT_EQ(out, "[history] Failed to save sync history: Cannot write " + history.string() +
                     ": File too large\n[settings] Failed to save settings: Cannot write " +
                     settings.string() + ": File too large\n");
}

TEST_F(StoreTest, UnwritableHistoryIsReportedAndTheOldOneKept) {
  fs::create_directories(dir);
  write_file(history, "{\"/k\": 2.5}");
  ::testing::internal::CaptureStdout();
  {
    // The run lives in an inner block so that its destructor has finished before the output is
    // collected and the file compared. A second message or a late write from it would fail the
    // test.
    kelo::backup::History run;
    EXPECT_THROW(run.record("/k", std::numeric_limits<double>::quiet_NaN()), kelo::backup::HistoryError);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[history] Failed to save sync history: cannot write NaN or Infinity as JSON\n");
  EXPECT_EQ(read_file(history), "{\"/k\": 2.5}");
}

TEST(StoreFolder, SaveReportsAFolderThatCannotBeMade) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  ScopedEnv e("APPDATA", (tmp / "file" / "sub").string());
  ::testing::internal::CaptureStdout();
  // Saving settings reports the failure on standard output and returns, whereas the history also
  // throws; the try block below therefore covers the history alone.
  kelo::store::save_settings("/a", 60);
  try {
    save_history(Json::object({{"/a/x", 1.5}}));
    ADD_FAILURE() << "the history was saved";
  } catch (const kelo::backup::HistoryError& e) {
    EXPECT_STREQ(e.what(), "The backup history could not be saved: Not a directory");
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string app_dir = (tmp / "file" / "sub" / "Kelo_Driftkeep").string();
  EXPECT_EQ(out, "[settings] Failed to save settings: Cannot create folder " + app_dir +
                     ": Not a directory\n[history] Failed to save sync history: Cannot create folder " +
                     app_dir + ": Not a directory\n");
}

TEST_F(StoreTest, ConcurrentHistorySavesNeverLeaveAHalfWrittenFile) {
  std::vector<Json> versions;
  for (int t = 0; t < 4; ++t) {
    Json h = Json::object();
    // The thread number is part of the key, so the four sets do not overlap and the final history
    // must hold 4 × 40 = 160 entries. A run that overwrote another's records would leave fewer.
    for (int i = 0; i < 40; ++i) h["/t" + std::to_string(t) + "/" + std::to_string(i)] = 1.5 * i + t;
    versions.push_back(h);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 5; ++n) save_history(versions[t]);
    });
  std::atomic<bool> bad_read{false};
  std::thread reader([&] {
    for (int n = 0; n < 200; ++n) {
      // Until the first save the file may be missing, which counts as an empty object. After that,
      // each read must find complete JSON, even while a writer is replacing the file.
      const std::string text = fs::exists(history) ? read_file(history) : "{}";
      if (!Json::accept(text)) bad_read = true;
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_FALSE(bad_read);
  // Every run's records are there, and the last run to close left the file whole and no journal.
  const Json last = kelo::backup::load_sync_history();
  std::size_t entries = 0;
  for (const Json& version : versions)
    for (const auto& [key, value] : version.items()) {
      ++entries;
      // A missing key yields null here, which differs from the expected number, so the failure
      // names the key instead of ending in an exception.
      EXPECT_EQ(last.value(key, Json()), value) << key;
    }
  EXPECT_EQ(last.size(), entries);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"sync_history.json"}));
}

TEST_F(StoreTest, LeftoversOfACrashedWriteAreCleanedUp) {
  fs::create_directories(dir);
  const fs::path stale = dir / ".sync_history.json.tmp-abc123";
  const fs::path fresh = dir / ".sync_history.json.tmp-def456";
  write_file(stale, "{\"half");
  write_file(fresh, "{\"busy");
  // Access and modification time are set back to 2001, while the other file keeps the current
  // time. Age is the sole relevant difference between the two, so it must decide which one is
  // deleted.
  const utimbuf old_time{1000000000, 1000000000};
  ASSERT_EQ(::utime(stale.c_str(), &old_time), 0);
  save_history(Json::object({{"/a/x", 1.5}}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));  // may belong to a write in progress
}

TEST(ResourceDir, PicksTheFirstFolderThatExists) {
  TempDir tmp;
  // The program file is never created; the lookup gets by with its path. From prefix/bin it
  // derives the assets folder beside it and prefix/share/kelo-driftkeep.
  const fs::path exe = tmp / "prefix" / "bin" / "kelo-driftkeep";
  fs::create_directories(exe.parent_path());
  const fs::path cwd = tmp / "cwd";
  fs::create_directories(cwd);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);
  struct Case {
    std::optional<std::string> env;
    bool beside, installed;
    fs::path expected;
  } cases[] = {
      {(tmp / "res").string(), true, true, tmp / "res"},  // used as it stands, even when missing
      {"", true, true, tmp / "prefix" / "bin" / "assets"},
      {std::nullopt, true, true, tmp / "prefix" / "bin" / "assets"},
      {std::nullopt, false, true, tmp / "prefix" / "share" / "kelo-driftkeep"},
      {std::nullopt, false, false, cwd},
  };
  for (const auto& c : cases) {
    ScopedEnv e("KELO_RESOURCE_DIR", c.env);
    // Both folders are removed and rebuilt as the case demands, or those of an earlier round would
    // be found again. The working folder, which always exists, is the last resort.
    fs::remove_all(tmp / "prefix" / "bin" / "assets");
    fs::remove_all(tmp / "prefix" / "share");
    if (c.beside) fs::create_directories(tmp / "prefix" / "bin" / "assets");
    if (c.installed) fs::create_directories(tmp / "prefix" / "share" / "kelo-driftkeep");
    EXPECT_EQ(kelo::store::resource_dir_for(exe), c.expected);
  }
  fs::current_path(old_cwd);
}

// A folder named by KELO_RESOURCE_DIR that holds only the client file: the logo and the icon still come
// from the program's own folders, each asset on its own, and an asset found nowhere is named once with
// every folder it was looked for in.
TEST(ResourceDir, EachAssetIsLookedUpOnItsOwn) {
  TempDir tmp;
  const fs::path exe = tmp / "prefix" / "bin" / "kelo-driftkeep";
  const fs::path beside = tmp / "prefix" / "bin" / "assets",
                 installed = tmp / "prefix" / "share" / "kelo-driftkeep";
  fs::create_directories(beside);
  fs::create_directories(installed);
  fs::create_directories(tmp / "mine");
  write_file(tmp / "mine" / "credentials.json", "{}");
  // The logo lies in both program folders, so the result shows that the one beside the program
  // wins; the icon lies in the installed folder alone and is reached only by searching on.
  write_file(beside / "logo.png", "png");
  write_file(installed / "logo.png", "an older png");
  write_file(installed / "app_icon.ico", "ico");
  fs::create_directory(tmp / "mine" / "logo.png");  // not a file: passed over
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv e("KELO_RESOURCE_DIR", (tmp / "mine").string());
  StdoutPipe capture;
  EXPECT_EQ(kelo::store::resource_path_for(exe, "credentials.json"), tmp / "mine" / "credentials.json");
  EXPECT_EQ(kelo::store::resource_path_for(exe, "logo.png"), beside / "logo.png");
  EXPECT_EQ(kelo::store::resource_path_for(exe, "app_icon.ico"), installed / "app_icon.ico");
  EXPECT_EQ(kelo::store::resource_path_for(exe, "missing.png"), tmp / "mine" / "missing.png");
  // The same call again, on purpose: the path is returned both times, in the first folder
  // searched, but the output below may contain the message just once.
  EXPECT_EQ(kelo::store::resource_path_for(exe, "missing.png"), tmp / "mine" / "missing.png");
  const std::string out = capture.finish();
  fs::current_path(old_cwd);
  EXPECT_EQ(out, "[resources] missing.png was not found in " + (tmp / "mine").string() + ", " +
                     beside.string() + ", " + installed.string() + ", " + tmp.path().string() + "\n");
}

TEST(ResourceDir, ResourcePathJoinsTheName) {
  TempDir tmp;
  ScopedEnv e("KELO_RESOURCE_DIR", tmp.path().string());
  EXPECT_EQ(kelo::store::resource_dir(), tmp.path());
  EXPECT_EQ(kelo::store::resource_path("credentials.json"), tmp / "credentials.json");
}

}  // namespace
