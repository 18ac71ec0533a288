// A sync run and its access token: one that Drive turns down before it runs out is refreshed once, and a
// token endpoint that cannot be reached ends the run with the real cause instead of "Please reconnect".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace kelo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string GREEN = "#198754";
const std::string RED = "#dc3545";
const std::time_t MARCH_5_NOON = utc(2026, 3, 5, 12, 0);

class SyncTokenTest : public SyncFixture {
 protected:
  // A token file of the stand-in's own client whose access token has `lifetime` left by its expiry.
  account::CredentialRecord write_signed_in_record(const std::string& token, std::chrono::seconds lifetime) {
    account::CredentialRecord record;
    record.token = token;
    record.refresh_token = oauth.issue_refresh_token();
    record.token_uri = oauth.token_uri();
    record.client_id = oauth.client_id();
    record.client_secret = oauth.client_secret();
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) + lifetime;
    write_file(store::token_file(), account::record_to_json(record).dump());
    return record;
  }
};

// Revoked early (or the clock is off): the first Drive request gets 401 although the file says the token
// has an hour left. Like Google's own clients, the run refreshes once and repeats the request.
TEST_F(SyncTokenTest, TokenRefusedBeforeItRunsOutIsRefreshedOnceAndTheRunGoesOn) {
  google.tokens().add("ya29.revoked-early", std::chrono::hours(1));
  write_signed_in_record("ya29.revoked-early", std::chrono::hours(1));
  google.tokens().revoke("ya29.revoked-early");
  add_file("a.txt", "alpha", MARCH_5_NOON);

  const std::vector<std::string> log = run();
  EXPECT_EQ(log.at(log.size() - 2), ui_line(100, GREEN, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)"));
  ASSERT_EQ(oauth.token_calls().size(), 1u);
  EXPECT_EQ(oauth.token_calls()[0].grant_type, "refresh_token");
  EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/a.txt"), "alpha");
  std::size_t refused = 0;
  for (const auto& r : google.request_log())
    refused +=
        r.headers.count("authorization") && r.headers.at("authorization") == "Bearer ya29.revoked-early";
  EXPECT_EQ(refused, 1u);
}

TEST_F(SyncTokenTest, RefusedTokenWhoseRefreshIsRefusedAsksToReconnect) {
  google.tokens().add("ya29.revoked-early", std::chrono::hours(1));
  write_signed_in_record("ya29.revoked-early", std::chrono::hours(1));
  google.tokens().revoke("ya29.revoked-early");
  oauth.set_refuse_refresh(true);
  add_file("a.txt", "alpha", MARCH_5_NOON);

  const std::vector<std::string> log = run();
  EXPECT_THAT(log, ElementsAre(msg(0, "Establishing connection..."),
                               ui_line(0, RED, "Token refresh failed. Please reconnect."), "reset"));
  EXPECT_EQ(drive.file_count(), 0u);
}

// During an outage every run would otherwise tell the user to reconnect, which would not help.
TEST_F(SyncTokenTest, TokenEndpointOutOfReachEndsThroughTheErrorPathWithTheCause) {
  account::CredentialRecord record = write_signed_in_record("ya29.old", std::chrono::seconds(-60));
  const RefusingPort closed;
  record.token_uri = closed.url() + "/token";
  write_file(store::token_file(), account::record_to_json(record).dump());
  add_file("a.txt", "alpha", MARCH_5_NOON);

  backup::SyncContext ctx = context();
  int waits = 0;
  ctx.retry.sleep = [&](std::chrono::milliseconds) { ++waits; };
  ::testing::internal::CaptureStdout();
  backup::run_sync(ctx);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ui.drain();
  const std::vector<std::string> log = ui.log();
  const std::string cause = "Could not connect to 127.0.0.1: Connection refused";
  EXPECT_THAT(log, ElementsAre(ui_line(0, RED, "Error: Could not connect to 127.0.0.1: Connecti.."),
                               "box Google API Error | An error occurred during sync:\n\n" + cause, "reset"));
  EXPECT_THAT(console, HasSubstr("[sync] Error: " + cause + "\n"));
  EXPECT_TRUE(google.request_log().empty());
  // Tried as often as a Drive request would be: four waits between five tries.
  EXPECT_EQ(waits, 4);
}

// Passing faults at the token endpoint are survived.
TEST_F(SyncTokenTest, BusyTokenEndpointIsTriedAgain) {
  write_signed_in_record("ya29.old", std::chrono::seconds(-60));
  fake::Fault busy;
  busy.path_prefix = "/token";
  busy.status = 503;
  busy.times = 2;
  google.add_fault(busy);
  add_file("a.txt", "alpha", MARCH_5_NOON);

  const std::vector<std::string> log = run();
  EXPECT_THAT(log.at(log.size() - 2), StartsWith(ui_line(100, GREEN, "✅ Sync Complete!")));
  EXPECT_EQ(oauth.token_calls().size(), 1u);
}

}  // namespace
}  // namespace kelo::testing
