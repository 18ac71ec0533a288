// The browser sign-in against the local Google stand-in, with a test browser that follows the consent
// page like a user.
#include "account/login.h"

#include "fake_google.h"
#include "fake_oauth.h"
#include "test_browser.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::TestBrowser;
using ::testing::HasSubstr;
using ::testing::Not;

// What the sign-in posted, in order, as "set: text", "update: text | colour", "check".
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    google.start();
    oauth.write_credentials_json(dir / "credentials.json");
  }

  LoginHooks hooks() {
    LoginHooks h;
    h.set_status = [this](const std::string& text) { recorder.add("set: " + text); };
    h.update_status = [this](const std::string& text, const std::string& color) {
      recorder.add("update: " + text + " | " + color);
    };
    h.check_account_status = [this] { recorder.add("check"); };
    h.open_browser = browser.opener();
    h.credentials_path = dir / "credentials.json";
    h.token_path = dir / "token.json";
    return h;
  }

  ClientConfig config() { return load_client_config(dir / "credentials.json"); }

  TempDir dir;
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
  TestBrowser browser;
  Recorder recorder;
};

TEST_F(Login, SignInWritesAProtectedTokenFileAndReportsSuccess) {
  ::testing::internal::CaptureStdout();
  perform_login(hooks());
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(recorder.events, (std::vector<std::string>{"set: Opening secure browser...", "check",
                                                       "update: ✅ Connected Successfully! | #198754"}));
  ASSERT_TRUE(std::filesystem::exists(dir / "token.json"));
  CredentialRecord record = read_token_file(dir / "token.json");
  EXPECT_TRUE(google.tokens().valid(record.token));
  EXPECT_THAT(record.refresh_token, HasSubstr("1//"));
  EXPECT_EQ(record.token_uri, oauth.token_uri());
  EXPECT_EQ(record.client_id, oauth.client_id());
  EXPECT_EQ(record.client_secret, oauth.client_secret());
  EXPECT_EQ(record.scopes, SCOPES);
  ASSERT_TRUE(record.expiry);
  auto left = *record.expiry - Clock::now();
  EXPECT_GT(left, minutes(59));
  EXPECT_LT(left, minutes(61));

  std::string bytes = read_file(dir / "token.json");
  EXPECT_TRUE(Json::parse(bytes, nullptr, false).is_discarded());
  for (const std::string& secret : {record.token, record.refresh_token, record.client_secret}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(console.find(secret), std::string::npos);
    for (const auto& e : recorder.events) EXPECT_EQ(e.find(secret), std::string::npos);
  }

  // The browser was told the outcome.
  ASSERT_FALSE(browser.visits.empty());
  EXPECT_EQ(browser.visits.back().status, 200);
  EXPECT_THAT(browser.visits.back().body, HasSubstr("You may close this tab"));
}

TEST_F(Login, ConsentRequestIsTheSafeLoopbackForm) {
  CredentialRecord first = run_login_flow(config(), browser.opener());
  CredentialRecord second = run_login_flow(config(), browser.opener());
  auto requests = oauth.consent_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (auto& q : requests) {
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["client_id"], oauth.client_id());
    EXPECT_EQ(q["scope"], "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["prompt"], "consent");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_GE(q["state"].size(), 32u);
    EXPECT_TRUE(std::regex_match(q["redirect_uri"], std::regex(R"(http://127\.0\.0\.1:[0-9]+/)")))
        << q["redirect_uri"];
    EXPECT_EQ(q.count("client_secret"), 0u);
  }
  EXPECT_NE(requests[0]["state"], requests[1]["state"]);
  EXPECT_NE(requests[0]["code_challenge"], requests[1]["code_challenge"]);
  EXPECT_NE(first.token, second.token);

  // The exchange sent the verifier (the stand-in refuses without one) and the record round-trips.
  auto calls = oauth.token_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].grant_type, "authorization_code");
  EXPECT_EQ(calls[0].error, "");
  write_token_file(dir / "token.json", first);
  EXPECT_EQ(read_token_file(dir / "token.json"), first);
}

TEST_F(Login, ForgedStateAndStrayRequestsAreIgnoredAndTheRightRedirectCompletes) {
  browser.before_redirect = [](TestBrowser& b, const std::string& redirect) {
    auto forged = b.get(kelo::testing::with_param(redirect, "state", "forged-state"));
    EXPECT_EQ(forged.status, 400);
    EXPECT_THAT(forged.body, HasSubstr("ignored"));
    auto forged_error = b.get(kelo::testing::with_param(
        std::regex_replace(redirect, std::regex("code="), "error=access_denied&x="), "state", "forged"));
    EXPECT_EQ(forged_error.status, 400);
    auto favicon = b.get(kelo::testing::origin_of(redirect) + "/favicon.ico");
    EXPECT_EQ(favicon.status, 404);
    auto bare = b.get(kelo::testing::origin_of(redirect) + "/");
    EXPECT_EQ(bare.status, 400);
  };
  perform_login(hooks());
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  EXPECT_TRUE(std::filesystem::exists(dir / "token.json"));
  EXPECT_EQ(browser.visits.back().status, 200);
}

// A local program that holds connections to the listener open, sending a byte a second each.
class Trickler {
 public:
  Trickler(int port, std::atomic<bool>& stop) : port_(port), stop_(stop), thread_([this] { run(); }) {}
  ~Trickler() { thread_.join(); }
  int connections() const { return connections_; }
  int bytes_sent() const { return bytes_; }

 private:
  int connect_once() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    ++connections_;
    return fd;
  }
  void run() {
    const std::string request = "GET /?code=x&state=y HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    int fd = -1;
    std::size_t at = 0;
    while (!stop_) {
      char probe;
      if (fd >= 0 && ::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) {  // the listener hung up
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) fd = connect_once();
      if (fd >= 0 && ::send(fd, &request[at++ % request.size()], 1, MSG_NOSIGNAL) == 1) ++bytes_;
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    if (fd >= 0) ::close(fd);
  }

  int port_;
  std::atomic<bool>& stop_;
  std::atomic<int> connections_{0}, bytes_{0};
  std::thread thread_;
};

// Any program on this computer may connect to the listener. Connections that trickle their request one
// byte a second, more of them than the listener had workers, kept the browser's redirect unanswered for
// as long as they went on; each is now cut after a short wait for its next byte.
TEST_F(Login, TricklingConnectionsDoNotHoldTheBrowsersAnswerBack) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Trickler>> tricklers;
  std::optional<kelo::testing::Visit> answer;
  browser.before_redirect = [&](TestBrowser&, const std::string& redirect) {
    const int port = std::stoi(std::regex_replace(kelo::testing::origin_of(redirect), std::regex(".*:"), ""));
    const unsigned count = std::max(15u, std::thread::hardware_concurrency() + 1);
    for (unsigned i = 0; i < count; ++i) tricklers.push_back(std::make_unique<Trickler>(port, stop));
    // Every one of them has been cut at least once: the listener does not wait for them.
    EXPECT_TRUE(kelo::testing::wait_for(
        [&] {
          for (auto& t : tricklers)
            if (t->connections() < 2) return false;
          return true;
        },
        seconds(30)));
    // The browser's request gets its answer while they go on (a generous limit: it takes milliseconds).
    try {
      answer = kelo::testing::browser_get(redirect, 20);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    for (auto& t : tricklers) EXPECT_GT(t->bytes_sent(), 0);
    stop = true;
  };
  perform_login(hooks());
  tricklers.clear();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, HasSubstr("now connected"));
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
}

TEST_F(Login, ConsentPageButtonsWork) {
  oauth.set_consent(fake::FakeOAuth::Consent::page);
  CredentialRecord record = run_login_flow(config(), browser.opener());
  EXPECT_TRUE(google.tokens().valid(record.token));

  browser.page_button = "deny";
  EXPECT_THROW(run_login_flow(config(), browser.opener()), std::runtime_error);
}

TEST_F(Login, FailuresEndWithConnectionErrorAndNoTokenFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"access denied", [this] { oauth.set_consent(fake::FakeOAuth::Consent::deny); }, "access_denied"},
      {"scope deselected", [this] { oauth.set_granted_scope("openid"); }, "was not granted"},
      {"missing credentials.json", [this] { std::filesystem::remove(dir / "credentials.json"); },
       "credentials.json not found"},
      {"wrong client secret",
       [this] {
         auto text = read_file(dir / "credentials.json");
         text = std::regex_replace(text, std::regex("GOCSPX-fake-[0-9a-f]+"), "GOCSPX-wrong");
         kelo::testing::write_file(dir / "credentials.json", text);
       },
       "the token endpoint refused the sign-in: HTTP 401, invalid_client (The OAuth client was not found.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oauth.write_credentials_json(dir / "credentials.json");
    oauth.set_consent(fake::FakeOAuth::Consent::allow);
    oauth.set_granted_scope(std::nullopt);
    recorder.events.clear();
    c.arrange();
    perform_login(hooks());
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0], "set: Opening secure browser...");
    EXPECT_THAT(recorder.events[1], HasSubstr("update: Connection Error: "));
    EXPECT_THAT(recorder.events[1], HasSubstr(c.expected));
    EXPECT_THAT(recorder.events[1], HasSubstr("| #dc3545"));
    EXPECT_THAT(recorder.events[1], Not(HasSubstr("GOCSPX")));
    EXPECT_FALSE(std::filesystem::exists(dir / "token.json"));
  }
}

// The folders come from the environment, which is set before the stand-in's threads start and put back
// after they have ended.
class LoginDefaults : public Login {
 protected:
  void TearDown() override { google.stop(); }
  kelo::testing::ScopedEnv resources{"KELO_RESOURCE_DIR", (dir / "resources").string()};
  kelo::testing::ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
};

TEST_F(LoginDefaults, AreTheResourceFolderAndTheApplicationFolder) {
  std::filesystem::create_directory(dir / "resources");
  oauth.write_credentials_json(dir / "resources" / "credentials.json");
  LoginHooks h = hooks();
  h.credentials_path.clear();
  h.token_path.clear();
  perform_login(h);
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  EXPECT_TRUE(
      google.tokens().valid(read_token_file(dir / "appdata" / "Kelo_Driftkeep" / "token.json").token));
}

TEST_F(Login, BrowserThatCannotStartIsAConnectionError) {
  LoginHooks h = hooks();
  h.open_browser = [](const std::string&) { throw std::runtime_error("no browser here"); };
  perform_login(h);
  EXPECT_EQ(recorder.events.back(), "update: Connection Error: no browser here | #dc3545");
}

}  // namespace
}  // namespace kelo::account
