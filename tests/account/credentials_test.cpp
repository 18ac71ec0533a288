// Credentials for a sync run: valid, expired, refreshed at the stand-in, and the three failure outcomes.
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

TEST(RunCredentials, ValidAndExpiredFollowTheExpiryWithGoogleAuthsMargin) {
  const auto now = Clock::now();
  const Time t = time_point_cast<microseconds>(now);
  struct Case {
    const char* name;
    std::string token;
    std::optional<Time> expiry;
    bool valid;
    bool expired;
  };
  const Case cases[] = {
      {"fresh", "ya29.t", t + hours(1), true, false},
      {"just outside the margin", "ya29.t", t + seconds(226), true, false},
      {"inside the margin", "ya29.t", t + seconds(224), false, true},
      {"passed", "ya29.t", t - seconds(1), false, true},
      {"no expiry", "ya29.t", std::nullopt, false, true},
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

  const Time past = time_point_cast<microseconds>(Clock::now()) - hours(2);
  TempDir dir;
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
};

TEST_F(RunCredentialsAtStandIn, ExpiredRecordIsRefreshedInMemoryOnly) {
  oauth.set_access_token_lifetime(seconds(1800));
  write_token_file(dir / "token.json", record(past));
  const std::string before = read_file(dir / "token.json");

  RunCredentialsResult result = load_run_credentials(dir / "token.json");
  ASSERT_EQ(result.status, CredentialStatus::ready) << result.error;
  const RunCredentials& creds = *result.credentials;
  EXPECT_NE(creds.access_token(), "ya29.stale-token");
  EXPECT_TRUE(google.tokens().valid(creds.access_token()));
  EXPECT_TRUE(creds.valid());
  ASSERT_TRUE(creds.record.expiry);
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
  CredentialRecord r = record(time_point_cast<microseconds>(Clock::now()) + hours(1));
  write_token_file(dir / "token.json", r);
  RunCredentialsResult result = load_run_credentials(dir / "token.json");
  ASSERT_EQ(result.status, CredentialStatus::ready);
  EXPECT_EQ(result.credentials->access_token(), "ya29.stale-token");
  EXPECT_TRUE(oauth.token_calls().empty());
}

TEST_F(RunCredentialsAtStandIn, OutcomesThatStopTheRunHaveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CredentialStatus status;
    std::string message;  // exact, or the start for a read error
  };
  const auto path = dir / "token.json";
  const kelo::testing::RefusingPort closed;
  const Case cases[] = {
      {"no token file", [&] { std::filesystem::remove(path); }, CredentialStatus::auth_required,
       "Authentication required..."},
      {"refused refresh",
       [&] {
         oauth.set_refuse_refresh(true);
         write_token_file(path, record(past));
       },
       CredentialStatus::refresh_failed, "Token refresh failed. Please reconnect."},
      {"token endpoint down",
       [&] {
         CredentialRecord r = record(past);
         r.token_uri = closed.url() + "/token";
         write_token_file(path, r);
       },
       CredentialStatus::refresh_failed, "Token refresh failed. Please reconnect."},
      {"expired without refresh token",
       [&] {
         CredentialRecord r = record(past);
         r.refresh_token.clear();
         write_token_file(path, r);
       },
       CredentialStatus::auth_required, "Authentication required..."},
      {"no access token and a future expiry",
       [&] {
         CredentialRecord r = record(time_point_cast<microseconds>(Clock::now()) + hours(1));
         r.token.clear();
         write_token_file(path, r);
       },
       CredentialStatus::auth_required, "Authentication required..."},
      {"corrupt file", [&] { write_file(path, "KDTF\x01 damaged beyond repair, twenty-eight+ bytes"); },
       CredentialStatus::read_error, "Token read error: token file cannot be decrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oauth.set_refuse_refresh(false);
    c.arrange();
    RunCredentialsResult result = load_run_credentials(path);
    EXPECT_EQ(result.status, c.status) << result.error;
    EXPECT_FALSE(result.credentials);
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
    EXPECT_THAT(e.what(), HasSubstr("invalid_grant"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(creds.record.refresh_token)));
  }
  EXPECT_EQ(creds.access_token(), "ya29.stale-token");
}

}  // namespace
}  // namespace kelo::account
