// Reading credentials.json: both client kinds, and a message naming what is missing or wrong.
#include "account/account.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace kelo::account {
namespace {

using kelo::testing::TempDir;
using kelo::testing::write_file;

// One JSON object, split over three adjacent literals that the compiler joins. It has no
// "revoke_uri", which the test of the default below depends on.
const char* kInstalled =
    R"({"installed":{"client_id":"123-abc.apps.googleusercontent.com","project_id":"p",)"
    R"("auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":"https://oauth2.googleapis.com/token",)"
    R"("client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})";

TEST(ClientConfig, ReadsAnInstalledClientWithGoogleRevocationByDefault) {
  TempDir dir;
  write_file(dir / "credentials.json", kInstalled);
  ClientConfig config = load_client_config(dir / "credentials.json");
  EXPECT_EQ(config.client_id, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(config.client_secret, "GOCSPX-secret");
  EXPECT_EQ(config.auth_uri, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(config.token_uri, "https://oauth2.googleapis.com/token");
  // The file gives no such address, so this value can only come from the default.
  EXPECT_EQ(config.revoke_uri, "https://oauth2.googleapis.com/revoke");
  // configured_revoke_uri is given the path and not the config just loaded, so the two functions
  // must agree on the same file.
  EXPECT_EQ(configured_revoke_uri(dir / "credentials.json"), "https://oauth2.googleapis.com/revoke");
}

TEST(ClientConfig, ReadsAWebClientAndAnOwnRevocationAddress) {
  TempDir dir;
  write_file(dir / "credentials.json",
             R"({"web":{"client_id":"id","client_secret":"s","auth_uri":"http://127.0.0.1:9/auth",)"
             R"("token_uri":"http://127.0.0.1:9/token","revoke_uri":"http://127.0.0.1:9/revoke"}})");
  ClientConfig config = load_client_config(dir / "credentials.json");
  EXPECT_EQ(config.client_id, "id");
  EXPECT_EQ(config.revoke_uri, "http://127.0.0.1:9/revoke");
  EXPECT_EQ(configured_revoke_uri(dir / "credentials.json"), "http://127.0.0.1:9/revoke");
}

// A newcomer's first Connect: the message says where the program looked and where to read how to get one.
TEST(ClientConfig, MissingFileSaysWhereItLookedAndWhereToReadMore) {
  TempDir dir;
  try {
    load_client_config(dir / "credentials.json");
    // Reached only when nothing was thrown. FAIL also leaves the test, so the check after the
    // catch is then skipped.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "credentials.json not found at " + (dir / "credentials.json").string() +
                                         "; README's \"Getting credentials.json\" says how to get one");
  }
  // The same missing file that makes load_client_config throw is no error here: the default
  // address comes back.
  EXPECT_EQ(configured_revoke_uri(dir / "credentials.json"), kDefaultRevokeUri);
}

// Each case must produce an error that contains the expected words, names credentials.json and
// shows no part of the client secret.
TEST(ClientConfig, BadFilesNameWhatIsWrongWithoutQuotingTheSecret) {
  struct Case {
    // A std::string, since the deeply nested case is put together at run time.
    std::string content;
    const char* expected;
  };
  // Beside missing, empty and mistyped fields, some cases put the secret where an error message
  // could easily repeat it: as the whole "installed" value, inside an array, or in text that is
  // cut off. The case with 200000 nested brackets must end in an ordinary error, where a parser
  // recursing without a limit could run out of stack.
  const Case cases[] = {
      {R"({"installed":{"client_secret":"GOCSPX-secret","auth_uri":"https://a","token_uri":"https://t"}})",
       "has no \"client_id\""},
      {R"({"installed":{"client_secret":"GOCSPX-secret","x":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}}",
       "not valid JSON"},
      {R"({"installed":{"client_id":"i","auth_uri":"https://a","token_uri":"https://t"}})",
       "has no \"client_secret\""},
      {R"({"installed":{"client_id":"i","client_secret":"GOCSPX-secret","token_uri":"https://t"}})",
       "has no \"auth_uri\""},
      {R"({"installed":{"client_id":"i","client_secret":"GOCSPX-secret","auth_uri":"https://a"}})",
       "has no \"token_uri\""},
      {R"({"installed":{"client_id":"","client_secret":"GOCSPX-secret","auth_uri":"https://a","token_uri":"https://t"}})",
       "\"client_id\" is empty"},
      {R"({"installed":{"client_id":7,"client_secret":"GOCSPX-secret","auth_uri":"https://a","token_uri":"https://t"}})",
       "\"client_id\" is not a text"},
      {R"({"other":{"client_id":"i"}})", "neither an \"installed\" nor a \"web\" client"},
      {R"({"installed":"GOCSPX-secret"})", "is not a JSON object"},
      {R"(["GOCSPX-secret"])", "does not hold a JSON object"},
      {R"({"installed":{"client_id":"i","client_secret":"GOCSPX-secret",)", "not valid JSON"},
      {R"({"installed":{"client_id":"i","client_secret":"GOCSPX-secret","auth_uri":"http://example.com/a","token_uri":"https://t"}})",
       "\"auth_uri\" must be an https address"},
      {R"({"installed":{"client_id":"i","client_secret":"GOCSPX-secret","auth_uri":"https://a","token_uri":"https://t","revoke_uri":"http://example.com/r"}})",
       "\"revoke_uri\" must be an https address"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "credentials.json", c.content);
    try {
      load_client_config(dir / "credentials.json");
      // ADD_FAILURE lets the loop go on to the remaining cases. The content is cut to 80
      // characters because the nested case is over 400000 long.
      ADD_FAILURE() << "no error for " << c.content.substr(0, 80);
    } catch (const std::runtime_error& e) {
      std::string text = e.what();
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_NE(text.find("credentials.json"), std::string::npos) << text;
      // Looks for the secret's prefix only, so a message quoting just the beginning of it fails as
      // well.
      EXPECT_EQ(text.find("GOCSPX"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kelo::account
