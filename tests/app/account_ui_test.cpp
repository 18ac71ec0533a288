// Connecting and disconnecting through the window, against the local Google stand-in: the account button
// starts the browser sign-in, the panel turns to connected, and Disconnect revokes, deletes and reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../ui/ui_fixture.h"
#include "account/account.h"
#include "account/login.h"
#include "app/app.h"
#include "backup/resume_record.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "platform/keyring.h"
#include "store/store.h"

namespace kelo::testing {
namespace {

// A loopback port free right now, for a stand-in whose address must be in the environment before it starts.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class AccountUiTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (HasFatalFailure()) return;
    google.start(google_port);
    std::filesystem::create_directories(dir / "res");
    oauth.write_credentials_json(dir / "res" / "credentials.json");
    // A browser that does what a user who clicks Allow does: follows the consent page's redirect.
    write_file(dir / "browser", "#!/bin/sh\nexec curl -s -L --max-time 20 -o /dev/null \"$1\"\n");
    chmod((dir / "browser").c_str(), 0700);
  }
  std::unique_ptr<app::KeloDriftkeepApp> start(app::AppSeams seams = {}) {
    ui::Dialogs dialogs;
    dialogs.ask_destructive = [this](const std::string& t, const std::string& m) {
      questions.push_back(t + ": " + m);
      return answer_yes;
    };
    dialogs.info = [this](const std::string& t, const std::string& m) { boxes.push_back(t + ": " + m); };
    dialogs.warning = [this](const std::string& t, const std::string& m) {
      boxes.push_back("warning " + t + ": " + m);
    };
    seams.dialogs = dialogs;
    seams.start_threads = false;
    return std::make_unique<app::KeloDriftkeepApp>(*interp, std::vector<std::string>{}, seams);
  }

  // A new interpreter for the next start of the program in the same test.
  void restart_interp() {
    interp.reset();
    interp = std::make_unique<ui::Interp>();
  }
  int sign_in_count() { return static_cast<int>(oauth.consent_requests().size()); }
  std::string status() { return cget(".card.status_lbl", "-text"); }
  bool sign_in_window_shown() {
    return interp->call({"winfo", "exists", ".signin"}) == "1" &&
           interp->call({"wm", "state", ".signin"}) == "normal";
  }

  // Set before the stand-in's threads start, put back after they have ended.
  int google_port = free_loopback_port();
  ScopedEnv drive_root{"KELO_DRIVE_API_ROOT", "http://127.0.0.1:" + std::to_string(google_port)};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv res{"KELO_RESOURCE_DIR", (dir / "res").string()};
  ScopedEnv browser{"BROWSER", (dir / "browser").string()};
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
  fake::FakeDrive drive{google};
  std::vector<std::string> questions, boxes;
  bool answer_yes = true;
};

TEST_F(AccountUiTest, ConnectThroughTheBrowserThenDisconnect) {
  auto app = start();
  ASSERT_EQ(cget(".card.account.log_btn", "-text"), "Connect Google Drive");
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return cget(".card.status_lbl", "-text") == "✅ Connected Successfully!"; },
                   std::chrono::seconds(30)))
      << cget(".card.status_lbl", "-text");
  EXPECT_EQ(cget(".card.status_lbl", "-fg"), "#198754");
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "✅ Account: Connected");
  EXPECT_EQ(cget(".card.account.log_btn", "-text"), "Disconnect");
  ASSERT_TRUE(std::filesystem::exists(store::token_file()));
  // Whose Drive it is: asked once, shown, and kept in the record.
  EXPECT_EQ(cget(".card.account.addr_lbl", "-text"), "test.user@example.com");
  EXPECT_EQ(account::read_token_file(store::token_file()).account, "test.user@example.com");
  int about_calls = 0;
  for (const auto& logged : google.request_log()) about_calls += logged.path == "/drive/v3/about";
  EXPECT_EQ(about_calls, 1);
  struct stat st {};
  ASSERT_EQ(stat(store::token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An upload left unfinished: its session could still write into this account's Drive.
  backup::save_resume_record(
      {"/photos/big.mp4",
       9000000,
       1772712000.5,
       {google.base_url() + "/upload/drive/v3/files?upload_id=x", false, "day", 9000000}});
  ASSERT_TRUE(std::filesystem::exists(backup::resume_record_file()));

  // No: nothing happens.
  answer_yes = false;
  interp->call({".card.account.log_btn", "invoke"});
  EXPECT_TRUE(std::filesystem::exists(store::token_file()));
  EXPECT_TRUE(std::filesystem::exists(backup::resume_record_file()));
  EXPECT_TRUE(boxes.empty());

  answer_yes = true;
  interp->call({".card.account.log_btn", "invoke"});
  EXPECT_EQ(questions.back(),
            "Disconnect: Are you sure you want to log out of your Google account? This will revoke access "
            "completely.");
  EXPECT_FALSE(std::filesystem::exists(store::token_file()));
  EXPECT_FALSE(std::filesystem::exists(backup::resume_record_file()));
  ASSERT_EQ(oauth.revocations().size(), 1u);
  EXPECT_TRUE(oauth.revocations()[0].token_in_body);
  EXPECT_FALSE(oauth.revocations()[0].token_in_query);
  EXPECT_EQ(boxes, std::vector<std::string>{"Success: Disconnected and Access Revoked successfully!"});
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
  // The grant is gone at Google, and so is the token's key here.
  EXPECT_TRUE(oauth.revoked(oauth.revocations()[0].token));
  EXPECT_EQ(platform::keyring_lookup(account::keyring_item_for(store::token_file())), std::nullopt);
}

// A revocation that did not succeed is not called a success: the box says the access is not confirmed as
// revoked and where to remove it by hand.
TEST_F(AccountUiTest, DisconnectWhoseRevocationFailedSaysSo) {
  auto app = start();
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return cget(".card.status_lbl", "-text") == "✅ Connected Successfully!"; },
                   std::chrono::seconds(30)))
      << cget(".card.status_lbl", "-text");
  const RefusingPort closed;
  oauth.write_credentials_json(dir / "res" / "credentials.json", closed.url() + "/revoke");
  ::testing::internal::CaptureStdout();
  interp->call({".card.account.log_btn", "invoke"});
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, ::testing::HasSubstr("[logout] Token revocation failed: "));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0], ::testing::StartsWith("warning Disconnected: You are signed out on this computer"));
  EXPECT_THAT(boxes[0], ::testing::HasSubstr("not confirmed"));
  EXPECT_THAT(boxes[0], ::testing::HasSubstr("https://myaccount.google.com/connections"));
  EXPECT_THAT(boxes[0], ::testing::Not(::testing::HasSubstr("successfully")));
  EXPECT_FALSE(std::filesystem::exists(store::token_file()));
  EXPECT_EQ(platform::keyring_lookup(account::keyring_item_for(store::token_file())), std::nullopt);
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
}

TEST_F(AccountUiTest, DeniedConsentShowsTheConnectionError) {
  oauth.set_consent(fake::FakeOAuth::Consent::deny);
  auto app = start();
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return cget(".card.status_lbl", "-text").rfind("Connection Error: ", 0) == 0; },
                   std::chrono::seconds(30)))
      << cget(".card.status_lbl", "-text");
  EXPECT_EQ(cget(".card.status_lbl", "-fg"), "#dc3545");
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
  EXPECT_FALSE(std::filesystem::exists(store::token_file()));
}

// Another account than the one the user meant (someone else completed the sign-in) is there to see.
TEST_F(AccountUiTest, AnOlderRecordLearnsItsAccountOnceAtTheNextStart) {
  drive.set_user("Ada", "ada.lovelace@example.com");
  {
    auto app = start();
    interp->call({".card.account.log_btn", "invoke"});
    ASSERT_TRUE(wait([&] { return status() == "✅ Connected Successfully!"; }, std::chrono::seconds(30)))
        << status();
  }
  restart_interp();
  // As an earlier version left it: no address.
  account::CredentialRecord record = account::read_token_file(store::token_file());
  record.account.reset();
  account::write_token_file(store::token_file(), record);
  google.clear_request_log();
  auto about_calls = [&] {
    int n = 0;
    for (const auto& logged : google.request_log()) n += logged.path == "/drive/v3/about";
    return n;
  };

  app::AppSeams seams;
  seams.learn_account = true;
  auto app = start(seams);
  ASSERT_TRUE(wait([&] { return cget(".card.account.addr_lbl", "-text") == "ada.lovelace@example.com"; }))
      << cget(".card.account.addr_lbl", "-text");
  EXPECT_TRUE(wait([&] { return account::read_token_file(store::token_file()).account.has_value(); }));
  EXPECT_EQ(account::read_token_file(store::token_file()).account, "ada.lovelace@example.com");
  EXPECT_EQ(about_calls(), 1);
  app.reset();
  restart_interp();

  // The start after that reads it from the record.
  auto again = start(seams);
  ASSERT_TRUE(wait([&] { return cget(".card.account.addr_lbl", "-text") == "ada.lovelace@example.com"; }));
  EXPECT_EQ(about_calls(), 1);
}

// No browser that opens: the address comes in a window to copy, a second Connect brings that window back
// instead of a second listener, and Cancel ends the sign-in with its listener.
class NoBrowserTest : public AccountUiTest {
 protected:
  ScopedEnv no_browser{"BROWSER", "/bin/false"};
};

TEST_F(NoBrowserTest, TheAddressIsShownToCopyAndTheSignInCanBeCancelled) {
  auto app = start();
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return sign_in_window_shown(); }));
  const std::string url = interp->call({".signin.url", "get"});
  EXPECT_EQ(url.rfind(oauth.auth_uri() + "?", 0), 0u) << url;
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << url;
  EXPECT_EQ(cget(".signin.url", "-state"), "readonly");
  EXPECT_EQ(account::open_login_listeners(), 1);

  // Closed with its close box, it comes back with the next Connect, and nothing else starts.
  interp->call({"kelo_signin_hide"});
  EXPECT_FALSE(sign_in_window_shown());
  interp->call({".card.account.log_btn", "invoke"});
  EXPECT_TRUE(sign_in_window_shown());
  EXPECT_EQ(interp->call({".signin.url", "get"}), url);
  EXPECT_EQ(account::open_login_listeners(), 1);
  EXPECT_EQ(sign_in_count(), 0);

  interp->call({".signin.buttons.cancel", "invoke"});
  ASSERT_TRUE(wait([&] { return status() == "Sign-in cancelled."; })) << status();
  EXPECT_TRUE(wait([&] { return account::open_login_listeners() == 0; }));
  EXPECT_EQ(interp->call({"winfo", "exists", ".signin"}), "0");
  EXPECT_FALSE(std::filesystem::exists(store::token_file()));
  EXPECT_EQ(cget(".card.account.log_btn", "-text"), "Connect Google Drive");
  // The sign-in's last posted call, right behind its status.
  wait([] { return false; }, std::chrono::milliseconds(300));

  // A user who opens the address by hand, in a new sign-in, connects.
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return sign_in_window_shown(); }));
  const std::string second = interp->call({".signin.url", "get"});
  std::thread user([&] { run_program({"curl", "-s", "-L", "--max-time", "20", "-o", "/dev/null", second}); });
  ASSERT_TRUE(wait([&] { return status() == "✅ Connected Successfully!"; }, std::chrono::seconds(30)))
      << status();
  user.join();
  EXPECT_EQ(interp->call({"winfo", "exists", ".signin"}), "0");
  EXPECT_EQ(account::open_login_listeners(), 0);
}

TEST_F(NoBrowserTest, ASignInEndsByItselfAtItsTimeLimit) {
  app::AppSeams seams;
  seams.login_time_limit = std::chrono::seconds(2);
  auto app = start(seams);
  interp->call({".card.account.log_btn", "invoke"});
  ASSERT_TRUE(wait([&] { return sign_in_window_shown(); }));
  ASSERT_TRUE(wait([&] { return status().rfind("Connection Error: ", 0) == 0; })) << status();
  EXPECT_EQ(
      status(),
      "Connection Error: the sign-in was not finished within 2 seconds; press Connect Google Drive to try "
      "again");
  EXPECT_EQ(cget(".card.status_lbl", "-fg"), "#dc3545");
  EXPECT_TRUE(wait([&] { return account::open_login_listeners() == 0; }));
  EXPECT_EQ(interp->call({"winfo", "exists", ".signin"}), "0");
}

}  // namespace
}  // namespace kelo::testing
