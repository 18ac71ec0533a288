// The stand-in's Drive refuses what real Drive refuses, so client mistakes show up in tests.
#include "fake_drive.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http.h"

namespace kelo::fake {
namespace {

using nlohmann::json;
const std::string TOKEN = "ya29.fake-test";

class FakeDriveTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the Drive is already in place when the server
  // starts to answer.
  FakeDriveTest() {
    google.tokens().add(TOKEN, std::chrono::hours(1));
    google.start();
  }
  // Stops the server while both members still exist; the Drive is destroyed before google, and no
  // request may reach it by then.
  ~FakeDriveTest() override { google.stop(); }

  // Sends one request without the client's retries, so tests see each raw answer. With with_token
  // false no Authorization header is added, which lets a test send none or pass its own in
  // headers.
  net::Response send(const std::string& method, const std::string& path_and_query, std::string body = {},
                     std::vector<net::Header> headers = {}, bool with_token = true) {
    net::Request req;
    req.method = method;
    // Upload sessions come back as a full address from the Location header, while tests write
    // plain paths; only the latter get the server's address put in front.
    req.url = path_and_query.rfind("http", 0) == 0 ? path_and_query : google.base_url() + path_and_query;
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (with_token) req.headers.push_back({"Authorization", "Bearer " + TOKEN});
    return net::send(req);
  }
  net::Response list(const std::string& q, const std::string& fields = "files(id,name)") {
    return send("GET", "/drive/v3/files?q=" + net::url_encode(q) + "&fields=" + net::url_encode(fields));
  }
  // Opens a resumable session for total bytes and returns its address, to which the chunks are
  // sent. Without a Location header the result is empty, and send would then take it for a path.
  std::string start_upload(std::uint64_t total, const std::string& name = "f.bin") {
    auto res = send("POST", "/upload/drive/v3/files?uploadType=resumable&fields=id,md5Checksum,size",
                    json{{"name", name}}.dump(),
                    {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Length", std::to_string(total)}});
    EXPECT_EQ(res.status, 200);
    return res.header("Location").value_or("");
  }
  // Reads the first entry of Drive's error list. It suits refusals only: on a body of another form
  // the JSON library throws, and the test fails.
  static std::string reason(const net::Response& res) {
    return json::parse(res.body)["error"]["errors"][0]["reason"].get<std::string>();
  }

  // The Drive is built on google, so google must be declared first; members are destroyed in
  // reverse order.
  FakeGoogle google;
  FakeDrive drive{google};
};

TEST_F(FakeDriveTest, EveryCallNeedsAKnownToken) {
  EXPECT_EQ(list("trashed = false").status, 200);
  auto none = send("GET", "/drive/v3/files", {}, {}, false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(reason(none), "authError");
  EXPECT_EQ(send("GET", "/drive/v3/files", {}, {{"Authorization", "Bearer ya29.other"}}, false).status, 401);
  // A lifetime of zero seconds has run out by the time the request arrives, so a token that is
  // known but expired is refused like an unknown one.
  google.tokens().add("short", std::chrono::seconds(0));
  EXPECT_EQ(send("GET", "/drive/v3/files", {}, {{"Authorization", "Bearer short"}}, false).status, 401);
  EXPECT_EQ(send("POST", "/drive/v3/files", "{}", {{"Content-Type", "application/json"}}, false).status, 401);
}

TEST_F(FakeDriveTest, QueryLanguageWithEscapes) {
  std::string quote = drive.add_folder("it's");
  drive.add_folder("a\\b");
  struct Case {
    std::string q;
    int status;
    std::size_t hits;
  };
  for (const Case& c :
       std::vector<Case>{{R"(name = 'it\'s')", 200, 1},
                         {R"(name = 'a\\b')", 200, 1},
                         {R"(name = 'a\b')", 400, 0},
                         {R"(name = 'it's')", 400, 0},
                         {R"(name = 'x' or name = 'y')", 400, 0},
                         {R"(name contains 'it')", 400, 0},
                         {"'" + quote + "' in parents", 200, 0},
                         {"'root' in parents and trashed = false", 200, 2},
                         {"mimeType = 'application/vnd.google-apps.folder' and trashed = maybe", 400, 0},
                         {"", 200, 2}}) {
    SCOPED_TRACE(c.q);
    auto res = list(c.q);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (res.status == 200) {
      EXPECT_EQ(json::parse(res.body)["files"].size(), c.hits);
    }
  }
}

TEST_F(FakeDriveTest, FieldsShapeTheAnswerAndSizesAreStrings) {
  drive.add_file("a.txt", std::nullopt, "hello");
  auto res = list("name = 'a.txt'", "files(id, size, md5Checksum)");
  json file = json::parse(res.body)["files"][0];
  // This size() counts the members of the JSON object, so exactly the three requested fields came
  // back. The file's own size is the text "5" on the next line, not a number.
  EXPECT_EQ(file.size(), 3u);
  EXPECT_EQ(file["size"], "5");
  EXPECT_EQ(list("name = 'a.txt'", "files(id, nonsense)").status, 400);
  EXPECT_FALSE(json::parse(list("name = 'a.txt'", "nextPageToken").body).contains("files"));
}

// The steps build on one another in a single session: a refused chunk must leave the stored part
// as it was, which the Range headers after it show.
TEST_F(FakeDriveTest, ResumableRulesAreEnforced) {
  const std::uint64_t total = 600000;
  std::string session = start_upload(total);
  ASSERT_FALSE(session.empty());
  // Both ends of a Content-Range are inclusive, hence the minus one: 262144 bytes from 0 are
  // "bytes 0-262143/600000". The helper needs at least one byte, as an empty chunk has no last
  // position.
  auto put = [&](std::uint64_t first, const std::string& bytes) {
    std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) +
                        "/" + std::to_string(total);
    return send("PUT", session, bytes, {{"Content-Range", range}});
  };
  // Not a multiple of 256 KiB before the last chunk.
  EXPECT_EQ(put(0, std::string(100000, 'a')).status, 400);
  // Starts at 0 again, because the refused 100000 bytes were not kept. 262144 is exactly 256 KiB,
  // and 308 means that the session waits for more.
  auto first = put(0, std::string(262144, 'a'));
  EXPECT_EQ(first.status, 308);
  EXPECT_EQ(first.header("Range"), "bytes=0-262143");
  // A gap, and a chunk past the end.
  EXPECT_EQ(put(300000, std::string(262144, 'b')).status, 400);
  // Starts at the right place, but 262144 + 400000 = 662144 goes beyond the announced 600000.
  EXPECT_EQ(put(262144, std::string(400000, 'b')).status, 400);
  // Status query.
  auto status = send("PUT", session, {}, {{"Content-Range", "bytes */" + std::to_string(total)}});
  // The answer to the status query still ends at 262143, so neither refused chunk was stored in
  // part.
  EXPECT_EQ(status.status, 308);
  EXPECT_EQ(status.header("Range"), "bytes=0-262143");
  // The remaining 337856 bytes are not a multiple of 256 KiB, which is allowed because they
  // complete the file.
  auto last = put(262144, std::string(total - 262144, 'b'));
  EXPECT_EQ(last.status, 201);
  json file = json::parse(last.body);
  EXPECT_EQ(file["size"], std::to_string(total));
  EXPECT_EQ(drive.content(file["id"])->size(), total);
  // The finished session keeps giving the final answer.
  EXPECT_EQ(send("PUT", session, {}, {{"Content-Range", "bytes */" + std::to_string(total)}}).status, 201);
  EXPECT_EQ(send("PUT", google.base_url() + "/upload/drive/v3/files?upload_id=unknown", {}, {}).status, 404);
}

TEST_F(FakeDriveTest, EmptyFilesWithOrWithoutContentRange) {
  std::string plain = start_upload(0, "plain");
  EXPECT_EQ(send("PUT", plain).status, 201);
  std::string ranged = start_upload(0, "ranged");
  auto res = send("PUT", ranged, {}, {{"Content-Range", "bytes */0"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(json::parse(res.body)["md5Checksum"], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(drive.content_at("plain"), "");
  EXPECT_EQ(drive.content_at("ranged"), "");
}

TEST_F(FakeDriveTest, ChunksMayComeByPost) {
  std::string session = start_upload(3);
  EXPECT_EQ(send("POST", session, "abc", {{"Content-Range", "bytes 0-2/3"}}).status, 201);
  EXPECT_EQ(drive.content_at("f.bin"), "abc");
}

// A missing parent is reported when the session starts, before any content is sent. The PATCH,
// which would replace the content of an existing file, fails likewise for an unknown id.
TEST_F(FakeDriveTest, SessionStartNeedsResumableAndAnExistingParent) {
  EXPECT_EQ(send("POST", "/upload/drive/v3/files?uploadType=media", "abc").status, 400);
  auto res = send("POST", "/upload/drive/v3/files?uploadType=resumable",
                  json{{"name", "x"}, {"parents", {"nope"}}}.dump(), {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(send("PATCH", "/upload/drive/v3/files/nope?uploadType=resumable").status, 404);
}

TEST_F(FakeDriveTest, ListingAndPathsForInspection) {
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  std::string month = drive.add_folder("March 2026", top);
  std::string day = drive.add_folder("05.03.2026", month);
  drive.add_file("a.txt", day, "hello");
  // The listing indents two spaces for each level and gives size and MD5 for files only, so one
  // comparison covers a whole tree.
  EXPECT_EQ(drive.tree_listing(),
            "Kelo_Driftkeep_Backups/\n  March 2026/\n    05.03.2026/\n"
            "      a.txt  5 bytes  md5 5d41402abc4b2a76b9719d911017c592\n");
  EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/a.txt"), "hello");
  // A path must name each folder on the way: a.txt lies one level deeper, in the day folder, and
  // is not found from the month.
  EXPECT_FALSE(drive.find("Kelo_Driftkeep_Backups/March 2026/a.txt"));
  EXPECT_EQ(drive.file_count(), 1u);
  EXPECT_EQ(drive.folder_count(), 3u);
}

TEST_F(FakeDriveTest, WithoutKeptContentOnlySizeAndMd5Remain) {
  drive.set_keep_content(false);
  std::string session = start_upload(5);
  EXPECT_EQ(send("PUT", session, "hello", {{"Content-Range", "bytes 0-4/5"}}).status, 201);
  // No content is different from empty content: here the optional has no value, while an empty
  // file whose content is kept gives "". The checksum is still that of the bytes received, so
  // large uploads can be checked without holding them in memory.
  EXPECT_FALSE(drive.content_at("f.bin"));
  EXPECT_EQ(drive.find("f.bin")->md5, "5d41402abc4b2a76b9719d911017c592");
}

}  // namespace
}  // namespace kelo::fake
