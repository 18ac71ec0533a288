// Disconnect's own part: which token is revoked, how it is sent, what it reports, and that the file goes
// whatever happens.
#include "account/account.h"

#include "fake_google.h"
#include "fake_oauth.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks what disconnecting does to the grant at the server and to the files on this computer.
// Each fixture test writes a token file and passes a revocation address to run(), which calls
// disconnect() and collects the console output, the log text, the outcome and whether the cache
// callback ran. The fake OAuth service records the revocation requests it receives, so tests can
// compare what was sent with what was reported. Two extra routes and some unusable addresses
// provide the failures. The last test checks the choice of token by itself, without server or
// file.
class Disconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A revocation endpoint that is out of order.
    google.server().Post("/broken-revoke",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    // A refusal that is not "already invalid": the grant is left as it was.
    google.server().Post("/refusing-revoke", [](const httplib::Request&, httplib::Response& res) {
      // A token that is already invalid is answered with 400 as well, so the status cannot tell
      // the two apart. Only the error code in the body shows that this grant may still be alive.
      res.status = 400;
      res.set_content(R"({"error": "invalid_request", "error_description": "Bad Request"})",
                      "application/json");
    });
    google.start();
  }

  // Runs the disconnect and returns what it printed; `outcome` holds what it came to.
  std::string run(const std::string& revoke_uri) {
    kelo::testing::CapturedLog log;
    ::testing::internal::CaptureStdout();
    // The callback only raises a flag, which stays up for the rest of the test. It shows that
    // disconnect() asked for the cache to be cleared, not how often.
    outcome = disconnect(path, revoke_uri, [this] { cache_cleared = true; });
    const std::string console = ::testing::internal::GetCapturedStdout();
    log_text = log.text();
    return console;
  }

  // Leaves out the token address, the scopes and the expiry, which revoking does not need. A test
  // that also refreshes has to set token_uri itself.
  CredentialRecord record(const std::string& token, const std::string& refresh) {
    CredentialRecord r;
    r.token = token;
    r.refresh_token = refresh;
    r.client_id = oauth.client_id();
    r.client_secret = oauth.client_secret();
    return r;
  }

  TempDir dir;
  // Initialised from dir, so it must stay below it.
  std::filesystem::path path = dir / "token.json";
  std::string log_text;  // what the last run wrote to the log
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
  bool cache_cleared = false;
  DisconnectOutcome outcome;
};

using Revocation = DisconnectOutcome::Revocation;

TEST_F(Disconnect, EmptyAccessTokenRevokesTheRefreshTokenFromTheBody) {
  std::string refresh = oauth.issue_refresh_token();
  write_token_file(path, record("", refresh));
  std::string console = run(oauth.revoke_uri());

  auto revocations = oauth.revocations();
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].token, refresh);
  EXPECT_TRUE(revocations[0].token_in_body);
  EXPECT_FALSE(revocations[0].token_in_query);
  EXPECT_EQ(revocations[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_TRUE(oauth.revoked(refresh));
  // The server's own log is checked as well as the parsed revocation: a token in the query string
  // would end up in request logs along the way.
  for (const auto& logged : google.request_log()) {
    if (logged.path == "/revoke") {
      EXPECT_EQ(logged.query, "");
    }
  }
  EXPECT_EQ(console, "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(cache_cleared);
}

// An hour after sign-in the access token has expired, and revoking it revokes nothing: Google answers
// invalid_token and the refresh token goes on working. The refresh token ends the whole grant.
TEST_F(Disconnect, AfterTheAccessTokenExpiredTheRefreshTokenIsRevokedAndNoLongerRefreshes) {
  RunCredentials creds;
  creds.record = record("", oauth.issue_refresh_token());
  creds.record.token_uri = oauth.token_uri();
  // With a lifetime of zero the refresh succeeds but brings an access token that is already
  // expired. This gives the state of an hour after sign-in without waiting for it.
  oauth.set_access_token_lifetime(seconds(0));
  creds.refresh();
  ASSERT_FALSE(google.tokens().valid(creds.record.token));
  write_token_file(path, creds.record);

  std::string console = run(oauth.revoke_uri());
  ASSERT_EQ(oauth.revocations().size(), 1u);
  EXPECT_EQ(oauth.revocations()[0].token, creds.record.refresh_token);
  EXPECT_EQ(oauth.revocations()[0].status, 200);
  EXPECT_EQ(outcome.revocation, Revocation::revoked);
  EXPECT_EQ(console, "");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Back to a normal lifetime, so that the second refresh can fail only because the grant was
  // revoked, not because of the setting above.
  oauth.set_access_token_lifetime(seconds(3599));
  try {
    creds.refresh();
    ADD_FAILURE() << "the refresh token still works after the disconnect";
  } catch (const RefreshError& e) {
    EXPECT_TRUE(e.refused()) << e.what();
  }
}

TEST_F(Disconnect, TheAccessTokenIsRevokedOnlyWhenThereIsNoRefreshToken) {
  std::string access = google.tokens().issue(hours(1));
  write_token_file(path, record(access, ""));
  run(oauth.revoke_uri());
  ASSERT_EQ(oauth.revocations().size(), 1u);
  EXPECT_EQ(oauth.revocations()[0].token, access);
  EXPECT_FALSE(google.tokens().valid(access));
  EXPECT_EQ(outcome.revocation, Revocation::revoked);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A token Google calls invalid already has nothing left to revoke: that is a confirmed end.
TEST_F(Disconnect, ATokenThatIsAlreadyInvalidCountsAsRevoked) {
  write_token_file(path, record("ya29.long-gone", "1//long-gone"));
  std::string console = run(oauth.revoke_uri());
  ASSERT_EQ(oauth.revocations().size(), 1u);
  EXPECT_EQ(oauth.revocations()[0].status, 400);
  EXPECT_EQ(outcome.revocation, Revocation::revoked);
  EXPECT_EQ(console, "");
}

// The local cleaning up does not depend on a request having been made: the file goes and the cache
// is cleared. The outcome has a value of its own, so it is not mistaken for a confirmed or a
// failed revocation.
TEST_F(Disconnect, NeitherTokenSendsNothingAndStillDeletesTheFile) {
  write_token_file(path, record("", ""));
  std::string console = run(oauth.revoke_uri());
  EXPECT_TRUE(oauth.revocations().empty());
  EXPECT_EQ(console, "");
  EXPECT_EQ(outcome.revocation, Revocation::nothing_to_revoke);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(cache_cleared);
}

TEST_F(Disconnect, FailuresArePrintedWithoutAddressOrTokenAndTheFileGoes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string revoke_uri;
  };
  // Every case puts this text into the file, as the access token, inside the refresh token or
  // among the damaged bytes, so one search finds a leak in any of them.
  const std::string secret = "ya29.never-print-me";
  const kelo::testing::RefusingPort closed;
  // The cases fail at different stages: on connecting, on checking the address, on the server's
  // answer, and on reading the file. In the last one the endpoint works, but no token can be read
  // to send to it.
  const Case cases[] = {
      {"unreachable endpoint", [&] { write_token_file(path, record(secret, "")); }, closed.url() + "/revoke"},
      {"address not allowed", [&] { write_token_file(path, record(secret, "")); },
       "http://192.0.2.7:1/revoke"},
      {"server error", [&] { write_token_file(path, record(secret, "")); },
       google.base_url() + "/broken-revoke"},
      {"refused for another reason", [&] { write_token_file(path, record("", "1//" + secret)); },
       google.base_url() + "/refusing-revoke"},
      {"corrupt token file",
       [&] { write_file(path, "KDTF\x01 not really a token file, just bytes " + secret); },
       oauth.revoke_uri()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in every turn, because the disconnect before it deleted the file.
    c.arrange();
    std::string console = run(c.revoke_uri);
    EXPECT_THAT(console, HasSubstr("[logout] Token revocation failed: "));
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
    EXPECT_THAT(console, Not(HasSubstr(secret)));
    // The captured console text includes its line break, so the log must hold the same complete
    // line.
    EXPECT_THAT(log_text, HasSubstr(console));
    EXPECT_THAT(log_text, Not(HasSubstr(secret)));
    EXPECT_THAT(console, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(console, Not(HasSubstr("192.0.2.7")));
    // The path of the address must not show either. The expected message says "revocation", which
    // does not contain "revoke", so the two checks do not clash.
    EXPECT_THAT(console, Not(HasSubstr("revoke")));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The box says so, and where the access can be removed by hand.
    EXPECT_EQ(outcome.revocation, Revocation::not_confirmed);
    // Also gives the search for outcome.error in the box below its meaning, since an empty text
    // would be found in any string.
    EXPECT_FALSE(outcome.error.empty());
    std::string box = disconnect_unconfirmed_text(outcome);
    EXPECT_THAT(box, HasSubstr("signed out on this computer"));
    EXPECT_THAT(box, HasSubstr("not confirmed"));
    EXPECT_THAT(box, HasSubstr("https://myaccount.google.com/connections"));
    EXPECT_THAT(box, HasSubstr(outcome.error));
    EXPECT_THAT(box, Not(HasSubstr(secret)));
    EXPECT_THAT(box, Not(HasSubstr("127.0.0.1")));
  }
}

TEST_F(Disconnect, SilentEndpointIsGivenUpAfterTenSeconds) {
  // A socket that takes connections into its backlog but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket even if accept() is never called. The
  // client therefore connects at once and then waits for an answer, which tests the limit on
  // reading rather than on connecting.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for bind(), so the system picked a free one. It has to be read back
  // before the address can be put together.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/revoke";

  write_token_file(path, record("ya29.quiet", ""));
  // A steady clock, so that a change of the system time during the wait cannot distort the
  // measurement.
  auto start = steady_clock::now();
  std::string console = run(uri);
  auto took = steady_clock::now() - start;
  // Closed only after the run: closing it earlier would end the connection and cut the wait short.
  close(fd);
  // Ten seconds, with slack for a busy machine: given up, not waited for.
  EXPECT_GE(took, seconds(9));
  EXPECT_LT(took, seconds(30));
  EXPECT_THAT(console, HasSubstr("[logout] Token revocation failed: "));
  EXPECT_THAT(console, Not(HasSubstr("127.0.0.1")));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// An empty string counts as no token. The record is filled step by step: nothing gives no value,
// an access token alone is chosen for want of anything better, and a refresh token takes
// precedence as soon as it is there.
TEST(TokenToRevoke, PrefersTheRefreshToken) {
  CredentialRecord r;
  EXPECT_EQ(token_to_revoke(r), std::nullopt);
  r.token = "ya29.a";
  EXPECT_EQ(token_to_revoke(r), "ya29.a");
  r.refresh_token = "1//r";
  EXPECT_EQ(token_to_revoke(r), "1//r");
}

}  // namespace
}  // namespace kelo::account
