// about.get of the signed-in user against the stand-in, which refuses it without a field selection as
// Drive does.
#include "drive/about.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drive_fixture.h"

namespace kelo::drive {
namespace {

using ::testing::HasSubstr;

class About : public DriveFixture {};

TEST_F(About, NamesTheAccountAndAsksForTheUserOnly) {
  drive.set_user("Ada Lovelace", "ada.lovelace@example.com");
  DriveUser user = about_user(google.base_url(), TEST_TOKEN);
  EXPECT_EQ(user.display_name, "Ada Lovelace");
  EXPECT_EQ(user.email_address, "ada.lovelace@example.com");
  auto asked = requests("GET", "/drive/v3/about");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "fields=user%28displayName%2CemailAddress%29");
  EXPECT_EQ(asked[0].headers["authorization"], std::string("Bearer ") + TEST_TOKEN);
}

TEST_F(About, RefusalsAndAnswersWithoutTheAddressAreErrors) {
  try {
    about_user(google.base_url(), "ya29.not-a-token");
    ADD_FAILURE() << "a token Drive does not know was accepted";
  } catch (const DriveError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.reason(), "authError");
  }
  google.server().Get("/nobody/drive/v3/about", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": {"displayName": "No Address"}})", "application/json");
  });
  EXPECT_THROW(about_user(google.base_url() + "/nobody", TEST_TOKEN), std::runtime_error);
  // Plain http to another computer never carries the token.
  EXPECT_THROW(about_user("http://192.0.2.7:1", TEST_TOKEN), std::exception);
}

}  // namespace
}  // namespace kelo::drive
