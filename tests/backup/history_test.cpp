// The sync history across runs, kills and failures: the journal of a run's uploads, its replay at the
// next load, and sync_history.json whole again (in its own format) after every run and every load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/history.h"
#include "store/store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelo::backup::History;
using kelo::backup::HistoryError;
using kelo::backup::load_sync_history;
using kelo::backup::read_sync_history;
using kelo::store::dump_json;
using kelo::testing::read_file;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }

  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp.path().string()};
  fs::path dir = tmp.path() / "Kelo_Driftkeep";
  fs::path file = dir / "sync_history.json";
  fs::path journal = dir / "sync_history.journal";
};

TEST_F(HistoryTest, ARunAddsOneSyncedLinePerFileAndLeavesTheWholeFileInItsOwnFormat) {
  // An integer, a value that is not a number and a key set again all keep their text and place.
  write_file(file, "{\"/d/old\": 1700000000, \"/d/note\": \"kept\", \"/d/b\": 1.5}");
  {
    History history;
    EXPECT_TRUE(history.unchanged("/d/old", 1700000000.0));
    EXPECT_FALSE(history.unchanged("/d/note", 0));
    EXPECT_FALSE(history.unchanged("/d/b", 1.25));
    history.record("/d/b", 1.25);
    history.record("/d/caf\xC3\xA9 \"x\"", 1772712000.123456);
    EXPECT_TRUE(history.unchanged("/d/b", 1.25));
    // On disk before the next file: one line per record, and the file untouched so far.
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(journal), "[\"/d/b\", 1.25]\n[\"/d/caf\\u00e9 \\\"x\\\"\", 1772712000.123456]\n");
    EXPECT_EQ(read_file(file), "{\"/d/old\": 1700000000, \"/d/note\": \"kept\", \"/d/b\": 1.5}");
    // A reader meanwhile sees the whole history.
    EXPECT_EQ(load_sync_history().size(), 4u);
  }
  EXPECT_EQ(read_file(file),
            "{\"/d/old\": 1700000000, \"/d/note\": \"kept\", \"/d/b\": 1.25, \"/d/caf\\u00e9 \\\"x\\\"\": "
            "1772712000.123456}");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"sync_history.json"});
}

TEST_F(HistoryTest, ARunWithoutUploadsWritesNothing) {
  write_file(file, "{\"/d/a\": 1.5}");
  struct stat before {};
  ::stat(file.c_str(), &before);
  {
    History history;
    EXPECT_TRUE(history.unchanged("/d/a", 1.5));
  }
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"sync_history.json"});
}

// What a kill leaves on disk, and what the next load makes of it: the history it returns and the file it
// leaves (the journal is gone afterwards in every case).
TEST_F(HistoryTest, TheNextLoadFoldsWhatAKillLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string journal;
    std::string expected;
  };
  const std::string whole = "{\"/d/a\": 1.5, \"/d/b\": 2.5}";
  const std::vector<Case> cases = {
      {"journal only", std::nullopt, "[\"/d/a\", 1.5]\n[\"/d/b\", 2.5]\n", whole},
      {"torn last line", std::nullopt, "[\"/d/a\", 1.5]\n[\"/d/b\", 2.5]\n[\"/d/c\", 3.", whole},
      {"file and journal", "{\"/d/b\": 2.0, \"/d/a\": 1.0}", "[\"/d/c\", 3.5]\n[\"/d/a\", 1.5]\n",
       "{\"/d/b\": 2.0, \"/d/a\": 1.5, \"/d/c\": 3.5}"},
      // Killed after the folded file replaced the old one, before the journal was removed.
      {"fold interrupted", whole, "[\"/d/a\", 1.5]\n[\"/d/b\", 2.5]\n", whole},
      {"bad line in the middle", std::nullopt,
       "[\"/d/a\", 1.5]\n{\"/d/x\": 1}\n[\"/d/y\"]\n[1, 2]\n\n[\"/d/b\", 2.5]\n", whole},
      {"nothing whole in it", whole, "[\"/d/c\", 3", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    write_file(journal, c.journal);
    // A temporary file of a fold cut short is no part of the history.
    write_file(dir / ".sync_history.json.tmp-a1b2c3", "{\"/d/torn\": 1");
    EXPECT_EQ(dump_json(load_sync_history()), c.expected);
    EXPECT_EQ(read_file(file), c.expected);
    EXPECT_FALSE(fs::exists(journal));
    fs::remove(dir / ".sync_history.json.tmp-a1b2c3");
  }
}

TEST_F(HistoryTest, AKilledRunLosesNoFinishedFile) {
  write_file(file, "{\"/d/old\": 1.0}");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    History history;
    history.record("/d/a", 1.5);
    history.record("/d/b\xFF\xC3", 2.5);  // not UTF-8: the key keeps its bytes
    _exit(0);                             // no close, no destructor: as a kill after the second file
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(lines_in(read_file(journal)), 2u);
  History next;
  EXPECT_TRUE(next.unchanged("/d/a", 1.5));
  EXPECT_TRUE(next.unchanged("/d/b\xFF\xC3", 2.5));
  EXPECT_EQ(read_file(file), "{\"/d/old\": 1.0, \"/d/a\": 1.5, \"/d/b\\udcff\\udcc3\": 2.5}");
  EXPECT_FALSE(fs::exists(journal));
}

// Keys that JSON must escape (a quote, a backslash, a tab) come back from the journal as they went in.
TEST_F(HistoryTest, KeysThatNeedEscapesComeBackFromTheJournal) {
  const std::vector<std::string> keys = {"/d/say \"hi\".txt", "/d/back\\slash", "/d/tab\there"};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    History history;
    for (const std::string& key : keys) history.record(key, 4.5);
    _exit(0);  // only the journal holds them
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(lines_in(read_file(journal)), keys.size());
  History next;
  for (const std::string& key : keys) EXPECT_TRUE(next.unchanged(key, 4.5)) << key;
}

// The history as the program writes it is read in one quick pass; every text is read exactly as the
// general reader reads it (values, their kinds, the order, a repeated key), or found damaged alike.
// Histories as the program writes them and as it never would: each is read as the general reader reads it.
const std::vector<std::string> kHistoryTexts = {
    "{}",
    " { } \n",
    "{\"/d/a\": 1700000000, \"/d/b\": 1772712000.123456, \"/d/c\": 0}",
    "{\n  \"/d/a\" : 1.5e3 ,\t\"/d/b\":2E-2,\"/d/c\":0.0\r\n}",
    "{\"/d/a\": 1.5, \"/d/b\": 2.5, \"/d/a\": 3.5}",
    "{\"/d/caf\\u00e9\": 1.5, \"/d/\\\"q\\\"\": 2}",
    "{\"/d/a\\udcff\": 1.5}",
    "{\"/d/a\": -1.5, \"/d/b\": 12345678901234567890, \"/d/c\": 1234567890123456789}",
    "{\"/d/a\": \"kept\", \"/d/b\": [1], \"/d/c\": {\"x\": 1}, \"/d/d\": null, \"/d/e\": true}",
    "{\"/d/a\": 01}",
    "{\"/d/a\": 1.}",
    "{\"/d/a\": 1e}",
    "{\"/d/a\": 1.5,}",
    "{\"/d/a\": 1.5} x",
    "{\"/d/a\": 1.5",
    "[1, 2]",
    "",
};

TEST_F(HistoryTest, EveryHistoryTextReadsAsTheGeneralReaderReadsIt) {
  const std::vector<std::string>& texts = kHistoryTexts;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    fs::remove(file);
    fs::remove(dir / "sync_history.json.damaged");
    write_file(file, text);
    const std::optional<kelo::store::Json> general = kelo::store::read_json_text(text);
    const bool whole = general && general->is_object();
    const kelo::store::Json loaded = load_sync_history();
    EXPECT_EQ(dump_json(loaded), whole ? dump_json(*general) : "{}");
    if (whole) {
      for (const auto& [key, value] : general->items()) {
        ASSERT_TRUE(loaded.contains(key));
        EXPECT_EQ(loaded[key].type(), value.type()) << key;
      }
    }
    EXPECT_EQ(fs::exists(dir / "sync_history.json.damaged"), !whole);
  }
}

// A run's lookups answer what the general reader holds (a number, by its exact value; a key given twice,
// by its last value), and a file recorded on top of a history keeps every other entry's text and place.
TEST_F(HistoryTest, ARunLooksUpAndAddsToEveryHistoryAsTheGeneralReaderReadsIt) {
  for (const std::string& text : kHistoryTexts) {
    SCOPED_TRACE(text);
    fs::remove(file);
    fs::remove(dir / "sync_history.json.damaged");
    write_file(file, text);
    const std::optional<kelo::store::Json> general = kelo::store::read_json_text(text);
    kelo::store::Json expected = general && general->is_object() ? *general : kelo::store::Json::object();
    {
      History history;
      EXPECT_EQ(history.size(), expected.size());
      for (const auto& [key, value] : expected.items()) {
        SCOPED_TRACE(key);
        const double number = value.is_number() ? value.get<double>() : 0.0;
        EXPECT_EQ(history.unchanged(key, number), value.is_number());
        EXPECT_FALSE(history.unchanged(key, number != 0 ? number * 2 : 1.0));
      }
      EXPECT_FALSE(history.unchanged("/d/none", 0));
      EXPECT_FALSE(history.unchanged("/d", 0));
      history.record("/d/new", 1772712000.25);
      EXPECT_TRUE(history.unchanged("/d/new", 1772712000.25));
      if (expected.contains("/d/b")) {
        history.record("/d/b", 7.5);
        EXPECT_TRUE(history.unchanged("/d/b", 7.5));
      }
    }
    expected["/d/new"] = 1772712000.25;
    if (expected.contains("/d/b")) expected["/d/b"] = 7.5;
    EXPECT_EQ(read_file(file), dump_json(expected));
  }
}

// Many entries, as a large folder's history holds them: every key is found, each with its own value, also
// after as many more were added.
TEST_F(HistoryTest, ALargeHistoryFindsEveryKeyWithItsOwnValue) {
  kelo::store::Json object = kelo::store::Json::object();
  for (int i = 0; i < 20000; ++i)
    object["/home/u/Pictures/IMG_" + std::to_string(i) + ".jpg"] = 1772712000.0 + i * 0.001;
  write_file(file, dump_json(object));
  History history;
  ASSERT_EQ(history.size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "/home/u/Pictures/IMG_" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(history.unchanged(key, 1772712000.0 + i * 0.001)) << key;
    ASSERT_FALSE(history.unchanged(key, 1772712000.0 + (i + 1) * 0.001)) << key;
  }
  EXPECT_FALSE(history.unchanged("/home/u/Pictures/IMG_20000.jpg", 1772712020.0));
  // As many new files again: the index grows under them and still finds the old ones.
  for (int i = 0; i < 20000; ++i) history.record("/home/u/Videos/V_" + std::to_string(i) + ".mp4", i + 0.5);
  ASSERT_EQ(history.size(), 40000u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(history.unchanged("/home/u/Videos/V_" + std::to_string(i) + ".mp4", i + 0.5)) << i;
    ASSERT_TRUE(
        history.unchanged("/home/u/Pictures/IMG_" + std::to_string(i) + ".jpg", 1772712000.0 + i * 0.001))
        << i;
  }
}

TEST_F(HistoryTest, TheJournalIsSyncedInGroupsAndLinesThatWaitReachTheDiskWithoutAnotherRecord) {
  History history(100000);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    history.record("/d/f" + std::to_string(i), i + 0.5);
    // Each line is in the journal's file (safe from a kill) before record() returns.
    ASSERT_EQ(lines_in(read_file(journal)), static_cast<std::size_t>(i + 1));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At most one sync per interval while lines keep coming, however slow the machine is.
  const auto intervals = static_cast<std::size_t>(elapsed / kelo::backup::HISTORY_SYNC_INTERVAL);
  EXPECT_LE(history.journal_syncs(), intervals + 1) << "after " << intervals << " intervals";
  // The last lines reach the disk by themselves, with no further record and no close; also a line that
  // comes after a pause, when the lines before it are on the disk and nothing waits any more.
  std::this_thread::sleep_for(2 * kelo::backup::HISTORY_SYNC_INTERVAL);
  const std::size_t before = history.journal_syncs();
  history.record("/d/last", 1.5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (history.journal_syncs() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(history.journal_syncs(), before);
  history.close();
  EXPECT_EQ(load_sync_history().size(), 401u);
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(HistoryTest, AJournalThatCannotBeFoldedIsSyncedAtTheEndOfTheRun) {
  fs::create_directory(file);  // sync_history.json cannot be replaced
  ::testing::internal::CaptureStdout();
  History history;
  history.record("/d/a", 1.5);
  history.record("/d/b", 2.5);
  history.close();
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(history.journal_syncs(), 1u);
  EXPECT_EQ(read_file(journal), "[\"/d/a\", 1.5]\n[\"/d/b\", 2.5]\n");
}

TEST_F(HistoryTest, ALongRunFoldsNowAndThenAndTheJournalStaysShort) {
  History history(3);
  std::vector<std::size_t> journal_lines;
  for (int i = 0; i < 20; ++i) {
    history.record("/d/f" + std::to_string(i), i + 0.5);
    journal_lines.push_back(lines_in(read_file(journal)));
    // Whatever the file and the journal hold together is the whole history so far.
    EXPECT_EQ(load_sync_history().size(), static_cast<std::size_t>(i + 1));
  }
  // Folds after 3, 6 and 12 files: the journal never holds more than the file did at the last fold.
  EXPECT_EQ(history.folds(), 3u);
  EXPECT_EQ(journal_lines,
            (std::vector<std::size_t>{1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  history.close();
  EXPECT_EQ(history.folds(), 4u);
  EXPECT_EQ(load_sync_history().size(), 20u);
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(HistoryTest, AJournalThatCouldNotBeFoldedKeepsItsTornLineApartFromTheNextRecord) {
  write_file(journal, "[\"/d/a\", 1.5]\n[\"/d/b\", 2.");
  fs::create_directory(file);  // sync_history.json cannot be replaced
  ::testing::internal::CaptureStdout();
  {
    History history;
    EXPECT_TRUE(history.unchanged("/d/a", 1.5));
    history.record("/d/c", 3.5);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[history] Failed to save sync history: Cannot replace " + file.string()),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file(journal), "[\"/d/a\", 1.5]\n[\"/d/b\", 2.\n[\"/d/c\", 3.5]\n");
  fs::remove(file);
  EXPECT_EQ(dump_json(load_sync_history()), "{\"/d/a\": 1.5, \"/d/c\": 3.5}");
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(HistoryTest, OverlappingRunsLoseNeitherRunsRecords) {
  auto first = std::make_unique<History>();
  auto second = std::make_unique<History>();
  first->record("/d/a", 1.5);
  second->record("/d/b", 2.5);
  first.reset();
  EXPECT_TRUE(fs::exists(journal));  // the other run still records into it
  second->record("/d/c", 3.5);
  second.reset();
  EXPECT_EQ(read_file(file), "{\"/d/a\": 1.5, \"/d/b\": 2.5, \"/d/c\": 3.5}");
  EXPECT_FALSE(fs::exists(journal));
}

// The run that opened second must not fold the first one's journal away: the first one's later lines would
// go to a file that no longer has a name, and a kill would lose them.
TEST_F(HistoryTest, ASecondHistoryOpenedWhileTheFirstRecordsLeavesItsJournalAlone) {
  History first;
  first.record("/d/a", 1.5);
  {
    History second;
    EXPECT_TRUE(fs::exists(journal));
    first.record("/d/b", 2.5);
    // What a kill right now would leave for the next load.
    EXPECT_EQ(dump_json(read_sync_history(dir)), "{\"/d/a\": 1.5, \"/d/b\": 2.5}");
  }
}

TEST_F(HistoryTest, ALineThatCannotBeWrittenIsAnErrorWithItsCause) {
  write_file(file, "{\"/d/old\": 1.0}");
  fs::create_directory(journal);  // no journal can be opened
  ::testing::internal::CaptureStdout();
  {
    History history;
    try {
      history.record("/d/a", 1.5);
      ADD_FAILURE() << "recorded";
    } catch (const HistoryError& e) {
      EXPECT_STREQ(e.what(), "The backup history could not be saved: Is a directory");
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[history] Failed to save sync history: Cannot write " + journal.string() + ": Is a directory\n");
  EXPECT_EQ(read_file(file), "{\"/d/old\": 1.0}");
}

// A file that holds no history is kept aside (replacing an older one) with one line; the run goes on with
// what the journal of a killed run still holds, and nothing overwrites the damaged file.
TEST_F(HistoryTest, ADamagedFileIsKeptAsideAndTheRunGoesOnWithoutIt) {
  const fs::path damaged = dir / "sync_history.json.damaged";
  write_file(damaged, "an older one");
  const std::string cut = "{\"/d/a\": 1.5, \"/d/b\"";
  write_file(file, cut);
  write_file(journal, "[\"/d/c\", 3.5]\n");
  ::testing::internal::CaptureStdout();
  {
    History history;
    EXPECT_FALSE(history.unchanged("/d/a", 1.5));
    EXPECT_TRUE(history.unchanged("/d/c", 3.5));
    history.record("/d/a", 1.5);
    history.close();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[history] The backup history " + file.string() +
                " cannot be read: it is kept as sync_history.json.damaged, and every file is sent again\n");
  EXPECT_EQ(read_file(damaged), cut);
  EXPECT_EQ(read_file(file), "{\"/d/c\": 3.5, \"/d/a\": 1.5}");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"sync_history.json", "sync_history.json.damaged"}));
  // A reader beside a running program moves nothing.
  write_file(file, "[]");
  EXPECT_EQ(dump_json(read_sync_history(dir)), "{}");
  EXPECT_EQ(read_file(file), "[]");
}

}  // namespace
