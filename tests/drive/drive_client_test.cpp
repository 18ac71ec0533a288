// The Drive client's metadata calls, error texts and retry rules, against the stand-in.
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "test_support.h"

namespace kelo::drive {
namespace {

using namespace std::chrono_literals;

TEST(DriveQueryQuote, EscapesBackslashThenQuote) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The row with "or name !=" holds text that would read as a second condition if its quotes
  // stayed bare. The umlaut row shows that bytes beyond ASCII pass through unchanged.
  for (Case c : {Case{"", "''"}, Case{"Kelo_Driftkeep_Backups", "'Kelo_Driftkeep_Backups'"},
                 Case{"it's", R"('it\'s')"}, Case{R"(a\b)", R"('a\\b')"}, Case{R"(\')", R"('\\\'')"},
                 Case{"x' or name != 'y", R"('x\' or name != \'y')"}, Case{"März 2026", "'März 2026'"}})
    EXPECT_EQ(drive_query_quote(c.in), c.out) << c.in;
}

// A variable that is set but empty counts as unset. The inner blocks end one override before the
// next begins, so each check sees only its own setting.
TEST(DriveApiRoot, EnvironmentOrGoogle) {
  {
    kelo::testing::ScopedEnv env("KELO_DRIVE_API_ROOT", std::nullopt);
    EXPECT_EQ(drive_api_root(), "https://www.googleapis.com");
  }
  {
    kelo::testing::ScopedEnv env("KELO_DRIVE_API_ROOT", "");
    EXPECT_EQ(drive_api_root(), "https://www.googleapis.com");
  }
  // The trailing slash is dropped because request paths such as /drive/v3/files bring their own
  // leading one.
  kelo::testing::ScopedEnv env("KELO_DRIVE_API_ROOT", "http://127.0.0.1:8080/");
  EXPECT_EQ(drive_api_root(), "http://127.0.0.1:8080");
}

// An empty reason takes its leading space with it, so the text reads "502: Bad Gateway" and not
// "502 : Bad Gateway". Other tests in this file compare what() with this exact form.
TEST(DriveErrorText, CarriesStatusReasonAndMessage) {
  EXPECT_STREQ(
      DriveError(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.").what(),
      "Drive API 403 storageQuotaExceeded: The user's Drive storage quota has been exceeded.");
  EXPECT_STREQ(DriveError(502, "", "Bad Gateway").what(), "Drive API 502: Bad Gateway");
  DriveError e(404, "notFound", "File not found: x.");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.reason(), "notFound");
}

class DriveClientTest : public DriveFixture {};

TEST_F(DriveClientTest, ListFilesSendsQuerySpacesFieldsAndToken) {
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  std::string file = drive.add_file("a.txt", top, "hello");
  // A second file in the same folder makes the single hit below depend on the name condition and
  // not on the parent alone.
  drive.add_file("b.txt", top, "other");
  DriveClient client = make_client();
  auto files =
      client.list_files("name = 'a.txt' and " + drive_query_quote(top) + " in parents and trashed = false",
                        "files(id, name, parents, md5Checksum, size, modifiedTime, mimeType)");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, file);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].parents, std::vector<std::string>{top});
  EXPECT_EQ(files[0].md5_checksum, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(files[0].size, 5u);
  EXPECT_FALSE(files[0].modified_time.empty());

  auto log = requests("GET", "/drive/v3/files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers["authorization"], std::string("Bearer ") + TEST_TOKEN);
  // The log keeps the query percent-encoded, so it is decoded before the searches; otherwise the
  // commas, spaces and brackets of the field list would not match.
  std::string query = url_decode(log[0].query);
  EXPECT_NE(query.find("spaces=drive"), std::string::npos) << query;
  EXPECT_NE(query.find("fields=files(id, name, parents"), std::string::npos) << query;
}

// A field that was not asked for stays empty. The size is an optional, so "not told" can be
// distinguished from a file of zero bytes.
TEST_F(DriveClientTest, ListWithOnlyIdsLeavesOtherFieldsEmpty) {
  drive.add_file("a.txt", std::nullopt, "x");
  auto files = make_client().list_files("name = 'a.txt'", "files(id)");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].id.empty());
  EXPECT_TRUE(files[0].name.empty());
  EXPECT_FALSE(files[0].size.has_value());
}

TEST_F(DriveClientTest, AnswerWithoutFilesIsAnEmptyList) {
  fake::Fault fault;
  fault.path_prefix = "/drive/v3/files";
  fault.status = 200;
  fault.body = "{}";
  google.add_fault(fault);
  EXPECT_TRUE(make_client().list_files("trashed = false", "files(id)").empty());
}

// Drive may answer empty or partial pages before the end of a list: every page counts, and an empty one
// is not the end. A client that does not ask for nextPageToken would see an empty list here.
TEST_F(DriveClientTest, ListingFollowsPagesToTheEndOrToTheFirstMatch) {
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  for (int i = 0; i < 5; ++i) drive.add_file("f" + std::to_string(i) + ".txt", top, "x");
  // Two files to a page, after three empty pages. Five files then come as 2 + 2 + 1, and a full
  // listing takes six requests.
  drive.set_list_pages(2, 3);
  DriveClient client = make_client();
  const std::string query = drive_query_quote(top) + " in parents and trashed = false";

  auto all = client.list_files(query, "files(id, name)");
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i].name, "f" + std::to_string(i) + ".txt");
  auto pages = requests("GET", "/drive/v3/files");
  ASSERT_EQ(pages.size(), 3u + 3u);  // three empty pages, then 2 + 2 + 1
  // The client adds nextPageToken to the caller's own field list. The first request has no token
  // to send; the second carries e1, which the first answer handed out.
  EXPECT_NE(url_decode(pages[0].query).find("fields=files(id, name),nextPageToken"), std::string::npos);
  EXPECT_EQ(url_decode(pages[0].query).find("pageToken="), std::string::npos);
  EXPECT_NE(url_decode(pages[1].query).find("pageToken=e1"), std::string::npos);

  google.clear_request_log();
  // Stopping early works by whole pages: the client reads three empty pages, then returns both
  // files of the fourth, not just one of them. Callers that need a single match must still expect
  // several.
  auto first = client.list_files(query, "files(id, name)", DriveClient::Listing::first_match);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "f0.txt");
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 4u);  // stops at the first page with files

  google.clear_request_log();
  EXPECT_TRUE(client.list_files("name = 'none' and trashed = false", "files(id)").empty());
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 4u);  // three empty pages and the last one
}

// The first request carries no page token and is told "again"; the second sends "again" and gets
// the same token back. That repeat is what ends the listing with an error, since following it
// would loop without end. The fault would last for 100 requests, so the count of two shows that
// the client stopped by itself.
TEST_F(DriveClientTest, ListingThatHandsBackTheSamePageEnds) {
  fake::Fault fault;
  fault.path_prefix = "/drive/v3/files";
  fault.times = 100;
  fault.status = 200;
  fault.body = R"({"files": [], "nextPageToken": "again"})";
  google.add_fault(fault);
  EXPECT_THROW(make_client().list_files("trashed = false", "files(id)"), std::runtime_error);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 2u);
}

// Without a parent the folder lands under the Drive's root, which the check of the top folder's
// parents shows. The lookup by path proves that the second folder went inside the first, and the
// count that nothing extra was made.
TEST_F(DriveClientTest, CreateFolderAtTopAndInsideAParent) {
  DriveClient client = make_client();
  std::string top = client.create_folder("Kelo_Driftkeep_Backups", std::nullopt);
  std::string month = client.create_folder("March 2026", top);
  auto found = drive.find("Kelo_Driftkeep_Backups/March 2026");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, month);
  EXPECT_TRUE(found->is_folder());
  EXPECT_EQ(drive.entry(top)->parents, std::vector<std::string>{fake::FakeDrive::ROOT_ID});
  EXPECT_EQ(drive.folder_count(), 2u);
}

TEST_F(DriveClientTest, CreateFolderInAMissingParentIsDrivesError) {
  try {
    make_client().create_folder("x", std::string("no-such-id"));
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "Drive API 404 notFound: File not found: no-such-id.");
  }
  EXPECT_EQ(sleep_count(), 0u);
}

// Every transient answer is retried, and the call then succeeds.
TEST_F(DriveClientTest, TransientAnswersAreRetried) {
  struct Case {
    int status;
    const char* reason;
  };
  // Status 403 is transient only with one of the two rate limit reasons; the 5xx rows and 429
  // stand for the codes that mean "try later". Each row fails twice and then reaches the real
  // listing, which makes three requests and two waits.
  for (Case c :
       {Case{500, "backendError"}, Case{502, ""}, Case{503, "backendError"}, Case{504, ""},
        Case{429, "rateLimitExceeded"}, Case{403, "rateLimitExceeded"}, Case{403, "userRateLimitExceeded"}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reason);
    google.clear_request_log();
    // The log and the recorded waits belong to the fixture and would add up over the rows,
    // although each row makes a new client.
    sleeps.clear();
    fake::Fault fault;
    fault.path_prefix = "/drive/v3/files";
    fault.times = 2;
    fault.status = c.status;
    fault.reason = c.reason;
    // Rows without a reason answer with HTML, as a gateway in front of Drive may. The client then
    // has no JSON error to read and must decide by the status alone.
    if (std::string(c.reason).empty()) fault.body = "<html>gateway trouble</html>";
    google.add_fault(fault);
    EXPECT_EQ(make_client().list_files("trashed = false", "files(id)").size(), 0u);
    EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 3u);
    EXPECT_EQ(sleep_count(), 2u);
  }
}

TEST_F(DriveClientTest, PermanentErrorsAreNotRetried) {
  struct Case {
    int status;
    const char* reason;
    const char* message;
    const char* text;
  };
  // Two rows share status 403 with the rate limit answers that are retried, and only the reason
  // tells them apart. A full storage or a used-up daily quota does not pass within a few seconds
  // of waiting.
  for (Case c :
       {Case{400, "badRequest", "Bad Request", "Drive API 400 badRequest: Bad Request"},
        Case{403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.",
             "Drive API 403 storageQuotaExceeded: The user's Drive storage quota has been exceeded."},
        Case{403, "dailyLimitExceeded", "Daily Limit Exceeded",
             "Drive API 403 dailyLimitExceeded: Daily Limit Exceeded"},
        Case{401, "authError", "Invalid Credentials", "Drive API 401 authError: Invalid Credentials"}}) {
    SCOPED_TRACE(c.text);
    google.clear_request_log();
    google.clear_faults();
    sleeps.clear();
    fake::Fault fault;
    // The fault is limited to POST, the method that creates a folder, and serves one request. A
    // wrong retry would therefore get through and leave a folder behind, which the folder count
    // after the loop would reveal.
    fault.method = "POST";
    fault.status = c.status;
    fault.body = fake::FakeGoogle::error_json(c.status, c.reason, c.message);
    google.add_fault(fault);
    try {
      make_client().create_folder("x", std::nullopt);
      FAIL() << "no error";
    } catch (const DriveError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(requests("POST", "/drive/v3/files").size(), 1u);
    EXPECT_EQ(sleep_count(), 0u);
  }
  EXPECT_EQ(drive.folder_count(), 0u);
}

TEST_F(DriveClientTest, WrongTokenIsA401WithoutRetry) {
  try {
    make_client("ya29.not-issued").list_files("trashed = false", "files(id)");
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.reason(), "authError");
  }
  EXPECT_EQ(sleep_count(), 0u);
}

// Five tries have four waits between them, since nothing is waited after the last one. The caller
// then gets the error of the answer itself, not a general "gave up" text.
TEST_F(DriveClientTest, PersistentTransientErrorGivesUpAfterFiveTriesWithGrowingWaits) {
  fake::Fault fault;
  fault.times = 100;
  fault.status = 503;
  fault.body = fake::FakeGoogle::error_json(503, "backendError", "Backend Error");
  google.add_fault(fault);
  try {
    make_client().list_files("trashed = false", "files(id)");
    FAIL() << "no error";
  } catch (const DriveError& e) {
    EXPECT_STREQ(e.what(), "Drive API 503 backendError: Backend Error");
  }
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 5u);
  ASSERT_EQ(sleeps.size(), 4u);
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    // The base delay of 1 ms doubles with each wait: 1, 2, 4 and 8 ms. For i = 2 the wait must lie
    // between 4 and 5 ms.
    auto floor = std::chrono::milliseconds(1 << i);
    EXPECT_GE(sleeps[i], floor) << i;
    EXPECT_LE(sleeps[i], floor + 1ms) << i;  // jitter of at most one base delay
  }
}

// Only the sleep function is replaced, so the number of tries and the base delay are the policy's
// defaults. The waits are recorded and not slept, or the test would take at least 15 seconds.
TEST_F(DriveClientTest, DefaultBackoffWaitsOneTwoFourEightSeconds) {
  RetryPolicy policy;
  std::vector<std::chrono::milliseconds> waits;
  policy.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  fake::Fault fault;
  fault.times = 100;
  fault.status = 500;
  google.add_fault(fault);
  // Built directly, because make_client would bring in the fixture's base delay of one
  // millisecond.
  DriveClient client(google.base_url(), TEST_TOKEN, policy);
  EXPECT_THROW(client.list_files("trashed = false", "files(id)"), DriveError);
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], std::chrono::seconds(1 << i));
    EXPECT_LE(waits[i], std::chrono::seconds(1 << i) + 1s);
  }
}

// Formats a time the way HTTP headers write dates, in GMT. Fractions of a second are lost, so the
// date may lie up to a second before the given time. The day and month names follow the program's
// locale, which is the C locale unless setlocale changes it.
std::string http_date_of(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// A 429 or 503 that says how long to wait is waited that long (up to the limit), within the same count
// of tries; other answers and unreadable headers get the usual backoff.
TEST_F(DriveClientTest, RetryAfterIsWaitedInsteadOfTheBackoff) {
  const auto now = std::chrono::system_clock::now();
  // Rows with equal bounds expect the exact wait, without jitter. One day (86400 s) is cut to the
  // limit, and so is the twenty-digit number, which does not fit in 64 bits. The date row needs a
  // wide range because now is read once, before the rows ahead of it run. A date in the past means
  // no wait. The 500 and 403 rows show that a readable header is ignored for these statuses.
  struct Case {
    int status;
    std::string header;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {429, "7", 7s, 7s},
      {503, " 120 ", 120s, 120s},
      {503, "0", 0ms, 0ms},
      {429, "86400", RETRY_AFTER_LIMIT, RETRY_AFTER_LIMIT},
      {429, "99999999999999999999", RETRY_AFTER_LIMIT, RETRY_AFTER_LIMIT},
      // A date: the time until then, read against the clock of the moment it is used.
      {503, http_date_of(now + 90s), 30s, 91s},
      {429, http_date_of(now - 1h), 0ms, 0ms},
      // Not a wait: the backoff of one base delay (1 ms) plus jitter.
      {429, "soon", 1ms, 2ms},
      {500, "7", 1ms, 2ms},
      {403, "7", 1ms, 2ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.header);
    google.clear_request_log();
    sleeps.clear();
    fake::Fault fault;
    fault.path_prefix = "/drive/v3/files";
    fault.status = c.status;
    // A 403 is retried only for a rate limit reason, so it needs one here; 429, 500 and 503 are
    // retried without.
    fault.reason = c.status == 403 ? "userRateLimitExceeded" : "";
    fault.headers["Retry-After"] = c.header;
    google.add_fault(fault);
    EXPECT_TRUE(make_client().list_files("trashed = false", "files(id)").empty());
    EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 2u);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], c.at_least);
    EXPECT_LE(sleeps[0], c.at_most);
  }

  // Still five tries in all.
  google.clear_request_log();
  sleeps.clear();
  fake::Fault busy;
  busy.times = 100;
  busy.status = 503;
  busy.headers["Retry-After"] = "3";
  google.add_fault(busy);
  EXPECT_THROW(make_client().list_files("trashed = false", "files(id)"), DriveError);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 5u);
  // Four waits of exactly 3 s: the server's figure neither grows from try to try nor gets jitter
  // added.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 3s));
}

TEST_F(DriveClientTest, SlowAnswerWithinLimitsIsFine) {
  fake::Fault fault;
  fault.delay = 100ms;
  google.add_fault(fault);
  EXPECT_NO_THROW(make_client().create_folder("slow", std::nullopt));
  EXPECT_EQ(drive.folder_count(), 1u);
}

// A token that Drive turns down before it runs out (revoked early, a clock that is off) is refreshed
// once and the request repeated at once, as Google's own clients do.
TEST_F(DriveClientTest, RefusedTokenIsRefreshedOnceAndTheRequestRepeated) {
  google.tokens().revoke(TEST_TOKEN);
  google.tokens().add("ya29.fresh", 1h);
  DriveClient client = make_client();
  int refreshes = 0;
  client.set_token_refresher([&] {
    ++refreshes;
    return std::string("ya29.fresh");
  });
  EXPECT_NO_THROW(client.create_folder("after refresh", std::nullopt));
  EXPECT_EQ(refreshes, 1);
  auto posts = requests("POST", "/drive/v3/files");
  // The refused POST created nothing, so the repeat leaves one folder and not two. The repeat is
  // not a retry in the sense of the backoff, hence no recorded wait.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].headers["authorization"], std::string("Bearer ") + TEST_TOKEN);
  EXPECT_EQ(posts[1].headers["authorization"], "Bearer ya29.fresh");
  EXPECT_EQ(drive.folder_count(), 1u);
  EXPECT_TRUE(sleeps.empty());

  // Later requests carry the fresh token without asking again.
  client.list_files("trashed = false", "files(id)");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(requests("GET", "/drive/v3/files").at(0).headers["authorization"], "Bearer ya29.fresh");
}

TEST_F(DriveClientTest, SecondRefusalOrAFailedRefreshEndsTheRequest) {
  struct Case {
    const char* name;
    std::function<void(DriveClient&)> arrange;
    std::size_t requests;
    std::string error;
  };
  // Declared before the rows because their lambdas hold it by reference; it is set back to zero
  // for each row.
  int refreshes = 0;
  const Case cases[] = {
      {"no refresher", [](DriveClient&) {}, 1, "Drive API 401 authError: Invalid Credentials"},
      {"the fresh token is refused too",
       [&](DriveClient& c) {
         c.set_token_refresher([&] {
           ++refreshes;
           return std::string("ya29.also-dead");
         });
       },
       2, "Drive API 401 authError: Invalid Credentials"},
      {"the refresh fails",
       [&](DriveClient& c) {
         c.set_token_refresher([&]() -> std::string {
           ++refreshes;
           throw std::runtime_error("token endpoint refused the refresh");
         });
       },
       1, "token endpoint refused the refresh"},
  };
  google.tokens().revoke(TEST_TOKEN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google.clear_request_log();
    refreshes = 0;
    DriveClient client = make_client();
    c.arrange(client);
    try {
      client.list_files("trashed = false", "files(id)");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(requests("GET", "/drive/v3/files").size(), c.requests);
    // A second 401 must not ask for yet another token, or a refused account would refresh in a
    // loop.
    EXPECT_LE(refreshes, 1);
  }
  EXPECT_TRUE(sleeps.empty());
}

// An answer nested past any sense counts as one that cannot be read, like broken text.
TEST_F(DriveClientTest, AnswerNestedTooDeeplyIsUnreadable) {
  fake::Fault fault;
  fault.status = 200;
  // The brackets balance, so this is well-formed JSON and only its depth can be the reason for the
  // error. A parser that calls itself for each level could run out of stack on 200000 of them. The
  // fault serves one request, so a retry would get a normal answer and the expected error would
  // not appear.
  fault.body = "{\"files\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  google.add_fault(fault);
  try {
    make_client().list_files("trashed = false", "files(id)");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Drive API answer could not be read");
  }
}

// A file's metadata reads the same whatever the form of the answer: plain members, escapes, text beyond
// ASCII, a size as a number, a member given twice (the last counts), spaces between the tokens.
TEST_F(DriveClientTest, FileAnswersOfEveryFormReadAlike) {
  // What an answer leaves out is expected as an empty string, or as no value for the size.
  struct Case {
    const char* body;
    const char* id;
    const char* name;
    const char* md5;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {R"({"id":"f1","name":"a.txt","md5Checksum":"abc","size":"12"})", "f1", "a.txt", "abc", 12},
      {" {\n \"id\" : \"f1\" ,\t\"size\" : \"7\" }\r\n", "f1", "", "", 7},
      {R"({"id":"f\u0031","size":"3"})", "f1", "", "", 3},
      {R"({"id":"f1","name":"say \"hi\".txt"})", "f1", "say \"hi\".txt", "", std::nullopt},
      {R"({"id":"f1","name":"Übersicht.txt"})", "f1", "Übersicht.txt", "", std::nullopt},
      {R"({"id":"f1","size":12})", "f1", "", "", 12},
      {R"({"id":"f1","size":"12x"})", "f1", "", "", std::nullopt},
      {R"({"id":"old","id":"f2"})", "f2", "", "", std::nullopt},
      {R"({"id":"f1","parents":["p"],"trashed":false})", "f1", "", "", std::nullopt},
      {R"({})", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake::Fault fault;
    fault.status = 200;
    fault.body = c.body;
    google.add_fault(fault);
    const DriveFile file = make_client().get_file("f1", "id,name,md5Checksum,size");
    EXPECT_EQ(file.id, c.id);
    EXPECT_EQ(file.name, c.name);
    EXPECT_EQ(file.md5_checksum, c.md5);
    EXPECT_EQ(file.size, c.size);
  }
  // In turn: an object that is not closed, text after the end of the object, a list where an
  // object belongs, and a raw control character inside a string, which JSON allows only as an
  // escape. These must throw and not pass as a file with empty fields.
  for (const char* unreadable : {R"({"id":"f1")", R"({"id":"f1"} x)", R"(["f1"])", "{\"id\":\"f\x01\"}"}) {
    SCOPED_TRACE(unreadable);
    fake::Fault fault;
    fault.status = 200;
    fault.body = unreadable;
    google.add_fault(fault);
    EXPECT_THROW(make_client().get_file("f1", "id"), std::runtime_error);
  }
}

// A connection that fails counts as transient: five tries, so four waits. After that the caller
// gets the transport's HttpError and not a DriveError, as there was no answer from Drive. The
// exact text also shows that the message names the host without the port and holds no token.
TEST(DriveClientTransport, RefusedConnectionIsRetriedThenReportedByHost) {
  const kelo::testing::RefusingPort closed;
  int waits = 0;
  RetryPolicy policy{5, 1ms, [&](std::chrono::milliseconds) { ++waits; }};
  DriveClient client(closed.url(), "ya29.SECRET", policy);
  try {
    client.list_files("name = 'x'", "files(id)");
    FAIL() << "no error";
  } catch (const net::HttpError& e) {
    EXPECT_STREQ(e.what(), "Could not connect to 127.0.0.1: Connection refused");
  }
  EXPECT_EQ(waits, 4);
}

// The same host that drive_api_root gives with https is refused over plain http, because the token
// would travel unencrypted. Trying again cannot change the address, so no wait may be recorded,
// and the error text must not repeat the token.
TEST(DriveClientTransport, PlainHttpRootOutsideThisComputerIsRefused) {
  int waits = 0;
  RetryPolicy policy{5, 1ms, [&](std::chrono::milliseconds) { ++waits; }};
  DriveClient client("http://www.googleapis.com", "ya29.SECRET", policy);
  try {
    client.list_files("name = 'x'", "files(id)");
    FAIL() << "no error";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind(), net::HttpError::Kind::refused_url);
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
  }
  // The rule holds for calls that change something as well, not just for listings.
  EXPECT_THROW(client.create_folder("x", std::nullopt), net::HttpError);
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace kelo::drive
