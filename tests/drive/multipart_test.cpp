// Small files in one multipart request through the Drive client against the stand-in: sizes up to the
// chunk edge, updates, the MD5 check of the answer, and tries whose outcome is unknown (a lost answer, a
// busy Drive), which must never leave a second copy. Also the stand-in's own strictness about the body.
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "test_support.h"

namespace kelo::drive {
namespace {

constexpr std::uint64_t CHUNK = UPLOAD_CHUNK_SIZE;
const std::string DAY_PATH = "Kelo_Driftkeep_Backups/March 2026/05.03.2026/";

class MultipartTest : public UploadFixture {
 protected:
  ResumableUpload create(DriveClient& client, const std::string& name, const std::string& content,
                         const std::string& type = "text/plain") {
    return ResumableUpload::create(client, local(name, content), name, day, type,
                                   UploadMethod::one_request_when_small);
  }
  // Uploads started of one kind ("multipart" or "resumable"): the session's own requests not counted.
  std::size_t uploads(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& r : google.request_log())
      n += r.method != "PUT" && r.path.rfind("/upload/", 0) == 0 &&
           url_decode(r.query).rfind("uploadType=" + kind, 0) == 0 &&
           url_decode(r.query).find("upload_id=") == std::string::npos;
    return n;
  }
};

TEST_F(MultipartTest, FilesUpToOneChunkGoUpInOneRequestAndLargerOnesThroughASession) {
  const struct {
    std::uint64_t size;
    bool one_request;
  } cases[] = {{0, true}, {1, true}, {CHUNK - 1, true}, {CHUNK, true}, {CHUNK + 1, false}};
  DriveClient client = make_client();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    google.clear_request_log();
    const std::string name = "file" + std::to_string(++n) + ".bin";
    const std::string content = pattern(c.size, static_cast<unsigned>(n));
    ResumableUpload upload = create(client, name, content, "application/octet-stream");
    int calls = 1;
    while (!upload.next_chunk()) ++calls;
    EXPECT_EQ(drive.content_at(DAY_PATH + name), content);
    const auto entry = drive.find(DAY_PATH + name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(upload.file_id(), entry->id);
    EXPECT_EQ(entry->parents, std::vector<std::string>{day});
    EXPECT_EQ(entry->mime_type, "application/octet-stream");
    if (c.one_request) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(uploads("multipart"), 1u);
      EXPECT_EQ(uploads("resumable"), 0u);
      // The only other request: ids for new files, once for the client's first thousand creates.
      EXPECT_EQ(google.request_log().size(), n == 1 ? 2u : 1u);
    } else {
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(uploads("multipart"), 0u);
      EXPECT_EQ(uploads("resumable"), 1u);
    }
  }
  EXPECT_EQ(requests("GET", "/drive/v3/files/generateIds").size(), 0u) << "after the log was cleared";
}

// The metadata carries the name as JSON writes it, whatever it holds; a byte that is not UTF-8 becomes
// U+FFFD.
TEST_F(MultipartTest, NamesOfEveryKindArriveAsTheyAre) {
  const struct {
    std::string name;
    std::string on_drive;
  } cases[] = {{"plain-name_1.txt", "plain-name_1.txt"},
               {"say \"hi\".txt", "say \"hi\".txt"},
               {"back\\slash.txt", "back\\slash.txt"},
               {"tab\there.txt", "tab\there.txt"},
               {"del\x7f.txt", "del\x7f.txt"},
               {"\xc3\x9c"
                "bersicht.txt",
                "\xc3\x9c"
                "bersicht.txt"},
               {"bad\xff.txt", "bad\xef\xbf\xbd.txt"}};
  DriveClient client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_drive);
    ResumableUpload upload = create(client, c.name, "content of " + c.on_drive);
    EXPECT_TRUE(upload.next_chunk());
    const auto entry = drive.find(DAY_PATH + c.on_drive);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, c.on_drive);
    EXPECT_EQ(upload.file_id(), entry->id);
    EXPECT_EQ(drive.content_at(DAY_PATH + c.on_drive), "content of " + c.on_drive);
  }
}

TEST_F(MultipartTest, AnUpdateReplacesTheContentOfTheSameFileInOneRequest) {
  const std::string id = drive.add_file("notes.txt", day, "old");
  DriveClient client = make_client();
  ResumableUpload upload = ResumableUpload::update(client, local("notes.txt", "new notes"), id, "text/plain",
                                                   UploadMethod::one_request_when_small);
  EXPECT_TRUE(upload.next_chunk());
  EXPECT_EQ(upload.file_id(), id);
  const auto entry = drive.entry(id);
  EXPECT_EQ(entry->version, 2);
  EXPECT_EQ(entry->name, "notes.txt");
  EXPECT_EQ(entry->mime_type, "text/plain");
  EXPECT_EQ(drive.content(id), "new notes");
  EXPECT_EQ(requests("PATCH", "/upload/drive/v3/files/" + id).size(), 1u);
  EXPECT_EQ(google.request_log().size(), 1u);
  EXPECT_EQ(drive.file_count(), 1u);
}

TEST_F(MultipartTest, AnAnswerWhoseChecksumDiffersFailsVerification) {
  DriveClient client = make_client();
  drive.report_wrong_md5();
  ResumableUpload upload = create(client, "a.txt", "alpha");
  try {
    upload.next_chunk();
    FAIL() << "verified against a wrong md5Checksum";
  } catch (const UploadFileError& e) {
    EXPECT_STREQ(e.what(), "Upload verification failed: a.txt");
  }
  // An answer without a checksum is checked against the one files.get gives.
  drive.hide_md5(1);
  ResumableUpload third = create(client, "c.txt", "charlie");
  EXPECT_TRUE(third.next_chunk());
  EXPECT_EQ(requests("GET", "/drive/v3/files/" + third.file_id()).size(), 1u);
}

// A try whose outcome is unknown is never sent again blindly: Drive is asked first whether it made the
// file under the id the create carried.
TEST_F(MultipartTest, ATryWhoseOutcomeIsUnknownLeavesNoSecondCopy) {
  struct Case {
    const char* name;
    fake::Fault fault;
    std::size_t sends;  // multipart requests in all
  };
  auto fault = [](auto set) {
    fake::Fault f;
    f.method = "POST";
    f.path_prefix = "/upload/drive/v3/files";
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"the answer is lost after Drive made the file", fault([](fake::Fault& f) { f.drop_answer = true; }),
       1},
      {"the request is lost before it reached Drive", fault([](fake::Fault& f) { f.drop_request = true; }),
       2},
      {"Drive is busy", fault([](fake::Fault& f) { f.status = 503; }), 2},
      {"the rate limit", fault([](fake::Fault& f) {
         f.status = 403;
         f.body = fake::FakeGoogle::error_json(403, "userRateLimitExceeded", "User Rate Limit Exceeded");
       }),
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveClient client = make_client();
    const std::string name = "f" + std::to_string(++n) + ".txt";
    ResumableUpload upload = create(client, name, "content " + name);
    upload.next_chunk();  // the ids first, so that the fault meets the upload
    const std::size_t files_before = drive.file_count();
    google.clear_request_log();
    const std::size_t sleeps_before = sleep_count();
    ResumableUpload retried = create(client, name + ".2", "content " + name);
    google.add_fault(c.fault);
    EXPECT_TRUE(retried.next_chunk());
    EXPECT_EQ(drive.file_count(), files_before + 1);
    EXPECT_EQ(drive.content_at(DAY_PATH + name + ".2"), "content " + name);
    EXPECT_EQ(retried.file_id(), drive.find(DAY_PATH + name + ".2")->id);
    EXPECT_EQ(uploads("multipart"), c.sends);
    // One question about the generated id, and one wait before it, as for every failed try.
    EXPECT_EQ(requests("GET", "/drive/v3/files/" + retried.file_id()).size(), 1u);
    EXPECT_EQ(sleep_count(), sleeps_before + 1);
  }
}

TEST_F(MultipartTest, AFailureThatOutlivesTheRetriesEndsTheUploadWithDrivesError) {
  DriveClient client = make_client();
  ResumableUpload first = create(client, "a.txt", "alpha");
  EXPECT_TRUE(first.next_chunk());
  fake::Fault busy;
  busy.path_prefix = "/upload/drive/v3/files";
  busy.status = 503;
  busy.times = 100;
  google.add_fault(busy);
  ResumableUpload upload = create(client, "b.txt", "bravo");
  try {
    upload.next_chunk();
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(uploads("multipart"), 1u + static_cast<std::size_t>(client.retry_policy().max_tries));
  EXPECT_EQ(drive.file_count(), 1u);
}

// The stand-in takes a multipart body only in the shape Drive does: multipart/related, the JSON metadata
// first, the content second, each part with its type, the closing boundary at the end; and a create's id
// only when generateIds gave it and no file has it yet.
TEST_F(MultipartTest, TheStandInRefusesBodiesDriveWouldRefuse) {
  DriveClient client = make_client();
  const std::string id = client.generated_file_id();
  const std::string url = google.base_url() + "/upload/drive/v3/files?uploadType=multipart&fields=id";
  const std::string meta = "{\"name\":\"x.txt\",\"parents\":[\"" + day + "\"]}";
  auto body = [&](const std::string& metadata) {
    return "--b0\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata +
           "\r\n--b0\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b0--\r\n";
  };
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
  } cases[] = {
      {"well formed", "multipart/related; boundary=b0", body(meta), 200},
      {"quoted boundary, no line break at the end", "multipart/related; boundary=\"b0\"",
       body(meta).substr(0, body(meta).size() - 2), 200},
      {"not multipart/related", "multipart/form-data; boundary=b0", body(meta), 400},
      {"no boundary", "multipart/related", body(meta), 400},
      {"another boundary", "multipart/related; boundary=b1", body(meta), 400},
      {"no closing boundary", "multipart/related; boundary=b0", body(meta).substr(0, body(meta).size() - 6),
       400},
      {"metadata not JSON", "multipart/related; boundary=b0", body("{name:"), 400},
      {"metadata part of another type", "multipart/related; boundary=b0",
       "--b0\r\nContent-Type: text/plain\r\n\r\n" + meta +
           "\r\n--b0\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b0--\r\n",
       400},
      {"content part without a type", "multipart/related; boundary=b0",
       "--b0\r\nContent-Type: application/json\r\n\r\n" + meta + "\r\n--b0\r\n\r\nhello\r\n--b0--\r\n", 400},
      {"three parts", "multipart/related; boundary=b0",
       "--b0\r\nContent-Type: application/json\r\n\r\n" + meta +
           "\r\n--b0\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b0\r\nContent-Type: text/plain\r\n\r\nx"
           "\r\n--b0--\r\n",
       400},
      {"content only", "multipart/related; boundary=b0",
       "--b0\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b0--\r\n", 400},
      {"an id generateIds did not give", "multipart/related; boundary=b0",
       body("{\"id\":\"made-up\",\"name\":\"x.txt\"}"), 400},
      {"a generated id", "multipart/related; boundary=b0", body("{\"id\":\"" + id + "\",\"name\":\"y.txt\"}"),
       200},
      {"the same id again", "multipart/related; boundary=b0",
       body("{\"id\":\"" + id + "\",\"name\":\"z.txt\"}"), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", std::string("Bearer ") + TEST_TOKEN},
                       {"Content-Type", c.content_type}};
    request.body = c.body;
    EXPECT_EQ(net::send(request).status, c.status);
  }
  EXPECT_EQ(drive.content_at(DAY_PATH + "x.txt"), "hello");
  EXPECT_EQ(drive.entry(id)->name, "y.txt");
  EXPECT_EQ(drive.file_count(), 3u);
}

}  // namespace
}  // namespace kelo::drive
