// Sync runs that end in the middle of a file and the run after them: the resume record beside the
// history, going on from what Drive confirmed, and starting over whenever anything is in doubt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/resume_record.h"
#include "sync_fixture.h"

namespace kelo::testing {
namespace {

constexpr std::uint64_t CHUNK = drive::UPLOAD_CHUNK_SIZE;
// Three whole chunks and a short tail, so the upload takes four PUTs, and a run cut off after two
// leaves a full chunk and a partial one for the next run.
constexpr std::uint64_t SIZE = 3 * CHUNK + 4321;
const std::time_t MARCH_5_NOON = utc(2026, 3, 5, 12, 0);
const std::string DAY = "Kelo_Driftkeep_Backups/March 2026/05.03.2026";

// The same seed gives the same bytes. The sequence does not repeat within a file, so a chunk
// stored at the wrong offset shows up in a content comparison. The top byte is taken because the
// low bits of such a generator repeat after a few steps.
std::string pattern(std::uint64_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class ResumeRunTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    big = add_file("big.bin", content, MARCH_5_NOON, 500000000);
  }
  // A run that loses the network after Drive has stored two chunks of big.bin.
  std::vector<std::string> interrupted_run() {
    fake::Fault lost;
    lost.method = "PUT";
    lost.path_prefix = "/upload/";
    // The first two chunk PUTs pass and the following ones are dropped; the high count makes
    // retries fail too.
    lost.skip = 2;
    lost.times = 1000;
    lost.drop_request = true;
    google.add_fault(lost);
    ::testing::internal::CaptureStdout();
    auto log = run();
    printed = ::testing::internal::GetCapturedStdout();
    // Unused drops would otherwise hit the next run, and clearing the log makes the counts below
    // cover that run alone.
    google.clear_faults();
    google.clear_request_log();
    return log;
  }
  std::uint64_t bytes_sent() {
    std::uint64_t n = 0;
    for (auto& r : requests("PUT", "/upload/")) n += r.body_size;
    return n;
  }
  // A session for a new file begins with POST, one for an existing file with PATCH; zero means the
  // earlier session was used again.
  std::size_t session_starts() {
    return requests("POST", "/upload/").size() + requests("PATCH", "/upload/").size();
  }
  bool record_exists() { return std::filesystem::exists(backup::resume_record_file()); }

  std::string content = pattern(SIZE, 1);
  std::filesystem::path big;
  std::string printed;
};

TEST_F(ResumeRunTest, TheRunAfterALostNetworkGoesOnWhereDriveStopped) {
  ASSERT_NE(interrupted_run().back(), "ui 100 #198754 ✅ Sync Complete! (Uploaded: 1, Skipped: 0)");
  // The record: beside the history, for the owner only, with what is needed to go on.
  struct stat st {};
  ASSERT_EQ(::stat(backup::resume_record_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(backup::resume_record_file().parent_path(), store::sync_history_file().parent_path());
  const auto record = backup::load_resume_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, big.string());
  EXPECT_EQ(record->size, SIZE);
  EXPECT_EQ(record->mtime, backup::modification_time(big.string()));
  EXPECT_FALSE(record->session.is_update);
  EXPECT_EQ(record->session.target_id, drive.find(DAY)->id);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(record->session.url.rfind(google.base_url() + "/upload/", 0), 0u);
  // The session address is a credential: not on the console.
  EXPECT_NE(printed.find("[sync] Error: "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("upload_id"), std::string::npos) << printed;
  EXPECT_EQ(drive.open_session_bytes(), 2 * CHUNK);

  const auto log = run();
  EXPECT_EQ(drive.content_at(DAY + "/big.bin"), content);
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_EQ(session_starts(), 0u);
  // What is left is one whole chunk and the 4321-byte tail.
  EXPECT_EQ(bytes_sent(), SIZE - 2 * CHUNK);
  // The bar starts at what Drive already holds.
  const int start_pct = static_cast<int>(double(2 * CHUNK) / double(SIZE) * 100);
  const auto first = std::find_if(
      log.begin(), log.end(), [](const std::string& l) { return l.find("Uploading") != std::string::npos; });
  ASSERT_NE(first, log.end());
  // Two of slightly more than three chunks is 66 percent after truncation.
  EXPECT_EQ(*first, msg(start_pct, "Uploading (05.03.2026) (1/1): big.bin"));
  EXPECT_EQ(log.back(), "reset");
  EXPECT_TRUE(history().contains(big.string()));
  EXPECT_FALSE(record_exists());
}

TEST_F(ResumeRunTest, AnythingInDoubtStartsTheFileOver) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* session_method;
  };
  // The method tells which kind of session must replace the old one: PATCH where a big.bin is now
  // in the day folder, POST otherwise.
  const std::vector<Case> cases = {
      {"changed time", [&] { set_mtime(big, MARCH_5_NOON + 1); }, "POST"},
      {"changed size, same time",
       [&] {
         // The loop compares Drive with this same string, so the expected bytes and length (SIZE +
         // 1) follow the change.
         content += "x";
         write_file(big, content);
         set_mtime(big, MARCH_5_NOON, 500000000);
       },
       "POST"},
      {"session expired", [&] { drive.forget_sessions(); }, "POST"},
      {"a file of that name appeared in the day folder",
       [&] { drive.add_file("big.bin", drive.find(DAY)->id, "other"); }, "PATCH"},
      {"record unreadable", [&] { write_file(backup::resume_record_file(), "{\"key\": "); }, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A big.bin left by the previous case would turn this case's first upload into an update.
    for (const auto& e : drive.entries())
      if (!e.is_folder()) drive.set_trashed(e.id, true);
    content = pattern(SIZE, 2);
    write_file(big, content);
    set_mtime(big, MARCH_5_NOON, 500000000);
    // The previous case recorded this path with the same time, so the file would be skipped as
    // unchanged. In the first case there is no history yet, and remove just returns false.
    std::filesystem::remove(store::sync_history_file());
    interrupted_run();
    ASSERT_TRUE(record_exists());
    c.change();
    run();
    EXPECT_EQ(requests(c.session_method, "/upload/").size(), 1u);
    // The full length, not SIZE - 2 * CHUNK: nothing already stored in the old session counts.
    EXPECT_EQ(bytes_sent(), content.size());
    EXPECT_EQ(drive.content_at(DAY + "/big.bin"), content);
    EXPECT_EQ(drive.file_count(), 1u);
    EXPECT_FALSE(record_exists());
    google.clear_request_log();
  }
}

TEST_F(ResumeRunTest, DrivesRefusalEndsTheRecordWithTheUpload) {
  fake::Fault quota;
  quota.method = "PUT";
  // The first chunk is accepted and the second refused, so a record exists by the time the refusal
  // comes.
  quota.skip = 1;
  quota.status = 403;
  quota.reason = "storageQuotaExceeded";
  google.add_fault(quota);
  bool kept_while_sending = false;
  // Queued callbacks would run only after the run, when the record is already gone; immediate ones
  // look at the disk while the upload is under way.
  ui.immediate = true;
  ui.on_update = [&](int, const std::string& text, const std::string&) {
    if (text.rfind("Uploading", 0) == 0) kept_while_sending = record_exists();
  };
  run();
  // Proves that the refusal was really delivered.
  EXPECT_EQ(google.pending_faults(), 0u);
  EXPECT_TRUE(kept_while_sending);
  // Unlike a lost network, a refusal by Drive leaves nothing to go on from.
  EXPECT_FALSE(record_exists());
}

}  // namespace
}  // namespace kelo::testing
