// Credentials for a sync run: valid, expired, refreshed at the stand-in (also through a bad network), and
// the failure outcomes.
#include "account/account.h"

#include "fake_google.h"
#include "fake_oauth.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using ::testing::HasSubstr;

// Checks how a stored credential record turns into a usable access token, or into a status and
// message that stop the run. The first test works on the expiry arithmetic alone. The others share
// a fixture in which a fake OAuth service hangs on a fake Google HTTP server. Most of them write a
// record to a token file, load it with load_run_credentials and judge the status, the token and
// the requests that reached the token endpoint; a few call refresh() directly to see the
// RefreshError. Faults queued on the server for "/token" imitate an endpoint that fails, and a
// replaced sleep function records the retry waits instead of spending them.
TEST(RunCredentials, ValidAndExpiredFollowTheExpiryWithGoogleAuthsMargin) {
  const auto now = Clock::now();
  // Expiries are held in microseconds, while valid() and expired() get the untruncated clock
  // value. The two differ by less than a microsecond, which cannot tip cases that lie a whole
  // second from the margin.
  const Time t = time_point_cast<microseconds>(now);
  struct Case {
    const char* name;
    std::string token;
    std::optional<Time> expiry;
    bool valid;
    bool expired;
  };
  // The margin lies between 224 and 226 seconds: with 226 left the token still counts as valid,
  // with 224 it already counts as expired. The last row shows that the two answers are not
  // opposites: without an access token but with an hour left, the record is neither valid nor
  // expired.
  const Case cases[] = {
      {"fresh", "ya29.t", t + hours(1), true, false},
      {"just outside the margin", "ya29.t", t + seconds(226), true, false},
      {"inside the margin", "ya29.t", t + seconds(224), false, true},
      {"passed", "ya29.t", t - seconds(1), false, true},
      {"no expiry (google-auth: not expired)", "ya29.t", std::nullopt, true, false},
      {"no access token", "", t + hours(1), false, false},
  };
  for (const Case& c : cases) {
    RunCredentials creds;
    creds.record.token = c.token;
    creds.record.expiry = c.expiry;
    EXPECT_EQ(creds.valid(now), c.valid) << c.name;
    EXPECT_EQ(creds.expired(now), c.expired) << c.name;
  }
}

class RunCredentialsAtStandIn : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so each one starts with its own server,
  // request log and token directory.
  void SetUp() override { google.start(); }

  // A record as a sign-in at the stand-in would leave it, with the given access-token expiry.
  CredentialRecord record(std::optional<Time> expiry) {
    CredentialRecord r;
    r.token = "ya29.stale-token";
    r.refresh_token = oauth.issue_refresh_token();
    r.token_uri = oauth.token_uri();
    r.client_id = oauth.client_id();
    r.client_secret = oauth.client_secret();
    r.scopes = SCOPES;
    r.expiry = expiry;
    return r;
  }

  // Retries as quick as the test likes, each wait noted.
  net::RetryPolicy quick_retries() {
    net::RetryPolicy retry;
    retry.base_delay = milliseconds(1);
    // Nothing really sleeps, so the number of entries in waits is the number of retries. The
    // lambda holds the fixture's pointer, so the policy must not be used after the test ends.
    retry.sleep = [this](milliseconds d) { waits.push_back(d); };
    return retry;
  }
  // Counts the logged requests to the token endpoint, failed ones included. The log keeps growing
  // during a test, so loops over several cases clear it before each count.
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : google.request_log()) n += r.path == "/token";
    return n;
  }

  // Two hours is far beyond the margin, so a record with this expiry is expired however long the
  // test takes.
  const Time past = time_point_cast<microseconds>(Clock::now()) - hours(2);
  const kelo::testing::RefusingPort closed;  // a token endpoint that is down
  std::vector<milliseconds> waits;
  TempDir dir;
  fake::FakeGoogle google;
  // Has to be declared after google: members are constructed in the order of declaration, and this
  // one is built on the server. Destruction runs the other way round, so it also goes first.
  fake::FakeOAuth oauth{google};
};

TEST_F(RunCredentialsAtStandIn, ExpiredRecordIsRefreshedInMemoryOnly) {
  // A lifetime chosen by the test shows that the new expiry comes from the endpoint's answer: 1800
  // seconds here must turn up again in the record below.
  oauth.set_access_token_lifetime(seconds(1800));
  write_token_file(dir / "token.json", record(past));
  // Kept as raw bytes, so that any rewriting of the file shows, not only a changed token.
  const std::string before = read_file(dir / "token.json");

  RunCredentialsResult result = load_run_credentials(dir / "token.json");
  ASSERT_EQ(result.status, CredentialStatus::ready) << result.error;
  const RunCredentials& creds = *result.credentials;
  EXPECT_NE(creds.access_token(), "ya29.stale-token");
  EXPECT_TRUE(google.tokens().valid(creds.access_token()));
  EXPECT_TRUE(creds.valid());
  ASSERT_TRUE(creds.record.expiry);
  // The expiry was set a little before this clock reading and the cast drops fractions, so 1799 is
  // a normal result. Five seconds leave room for a slow machine.
  EXPECT_NEAR(duration_cast<seconds>(*creds.record.expiry - Clock::now()).count(), 1800, 5);
  EXPECT_EQ(read_file(dir / "token.json"), before);
  ASSERT_EQ(oauth.token_calls().size(), 1u);
  EXPECT_EQ(oauth.token_calls()[0].grant_type, "refresh_token");

  // The file still holds the stale token, so the next run refreshes again.
  EXPECT_EQ(read_token_file(dir / "token.json").token, "ya29.stale-token");
  EXPECT_EQ(load_run_credentials(dir / "token.json").status, CredentialStatus::ready);
  EXPECT_EQ(oauth.token_calls().size(), 2u);
}

TEST_F(RunCredentialsAtStandIn, ValidRecordIsUsedWithoutAsking) {
  // Both kinds of valid record take a turn: one with an hour left and one with no expiry at all.
  for (std::optional<Time> expiry :
       {std::optional<Time>(time_point_cast<microseconds>(Clock::now()) + hours(1)), std::optional<Time>()}) {
    write_token_file(dir / "token.json", record(expiry));
    RunCredentialsResult result = load_run_credentials(dir / "token.json");
    ASSERT_EQ(result.status, CredentialStatus::ready);
    EXPECT_EQ(result.credentials->access_token(), "ya29.stale-token");
  }
  // Checked after the loop, so it covers both turns: the unchanged token was used and the endpoint
  // was not contacted.
  EXPECT_TRUE(oauth.token_calls().empty());
}

// Whatever is not valid but has a refresh token is refreshed, as google-auth does: gcloud's files hold a
// refresh token only.
TEST_F(RunCredentialsAtStandIn, RecordWithoutAnAccessTokenIsRefreshed) {
  // The third expiry is the telling one. With an hour left the record is not expired, so a
  // decision based on expired() would skip the refresh and leave the run with an empty token; the
  // decision has to rest on valid().
  for (std::optional<Time> expiry :
       {std::optional<Time>(), std::optional<Time>(past),
        std::optional<Time>(time_point_cast<microseconds>(Clock::now()) + hours(1))}) {
    CredentialRecord r = record(expiry);
    r.token.clear();
    write_token_file(dir / "token.json", r);
    RunCredentialsResult result = load_run_credentials(dir / "token.json");
    ASSERT_EQ(result.status, CredentialStatus::ready) << result.error;
    EXPECT_TRUE(google.tokens().valid(result.credentials->access_token()));
  }
  EXPECT_EQ(oauth.token_calls().size(), 3u);
}

// A network that is down or a token endpoint that is busy is not a reason to sign in again: the refresh
// is tried again with the backoff of Drive's requests, and only a refusal asks the user to reconnect.
TEST_F(RunCredentialsAtStandIn, PassingFailuresOfTheTokenEndpointAreRetried) {
  struct Case {
    const char* name;
    fake::Fault fault;
  };
  // Builds a fault that spoils two requests to the token endpoint. The third gets through, which
  // is why each case below expects three requests and two waits.
  auto fault = [](int status, std::string body = "") {
    fake::Fault f;
    f.path_prefix = "/token";
    f.times = 2;
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  fake::Fault dropped;
  dropped.path_prefix = "/token";
  dropped.times = 2;
  // The connection is cut without any HTTP answer, so the retry cannot depend on a status code.
  dropped.drop_request = true;
  // Status 400 alone does not settle whether to retry: here the error code in the body marks the
  // failure as passing, while a refused grant ends the refresh at once.
  const Case cases[] = {
      {"503", fault(503)},
      {"500", fault(500)},
      {"429", fault(429)},
      {"408", fault(408)},
      {"400 temporarily_unavailable", fault(400, R"({"error": "temporarily_unavailable"})")},
      {"connection cut", dropped},
  };
  // Written once for all cases. A refresh does not write its result back, so each load finds the
  // same expired record again.
  write_token_file(dir / "token.json", record(past));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google.clear_request_log();
    waits.clear();
    google.add_fault(c.fault);
    RunCredentialsResult result = load_run_credentials(dir / "token.json", Clock::now(), quick_retries());
    EXPECT_EQ(result.status, CredentialStatus::ready) << result.error;
    EXPECT_EQ(token_requests(), 3u);
    EXPECT_EQ(waits.size(), 2u);
  }
}

TEST_F(RunCredentialsAtStandIn, RetriesThatRunOutGiveTheRealCause) {
  struct Case {
    const char* name;
    // The setup is stored as a function and run inside the loop, so a case's file and fault exist
    // only from its own turn on.
    std::function<void()> arrange;
    std::string error;
  };
  const auto path = dir / "token.json";
  const Case cases[] = {
      {"endpoint down",
       [&] {
         CredentialRecord r = record(past);
         r.token_uri = closed.url() + "/token";
         write_token_file(path, r);
       },
       "Could not connect to 127.0.0.1: Connection refused"},
      {"endpoint failing",
       [&] {
         write_token_file(path, record(past));
         fake::Fault f;
         f.path_prefix = "/token";
         // More than the five tries, so the endpoint never recovers while the refresh is running.
         // What is left of the fault is cleared at the end of the turn.
         f.times = 100;
         f.status = 503;
         f.body = R"({"error": "server_error", "error_description": "Try later."})";
         google.add_fault(f);
       },
       "The token endpoint at 127.0.0.1 answered HTTP 503, server_error (Try later.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    c.arrange();
    RunCredentialsResult result = load_run_credentials(path, Clock::now(), quick_retries());
    EXPECT_EQ(result.status, CredentialStatus::refresh_error);
    EXPECT_EQ(result.error, c.error);
    // For this status the text for the user is the error itself, with no advice to reconnect,
    // because the grant has not been refused.
    EXPECT_EQ(credential_failure_text(result), c.error);
    EXPECT_EQ(waits.size(), 4u);  // five tries, as for Drive
    google.clear_faults();
  }
}

TEST_F(RunCredentialsAtStandIn, RefreshWaitsLikeDriveRequests) {
  RunCredentials creds;
  creds.record = record(past);
  creds.record.token_uri = closed.url() + "/token";
  // Only the sleeping is replaced; the delays remain the default ones. Slept for real, the four
  // waits would take at least 1 + 2 + 4 + 8 = 15 seconds.
  creds.retry.sleep = [this](milliseconds d) { waits.push_back(d); };
  EXPECT_THROW(creds.refresh(), RefreshError);
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The wait doubles with each retry and may be up to one second longer. For i = 3 the base is 1
    // << 3 = 8, so the fourth wait must lie between 8 and 9 seconds.
    EXPECT_GE(waits[i], seconds(1 << i)) << i;
    EXPECT_LE(waits[i], seconds(1 << i) + seconds(1)) << i;
  }
}

TEST_F(RunCredentialsAtStandIn, OutcomesThatStopTheRunHaveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CredentialStatus status;
    std::string message;  // exact, or the start for a read error
  };
  const auto path = dir / "token.json";
  // The status depends on why no token could be had: auth_required when there is no file or
  // nothing to refresh with, refresh_failed when the endpoint turned the refresh down, and
  // read_error when the file cannot be opened.
  const Case cases[] = {
      {"no token file", [&] { std::filesystem::remove(path); }, CredentialStatus::auth_required,
       "Authentication required..."},
      {"refused refresh",
       [&] {
         oauth.set_refuse_refresh(true);
         write_token_file(path, record(past));
       },
       CredentialStatus::refresh_failed, "Token refresh failed. Please reconnect."},
      {"refusal as 401 invalid_client",
       [&] {
         fake::Fault f;
         f.path_prefix = "/token";
         f.status = 401;
         f.body = R"({"error": "invalid_client"})";
         google.add_fault(f);
         write_token_file(path, record(past));
       },
       CredentialStatus::refresh_failed, "Token refresh failed. Please reconnect."},
      {"expired without refresh token",
       [&] {
         CredentialRecord r = record(past);
         r.refresh_token.clear();
         write_token_file(path, r);
       },
       CredentialStatus::auth_required, "Authentication required..."},
      {"no access token and no refresh token",
       [&] {
         CredentialRecord r = record(std::nullopt);
         r.token.clear();
         r.refresh_token.clear();
         write_token_file(path, r);
       },
       CredentialStatus::auth_required, "Authentication required..."},
      {"corrupt file", [&] { write_file(path, "KDTF\x01 damaged beyond repair, twenty-eight+ bytes"); },
       CredentialStatus::read_error, "Token read error: token file cannot be decrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange(), which may switch the refusal on again. Without the reset, the
    // refusing case would carry over into the later ones.
    oauth.set_refuse_refresh(false);
    google.clear_request_log();
    c.arrange();
    RunCredentialsResult result = load_run_credentials(path, Clock::now(), quick_retries());
    EXPECT_EQ(result.status, c.status) << result.error;
    EXPECT_LE(token_requests(), 1u);  // a refusal is final
    EXPECT_FALSE(result.credentials);
    // Compares only as many characters as the expected message has, so a read error may go on with
    // further detail.
    EXPECT_EQ(credential_failure_text(result).substr(0, c.message.size()), c.message);
    EXPECT_THAT(result.error, ::testing::Not(HasSubstr("1//fake")));
  }
}

TEST_F(RunCredentialsAtStandIn, RefusalIsReportedAsInvalidGrant) {
  oauth.set_refuse_refresh(true);
  RunCredentials creds;
  creds.record = record(past);
  try {
    creds.refresh();
    FAIL() << "no error";
  } catch (const RefreshError& e) {
    EXPECT_TRUE(e.refused());
    EXPECT_THAT(e.what(), HasSubstr("invalid_grant"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(creds.record.refresh_token)));
  }
  // A failed refresh leaves the credentials as they were; the old token is not cleared.
  EXPECT_EQ(creds.access_token(), "ya29.stale-token");
}

// Every JSON the program reads counts as invalid past the nesting limit, token answers too.
TEST_F(RunCredentialsAtStandIn, AnswerNestedTooDeeplyIsNoAnswer) {
  fake::Fault f;
  f.path_prefix = "/token";
  f.status = 200;
  // The access token stands in front of 200,000 nested arrays and would be usable by itself. The
  // answer must be dropped as a whole, not read up to the point where it goes too deep.
  f.body = R"({"access_token": "ya29.deep", "expires_in": 3599, "x": )" + std::string(200000, '[') +
           std::string(200000, ']') + "}";
  google.add_fault(f);
  RunCredentials creds;
  creds.record = record(past);
  try {
    creds.refresh();
    FAIL() << "no error";
  } catch (const RefreshError& e) {
    // An unusable answer is not a refusal: the grant may still be good, so this must not be
    // reported as a reason to sign in again.
    EXPECT_FALSE(e.refused());
    EXPECT_STREQ(e.what(), "token endpoint sent no access token");
  }
}

}  // namespace
}  // namespace kelo::account
