// Connecting and disconnecting through the window, against the local Google stand-in: the account button
// starts the browser sign-in, the panel turns to connected, and Disconnect revokes, deletes and reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "../ui/ui_fixture.h"
#include "account/account.h"
#include "app/app.h"
#include "backup/resume_record.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "platform/keyring.h"
#include "store/store.h"

namespace kelo::testing {
namespace {

class AccountUiTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (HasFatalFailure()) return;
    google.start();
    std::filesystem::create_directories(dir / "res");
    oauth.write_credentials_json(dir / "res" / "credentials.json");
    // A browser that does what a user who clicks Allow does: follows the consent page's redirect.
    write_file(dir / "browser", "#!/bin/sh\nexec curl -s -L --max-time 20 -o /dev/null \"$1\"\n");
    chmod((dir / "browser").c_str(), 0700);
  }
  std::unique_ptr<app::KeloDriftkeepApp> start() {
    app::AppSeams seams;
    ui::Dialogs dialogs;
    dialogs.ask_yes_no = [this](const std::string& t, const std::string& m) {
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

  // Set before the stand-in's threads start, put back after they have ended.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv res{"KELO_RESOURCE_DIR", (dir / "res").string()};
  ScopedEnv browser{"BROWSER", (dir / "browser").string()};
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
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

}  // namespace
}  // namespace kelo::testing
