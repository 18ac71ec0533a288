// get_or_create_folder against the stand-in: one Drive lookup per folder, exact names, the cache's lock.
#include "drive/folder_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drive_fixture.h"
#include "test_support.h"

namespace kelo::drive {
namespace {

using namespace std::chrono_literals;

class FolderResolverTest : public DriveFixture {
 protected:
  void SetUp() override { clear_folder_cache(); }
  void TearDown() override { clear_folder_cache(); }
  std::size_t drive_requests() {
    return requests("GET", "/drive/v3/files").size() + requests("POST", "/drive/v3/files").size();
  }
};

// A folder that is neither cached nor on Drive costs one search (GET) and one create (POST); the
// id is then answered from memory.
TEST_F(FolderResolverTest, SecondLookupMakesNoRequest) {
  DriveClient client = make_client();
  std::string id = get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(drive.find("Kelo_Driftkeep_Backups")->id, id);
  google.clear_request_log();
  EXPECT_EQ(get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt), id);
  EXPECT_EQ(google.request_log().size(), 0u);
  EXPECT_EQ(folder_cache_size(), 1u);
}

TEST_F(FolderResolverTest, ExistingFolderIsFoundNotCreated) {
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  std::string month = drive.add_folder("March 2026", top);
  drive.add_folder("March 2026");  // same name elsewhere must not be taken for the one inside `top`
  DriveClient client = make_client();
  EXPECT_EQ(get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt), top);
  EXPECT_EQ(get_or_create_folder(client, "March 2026", top), month);
  EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 0u);
  auto lists = requests("GET", "/drive/v3/files");
  // Stops the test here if a request is missing, because lists[0] and lists[1] are read below.
  ASSERT_EQ(lists.size(), 2u);
  std::string top_query = url_decode(lists[0].query);
  // The `&` after `trashed = false` ends the q parameter, so this match also proves that a lookup
  // without a parent adds no `in parents` clause.
  EXPECT_NE(top_query.find("q=name = 'Kelo_Driftkeep_Backups' and mimeType = "
                           "'application/vnd.google-apps.folder' and trashed = false&"),
            std::string::npos)
      << top_query;
  EXPECT_NE(top_query.find("fields=files(id, name)"), std::string::npos);
  EXPECT_NE(url_decode(lists[1].query).find("and '" + top + "' in parents"), std::string::npos);
}

TEST_F(FolderResolverTest, TrashedFolderIsNotUsed) {
  std::string old = drive.add_folder("Kelo_Driftkeep_Backups");
  drive.set_trashed(old, true);
  DriveClient client = make_client();
  EXPECT_NE(get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt), old);
  // folder_count() leaves the trashed folder out, so the one counted is the replacement.
  EXPECT_EQ(drive.folder_count(), 1u);
}

// The cache key must hold the parent as well as the name. Keyed by name alone, the lookup under b
// would return day_a.
TEST_F(FolderResolverTest, SameNameUnderTwoParentsGivesTwoEntries) {
  DriveClient client = make_client();
  std::string a = get_or_create_folder(client, "A", std::nullopt);
  std::string b = get_or_create_folder(client, "B", std::nullopt);
  std::string day_a = get_or_create_folder(client, "05.03.2026", a);
  std::string day_b = get_or_create_folder(client, "05.03.2026", b);
  EXPECT_NE(day_a, day_b);
  EXPECT_EQ(drive.find("A/05.03.2026")->id, day_a);
  EXPECT_EQ(drive.find("B/05.03.2026")->id, day_b);
  // A, B and one 05.03.2026 under each of them: four entries, where a key of the name alone would
  // give three.
  EXPECT_EQ(folder_cache_size(), 4u);
  google.clear_request_log();
  EXPECT_EQ(get_or_create_folder(client, "05.03.2026", a), day_a);
  EXPECT_EQ(get_or_create_folder(client, "05.03.2026", b), day_b);
  EXPECT_EQ(google.request_log().size(), 0u);
}

TEST_F(FolderResolverTest, QuotesAndBackslashesMatchExactly) {
  // Decoys that a badly escaped query would match instead.
  for (const char* decoy : {"it", "its", "it\\'s", "a", "a\\\\b", "y", "x"}) drive.add_folder(decoy);
  std::string quote = drive.add_folder("it's");
  std::string backslash = drive.add_folder("a\\b");
  DriveClient client = make_client();
  EXPECT_EQ(get_or_create_folder(client, "it's", std::nullopt), quote);
  EXPECT_EQ(get_or_create_folder(client, "a\\b", std::nullopt), backslash);
  // A name written to change the query's meaning is only a name.
  std::string sneaky = "x' or name = 'y";
  // Unescaped, this would read name = 'x' or name = 'y' and return one of the decoys x and y.
  // Escaped, it matches nothing, so a folder with this very name is created.
  std::string created = get_or_create_folder(client, sneaky, std::nullopt);
  auto entry = drive.entry(created);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, sneaky);
  // A single backslash. Unescaped, it would turn the closing quote of the query into part of the
  // name.
  std::string tail = "\\";
  std::string created_tail = get_or_create_folder(client, tail, std::nullopt);
  EXPECT_EQ(drive.entry(created_tail)->name, tail);
  // Only the two new names were created; it's and a\b were found by their searches.
  EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 2u);
}

TEST_F(FolderResolverTest, ListWithoutFilesCreatesTheFolder) {
  std::string existing = drive.add_folder("Kelo_Driftkeep_Backups");
  // A successful answer without a `files` member counts as nothing found, not as an error, so a
  // second folder of the same name is made beside the existing one.
  fake::Fault no_files;
  no_files.method = "GET";
  no_files.path_prefix = "/drive/v3/files";
  no_files.status = 200;
  no_files.body = R"({"kind": "drive#fileList"})";
  google.add_fault(no_files);
  DriveClient client = make_client();
  std::string id = get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt);
  EXPECT_NE(id, existing);
  EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(drive.entry(id)->name, "Kelo_Driftkeep_Backups");
}

TEST_F(FolderResolverTest, FailureLeavesTheCacheUnchangedAndPassesTheError) {
  fake::Fault quota;
  quota.method = "POST";
  quota.status = 403;
  quota.body = fake::FakeGoogle::error_json(403, "storageQuotaExceeded",
                                            "The user's Drive storage quota has been exceeded.");
  google.add_fault(quota);
  DriveClient client = make_client();
  try {
    get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt);
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_STREQ(e.what(),
                 "Drive API 403 storageQuotaExceeded: The user's Drive storage quota has been exceeded.");
  }
  // An id enters the cache only once Drive has given it. The fault is used up by the first create,
  // so the same call then succeeds and adds the entry.
  EXPECT_EQ(folder_cache_size(), 0u);
  EXPECT_FALSE(get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt).empty());
  EXPECT_EQ(folder_cache_size(), 1u);
}

TEST_F(FolderResolverTest, ClearingMakesTheNextLookupAskAgain) {
  DriveClient client = make_client();
  std::string id = get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt);
  clear_folder_cache();
  EXPECT_EQ(folder_cache_size(), 0u);
  google.clear_request_log();
  // The folder is still on Drive, so one search brings back the same id and nothing is created.
  EXPECT_EQ(get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt), id);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 0u);
}

TEST_F(FolderResolverTest, LockIsNotHeldDuringARequest) {
  fake::Fault held;
  held.method = "GET";
  held.hold = true;
  held.delay = 60s;  // a cache that waited for the request would be stuck this long, then see it gone
  google.add_fault(held);
  DriveClient client = make_client();
  // Atomic because the lookup thread writes it while this thread reads it.
  std::atomic<bool> finished{false};
  std::thread lookup([&] {
    get_or_create_folder(client, "Kelo_Driftkeep_Backups", std::nullopt);
    finished = true;
  });
  // While the stand-in holds the request, the cache answers.
  ASSERT_TRUE(kelo::testing::wait_for([&] { return google.held_requests() == 1; }));
  EXPECT_EQ(folder_cache_size(), 0u);
  clear_folder_cache();
  // If either cache call had waited for the lookup, the hold would have run out by now and the
  // count would be 0.
  EXPECT_EQ(google.held_requests(), 1u) << "the cache answered only after the request";
  EXPECT_FALSE(finished);
  // Must come before join(), which would otherwise wait for the hold to run out.
  google.release_held();
  lookup.join();
  // The cache was cleared while the lookup was under way; its entry is stored after the answer and
  // so survives that clearing.
  EXPECT_EQ(folder_cache_size(), 1u);
}

}  // namespace
}  // namespace kelo::drive
