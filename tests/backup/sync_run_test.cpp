// Whole sync runs against the local Google stand-in with real files: the Drive tree, the bytes, the history
// file and the exact messages, in order; updates and new day folders; odd names and folders; pausing inside
// an upload; errors and what stays in the history.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "backup/history.h"
#include "sync_fixture.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string GREEN = "#198754";
const std::string RED = "#dc3545";
const std::string YELLOW = "#ffc107";
const std::string ESTABLISHING = msg(0, "Establishing connection...");
const std::string DAY_PATH = "Kelo_Driftkeep_Backups/March 2026/05.03.2026/";
const std::time_t MARCH_5_NOON = utc(2026, 3, 5, 12, 0);

// Names in the order the file system lists them, read straight with readdir.
std::vector<std::string> readdir_order(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

class SyncRunTest : public SyncFixture {};

TEST_F(SyncRunTest, BacksUpIntoTopMonthAndDayFoldersThenSkipsEveryUnchangedFile) {
  add_file("a.txt", "alpha", MARCH_5_NOON, 123456789);
  add_file("b.txt", "bravo bravo", MARCH_5_NOON + 60, 999999999);
  add_file("c.txt", "", MARCH_5_NOON + 120, 1);

  EXPECT_THAT(run(), ElementsAre(ESTABLISHING,
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)"), "reset"));
  EXPECT_EQ(drive.content_at(DAY_PATH + "a.txt"), "alpha");
  EXPECT_EQ(drive.content_at(DAY_PATH + "b.txt"), "bravo bravo");
  EXPECT_EQ(drive.content_at(DAY_PATH + "c.txt"), "");
  EXPECT_EQ(drive.file_count(), 3u);
  EXPECT_EQ(drive.folder_count(), 3u);
  // Three folders looked up and created once each; the day folder is new, so nothing needs looking up in
  // it. Ids for new files come a thousand to a request, and each small file goes up in one request.
  EXPECT_EQ(google.request_log().size(), 3u * 2 + 1u + 3u);
  EXPECT_EQ(requests("GET", "/drive/v3/files/generateIds").size(), 1u);
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 3u);

  // The history holds every file under its full path with the exact double read from the file system.
  store::Json h = history();
  ASSERT_EQ(h.size(), 3u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string key = (folder / name).string();
    ASSERT_TRUE(h.contains(key)) << key;
    EXPECT_EQ(h[key].get<double>(), backup::modification_time(key)) << key;
  }

  // Unchanged files cost no Drive request at all, and the folders come from the cache.
  google.clear_request_log();
  const std::vector<std::string> order = readdir_order(folder);
  EXPECT_THAT(run(),
              ElementsAre(ESTABLISHING, msg(33, "Skipping (1/3): " + order[0]),
                          msg(66, "Skipping (2/3): " + order[1]), msg(100, "Skipping (3/3): " + order[2]),
                          ui_line(100, GREEN, "✅ Up to date! (Skipped all 3 files)"), "reset"));
  EXPECT_TRUE(google.request_log().empty());
}

// Through the window's progress post (where a message takes the place of one not drawn yet), a long run
// of unchanged files need not make a message per file, but what it shows is in order and ends with the
// last file's, then the summary.
TEST_F(SyncRunTest, ThroughTheProgressPostUnchangedFilesEndWithTheLastOnesMessage) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) add_file("f" + std::to_string(i) + ".txt", "x", MARCH_5_NOON + i);
  ASSERT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 300, Skipped: 0)"));
  const std::size_t before = ui.log().size();
  backup::SyncContext ctx = context();
  ctx.post_progress = [this](std::function<void()> fn) { ui.post(std::move(fn)); };
  backup::run_sync(ctx);
  ui.drain();
  const std::vector<std::string> all = ui.log();
  const std::vector<std::string> shown(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const std::vector<std::string> order = readdir_order(folder);
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.front(), ESTABLISHING);
  EXPECT_EQ(shown[shown.size() - 3], msg(100, "Skipping (300/300): " + order.back()));
  EXPECT_EQ(shown[shown.size() - 2], ui_line(100, GREEN, "✅ Up to date! (Skipped all 300 files)"));
  EXPECT_EQ(shown.back(), "reset");
  int last = 0;
  for (std::size_t i = 1; i + 2 < shown.size(); ++i) {
    const std::string prefix = "Skipping (";
    const std::size_t at = shown[i].find(prefix);
    ASSERT_NE(at, std::string::npos) << shown[i];
    const int position = std::stoi(shown[i].substr(at + prefix.size()));
    EXPECT_GT(position, last) << shown[i];
    const int pct =
        static_cast<int>(static_cast<double>(position) / kFiles * 100);  // as the run works it out
    EXPECT_EQ(shown[i], msg(pct, "Skipping (" + std::to_string(position) +
                                     "/300): " + order[static_cast<std::size_t>(position - 1)]));
    last = position;
  }
}

TEST_F(SyncRunTest, ListsInFileSystemOrderAndCountsOnlyFiles) {
  for (int i = 0; i < 12; ++i) add_file("f" + std::to_string(i * 7 % 12) + ".bin", "x", MARCH_5_NOON);
  std::filesystem::create_directory(folder / "sub");
  std::vector<std::string> expected;
  for (const auto& name : readdir_order(folder))
    if (name != "sub") expected.push_back(name);
  EXPECT_EQ(backup::list_backup_files(folder), expected);
}

TEST_F(SyncRunTest, ChangeOnTheSameDayUpdatesTheDriveFileAndAnotherDayCreatesANewOne) {
  // Just over one chunk, so the upload reports its progress once with its action text.
  const std::string first(drive::UPLOAD_CHUNK_SIZE + 1024, 'a');
  add_file("big.bin", first, MARCH_5_NOON);
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING, msg(99, "Uploading (05.03.2026) (1/1): big.bin"),
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  const auto original = drive.find(DAY_PATH + "big.bin");
  ASSERT_TRUE(original);

  const std::string second(drive::UPLOAD_CHUNK_SIZE + 1024, 'b');
  add_file("big.bin", second, MARCH_5_NOON + 3600, 5);
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING, msg(99, "Updating (05.03.2026) (1/1): big.bin"),
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  const auto updated = drive.find(DAY_PATH + "big.bin");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, original->id);
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(drive.content(updated->id), second);
  EXPECT_EQ(drive.file_count(), 1u);

  const std::string third = "small now";
  add_file("big.bin", third, utc(2026, 4, 1, 9, 30));
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING,
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/April 2026/01.04.2026/big.bin"), third);
  EXPECT_EQ(drive.content(original->id), second);  // the older day keeps its copy
  EXPECT_EQ(drive.file_count(), 2u);

  store::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[(folder / "big.bin").string()].get<double>(), static_cast<double>(utc(2026, 4, 1, 9, 30)));
}

// Drive's pages may come empty before the end of a list: the folders and the file already there are still
// found, so there is no second folder and no second copy.
TEST_F(SyncRunTest, EmptyFirstPagesOfALookupFindWhatIsThere) {
  const std::string day = drive.add_folder(
      "05.03.2026", drive.add_folder("March 2026", drive.add_folder(backup::BACKUP_TOP_FOLDER)));
  const std::string id = drive.add_file("a.txt", day, "old");
  drive.set_list_pages(1, 2);
  add_file("a.txt", "new", MARCH_5_NOON);
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING,
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  EXPECT_EQ(drive.folder_count(), 3u);
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_EQ(drive.content(id), "new");
}

// A day folder that was there before the run is listed once, all its pages, and every file's same-name
// question is answered from that listing: a file listed on the second page is updated, not copied.
TEST_F(SyncRunTest, TheDayFolderIsListedOnceAndAFileOnItsSecondPageIsUpdated) {
  const std::string day = drive.add_folder(
      "05.03.2026", drive.add_folder("March 2026", drive.add_folder(backup::BACKUP_TOP_FOLDER)));
  drive.add_file("x1.txt", day, "other");
  drive.add_file("x2.txt", day, "other");
  const std::string id = drive.add_file("a.txt", day, "old");
  drive.set_list_pages(2);
  add_file("a.txt", "new", MARCH_5_NOON);
  add_file("b.txt", "bravo", MARCH_5_NOON);
  add_file("c.txt", "charlie", MARCH_5_NOON);
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)"));
  EXPECT_EQ(drive.content(id), "new");
  EXPECT_EQ(drive.entry(id)->version, 2);
  EXPECT_EQ(drive.content_at(DAY_PATH + "b.txt"), "bravo");
  EXPECT_EQ(drive.file_count(), 5u);
  // Two pages for the day folder's files, and none of them asked again for the other two files.
  std::size_t day_listings = 0;
  for (const auto& r : requests("GET", "/drive/v3/files"))
    day_listings += url_decode(r.query).rfind("q='" + day + "' in parents and trashed = false", 0) == 0;
  EXPECT_EQ(day_listings, 2u);
}

// The listing is searched by the exact name: a Drive file whose name differs only in case is another
// file's copy, and two local files whose names differ only in case each keep a Drive file of their own.
TEST_F(SyncRunTest, NamesThatDifferOnlyInCaseKeepDriveFilesOfTheirOwn) {
  const std::string day = drive.add_folder(
      "05.03.2026", drive.add_folder("March 2026", drive.add_folder(backup::BACKUP_TOP_FOLDER)));
  const std::string report = drive.add_file("Report.TXT", day, "old");
  add_file("report.txt", "new report", MARCH_5_NOON);
  add_file("Ärger.txt", "first", MARCH_5_NOON);
  add_file("äRGER.txt", "second", MARCH_5_NOON);
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)"));
  EXPECT_EQ(drive.content(report), "old");
  EXPECT_EQ(drive.file_count(), 4u);
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"report.txt", "new report"}, {"Ärger.txt", "first"}, {"äRGER.txt", "second"}}) {
    SCOPED_TRACE(name);
    std::optional<kelo::fake::DriveEntry> copy;
    for (const auto& e : drive.entries())
      if (!e.is_folder() && e.name == name) copy = e;
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->version, 1);
    EXPECT_EQ(drive.content(copy->id), content);
  }
}

TEST_F(SyncRunTest, NamesWithQuotesAndBackslashesAreFoundAndUpdatedExactly) {
  const std::vector<std::string> names = {"it's.txt", "back\\slash' and 'or' name = 'x.txt", "dé'jà vu.txt"};
  for (const auto& n : names) add_file(n, "one", MARCH_5_NOON);
  // A decoy whose name a broken query might match.
  ASSERT_EQ(run().back(), "reset");
  const auto day = drive.find(DAY_PATH.substr(0, DAY_PATH.size() - 1));
  ASSERT_TRUE(day);
  drive.add_file("it", day->id, "decoy");

  for (const auto& n : names) add_file(n, "two: " + n, MARCH_5_NOON + 10);
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)"));
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto entry = drive.find(DAY_PATH + n);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, 2);
    EXPECT_EQ(drive.content(entry->id), "two: " + n);
  }
  EXPECT_EQ(drive.content_at(DAY_PATH + "it"), "decoy");
  EXPECT_EQ(drive.file_count(), 4u);
}

// Two names that differ only in bytes that are not UTF-8: each is read under its real name, kept in the
// history byte for byte (written \udcXX) and sent to a Drive file of its own, readable with U+FFFD and a
// tag from the raw name; the next run skips both.
TEST_F(SyncRunTest, NamesThatAreNotUtf8AndReadAlikeAreTwoDriveFilesAndTwoHistoryEntries) {
  add_file("a\xFF.txt", "first twin", MARCH_5_NOON);
  add_file("a\xFE.txt", "second twin", MARCH_5_NOON);
  const std::string ff = "a\xEF\xBF\xBD~c7455079.txt", fe = "a\xEF\xBF\xBD~a8208e22.txt";
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 2, Skipped: 0)"));
  EXPECT_EQ(drive.content_at(DAY_PATH + ff), "first twin");
  EXPECT_EQ(drive.content_at(DAY_PATH + fe), "second twin");
  EXPECT_EQ(drive.file_count(), 2u);

  const std::string text = read_file(store::sync_history_file());
  EXPECT_NE(text.find("/a\\udcff.txt\": "), std::string::npos) << text;
  EXPECT_NE(text.find("/a\\udcfe.txt\": "), std::string::npos) << text;
  const store::Json h = history();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_TRUE(h.contains((folder / "a\xFF.txt").string()));
  EXPECT_TRUE(h.contains((folder / "a\xFE.txt").string()));

  google.clear_request_log();
  const std::vector<std::string> order = readdir_order(folder);
  const auto shown = [&](const std::string& raw) { return raw == "a\xFF.txt" ? ff : fe; };
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING, msg(50, "Skipping (1/2): " + shown(order[0])),
                                 msg(100, "Skipping (2/2): " + shown(order[1])),
                                 ui_line(100, GREEN, "✅ Up to date! (Skipped all 2 files)"), "reset"));
  EXPECT_TRUE(google.request_log().empty());
  EXPECT_EQ(read_file(store::sync_history_file()), text);
}

// Drive keeps each file as the type its name says, so that it can show and open it.
TEST_F(SyncRunTest, EachFileIsStoredAsTheTypeItsNameSays) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"IMG_0001.JPG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"scan.pdf", "application/pdf"},
      {"data.kelo-unknown", "application/octet-stream"},
      {"Makefile-like", "application/octet-stream"},
  };
  for (const auto& c : cases) add_file(c.name, c.name, MARCH_5_NOON);
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 6, Skipped: 0)"));
  for (const auto& c : cases) {
    const auto entry = drive.find(DAY_PATH + c.name);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->mime_type, c.type) << c.name;
  }
  // A new version of a file is sent as the same type.
  add_file("budget.xlsx", "second version", MARCH_5_NOON + 60);
  google.clear_request_log();
  EXPECT_EQ(run().back(), "reset");
  const auto updates = requests("PATCH", "/upload/");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(url_decode(updates[0].query).find("uploadType=multipart"), std::string::npos);
  EXPECT_EQ(drive.find(DAY_PATH + "budget.xlsx")->mime_type, cases[0].type);
}

TEST_F(SyncRunTest, FolderOfSubfoldersAndBrokenLinksIsEmpty) {
  std::filesystem::create_directories(folder / "sub" / "deeper");
  write_file(folder / "sub" / "inside.txt", "not backed up");
  std::filesystem::create_symlink(folder / "gone.txt", folder / "broken-link");
  std::filesystem::create_directory_symlink(folder / "sub", folder / "link-to-dir");
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING, ui_line(100, YELLOW, "⚠️ Folder is empty!"), "reset"));
  EXPECT_EQ(drive.file_count(), 0u);
}

TEST_F(SyncRunTest, LinkToAFileIsBackedUpWithTheTargetsTime) {
  TempDir elsewhere;
  write_file(elsewhere / "target.txt", "through a link");
  set_mtime(elsewhere / "target.txt", MARCH_5_NOON, 250000000);
  std::filesystem::create_symlink(elsewhere / "target.txt", folder / "link.txt");
  std::filesystem::create_directory(folder / "sub");
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
  EXPECT_EQ(drive.content_at(DAY_PATH + "link.txt"), "through a link");
  EXPECT_EQ(history()[(folder / "link.txt").string()].get<double>(), MARCH_5_NOON + 0.25);
}

TEST_F(SyncRunTest, MissingFolderIsReportedAfterTheTopFolderIsMade) {
  folder_text = (dir / "no such folder").string();
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING, ui_line(0, RED, "Error: Folder not found!"), "reset"));
  EXPECT_TRUE(drive.find("Kelo_Driftkeep_Backups"));
  EXPECT_FALSE(std::filesystem::exists(store::sync_history_file()));
}

TEST_F(SyncRunTest, FolderTextEndingInASlashGivesTheSameKeys) {
  add_file("a.txt", "alpha", MARCH_5_NOON);
  folder_text = folder.string() + "/";
  run();
  EXPECT_TRUE(history().contains((folder / "a.txt").string()));
}

TEST_F(SyncRunTest, HistoryOfAnEarlierVersionKeepsItsEntriesAndOrder) {
  add_file("kept.txt", "unchanged", MARCH_5_NOON, 123456000);
  add_file("new.txt", "fresh", MARCH_5_NOON);
  const std::string kept = (folder / "kept.txt").string();
  // As Python's json.dump wrote it: other folders' entries first, floats in their shortest form.
  write_file(store::sync_history_file(), "{\"/old/place/x.jpg\": 1700000000.5, \"" + kept +
                                             "\": " + store::dump_json(backup::modification_time(kept)) +
                                             ", \"/old/place/caf\\u00e9.jpg\": 1600000000.25}");
  const std::vector<std::string> log = run();
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("Skipping")));
  EXPECT_EQ(log.at(log.size() - 2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"));
  EXPECT_EQ(drive.file_count(), 1u);
  std::vector<std::string> keys;
  const store::Json h = history();
  for (const auto& [key, value] : h.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("/old/place/x.jpg", kept, "/old/place/café.jpg", (folder / "new.txt").string()));
}

TEST_F(SyncRunTest, ChangedTimeInTheHistoryLeadsToAnUploadAndReplacesTheEntry) {
  add_file("a.txt", "alpha", MARCH_5_NOON, 500);
  const std::string key = (folder / "a.txt").string();
  const double now = backup::modification_time(key);
  // One nanosecond apart is apart: the test is exact equality, not closeness.
  write_file(store::sync_history_file(), "{\"" + key + "\": " + store::dump_json(now - 1e-6) + "}");
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
  EXPECT_EQ(history()[key].get<double>(), now);
}

// A time that moved back (a file restored from a copy, a clock put right) is a change like any other: the
// file is sent again, as an update of its copy in the same day folder, and the older time recorded.
TEST_F(SyncRunTest, FileWhoseTimeMovedBackIsSentAgain) {
  add_file("a.txt", "alpha", MARCH_5_NOON + 3600, 700);
  const std::string key = (folder / "a.txt").string();
  run();
  const auto first = drive.find(DAY_PATH + "a.txt");
  ASSERT_TRUE(first);
  add_file("a.txt", "older alpha", MARCH_5_NOON, 600);
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING,
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  EXPECT_EQ(drive.content(first->id), "older alpha");
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_EQ(history()[key].get<double>(), backup::modification_time(key));
  EXPECT_LT(history()[key].get<double>(), static_cast<double>(MARCH_5_NOON + 1));
}

// A history that cannot be kept ends the run through the error path with the cause; what is on Drive
// stays, and no "Sync Complete!" claims otherwise.
TEST_F(SyncRunTest, HistoryThatCannotBeSavedEndsTheRunWithTheCause) {
  add_file("one.txt", "1", MARCH_5_NOON);
  add_file("two.txt", "2", MARCH_5_NOON);
  const fs::path app_dir = store::get_appdata_dir();
  fs::permissions(app_dir, fs::perms::owner_read | fs::perms::owner_exec);
  ::testing::internal::CaptureStdout();
  std::vector<std::string> log;
  {
    NoReadOverride as_a_user;
    log = run();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  fs::permissions(app_dir, fs::perms::owner_all);
  const std::string error = "The backup history could not be saved: Permission denied";
  EXPECT_THAT(log, ElementsAre(ESTABLISHING, ui_line(0, RED, "Error: " + error.substr(0, 40) + ".."),
                               "box Google API Error | An error occurred during sync:\n\n" + error, "reset"));
  EXPECT_THAT(console, HasSubstr("[sync] Error: " + error + "\n"));
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_FALSE(fs::exists(store::sync_history_file()));
}

// A damaged history is kept aside and the run goes on: every file is sent again, as an update of its copy.
TEST_F(SyncRunTest, DamagedHistoryIsKeptAsideAndEveryFileIsSentAgainAsAnUpdate) {
  add_file("one.txt", "1", MARCH_5_NOON);
  add_file("two.txt", "2", MARCH_5_NOON);
  run();
  const std::string damaged = "{\"" + (folder / "one.txt").string() + "\": 17";
  write_file(store::sync_history_file(), damaged);
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(run(), ElementsAre(ESTABLISHING,
                                 ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 2, Skipped: 0)"), "reset"));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("[history] The backup history " + store::sync_history_file().string() +
                                 " cannot be read: it is kept as sync_history.json.damaged"));
  EXPECT_EQ(read_file(backup::damaged_history_file()), damaged);
  EXPECT_EQ(drive.file_count(), 2u);
  for (const auto& entry : drive.entries())
    if (!entry.is_folder()) {
      EXPECT_EQ(entry.version, 2) << entry.name;
    }
  EXPECT_EQ(history().size(), 2u);
}

// A file replaced or rewritten between its chunks would be on Drive as the old file's start and the new
// file's rest. The change is seen once the last chunk is read, and the file is sent again at once as an
// update of the same Drive file: its newest version is on Drive, and its time is the one read before
// that version was read. A pipe put in its place leaves the last whole version on Drive and the file out.
TEST_F(SyncRunTest, FileThatChangesBetweenItsChunksIsSentAgainWhole) {
  const std::string old_bytes(drive::UPLOAD_CHUNK_SIZE + 1024, 'o');
  const std::string new_bytes = std::string(drive::UPLOAD_CHUNK_SIZE + 1024, 'n');
  const std::time_t later = MARCH_5_NOON + 600;
  const struct {
    const char* change;
    std::function<void(const fs::path&)> make;
    std::string expected;  // on Drive after the run
    std::time_t mtime;     // in the history after the run
  } cases[] = {
      {"a new file renamed over it",
       [&](const fs::path& p) {
         write_file(p.string() + ".tmp", new_bytes + "!");
         set_mtime(p.string() + ".tmp", later);
         fs::rename(p.string() + ".tmp", p);
       },
       new_bytes + "!", later},
      {"rewritten in place, its time put back (cp -p, rsync -t)",
       [&](const fs::path& p) {
         write_file(p, new_bytes);
         set_mtime(p, MARCH_5_NOON);
       },
       new_bytes, MARCH_5_NOON},
      {"grown in place",
       [&](const fs::path& p) {
         std::FILE* f = std::fopen(p.c_str(), "ab");
         std::fputs("more", f);
         std::fclose(f);
         set_mtime(p, later);
       },
       old_bytes + "more", later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove_all(store::get_appdata_dir() / "sync_history.json");
    const fs::path path = add_file("big.bin", old_bytes, MARCH_5_NOON);
    bool changed = false;
    ui.immediate = true;
    ui.on_update = [&](int, const std::string& text, const std::string&) {
      if (!changed && (text.rfind("Uploading", 0) == 0 || text.rfind("Updating", 0) == 0)) {
        changed = true;
        c.make(path);
      }
    };
    const std::vector<std::string> log = run();
    ui.on_update = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(log.at(log.size() - 2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
    EXPECT_TRUE(drive.content_at(DAY_PATH + "big.bin") == c.expected);
    EXPECT_EQ(drive.file_count(), 1u);
    EXPECT_EQ(history()[path.string()].get<double>(), static_cast<double>(c.mtime));
    // The next run has nothing to send.
    EXPECT_EQ(run().at(2), ui_line(100, GREEN, "✅ Up to date! (Skipped all 1 files)"));
  }

  // A pipe: the run never waits on it; the version on Drive is the whole old one, and the file is left out.
  fs::remove_all(store::get_appdata_dir() / "sync_history.json");
  const fs::path path = add_file("big.bin", old_bytes, MARCH_5_NOON);
  ui.on_update = [&](int, const std::string& text, const std::string&) {
    if (text.rfind("Updating", 0) == 0 && !fs::is_fifo(path)) {
      fs::remove(path);
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
  };
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> log = run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.at(log.size() - 3), ui_line(0, RED, "Error: 1 file could not be backed up: big.bin"));
  EXPECT_THAT(console, HasSubstr("[sync] Error: Could not read big.bin: it is no longer a regular file\n"));
  EXPECT_TRUE(drive.content_at(DAY_PATH + "big.bin") == old_bytes);
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_FALSE(fs::exists(store::sync_history_file()));
}

// A file that keeps changing is sent a few times and then left out, named, and not recorded: the next run
// sends it again, as an update.
TEST_F(SyncRunTest, FileThatKeepsChangingIsLeftOutAndTheNextRunSendsIt) {
  const fs::path path = add_file("log.bin", std::string(drive::UPLOAD_CHUNK_SIZE + 10, 'a'), MARCH_5_NOON);
  add_file("other.txt", "other", MARCH_5_NOON);
  int changes = 0;
  ui.immediate = true;
  ui.on_update = [&](int, const std::string& text, const std::string&) {
    if (text.find("log.bin") != std::string::npos &&
        (text.rfind("Uploading", 0) == 0 || text.rfind("Updating", 0) == 0)) {
      ++changes;
      write_file(path, std::string(drive::UPLOAD_CHUNK_SIZE + 10, static_cast<char>('a' + changes)));
      set_mtime(path, MARCH_5_NOON + changes);
    }
  };
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> log = run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ui.on_update = nullptr;
  EXPECT_EQ(changes, 4);  // sent once and again three times
  const std::string error = "log.bin changed while it was being sent";
  EXPECT_THAT(log, ::testing::Contains(ui_line(0, RED, "Error: 1 file could not be backed up: log.bin")));
  EXPECT_THAT(log,
              ::testing::Contains("box Google API Error | An error occurred during sync:\n\n1 file could "
                                  "not be backed up:\n\n" +
                                  error));
  EXPECT_THAT(console, HasSubstr("[sync] Error: " + error + "\n"));
  EXPECT_FALSE(history().contains(path.string()));
  EXPECT_TRUE(history().contains((folder / "other.txt").string()));
  EXPECT_EQ(drive.file_count(), 2u);

  const std::vector<std::string> next = run();
  EXPECT_EQ(next.at(next.size() - 2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"));
  EXPECT_TRUE(drive.content_at(DAY_PATH + "log.bin") == read_file(path));
  EXPECT_EQ(drive.file_count(), 2u);
  EXPECT_EQ(history()[path.string()].get<double>(), static_cast<double>(MARCH_5_NOON + 4));
}

// A change after the last byte was read is not this run's: Drive holds the version that was read, whole,
// and the history keeps the time read before it, so the next run sends the change.
TEST_F(SyncRunTest, ChangeAfterTheLastChunkIsSentByTheNextRun) {
  const fs::path path = add_file("a.txt", "first", MARCH_5_NOON);
  // An update (the file is on Drive already), so that the only files.get is the one for the checksum.
  drive.add_file(
      "a.txt",
      drive.add_folder("05.03.2026",
                       drive.add_folder("March 2026", drive.add_folder(backup::BACKUP_TOP_FOLDER))),
      "on Drive before");
  drive.hide_md5(1);  // so the run asks for the checksum, and the file changes meanwhile
  fake::Fault hold;
  hold.method = "GET";
  hold.path_prefix = "/drive/v3/files/";
  hold.hold = true;
  hold.delay = std::chrono::seconds(60);
  google.add_fault(hold);
  std::thread changer([&] {
    while (google.held_requests() == 0 && google.pending_faults() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write_file(path, "second");
    set_mtime(path, MARCH_5_NOON + 60);
    google.release_held();
  });
  const std::vector<std::string> log = run();
  changer.join();
  EXPECT_EQ(log.at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
  EXPECT_EQ(drive.content_at(DAY_PATH + "a.txt"), "first");
  EXPECT_EQ(history()[path.string()].get<double>(), static_cast<double>(MARCH_5_NOON));
  EXPECT_EQ(run().at(1), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
  EXPECT_EQ(drive.content_at(DAY_PATH + "a.txt"), "second");
  EXPECT_EQ(drive.file_count(), 1u);
}

// The zone is set before the stand-in's threads start, and the run reads it when it begins.
class SyncRunEastOfUtc : public SyncRunTest {
 protected:
  ScopedEnv east{"TZ", "CET-1"};
};

TEST_F(SyncRunEastOfUtc, LateEveningUtcLandsInTheNextDay) {
  add_file("night.txt", "23:30 UTC", utc(2026, 3, 4, 23, 30));
  add_file("month-end.txt", "23:30 UTC", utc(2026, 3, 31, 23, 30));
  run();
  EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/night.txt"), "23:30 UTC");
  EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/April 2026/01.04.2026/month-end.txt"), "23:30 UTC");
}

TEST_F(SyncRunTest, CredentialFailuresStopBeforeAnyDriveRequest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // the start of the status text
    std::string console;  // the start of the run's console line, when it leaves one
  };
  const Case cases[] = {
      {"no token file", [] { std::filesystem::remove(store::token_file()); }, "Authentication required...",
       ""},
      // An unreadable sign-in is also said on the console and in the log, where it can be looked up later.
      {"damaged token file", [] { write_file(store::token_file(), "{\"token\": "); },
       "Token read error: ", "[sync] Error: Token read error: token file does not hold valid JSON\n"},
      {"expired, refresh refused",
       [this] {
         write_file(store::token_file(),
                    R"({"token": "old", "refresh_token": "1//r", "token_uri": ")" + oauth.token_uri() +
                        R"(", "client_id": "c", "client_secret": "s", "expiry": "2020-01-01T00:00:00Z"})");
       },
       "Token refresh failed. Please reconnect.", ""},
  };
  add_file("a.txt", "alpha", MARCH_5_NOON);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ::testing::internal::CaptureStdout();
    const std::vector<std::string> log = run();
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0], ::testing::StartsWith(ui_line(0, RED, c.message)));
    EXPECT_EQ(log[1], "reset");
    if (c.console.empty())
      EXPECT_EQ(console.find("[sync]"), std::string::npos) << console;
    else
      EXPECT_THAT(console, HasSubstr(c.console));
  }
  for (const auto& r : google.request_log()) EXPECT_EQ(r.path, "/token");
}

// Drive's error texts read "Drive API 400 badRequest: {message}"; the message is chosen so the whole text
// has 40 or 41 characters, with two-byte letters so that bytes and characters differ.
TEST_F(SyncRunTest, ErrorTextsOfFortyCharactersShowWholeAndLongerOnesAreCut) {
  const std::string prefix = "Drive API 400 badRequest: ";  // 26 characters
  add_file("a.txt", "alpha", MARCH_5_NOON);
  for (int length : {40, 41}) {
    SCOPED_TRACE(length);
    std::string message;
    for (int i = 26; i < length; ++i) message += "ä";
    fake::Fault fault;
    fault.method = "GET";
    fault.path_prefix = "/drive/v3/files";
    fault.status = 400;
    fault.body = fake::FakeGoogle::error_json(400, "badRequest", message);
    google.add_fault(fault);
    ::testing::internal::CaptureStdout();
    const std::vector<std::string> log = run();
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string full = prefix + message;
    const std::string shown = length == 40 ? full : prefix + message.substr(0, 2 * 14) + "..";
    EXPECT_THAT(log,
                ElementsAre(ESTABLISHING, ui_line(0, RED, "Error: " + shown),
                            "box Google API Error | An error occurred during sync:\n\n" + full, "reset"));
    EXPECT_THAT(console, HasSubstr("[sync] Error: " + full + "\n"));
  }
}

TEST_F(SyncRunTest, PermanentErrorEndsWithTheBoxAndKeepsTheFilesAlreadyDone) {
  add_file("one.txt", "1", MARCH_5_NOON);
  add_file("two.txt", "2", MARCH_5_NOON);
  add_file("three.txt", "3", MARCH_5_NOON);
  const std::vector<std::string> order = readdir_order(folder);
  fake::Fault quota;
  quota.method = "POST";
  quota.path_prefix = "/upload/drive/v3/files";
  quota.skip = 1;
  quota.status = 403;
  quota.body = fake::FakeGoogle::error_json(403, "storageQuotaExceeded",
                                            "The user's Drive storage quota has been exceeded.");
  google.add_fault(quota);

  ::testing::internal::CaptureStdout();
  const std::vector<std::string> log = run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string error =
      "Drive API 403 storageQuotaExceeded: The user's Drive storage quota has been exceeded.";
  EXPECT_THAT(log, ElementsAre(ESTABLISHING, ui_line(0, RED, "Error: " + error.substr(0, 40) + ".."),
                               "box Google API Error | An error occurred during sync:\n\n" + error, "reset"));
  EXPECT_EQ(console, "[sync] Error: " + error + "\n");
  EXPECT_THAT(console + ::testing::PrintToString(log), Not(HasSubstr(SYNC_TOKEN)));

  store::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.contains((folder / order[0]).string()));
  EXPECT_EQ(drive.file_count(), 1u);

  // The next run sends only what is missing.
  EXPECT_EQ(run().at(2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 2, Skipped: 1)"));
  EXPECT_EQ(drive.file_count(), 3u);
}

// The first listed file is unchanged, so its "Skipping" message is the last thing the run posts before it
// turns to the second file; the tests act on that message (posted calls run at once on the run's thread).
class SecondFileTest : public SyncRunTest {
 protected:
  void SetUp() override {
    SyncRunTest::SetUp();
    add_file("a.txt", "alpha", MARCH_5_NOON);
    add_file("b.txt", "bravo", MARCH_5_NOON);
    order = readdir_order(folder);
    first = (folder / order[0]).string();
    second = (folder / order[1]).string();
    write_file(store::sync_history_file(),
               "{\"" + first + "\": " + store::dump_json(backup::modification_time(first)) + "}");
    ui.immediate = true;
  }
  std::vector<std::string> order;
  std::string first, second;
};

// A file that is gone, or is a named pipe or a folder now, when its turn comes is left out and named; the
// pipe does not hold the run.
TEST_F(SecondFileTest, FileThatChangesAfterTheListingIsLeftOutAndNamedAtTheEnd) {
  const struct {
    const char* change;
    std::function<void(const std::string&)> make;
    std::string cause;
  } cases[] = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "No such file or directory"},
      {"pipe",
       [](const std::string& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       "it is no longer a regular file"},
      {"folder",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "it is no longer a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    std::filesystem::remove_all(second);
    write_file(second, "bravo");
    ui.on_update = [&](int, const std::string& text, const std::string&) {
      if (text.rfind("Skipping", 0) == 0) c.make(second);
    };
    const std::size_t before = ui.log().size();
    ::testing::internal::CaptureStdout();
    run();
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> all = ui.log();
    const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::string error = "Could not read " + order[1] + ": " + c.cause;
    const std::string summary = "1 file could not be backed up: " + order[1];
    EXPECT_THAT(log,
                ElementsAre(ESTABLISHING, msg(50, "Skipping (1/2): " + order[0]),
                            ui_line(0, RED, "Error: " + backup::shorten_error(summary)),
                            "box Google API Error | An error occurred during sync:\n\n1 file could not be "
                            "backed up:\n\n" +
                                error,
                            "reset"));
    EXPECT_EQ(console, "[sync] Error: " + error + "\n[sync] Error: " + summary + "\n");
    EXPECT_EQ(drive.file_count(), 0u);
  }
}

// Three files that cannot be read (permission denied) among readable ones: every readable file is backed
// up and in the history, the three cost no upload, are named one by one on the console and together at
// the end; once readable again, the next run sends just them.
TEST_F(SyncRunTest, UnreadableFilesAreLeftOutAndEveryOtherFileIsBackedUp) {
  const std::vector<std::string> unreadable = {"b.txt", "d.txt", "f.txt"};
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"})
    add_file(name, std::string("content of ") + name, MARCH_5_NOON);
  for (const auto& name : unreadable)
    std::filesystem::permissions(folder / name, std::filesystem::perms::none);
  std::vector<std::string> failed;
  for (const auto& name : readdir_order(folder))
    if (std::find(unreadable.begin(), unreadable.end(), name) != unreadable.end()) failed.push_back(name);

  ::testing::internal::CaptureStdout();
  std::vector<std::string> log;
  {
    NoReadOverride as_a_user;
    log = run();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string summary =
      "3 files could not be backed up: " + failed[0] + ", " + failed[1] + ", " + failed[2];
  std::string lines, details;
  for (const auto& name : failed) {
    lines += "[sync] Error: Could not read " + name + ": Permission denied\n";
    details += "\nCould not read " + name + ": Permission denied";
  }
  EXPECT_EQ(console, lines + "[sync] Error: " + summary + "\n");
  EXPECT_THAT(log,
              ElementsAre(ESTABLISHING, ui_line(0, RED, "Error: " + backup::shorten_error(summary)),
                          "box Google API Error | An error occurred during sync:\n\n3 files could not be "
                          "backed up:\n" +
                              details,
                          "reset"));
  const store::Json h = history();
  EXPECT_EQ(h.size(), 4u);
  for (const char* name : {"a.txt", "c.txt", "e.txt", "g.txt"}) {
    EXPECT_EQ(drive.content_at(DAY_PATH + name), std::string("content of ") + name);
    EXPECT_TRUE(h.contains((folder / name).string())) << name;
  }
  EXPECT_EQ(drive.file_count(), 4u);
  EXPECT_EQ(requests("POST", "/upload/").size(), 4u);

  for (const auto& name : unreadable)
    std::filesystem::permissions(folder / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(run().at(5), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 3, Skipped: 4)"));
  EXPECT_EQ(drive.file_count(), 7u);
  EXPECT_EQ(history().size(), 7u);
}

// Many such files: the console and the status line name the first twenty, the box lists twenty causes.
TEST_F(SyncRunTest, ListOfFilesLeftOutStopsAtTwenty) {
  for (int i = 0; i < 23; ++i) {
    const auto path = add_file("locked" + std::to_string(i) + ".txt", "x", MARCH_5_NOON);
    std::filesystem::permissions(path, std::filesystem::perms::none);
  }
  const std::vector<std::string> order = readdir_order(folder);
  ::testing::internal::CaptureStdout();
  std::vector<std::string> log;
  {
    NoReadOverride as_a_user;
    log = run();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  std::string names;
  for (int i = 0; i < 20; ++i) names += (i ? ", " : "") + order[static_cast<std::size_t>(i)];
  EXPECT_THAT(console,
              HasSubstr("\n[sync] Error: 23 files could not be backed up: " + names + " and 3 more\n"));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[2], HasSubstr("Could not read " + order[19] + ": Permission denied\n... and 3 more"));
  EXPECT_THAT(log[2], Not(HasSubstr(order[20])));
  EXPECT_EQ(drive.file_count(), 0u);
}

// Drive's copy does not match what was sent: that file is left out (and sent again next time), the next
// file goes on.
TEST_F(SyncRunTest, UploadThatFailsVerificationIsLeftOutAndTheNextFileIsSent) {
  add_file("a.txt", "alpha", MARCH_5_NOON);
  add_file("b.txt", "bravo", MARCH_5_NOON);
  const std::vector<std::string> order = readdir_order(folder);
  drive.report_wrong_md5(1);
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> log = run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[sync] Error: Upload verification failed: " + order[0] +
                         "\n[sync] Error: 1 file could not be backed up: " + order[0] + "\n");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], ui_line(0, RED, "Error: 1 file could not be backed up: " + order[0]));
  const store::Json h = history();
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.contains((folder / order[1]).string()));

  EXPECT_EQ(run().at(2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"));
  const auto repeated = drive.find(DAY_PATH + order[0]);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->version, 2);
  EXPECT_EQ(drive.file_count(), 2u);
}

// A file cut short while it is being sent cannot be read to its end: left out, the others go on.
TEST_F(SyncRunTest, FileCutShortDuringItsUploadIsLeftOut) {
  add_file("video.mp4", std::string(drive::UPLOAD_CHUNK_SIZE + 4096, 'v'), MARCH_5_NOON);
  add_file("note.txt", "note", MARCH_5_NOON);
  ui.immediate = true;
  ui.on_update = [&](int, const std::string& text, const std::string&) {
    if (text.rfind("Uploading", 0) == 0) std::filesystem::resize_file(folder / "video.mp4", 10);
  };
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> log = run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console,
              HasSubstr("[sync] Error: Could not read video.mp4: the file is shorter than expected\n"));
  EXPECT_EQ(log.at(log.size() - 3), ui_line(0, RED, "Error: 1 file could not be backed up: video.mp4"));
  EXPECT_EQ(drive.content_at(DAY_PATH + "note.txt"), "note");
  EXPECT_FALSE(drive.find(DAY_PATH + "video.mp4"));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(SecondFileTest, PauseBeforeAFileHoldsASecondAtATimeUntilResumed) {
  ui.on_update = [this](int, const std::string& text, const std::string&) {
    if (text.rfind("Skipping", 0) == 0) paused = true;
  };
  const backup::SyncContext ctx = context();
  std::thread runner([&] { backup::run_sync(ctx); });
  EXPECT_TRUE(wait_for([&] { return pause_sleeps(std::chrono::milliseconds(1000)) >= 3; }));
  EXPECT_TRUE(requests("POST", "/upload/").empty());
  paused = false;
  runner.join();
  EXPECT_THAT(ui.log(),
              ElementsAre(ESTABLISHING, msg(50, "Skipping (1/2): " + order[0]),
                          ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"), "reset"));
  EXPECT_EQ(pause_sleeps(std::chrono::milliseconds(500)), 0u);
  EXPECT_EQ(drive.content_at(DAY_PATH + order[1]), order[1] == "a.txt" ? "alpha" : "bravo");
}

// An access token lives an hour; a run that outlasts it refreshes it (in memory) before its next request.
TEST_F(SecondFileTest, TokenThatRunsOutDuringTheRunIsRefreshedAndTheRunGoesOn) {
  const std::string short_lived = "ya29.short-lived";
  google.tokens().add(short_lived, std::chrono::seconds(1));
  account::CredentialRecord record;
  record.token = short_lived;
  record.refresh_token = oauth.issue_refresh_token();
  record.token_uri = oauth.token_uri();
  record.client_id = oauth.client_id();
  record.client_secret = oauth.client_secret();
  record.scopes = account::SCOPES;
  // Valid for 300 ms more, counting google-auth's margin.
  record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) +
                  account::RunCredentials::kExpiryMargin + std::chrono::milliseconds(300);
  write_file(store::token_file(), account::record_to_json(record).dump());

  // The run holds after the first file until the token is dead for Drive too.
  ui.on_update = [this](int, const std::string& text, const std::string&) {
    if (text.rfind("Skipping", 0) == 0) paused = true;
  };
  const backup::SyncContext ctx = context();
  std::thread runner([&] { backup::run_sync(ctx); });
  EXPECT_TRUE(wait_for([&] { return paused && !google.tokens().valid(short_lived); }));
  paused = false;
  runner.join();

  EXPECT_EQ(ui.log().at(2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"));
  ASSERT_EQ(oauth.token_calls().size(), 1u);
  EXPECT_EQ(oauth.token_calls()[0].grant_type, "refresh_token");
  for (const auto& r : requests("", "/upload/"))
    EXPECT_NE(r.headers.at("authorization"), "Bearer " + short_lived);
  // The fresh token lived in memory only.
  EXPECT_EQ(account::read_token_file(store::token_file()), record);
}

// A file of three chunks; the test pauses the run as soon as the first chunk's progress is shown.
TEST_F(SyncRunTest, PauseDuringAnUploadHoldsBeforeTheNextChunkAndResumeGoesOnInTheSameSession) {
  std::string bytes(2 * drive::UPLOAD_CHUNK_SIZE + 1048576, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  add_file("video.mp4", bytes, MARCH_5_NOON);
  ui.immediate = true;
  bool paused_once = false;
  ui.on_update = [&](int, const std::string& text, const std::string&) {
    if (text.rfind("Uploading", 0) == 0 && !paused_once) {
      paused_once = true;
      paused = true;
    }
  };
  const backup::SyncContext ctx = context();
  std::thread runner([&] { backup::run_sync(ctx); });
  const bool held = wait_for([&] { return pause_sleeps(std::chrono::milliseconds(500)) >= 3; });
  EXPECT_TRUE(held);
  EXPECT_EQ(requests("PUT", "/upload/").size(), 1u);
  EXPECT_EQ(drive.open_sessions(), 1u);
  EXPECT_EQ(pause_sleeps(std::chrono::milliseconds(1000)), 0u);
  paused = false;
  runner.join();

  EXPECT_THAT(ui.log(),
              ElementsAre(ESTABLISHING, msg(45, "Uploading (05.03.2026) (1/1): video.mp4"),
                          msg(90, "Uploading (05.03.2026) (1/1): video.mp4"),
                          ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"), "reset"));
  const auto chunks = requests("PUT", "/upload/");
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& c : chunks) EXPECT_EQ(c.query, chunks[0].query);  // one session: the same upload_id
  EXPECT_EQ(requests("POST", "/upload/").size(), 1u);
  EXPECT_EQ(drive.content_at(DAY_PATH + "video.mp4"), bytes);
}

TEST_F(SyncRunTest, PausedRunWaitsASecondAtATimeAndEndsSilentlyWhenTheProgramEnds) {
  add_file("a.txt", "alpha", MARCH_5_NOON);
  paused = true;
  const backup::SyncContext ctx = context();
  std::thread runner([&] { backup::run_sync(ctx); });
  EXPECT_TRUE(wait_for([&] { return pause_sleeps(std::chrono::milliseconds(1000)) >= 3; }));
  EXPECT_TRUE(google.request_log().empty());
  running = false;
  runner.join();
  ui.drain();
  EXPECT_THAT(ui.log(), ElementsAre(ESTABLISHING));
  EXPECT_EQ(drive.file_count(), 0u);
}

}  // namespace
}  // namespace kelo::testing
