// The credential record's JSON: google-auth's keys and expiry format, an earlier version's plain file.
#include "account/account.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;

// Builds a UTC time, since sys_days counts from the Unix epoch without a time zone. The result
// does not depend on the machine's settings.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(Expiry, FormatsAndParsesAsGoogleAuthWritesIt) {
  struct Case {
    Time time;
    const char* text;
  };
  // The fraction has six digits or is left out: 0 microseconds gives no fraction, 1 gives
  // ".000001" and 500000 gives ".500000". The 2038 time is one second past what a signed 32-bit
  // count of seconds can hold.
  const Case cases[] = {
      {at(2025, 3, 1, 12, 34, 56, 789012), "2025-03-01T12:34:56.789012Z"},
      {at(2025, 3, 1, 12, 34, 56, 0), "2025-03-01T12:34:56Z"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31T23:59:59.000001Z"},
      {at(2038, 1, 19, 3, 14, 8, 500000), "2038-01-19T03:14:08.500000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_expiry(c.time), c.text);
    EXPECT_EQ(parse_expiry(c.text), c.time) << c.text;
  }
  // Fractions of other lengths are read too (digits past the microseconds are dropped).
  EXPECT_EQ(parse_expiry("2025-03-01T12:34:56.5Z"), at(2025, 3, 1, 12, 34, 56, 500000));
  // The digits are cut, not rounded: .123456789 becomes 123456 microseconds, where rounding would
  // give 123457.
  EXPECT_EQ(parse_expiry("2025-03-01T12:34:56.123456789Z"), at(2025, 3, 1, 12, 34, 56, 123456));
}

TEST(Expiry, RefusesOtherShapes) {
  // Each text misses the accepted form in some way, such as no final "Z", a blank instead of "T",
  // a numeric offset, a point without digits or a letter in the fraction. An error is required,
  // never a guessed time.
  for (const char* text :
       {"", "2025-03-01T12:34:56", "2025-03-01 12:34:56Z", "2025-03-01T12:34:56+00:00",
        "2025-03-01T12:34:56.Z", "2025-03-01T12:34:56.12a4Z", "yesterday", "2025-03-01T12:34Z"}) {
    EXPECT_THROW(parse_expiry(text), std::runtime_error) << text;
  }
}

// What Python's google-auth writes (Credentials.to_json()).
const char* kPythonTokenFile =
    R"({"token": "ya29.a0-old", "refresh_token": "1//0g-old", "token_uri": "https://oauth2.googleapis.com/token", )"
    R"("client_id": "123-abc.apps.googleusercontent.com", "client_secret": "GOCSPX-old", )"
    R"("scopes": ["https://www.googleapis.com/auth/drive.file"], "universe_domain": "googleapis.com", )"
    R"("account": "", "expiry": "2025-03-01T12:34:56.789012Z"})";

TEST(TokenFile, ReadsAPlainFileLeftByAnEarlierVersion) {
  TempDir dir;
  write_file(dir / "token.json", kPythonTokenFile);
  // Reading has a side effect here: protect_plain is left at its default, so the plain file is
  // replaced by a protected one, as checked further down.
  CredentialRecord record = read_token_file(dir / "token.json");
  EXPECT_EQ(record.token, "ya29.a0-old");
  EXPECT_EQ(record.refresh_token, "1//0g-old");
  EXPECT_EQ(record.token_uri, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(record.client_id, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(record.client_secret, "GOCSPX-old");
  EXPECT_EQ(record.scopes, SCOPES);
  ASSERT_TRUE(record.expiry);
  EXPECT_EQ(*record.expiry, at(2025, 3, 1, 12, 34, 56, 789012));
  // Keys this program does not use survive a rewrite, in their place.
  EXPECT_EQ(record_to_json(record).dump(), Json::parse(kPythonTokenFile).dump());

  // Read once, the file is protected from then on: encrypted, private, and still the same record.
  const std::string bytes = read_file(dir / "token.json");
  // The protected form is recognised by these four leading bytes.
  EXPECT_EQ(bytes.compare(0, 4, "KDTF"), 0);
  EXPECT_EQ(bytes.find("1//0g-old"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "token.json").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_token_file(dir / "token.json"), record);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(TokenFile, PlainFileIsLeftAsItIsWhenAskedAndWhenItCannotBeRead) {
  TempDir dir;
  write_file(dir / "token.json", kPythonTokenFile);
  EXPECT_EQ(read_token_file(dir / "token.json", /*protect_plain=*/false).token, "ya29.a0-old");
  EXPECT_EQ(read_file(dir / "token.json"), kPythonTokenFile);

  // The first 100 characters end in the middle of the object, so parsing fails. The file must be
  // replaced only after a successful read, or the user's data would be lost.
  const std::string damaged = std::string(kPythonTokenFile).substr(0, 100);
  write_file(dir / "token.json", damaged);
  EXPECT_THROW(read_token_file(dir / "token.json"), std::runtime_error);
  EXPECT_EQ(read_file(dir / "token.json"), damaged);
}

TEST(TokenFile, ReadsScopesAsOneTextAndAFileWithoutExpiry) {
  TempDir dir;
  // Blanks and a line feed before the brace must not stop the file from being recognised as JSON.
  // The double blank between "b" and "c" must not produce an empty scope.
  write_file(dir / "token.json", "\n  {\"refresh_token\": \"r\", \"scopes\": \"a b  c\"}");
  CredentialRecord record = read_token_file(dir / "token.json");
  EXPECT_EQ(record.refresh_token, "r");
  EXPECT_EQ(record.token, "");
  EXPECT_EQ(record.scopes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(record.expiry);
}

TEST(TokenFile, PlainFileWithWrongContentIsAReadErrorThatQuotesNothing) {
  struct Case {
    std::string content;
    const char* expected;
  };
  // The case with 200000 nested brackets is balanced, so its depth is what gets it refused; it
  // must end in an ordinary error and not exhaust the stack. The expiry case puts the token inside
  // the rejected value, to catch a message that quotes it.
  const Case cases[] = {
      {R"({"token": "ya29.secret", "refresh_token": )", "does not hold valid JSON"},
      {R"({"token": "ya29.secret", "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}",
       "does not hold valid JSON"},
      {R"({"token": ["ya29.secret"]})", "\"token\" is not a text"},
      {R"({"token": "ya29.secret", "scopes": 3})", "\"scopes\" is neither a list nor a text"},
      {R"({"token": "ya29.secret", "scopes": [3]})", "\"scopes\" holds something other than text"},
      {R"({"token": "ya29.secret", "expiry": "soon ya29.secret"})", "\"expiry\" is not a valid time"},
      {"ya29.secret", "neither protected nor JSON"},
      {"", "neither protected nor JSON"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "token.json", c.content);
    try {
      read_token_file(dir / "token.json");
      // Reached only when no exception was thrown. The content is cut to 80 characters because one
      // case is over 400000 long.
      ADD_FAILURE() << "no error for " << c.content.substr(0, 80);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // Error messages can end up in logs or on screen, so no part of the token may appear in
      // them.
      EXPECT_EQ(std::string(e.what()).find("ya29"), std::string::npos) << e.what();
    }
  }
}

TEST(TokenFile, MissingFileIsAReadError) {
  TempDir dir;
  // A missing file raises the same exception type as a damaged one, so a caller can handle both in
  // one place.
  EXPECT_THROW(read_token_file(dir / "token.json"), std::runtime_error);
}

}  // namespace
}  // namespace kelo::account
