// Resumable uploads through the Drive client against the stand-in: sizes at the chunk edges, updates,
// progress as Drive confirms it, and recovery from failed chunks, lost answers and forgotten sessions.
#include <gtest/gtest.h>

#include <atomic>

#include "drive_fixture.h"
#include "test_support.h"

namespace kelo::drive {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t CHUNK = UPLOAD_CHUNK_SIZE;
// 12,595,257 bytes. The tests count on three chunks, so this has to stay above 2 * CHUNK and at
// most 3 * CHUNK; the odd 12345 keeps the last chunk from ending on a round size.
constexpr std::uint64_t TWELVE_MIB = 12 * 1024 * 1024 + 12345;

class UploadTest : public UploadFixture {
 protected:
  // Sends chunks until done; returns the number of next_chunk() calls.
  static int run(ResumableUpload& upload, std::vector<double>* progress = nullptr) {
    int calls = 0;
    while (true) {
      ++calls;
      if (upload.next_chunk()) return calls;
      // Recorded only after calls that leave the upload unfinished: an upload of three calls gives
      // two values, and the final 1.0 is not among them.
      if (progress) progress->push_back(upload.progress());
      // Turns an upload that never reports its end into a failed test instead of an endless loop.
      if (calls > 100) throw std::runtime_error("upload does not end");
    }
  }
  // An optional without a value is unequal to every string, so comparing the result with the
  // content also fails when nothing was stored, even for empty content.
  std::optional<std::string> stored(const std::string& name) {
    return drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/" + name);
  }
  // Chunks name their bytes, as in "bytes 0-4/5", while a status query has a star in that place.
  // rfind with position 0 is a prefix test.
  std::size_t status_queries() {
    std::size_t n = 0;
    for (auto& r : requests("PUT", "/upload/drive/v3/files"))
      if (r.headers["content-range"].rfind("bytes */", 0) == 0) ++n;
    return n;
  }
};

TEST_F(UploadTest, SizesAroundTheChunkEdgeArriveByteExact) {
  struct Case {
    std::uint64_t size;
    int calls;
  };
  // An empty file still needs one call, exactly CHUNK bytes fit in one, and CHUNK + 1 needs a
  // second call for a single byte.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{CHUNK, 1}, Case{CHUNK + 1, 2}, Case{TWELVE_MIB, 3}}) {
    SCOPED_TRACE(c.size);
    std::string name = "file-" + std::to_string(c.size) + ".bin";
    std::string content = pattern(c.size, static_cast<unsigned>(c.size));
    DriveClient client = make_client();
    auto upload = ResumableUpload::create(client, local(name, content), name, day);
    EXPECT_EQ(upload.total_bytes(), c.size);
    EXPECT_EQ(run(upload), c.calls);
    EXPECT_TRUE(upload.done());
    EXPECT_EQ(upload.progress(), 1.0);
    auto entry = drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/" + name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(upload.file_id(), entry->id);
    EXPECT_EQ(entry->size, c.size);
    auto bytes = stored(name);
    ASSERT_TRUE(bytes);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of them,
    // on a mismatch.
    EXPECT_TRUE(*bytes == content) << "content differs";
    EXPECT_TRUE(upload.next_chunk());  // finished uploads stay finished
  }
  // One file for each of the five sizes, no session left open, and no wait, since nothing failed.
  EXPECT_EQ(drive.file_count(), 5u);
  EXPECT_EQ(drive.open_sessions(), 0u);
  EXPECT_EQ(sleep_count(), 0u);
}

TEST_F(UploadTest, SessionStartCarriesNameParentAndSizes) {
  DriveClient client = make_client();
  // The local file is called x.txt, so the name found on Drive can only come from the argument. It
  // holds characters that need escaping in JSON, and bytes beyond ASCII.
  std::string name = "it's \"quoted\" \\ and ünïcode.txt";
  auto upload = ResumableUpload::create(client, local("x.txt", "abc"), name, day);
  run(upload);
  EXPECT_EQ(stored(name), "abc");
  auto starts = requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].headers["x-upload-content-length"], "3");
  EXPECT_EQ(starts[0].headers["authorization"], std::string("Bearer ") + TEST_TOKEN);
  EXPECT_NE(url_decode(starts[0].query).find("uploadType=resumable"), std::string::npos);
}

TEST_F(UploadTest, NameThatIsNotUtf8StillUploads) {
  DriveClient client = make_client();
  // The lone byte E9 is not valid UTF-8. It arrives as U+FFFD, the bytes EF BF BD, and the upload
  // goes through instead of failing on the name.
  auto upload = ResumableUpload::create(client, local("x.txt", "abc"), "caf\xE9.txt", day);
  run(upload);
  EXPECT_EQ(stored("caf\xEF\xBF\xBD.txt"), "abc");
}

TEST_F(UploadTest, UpdateReplacesContentOfTheSameFile) {
  std::string id = drive.add_file("notes.txt", day, "old content");
  std::string content = pattern(CHUNK + 77, 9);
  DriveClient client = make_client();
  auto upload = ResumableUpload::update(client, local("notes.txt", content), id);
  // Known before anything is sent, because the caller named the file to update.
  EXPECT_EQ(upload.file_id(), id);
  EXPECT_EQ(run(upload), 2);
  EXPECT_EQ(drive.content(id), content);
  auto entry = drive.entry(id);
  // The second version, the same parent and a file count of 1 together show that the content was
  // replaced in place and no copy was made.
  EXPECT_EQ(entry->version, 2);
  EXPECT_EQ(entry->parents, std::vector<std::string>{day});
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_EQ(requests("PATCH", "/upload/drive/v3/files/" + id).size(), 1u);
}

TEST_F(UploadTest, UpdateOfAMissingFileIsDrivesError) {
  DriveClient client = make_client();
  // update() does not notice that the id is unknown; Drive's 404 surfaces from the first
  // next_chunk().
  auto upload = ResumableUpload::update(client, local("a.txt", "x"), "gone-id");
  try {
    upload.next_chunk();
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_STREQ(e.what(), "Drive API 404 notFound: File not found: gone-id.");
  }
}

TEST_F(UploadTest, ProgressIsWhatDriveConfirmed) {
  std::string content = pattern(TWELVE_MIB, 3);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("big.bin", content), "big.bin", day);
  EXPECT_EQ(upload.progress(), 0.0);
  std::vector<double> progress;
  EXPECT_EQ(run(upload, &progress), 3);
  // Three calls, but run() records only the two that left the upload unfinished.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress[0], double(CHUNK) / double(TWELVE_MIB));
  EXPECT_DOUBLE_EQ(progress[1], double(2 * CHUNK) / double(TWELVE_MIB));
}

TEST_F(UploadTest, CutChunkResumesFromTheConfirmedOffset) {
  std::string content = pattern(TWELVE_MIB, 4);
  // The second chunk breaks after 1,000,000 bytes reached Drive.
  drive.cut_chunk(1, 1000000);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("big.bin", content), "big.bin", day);
  std::vector<double> progress;
  run(upload, &progress);
  EXPECT_EQ(stored("big.bin"), content);
  // One failure, hence one wait and one question about the confirmed offset, all inside a single
  // next_chunk() call.
  EXPECT_EQ(status_queries(), 1u);
  EXPECT_EQ(sleep_count(), 1u);
  // After the cut, the chunk starts where Drive's Range ended, not where the failed chunk began.
  ASSERT_GE(progress.size(), 2u);
  // The second call resumes at CHUNK + 1,000,000 and sends a full chunk from there, so it ends at
  // 2 * CHUNK + 1,000,000. Repeating the failed chunk from its start would end at 2 * CHUNK.
  EXPECT_DOUBLE_EQ(progress[1], double(CHUNK + 1000000 + CHUNK) / double(TWELVE_MIB));
  auto puts = requests("PUT", "/upload/drive/v3/files");
  bool resumed = false;
  for (auto& r : puts)
    resumed |= r.headers["content-range"].rfind("bytes " + std::to_string(CHUNK + 1000000) + "-", 0) == 0;
  EXPECT_TRUE(resumed);
}

TEST_F(UploadTest, InjectedServerErrorsAndRateLimitsAreSurvived) {
  struct Case {
    const char* what;
    fake::Fault fault;
  };
  // `skip` is the number of matching requests let through first: with PUT and 1, the first chunk
  // passes and the second PUT meets the fault.
  auto fault = [](const char* method, int skip, int status, const char* reason) {
    fake::Fault f;
    f.method = method;
    f.path_prefix = "/upload/drive/v3/files";
    f.skip = skip;
    f.status = status;
    f.reason = reason;
    return f;
  };
  auto asking = [](fake::Fault f, const char* wait) {
    f.headers["Retry-After"] = wait;
    return f;
  };
  // The order matters: the indexes into `sleeps` at the end of the test follow from it.
  std::vector<Case> cases = {
      {"503 on a chunk", fault("PUT", 1, 503, "backendError")},
      {"500 on the session start", fault("POST", 0, 500, "backendError")},
      {"429 on a chunk", fault("PUT", 0, 429, "rateLimitExceeded")},
      {"403 rate limit on the last chunk", fault("PUT", 2, 403, "userRateLimitExceeded")},
      {"503 with Retry-After on a chunk", asking(fault("PUT", 1, 503, "backendError"), "17")},
      {"429 with Retry-After on the session start", asking(fault("POST", 0, 429, ""), "19")},
      {"503 with Retry-After on a status query", asking(fault("PUT", 2, 503, "backendError"), "23")}};
  // The status query comes after a chunk cut short.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(++n);
    std::string content = pattern(TWELVE_MIB, static_cast<unsigned>(n));
    google.add_fault(c.fault);
    // The seventh case needs a status query to fail. The first chunk is PUT 0, the cut second
    // chunk PUT 1 and the query after it PUT 2, which is where the fault with skip 2 strikes.
    if (n == 7) drive.cut_chunk(1, 1000);
    DriveClient client = make_client();
    auto upload = ResumableUpload::create(client, local(name, content), name, day);
    run(upload);
    // Proves that the fault was met; a case whose fault matched no request would otherwise pass
    // without testing anything.
    EXPECT_EQ(google.pending_faults(), 0u);
    EXPECT_EQ(stored(name), content);
  }
  EXPECT_EQ(drive.file_count(), cases.size());
  // Seven cases give eight waits. Cases one to six fill sleeps[0] to sleeps[5]; the seventh adds
  // sleeps[6] for the cut chunk and sleeps[7] for its refused status query. So 17, 19 and 23
  // seconds stand at 4, 5 and 7, each taken from Retry-After.
  ASSERT_EQ(sleep_count(), cases.size() + 1);  // the cut chunk waits too
  EXPECT_EQ(sleeps[4], 17s);
  EXPECT_EQ(sleeps[5], 19s);
  EXPECT_EQ(sleeps[7], 23s);
}

TEST_F(UploadTest, LostRequestAndLostFinalAnswerAreRecovered) {
  // Three chunks, the last one of 5 bytes.
  std::string content = pattern(CHUNK * 2 + 5, 7);
  fake::Fault lost_request;
  lost_request.method = "PUT";
  // Lets the first chunk through, so that the second PUT is the one lost.
  lost_request.skip = 1;
  lost_request.drop_request = true;  // second chunk never arrives
  google.add_fault(lost_request);
  fake::Fault lost_answer;
  lost_answer.method = "PUT";
  // Requests go to the first pending fault that matches: after the lost one, this fault lets the status
  // query and the resent second chunk through and drops the answer to the final chunk.
  lost_answer.skip = 2;
  lost_answer.drop_answer = true;
  google.add_fault(lost_answer);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("a.bin", content), "a.bin", day);
  run(upload);
  EXPECT_EQ(google.pending_faults(), 0u);
  EXPECT_EQ(stored("a.bin"), content);
  EXPECT_EQ(drive.file_count(), 1u);
  // One query follows the lost second chunk, the other the lost final answer. The latter finds the
  // file complete, so the last chunk is not sent again and only one file exists.
  EXPECT_EQ(status_queries(), 2u);
  EXPECT_FALSE(upload.file_id().empty());
}

// A chunk lost on a connection that was kept from an earlier request is not sent again blindly (the
// network library would, on a fresh connection): every second try of a chunk starts by asking Drive what
// it holds.
TEST_F(UploadTest, EveryResendOfAChunkStartsWithTheStatusQuery) {
  const std::string content = pattern(CHUNK * 2 + 5, 9);
  for (int skip : {0, 1, 2}) {
    SCOPED_TRACE("lost chunk " + std::to_string(skip));
    google.clear_request_log();
    fake::Fault lost;
    lost.method = "PUT";
    lost.path_prefix = "/upload/";
    lost.skip = skip;
    lost.drop_request = true;
    google.add_fault(lost);
    DriveClient client = make_client();
    const std::string name = "r" + std::to_string(skip) + ".bin";
    auto upload = ResumableUpload::create(client, local(name, content), name, day);
    run(upload);
    EXPECT_EQ(stored(name), content);
    std::vector<std::string> ranges;
    for (auto& r : requests("PUT", "/upload/drive/v3/files")) ranges.push_back(r.headers["content-range"]);
    const std::string total = "/" + std::to_string(content.size());
    // Both ends of a Content-Range are inclusive, hence the - 1. The last chunk runs from 2 *
    // CHUNK to 2 * CHUNK + 4.
    std::vector<std::string> chunks = {
        "bytes 0-" + std::to_string(CHUNK - 1) + total,
        "bytes " + std::to_string(CHUNK) + "-" + std::to_string(2 * CHUNK - 1) + total,
        "bytes " + std::to_string(2 * CHUNK) + "-" + std::to_string(content.size() - 1) + total};
    std::vector<std::string> expected(chunks.begin(), chunks.begin() + skip + 1);
    expected.push_back("bytes *" + total);
    expected.insert(expected.end(), chunks.begin() + skip, chunks.end());
    EXPECT_EQ(ranges, expected);
  }
}

// Drive confirming bytes that were never sent makes no sense: nothing more is sent on that word.
TEST_F(UploadTest, RangeThatConfirmsBytesNeverSentEndsTheUpload) {
  const std::string content = pattern(CHUNK * 3 + 5, 11);
  // Range ends are inclusive and only one chunk has been sent. The first value claims two whole
  // chunks; the second claims CHUNK + 1 bytes, a single byte too many.
  for (const std::string& range :
       {"bytes=0-" + std::to_string(CHUNK * 2 - 1), "bytes=0-" + std::to_string(CHUNK)}) {
    SCOPED_TRACE(range);
    google.clear_request_log();
    fake::Fault too_much;
    too_much.method = "PUT";
    too_much.path_prefix = "/upload/";
    too_much.status = 308;
    too_much.body = " ";
    too_much.headers["Range"] = range;
    google.add_fault(too_much);
    DriveClient client = make_client();
    auto upload = ResumableUpload::create(client, local("c.bin", content), "c.bin", day);
    try {
      run(upload);
      // Unlike FAIL(), this does not leave the test, so the request count below and the other
      // range are still checked.
      ADD_FAILURE() << "went on";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Upload of c.bin failed: Drive confirmed bytes that were never sent");
    }
    EXPECT_EQ(requests("PUT", "/upload/").size(), 1u);  // nothing sent after that answer
  }
}

TEST_F(UploadTest, ForgottenSessionRestartsTheFileFromZero) {
  std::string content = pattern(TWELVE_MIB, 8);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("big.bin", content), "big.bin", day);
  EXPECT_FALSE(upload.next_chunk());
  EXPECT_FALSE(upload.next_chunk());
  // Two chunks were confirmed by now; they are lost together with the session.
  drive.forget_sessions();
  EXPECT_FALSE(upload.next_chunk());  // 404: a new session, whose first chunk goes out again
  // Progress falls from two chunks to one: the third call opens the new session and sends its
  // first chunk before it returns.
  EXPECT_DOUBLE_EQ(upload.progress(), double(CHUNK) / double(TWELVE_MIB));
  run(upload);
  EXPECT_EQ(stored("big.bin"), content);
  // The first session and its replacement. Only the session that finished leaves a file.
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 2u);
  EXPECT_EQ(drive.file_count(), 1u);
}

TEST_F(UploadTest, Gone410AlsoRestarts) {
  std::string content = pattern(CHUNK + 10, 5);
  // 410 on the second PUT has the same effect as the 404 for a forgotten session: a second POST,
  // and the file from its beginning.
  fake::Fault gone;
  gone.method = "PUT";
  gone.skip = 1;
  gone.status = 410;
  google.add_fault(gone);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("a.bin", content), "a.bin", day);
  run(upload);
  EXPECT_EQ(stored("a.bin"), content);
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 2u);
}

TEST_F(UploadTest, Md5MismatchIsReported) {
  drive.report_wrong_md5();
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("photo.jpg", "some bytes"), "photo.jpg", day);
  try {
    upload.next_chunk();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Upload verification failed: photo.jpg");
  }
  // All bytes were sent, but an upload whose checksum differs does not count as done.
  EXPECT_FALSE(upload.done());
}

// A final answer without md5Checksum proves nothing: Drive is asked for it once, and without one the
// upload is not verified.
TEST_F(UploadTest, FinalAnswerWithoutChecksumIsCheckedAgainstDrivesOwn) {
  DriveClient client = make_client();
  // Leaves the checksum out of one answer, the final one of this upload, so that the files.get
  // that follows still gives it.
  drive.hide_md5(1);
  auto created = ResumableUpload::create(client, local("a.bin", pattern(CHUNK + 10)), "a.bin", day);
  EXPECT_EQ(run(created), 2);
  EXPECT_TRUE(created.done());
  auto gets = requests("GET", "/drive/v3/files/" + created.file_id());
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(url_decode(gets[0].query).find("fields=md5Checksum"), std::string::npos);

  // An update asks about the file it updates.
  google.clear_request_log();
  drive.hide_md5(1);
  auto update = ResumableUpload::update(client, local("a.bin", "new"), created.file_id());
  EXPECT_TRUE(update.next_chunk());
  EXPECT_EQ(requests("GET", "/drive/v3/files/" + created.file_id()).size(), 1u);
  EXPECT_EQ(drive.content(created.file_id()), "new");

  // No checksum in the answer nor from files.get: not verified, and asked only once.
  google.clear_request_log();
  // The second argument hides the checksum from one files.get answer as well.
  drive.hide_md5(1, 1);
  auto upload = ResumableUpload::create(client, local("b.bin", "bytes"), "b.bin", day);
  try {
    upload.next_chunk();
    FAIL() << "no error";
  } catch (const UploadFileError& e) {
    EXPECT_STREQ(e.what(), "Upload verification failed: b.bin");
  }
  EXPECT_FALSE(upload.done());
  // The path is matched as a prefix, so this counts a question about whatever file id was asked
  // for.
  EXPECT_EQ(requests("GET", "/drive/v3/files/").size(), 1u);
}

TEST_F(UploadTest, QuotaAndBadRequestOnAChunkAreNotRetried) {
  struct Case {
    int status;
    const char* reason;
    const char* message;
  };
  // The status alone does not decide: a 403 for a rate limit is tried again elsewhere in these
  // tests, while a 403 for a full Drive ends the upload at once.
  for (Case c : {Case{403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded."},
                 Case{400, "badRequest", "Bad Request"}}) {
    SCOPED_TRACE(c.reason);
    google.clear_request_log();
    fake::Fault f;
    f.method = "PUT";
    f.status = c.status;
    f.body = fake::FakeGoogle::error_json(c.status, c.reason, c.message);
    google.add_fault(f);
    DriveClient client = make_client();
    auto upload = ResumableUpload::create(client, local("q.bin", "data"), "q.bin", day);
    try {
      upload.next_chunk();
      FAIL() << "no error";
    } catch (const DriveError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Drive API " + std::to_string(c.status) + " " + c.reason + ": " + c.message);
    }
    EXPECT_EQ(requests("PUT", "/upload/drive/v3/files").size(), 1u);
  }
  // No wait in either case, and no file left behind by the refused chunk.
  EXPECT_EQ(sleep_count(), 0u);
  EXPECT_EQ(drive.file_count(), 0u);
}

TEST_F(UploadTest, PersistentChunkFailureStopsAfterFiveTriesAndCanBeResumedLater) {
  std::string content = pattern(CHUNK + 3, 6);
  fake::Fault f;
  f.method = "PUT";
  // The fault answers the chunk itself and then the status query that opens each of the four later
  // tries. After these five PUTs it is used up, and the later run() meets none.
  f.times = 5;
  f.status = 503;
  google.add_fault(f);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, local("a.bin", content), "a.bin", day);
  EXPECT_THROW(upload.next_chunk(), DriveError);
  // Waits lie between tries, so five tries make four; there is none after the last failure.
  EXPECT_EQ(sleep_count(), 4u);
  // A later call first asks the session where it stands, then goes on.
  run(upload);
  EXPECT_EQ(stored("a.bin"), content);
}

TEST_F(UploadTest, FileThatShrinksDuringTheUploadIsAnError) {
  std::string content = pattern(CHUNK + 100, 2);
  auto path = local("log.txt", content);
  DriveClient client = make_client();
  auto upload = ResumableUpload::create(client, path, "log.txt", day);
  EXPECT_FALSE(upload.next_chunk());
  // The upload was opened for CHUNK + 100 bytes, so the second chunk should hold 100, but only 10
  // are left to read. The short read has to end in an error, and Drive must not get a file out of
  // it.
  std::filesystem::resize_file(path, CHUNK + 10);
  EXPECT_THROW(upload.next_chunk(), net::HttpError);
  EXPECT_EQ(drive.file_count(), 0u);
}

TEST_F(UploadTest, MissingLocalFileIsAClearError) {
  DriveClient client = make_client();
  try {
    // create() itself reports the missing file, before any next_chunk() call.
    ResumableUpload::create(client, dir / "absent.txt", "absent.txt", day);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not read absent.txt: No such file or directory");
  }
}

// The token dies between two chunks: the client refreshes it, asks the session where it stands and goes
// on, and the content arrives whole.
TEST_F(UploadTest, TokenRefusedDuringAnUploadIsRefreshedAndTheUploadGoesOn) {
  const std::string content = pattern(TWELVE_MIB, 7);
  DriveClient client = make_client();
  int refreshes = 0;
  // The lambda keeps a reference to `refreshes`, which therefore has to live as long as the client
  // may ask for a token.
  client.set_token_refresher([&] {
    ++refreshes;
    google.tokens().add("ya29.fresh", 1h);
    return std::string("ya29.fresh");
  });
  ResumableUpload upload = ResumableUpload::create(client, local("big.bin", content), "big.bin", day);
  ASSERT_FALSE(upload.next_chunk());
  // The first chunk was accepted with the old token; the next request is the first one refused.
  google.tokens().revoke(TEST_TOKEN);
  run(upload);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(stored("big.bin"), content);
  // The refused chunk is not simply repeated: the session is asked for its offset first, as after
  // any other failed chunk.
  EXPECT_EQ(status_queries(), 1u);
}

TEST_F(UploadTest, TokenGoesOnlyToTheApiRootsOrigin) {
  // The client knows the stand-in as "localhost"; the session URL says 127.0.0.1, another origin.
  DriveClient client("http://localhost:" + std::to_string(google.port()), TEST_TOKEN, fast_retries());
  auto upload = ResumableUpload::create(client, local("a.txt", "abc"), "a.txt", day);
  run(upload);
  EXPECT_EQ(stored("a.txt"), "abc");
  auto puts = requests("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files")[0].headers.count("authorization"), 1u);
}

// --- Taking up a session that an earlier run opened ---

class ResumeTest : public UploadTest {
 protected:
  // Opens a create session for `content` and lets Drive store `chunks` chunks of it; the upload object
  // then goes away, as when the program ends.
  UploadSession started(const std::string& name, const std::string& content, int chunks) {
    DriveClient client = make_client();
    auto upload = ResumableUpload::create(client, local(name, content), name, day);
    std::vector<UploadSession> opened;
    // Early enough after create(), because the session is only opened by the first next_chunk().
    // `chunks` therefore has to be at least 1.
    upload.on_session_opened([&](const UploadSession& s) { opened.push_back(s); });
    // Each call must leave something unsent, so `chunks` has to be smaller than the number of
    // chunks in the content.
    for (int i = 0; i < chunks; ++i) EXPECT_FALSE(upload.next_chunk());
    EXPECT_EQ(opened.size(), 1u);
    // From here on the log shows only what the resumed upload sends.
    google.clear_request_log();
    // The EXPECT above does not stop the function, and front() on an empty vector is undefined, so
    // a missing session comes back as an empty one.
    return opened.empty() ? UploadSession{} : opened.front();
  }
  // Adds up the bodies of all PUTs, so bytes sent twice count twice. Comparing the sum with what
  // Drive lacked shows that nothing was repeated.
  std::uint64_t bytes_sent() {
    std::uint64_t n = 0;
    for (auto& r : requests("PUT", "/upload/drive/v3/files")) n += r.body_size;
    return n;
  }
};

TEST_F(ResumeTest, GoesOnFromWhatDriveConfirmedAndChecksTheWholeFile) {
  const std::string content = pattern(TWELVE_MIB, 11);
  const UploadSession session = started("big.bin", content, 2);
  EXPECT_FALSE(session.is_update);
  // For a create session the target is the parent folder, not a file.
  EXPECT_EQ(session.target_id, day);
  EXPECT_EQ(session.total, TWELVE_MIB);

  DriveClient client = make_client();
  // Reads the local file again from its path; the session holds no content, only where to send it
  // and how large it is.
  auto upload = ResumableUpload::resume(client, dir / "big.bin", "big.bin", session);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(google.request_log().empty()) << "nothing is sent before the first call";
  // The first call asks where the session stands and sends nothing.
  EXPECT_FALSE(upload->next_chunk());
  EXPECT_EQ(status_queries(), 1u);
  EXPECT_EQ(bytes_sent(), 0u);
  EXPECT_DOUBLE_EQ(upload->progress(), double(2 * CHUNK) / double(TWELVE_MIB));
  run(*upload);
  EXPECT_TRUE(upload->done());
  EXPECT_EQ(stored("big.bin"), content);
  EXPECT_EQ(upload->file_id(), drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/big.bin")->id);
  // Only the part after the two stored chunks travels, and no POST means that the old session was
  // used to the end.
  EXPECT_EQ(bytes_sent(), TWELVE_MIB - 2 * CHUNK);
  EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 0u);
  EXPECT_EQ(drive.file_count(), 1u);
}

TEST_F(ResumeTest, ContentChangedUnderTheSameSizeFailsTheCheck) {
  const std::string content = pattern(TWELVE_MIB, 12);
  const UploadSession session = started("big.bin", content, 1);
  std::string changed = content;
  // Flips one bit of byte 10, which lies in the chunk already stored. The size still fits, so
  // resume() accepts the session, and the changed byte is never sent. Only a checksum over the
  // whole local file can show the difference.
  changed[10] ^= 1;  // in the part Drive already holds
  kelo::testing::write_file(dir / "big.bin", changed);
  DriveClient client = make_client();
  auto upload = ResumableUpload::resume(client, dir / "big.bin", "big.bin", session);
  ASSERT_TRUE(upload);
  try {
    run(*upload);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Upload verification failed: big.bin");
  }
}

TEST_F(ResumeTest, SessionThatFinishedMeanwhileEndsWithoutSending) {
  const std::string content = pattern(CHUNK + 9, 13);
  const UploadSession session = started("a.bin", content, 1);
  // The last chunk reached Drive, but its answer never reached the program.
  {
    DriveClient client = make_client();
    auto upload = ResumableUpload::resume(client, dir / "a.bin", "a.bin", session);
    ASSERT_TRUE(upload);
    // The first call only asks for the offset; the second sends the last 9 bytes and completes the
    // file.
    EXPECT_FALSE(upload->next_chunk());
    EXPECT_TRUE(upload->next_chunk());
  }
  google.clear_request_log();
  DriveClient client = make_client();
  auto upload = ResumableUpload::resume(client, dir / "a.bin", "a.bin", session);
  ASSERT_TRUE(upload);
  // The same saved session once more: its status query now finds the upload complete, so the very
  // first call returns true without sending content.
  EXPECT_TRUE(upload->next_chunk());
  EXPECT_EQ(bytes_sent(), 0u);
  EXPECT_EQ(status_queries(), 1u);
  EXPECT_FALSE(upload->file_id().empty());
  EXPECT_EQ(drive.file_count(), 1u);
}

TEST_F(ResumeTest, AnswersThatLeaveDoubtStartTheFileOver) {
  struct Case {
    const char* what;
    int status;         // the status query's answer (0: the stand-in's own)
    const char* range;  // with 308: its Range header
    bool forget = false;
  };
  // bytes=0-99999999 claims 100,000,000 bytes of a file of 12,595,257, and bytes=5-7 does not
  // begin at 0, so neither gives an offset to go on from. The plain 403 names no rate limit and so
  // is not waited out.
  const std::vector<Case> cases = {
      {"404 for an expired session", 0, nullptr, true},
      {"410", 410, nullptr},
      {"403 that is no rate limit", 403, nullptr},
      {"308 with a range past the end", 308, "bytes=0-99999999"},
      {"308 with a range that is not one", 308, "bytes=5-7"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "doubt" + std::to_string(++n) + ".bin";
    const std::string content = pattern(TWELVE_MIB, 20 + static_cast<unsigned>(n));
    const UploadSession session = started(name, content, 1);
    if (c.forget) drive.forget_sessions();
    if (c.status) {
      fake::Fault f;
      f.method = "PUT";
      f.status = c.status;
      if (c.range) {
        f.body = " ";
        f.headers["Range"] = c.range;
      }
      google.add_fault(f);
    }
    DriveClient client = make_client();
    auto upload = ResumableUpload::resume(client, dir / name, name, session);
    ASSERT_TRUE(upload);
    // The doubtful answer is no error here: the call returns false with progress back at 0. In a
    // running upload, by contrast, a chunk's answer that confirms too much ends the upload.
    EXPECT_FALSE(upload->next_chunk());
    EXPECT_EQ(upload->progress(), 0.0);
    run(*upload);
    EXPECT_EQ(stored(name), content);
    EXPECT_EQ(requests("POST", "/upload/drive/v3/files").size(), 1u) << "a new session";
    // The chunk stored in the old session is sent again, so the bytes add up to the whole file.
    EXPECT_EQ(bytes_sent(), TWELVE_MIB);
    // Keeps a fault that was not met from reaching the next case.
    google.clear_faults();
  }
}

TEST_F(ResumeTest, SessionElsewhereOrForAnotherSizeIsNotUsed) {
  const std::string content = pattern(CHUNK + 1, 14);
  const UploadSession session = started("a.bin", content, 1);
  struct Case {
    const char* what;
    // Each case spoils one field of an otherwise usable session, so a refusal can only be due to
    // that field.
    std::function<void(UploadSession&)> change;
  };
  const std::string port = std::to_string(google.port());
  const std::vector<Case> cases = {
      {"another host", [&](UploadSession& s) { s.url.replace(s.url.find("127.0.0.1"), 9, "127.0.0.2"); }},
      {"another port", [&](UploadSession& s) { s.url.replace(s.url.find(port), port.size(), "9"); }},
      {"https instead of http", [](UploadSession& s) { s.url.replace(0, 4, "https"); }},
      {"not an upload address",
       [](UploadSession& s) { s.url.replace(s.url.find("/upload/"), 8, "/other/"); }},
      {"no address", [](UploadSession& s) { s.url.clear(); }},
      {"another size", [](UploadSession& s) { s.total += 1; }},
      {"no target", [](UploadSession& s) { s.target_id.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for every case, so that changes do not add up.
    UploadSession changed = session;
    c.change(changed);
    DriveClient client = make_client();
    // An unusable session is no error: resume() returns an empty result, and the caller can begin
    // a new upload instead.
    EXPECT_FALSE(ResumableUpload::resume(client, dir / "a.bin", "a.bin", changed));
  }
  // The refusals rest on the session's own data and the file size; not a single request went out
  // to check them.
  EXPECT_TRUE(google.request_log().empty());
}

}  // namespace
}  // namespace kelo::drive
