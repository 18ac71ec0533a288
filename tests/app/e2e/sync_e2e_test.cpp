// The real program end to end: started hidden with an account and a folder in its settings, it backs the
// folder up to the stand-in by itself a few seconds after start-up, into the right month and day folders,
// with every file in its history; started again it sends only what changed. Killed in the middle of a backup
// it loses nothing that had finished. Run as a user who cannot read some of the files, it backs up every
// other one, names those, and keeps names that are not UTF-8 apart.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>

#include "account/account.h"
#include "backup/history.h"
#include "backup/sync_run.h"
#include "child_process.h"
#include "desktop_session.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "store/store.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "ya29.e2e-token";

struct LocalFile {
  std::string name;
  std::string bytes;
  std::time_t mtime;
  std::string drive_folder;  // month/day in UTC, which the program is given as its zone
  std::string drive_name;    // the name on Drive
};

class SyncEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no DISPLAY: the program needs an X server (Xvfb)";
    google.tokens().add(TOKEN, 1h);
    google.start();
    std::filesystem::create_directories(appdata / "Kelo_Driftkeep");
    // As the program leaves it: a folder that others may open and that cannot be closed (on a read-only
    // file system) is refused.
    std::filesystem::permissions(appdata / "Kelo_Driftkeep", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir / "config");
    write_file(appdata / "Kelo_Driftkeep" / "kelo_settings.json",
               store::dump_json(store::Json{{"folder_path", folder.string()}, {"sync_interval", 3600}}));
    account::CredentialRecord record;
    record.token = TOKEN;
    record.refresh_token = "1//e2e-refresh";
    record.token_uri = google.base_url() + "/token";
    record.client_id = "e2e.apps.googleusercontent.com";
    record.client_secret = "e2e-secret";
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) + 1h;
    write_file(appdata / "Kelo_Driftkeep" / "token.json", account::record_to_json(record).dump());
  }
  void TearDown() override {
    program.reset();
    if (HasFailure()) std::printf("program output:\n%s\n", output().c_str());
  }

  // The stand-in keeps the next chunk's request unanswered for up to 30 s.
  void hold_the_next_chunk() {
    fake::Fault hold;
    hold.method = "PUT";
    hold.path_prefix = "/upload/";
    hold.hold = true;
    hold.delay = 30s;
    google.add_fault(hold);
  }

  void start() {
    std::vector<std::string> argv = launcher;
    argv.push_back(std::string(KELO_BINARY_DIR) + "/kelo-driftkeep");
    argv.push_back("--silent");
    Environment env{
        {"APPDATA", appdata.string()},
        {"HOME", dir.path().string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_STATE_HOME", std::nullopt},  // the log in the test's home
        {"TZ", "UTC"},
        {"KELO_DRIVE_API_ROOT", google.base_url()},
        {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"},
        // Nothing reaches the internet or the desktop's own bus and keyring.
        {"KELO_UPDATE_URL", no_updates.url() + "/version.json"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"BROWSER", std::nullopt},
        {"LC_ALL", std::nullopt},
        {"LANG", std::nullopt},
    };
    if (display) env["DISPLAY"] = *display;
    program = std::make_unique<Child>(argv, env, dir / "output.txt");
  }
  bool running() { return program && !program->status(); }
  // Kills the program at once (SIGKILL), as a crash or a power cut would end it.
  void kill_program() { program.reset(); }
  std::string output() {
    try {
      return read_file(dir / "output.txt");
    } catch (const std::exception&) {
      return "";
    }
  }

  void add(const std::string& name, const std::string& bytes, std::time_t mtime,
           const std::string& drive_name = {}) {
    write_file(folder / name, bytes);
    timespec times[2] = {{mtime, 0}, {mtime, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
    std::tm tm{};
    gmtime_r(&mtime, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%d.%m.%Y", &tm);
    static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
    files.push_back({name, bytes, mtime,
                     std::string(months[tm.tm_mon]) + " " + std::to_string(tm.tm_year + 1900) + "/" + day,
                     drive_name.empty() ? name : drive_name});
  }

  // The names of the local files in the order the program lists them (the file system's).
  std::vector<std::string> listing_order() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }

  // Every local file is on Drive in its day folder with its bytes, and in the history with its time.
  bool all_backed_up() {
    for (const auto& f : files) {
      if (drive.content_at("Kelo_Driftkeep_Backups/" + f.drive_folder + "/" + f.drive_name) != f.bytes)
        return false;
    }
    return history_complete();
  }
  bool history_complete() {
    const store::Json h = history();
    for (const auto& f : files) {
      const std::string key = (folder / f.name).string();
      if (!h.contains(key) || h[key] != static_cast<double>(f.mtime) + 0.25) return false;
    }
    return true;
  }
  // The history as the program's next run will load it (the file with a killed run's journal over it).
  store::Json history() { return backup::read_sync_history(appdata / "Kelo_Driftkeep"); }
  std::size_t count(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : google.request_log()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }

  TempDir dir;
  std::filesystem::path appdata = dir / "appdata";
  std::filesystem::path folder = dir / "Photos März";
  fake::FakeGoogle google;
  fake::FakeDrive drive{google};
  RefusingPort no_updates;
  std::vector<LocalFile> files;
  std::unique_ptr<Child> program;
  std::vector<std::string> launcher;   // put before the program's own command line
  std::optional<std::string> display;  // DISPLAY, when not the test's own
};

const std::time_t MARCH_5 = 1772712000;  // 2026-03-05 12:00 UTC
const std::time_t APRIL_1 = 1775044800;  // 2026-04-01 12:00 UTC

TEST_F(SyncEndToEnd, BacksTheFolderUpByItselfAndTheNextStartSendsNothing) {
  add("a.txt", "alpha", MARCH_5);
  add("it's here.txt", "with a quote", MARCH_5 + 60);
  add("late.jpg", std::string(300000, 'j'), APRIL_1);
  add("video.mp4", std::string(drive::UPLOAD_CHUNK_SIZE + 4096, 'v'), APRIL_1 + 3600);
  std::filesystem::create_directory(folder / "sub");
  write_file(folder / "sub" / "not-me.txt", "subfolders are not backed up");

  const auto started = std::chrono::steady_clock::now();
  start();
  // Done once the run has folded its journal into sync_history.json.
  const std::filesystem::path journal = appdata / "Kelo_Driftkeep" / "sync_history.journal";
  ASSERT_TRUE(
      wait_for([&] { return (all_backed_up() && !std::filesystem::exists(journal)) || !running(); }, 20s));
  ASSERT_TRUE(running()) << "the program ended";
  // The first run comes about 3 s after start-up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(drive.file_count(), files.size());
  EXPECT_EQ(history().size(), files.size());
  kill_program();

  // The log holds the run's console lines in their order, each after its date and time, and not one of
  // the account's secrets.
  const std::string log = read_file(dir / ".local/state/kelo-driftkeep/kelo-driftkeep.log");
  std::vector<std::string> printed;
  std::istringstream lines(output());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind('[', 0) == 0) printed.push_back(line);
  EXPECT_FALSE(printed.empty()) << output();
  std::size_t at = 0;
  for (const auto& line : printed) {
    const std::size_t found = log.find(" " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "not in the log: " << line << "\nlog:\n" << log;
    const std::size_t begins = log.rfind('\n', found) == std::string::npos ? 0 : log.rfind('\n', found) + 1;
    EXPECT_TRUE(std::regex_match(log.substr(begins, found - begins),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
        << log.substr(begins, found - begins);
    at = found + line.size();
  }
  for (const std::string& secret :
       {std::string(TOKEN), std::string("1//e2e-refresh"), std::string("e2e-secret")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  // Started again after the file the run takes last has changed: that file is sent again and nothing
  // else. Once it is in the history, the run has gone over every other file.
  const std::vector<std::string> order = listing_order();
  ASSERT_EQ(order.size(), files.size());
  const std::string last = order.back();
  const auto changed =
      std::find_if(files.begin(), files.end(), [&](const LocalFile& f) { return f.name == last; });
  const std::time_t touched = changed->mtime + 30;  // the same day folder
  timespec times[2] = {{touched, 0}, {touched, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder / last).c_str(), times, 0), 0);
  store::Json expected = history();
  expected[(folder / last).string()] = static_cast<double>(touched);
  google.clear_request_log();
  start();
  ASSERT_TRUE(wait_for([&] { return history() == expected || !running(); }, 20s)) << history().dump();
  EXPECT_TRUE(running());
  // The top, month and day folders looked up, then the day folder's files listed, and the file updated in
  // place: in one request when it is small, else through one session and the chunks of that one file.
  EXPECT_EQ(count("GET", "/drive/v3/files"), 4u);
  EXPECT_EQ(count("POST", "/upload/"), 0u);
  EXPECT_EQ(count("PATCH", "/upload/"), 1u);
  const std::size_t chunks =
      changed->bytes.size() <= drive::UPLOAD_CHUNK_SIZE
          ? 0
          : (changed->bytes.size() + drive::UPLOAD_CHUNK_SIZE - 1) / drive::UPLOAD_CHUNK_SIZE;
  EXPECT_EQ(count("PUT", "/upload/"), chunks);
  EXPECT_EQ(drive.file_count(), files.size());
  EXPECT_EQ(output().find("[sync] Error"), std::string::npos) << output();
}

TEST_F(SyncEndToEnd, KilledInTheMiddleOfABackupLosesNothingThatFinished) {
  for (int i = 0; i < 12; ++i)
    add("file" + std::to_string(i) + ".txt", "content " + std::to_string(i), MARCH_5 + i);
  // Each file's one upload request takes a while, so the program is surely killed in the middle.
  fake::Fault slow;
  slow.method = "POST";
  slow.path_prefix = "/upload/";
  slow.delay = 150ms;
  slow.times = 1000;
  google.add_fault(slow);
  start();
  ASSERT_TRUE(wait_for([&] { return drive.file_count() >= 4 || !running(); }, 20s));
  kill_program();

  const store::Json h = history();  // parses: it was never left half-written
  const std::size_t on_drive = drive.file_count();
  ASSERT_LT(on_drive, files.size());
  // What is in the history is on Drive; at most the file in flight is on Drive and not yet in the history.
  for (const auto& [key, value] : h.items()) {
    const std::string name = std::filesystem::path(key).filename().string();
    EXPECT_TRUE(drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/" + name)) << name;
  }
  EXPECT_GE(h.size() + 1, on_drive);

  google.clear_faults();
  start();
  ASSERT_TRUE(wait_for([&] { return all_backed_up() || !running(); }, 20s));
  // Nothing twice: a file repeated after the kill replaced its copy in the same day folder.
  EXPECT_EQ(drive.file_count(), files.size());
}

// The program as a user who may not read three of the files (root reads anything, so a test run as root
// starts it as "nobody"), in a folder that also holds two names that are not UTF-8 and read alike: every
// readable file is on Drive, the twins apart, and in the history; the three are named and left out.
TEST_F(SyncEndToEnd, BacksUpEveryFileItCanReadAndNamesTheOthers) {
  add("a.txt", "alpha", MARCH_5);
  add("twin\xFF.txt", "first twin", MARCH_5, "twin\xEF\xBF\xBD~fd255255.txt");
  add("twin\xFE.txt", "second twin", MARCH_5, "twin\xEF\xBF\xBD~557bf2fa.txt");
  add("report.xlsx", "cells", MARCH_5 + 60);
  add("photo.jpg", std::string(200000, 'p'), APRIL_1);
  const std::vector<std::string> locked = {"locked-1.txt", "locked-2.jpg", "locked-3.pdf"};
  for (const auto& name : locked) write_file(folder / name, "not for this user");
  for (const auto& name : {"b.txt", "c.txt"}) add(name, std::string("readable ") + name, APRIL_1 + 60);

  if (geteuid() == 0) {
    // Everything belongs to "nobody" except the three files, which stay root's and private.
    const passwd* user = getpwnam("nobody");
    const group* users = getgrnam("nogroup");
    ASSERT_TRUE(user && users);
    ASSERT_EQ(::chown(dir.path().c_str(), user->pw_uid, users->gr_gid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, users->gr_gid), 0) << entry.path();
    for (const auto& name : locked) ASSERT_EQ(::chown((folder / name).c_str(), 0, 0), 0);
    launcher = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }
  for (const auto& name : locked) std::filesystem::permissions(folder / name, std::filesystem::perms::none);
  // An X server of the test's own, which any local user may use (the test's own may want a cookie).
  PrivateX x;
  display = x.display();

  start();
  const std::string summary = "[sync] Error: 3 files could not be backed up: ";
  const std::filesystem::path journal = appdata / "Kelo_Driftkeep" / "sync_history.journal";
  ASSERT_TRUE(wait_for(
      [&] {
        return (output().find(summary) != std::string::npos && !std::filesystem::exists(journal)) ||
               !running();
      },
      20s));
  ASSERT_TRUE(running()) << "the program ended";
  EXPECT_TRUE(all_backed_up()) << drive.tree_listing();
  EXPECT_EQ(drive.file_count(), files.size());
  const store::Json h = history();
  EXPECT_EQ(h.size(), files.size());
  EXPECT_TRUE(h.contains((folder / "twin\xFF.txt").string()));
  EXPECT_TRUE(h.contains((folder / "twin\xFE.txt").string()));
  const std::string out = output();
  for (const auto& name : locked) {
    EXPECT_NE(out.find("[sync] Error: Could not read " + name + ": Permission denied\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(name, out.find(summary)), std::string::npos) << out;
  }
  EXPECT_EQ(drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/report.xlsx")->mime_type,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

// A file rewritten or replaced between two chunks of its upload (the first chunk held by the stand-in
// while the test changes the file) ends up on Drive whole and in its newest version, with the time of that
// version in the history: the program sends it again at once as an update of the same Drive file.
TEST_F(SyncEndToEnd, AFileChangedDuringItsUploadIsOnDriveWholeInItsNewestVersion) {
  const std::string old_bytes(drive::UPLOAD_CHUNK_SIZE + 4096, 'o');
  struct Case {
    const char* change;
    std::string name;
    std::string new_bytes;
    bool keeps_time;  // rewritten in place with its time put back, as cp -p and rsync -t leave it
  };
  const Case cases[] = {
      {"replaced by a new file", "replaced.bin", std::string(old_bytes.size() + 7, 'r'), false},
      {"rewritten in place", "rewritten.bin", std::string(old_bytes.size(), 'w'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    add(c.name, old_bytes, MARCH_5 + 60);
    hold_the_next_chunk();
    start();
    ASSERT_TRUE(wait_for([&] { return google.held_requests() == 1 || !running(); }, 20s));
    const std::filesystem::path path = folder / c.name;
    std::time_t mtime = MARCH_5 + 60;
    if (c.keeps_time) {
      write_file(path, c.new_bytes);
    } else {
      mtime = MARCH_5 + 120;
      write_file(folder / ".new", c.new_bytes);
      std::filesystem::rename(folder / ".new", path);
    }
    timespec times[2] = {{mtime, 0}, {mtime, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    files.back().bytes = c.new_bytes;
    files.back().mtime = mtime;
    google.release_held();
    const std::filesystem::path journal = appdata / "Kelo_Driftkeep" / "sync_history.journal";
    ASSERT_TRUE(
        wait_for([&] { return (all_backed_up() && !std::filesystem::exists(journal)) || !running(); }, 20s));
    ASSERT_TRUE(running()) << "the program ended";
    const auto entry = drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/" + c.name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, 2);  // the torn first copy, then the whole file over it
    EXPECT_EQ(drive.file_count(), files.size());
    EXPECT_EQ(output().find("[sync] Error"), std::string::npos) << output();
    kill_program();
  }
}

// A named pipe put in the place of a file during its upload never holds the program: the version that was
// read is on Drive whole, the file is named as left out, and the program goes on.
TEST_F(SyncEndToEnd, APipeSwappedInDuringAnUploadNeverHangsTheRun) {
  const std::string bytes(drive::UPLOAD_CHUNK_SIZE + 4096, 'p');
  write_file(folder / "pipe.bin", bytes);
  timespec times[2] = {{MARCH_5, 0}, {MARCH_5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder / "pipe.bin").c_str(), times, 0), 0);
  hold_the_next_chunk();
  start();
  ASSERT_TRUE(wait_for([&] { return google.held_requests() == 1 || !running(); }, 20s));
  std::filesystem::remove(folder / "pipe.bin");
  ASSERT_EQ(mkfifo((folder / "pipe.bin").c_str(), 0600), 0);
  google.release_held();
  const std::string summary = "[sync] Error: 1 file could not be backed up: pipe.bin\n";
  ASSERT_TRUE(wait_for([&] { return output().find(summary) != std::string::npos || !running(); }, 20s))
      << output();
  EXPECT_TRUE(running());
  EXPECT_FALSE(history().contains((folder / "pipe.bin").string()));
  EXPECT_TRUE(drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/pipe.bin") == bytes);
}

// The program started in a mount namespace of its own, where the application folder is a full or a
// read-only file system: the run ends through the error path with the cause, and what went to Drive stays.
TEST_F(SyncEndToEnd, AFullOrReadOnlyApplicationFolderEndsTheRunWithTheCause) {
  const std::vector<std::string> unshare =
      geteuid() == 0
          ? std::vector<std::string>{"unshare", "--mount", "--propagation", "private"}
          : std::vector<std::string>{"unshare", "--map-root-user", "--mount", "--propagation", "private"};
  {
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs tmpfs \"$0\"", dir.path().string()});
    Child child(probe, {}, dir / "probe.txt");
    const auto code = child.wait_exit(20s);
    if (code != 0) GTEST_SKIP() << "no mount namespace here: " << read_file(dir / "probe.txt");
  }
  add("a.txt", "alpha", MARCH_5);
  add("b.txt", "bravo", MARCH_5);
  const std::filesystem::path app = appdata / "Kelo_Driftkeep";
  const std::filesystem::path stage = dir / "stage";
  std::filesystem::create_directories(stage);
  for (const char* name : {"kelo_settings.json", "token.json"})
    std::filesystem::copy_file(app / name, stage / name);
  struct Case {
    const char* what;
    std::string script;
    std::string cause;
  } cases[] = {
      {"full",
       "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$APP\" && cp -a \"$STAGE\"/. \"$APP\"/ && "
       "(dd if=/dev/zero of=\"$APP/filler\" bs=1k 2>/dev/null; true) && exec \"$@\"",
       "No space left on device"},
      {"read-only", "mount --bind \"$APP\" \"$APP\" && mount -o remount,bind,ro \"$APP\" && exec \"$@\"",
       "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    google.clear_request_log();
    launcher = unshare;
    launcher.insert(launcher.end(),
                    {"env", "APP=" + app.string(), "STAGE=" + stage.string(), "sh", "-c", c.script, "sh"});
    std::filesystem::remove(dir / "output.txt");
    start();
    const std::string error = "[sync] Error: The backup history could not be saved: " + c.cause + "\n";
    ASSERT_TRUE(wait_for([&] { return output().find(error) != std::string::npos || !running(); }, 30s))
        << output();
    EXPECT_TRUE(running());
    EXPECT_EQ(output().find("Sync Complete"), std::string::npos);
    EXPECT_GE(drive.file_count(), 1u);  // the file sent before the history failed stays on Drive
    kill_program();
  }
}

}  // namespace
}  // namespace kelo::testing
