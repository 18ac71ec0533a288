// The protected token file: what is on disk, and damaged files as read errors.
#include "account/account.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;

// Fills the fields that the round trips compare, with made-up secrets long enough to search for in
// the file's raw bytes.
CredentialRecord sample_record() {
  CredentialRecord record;
  record.token = "ya29.access-sample-0123456789";
  record.refresh_token = "1//refresh-sample-0123456789";
  record.token_uri = "https://oauth2.googleapis.com/token";
  record.client_id = "123-abc.apps.googleusercontent.com";
  record.client_secret = "GOCSPX-secret-sample";
  record.scopes = SCOPES;
  // Cut to whole microseconds, so comparing a record with its read-back copy does not hinge on
  // finer clock digits.
  record.expiry = time_point_cast<microseconds>(Clock::now()) + hours(1);
  record.extra["universe_domain"] = "googleapis.com";
  return record;
}

// Returns the message of a failed read, or an empty string when the read succeeds. The callers
// search it for a non-empty text, so an unexpected success fails their check too. Exceptions not
// derived from std::runtime_error pass through and fail the test.
std::string read_error(const std::filesystem::path& path) {
  try {
    read_token_file(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ProtectedTokenFile, HoldsNoJsonAndNoSecretAndReadsBackTheSameRecord) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record = sample_record();
  write_token_file(path, record);

  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.compare(0, 4, "KDTF"), 0);
  // With exceptions turned off, the parser hands back a discarded value for text that is not JSON.
  EXPECT_TRUE(Json::parse(bytes, nullptr, false).is_discarded());
  // The last two entries, a token prefix and a field name, also catch a file that is only partly
  // encrypted.
  for (const std::string& secret : {record.token, record.refresh_token, record.client_secret,
                                    std::string("ya29"), std::string("refresh_token")})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(read_token_file(path), record);

  // A rewrite replaces the file (and keeps the same key).
  record.token = "ya29.second";
  write_token_file(path, record);
  EXPECT_EQ(read_token_file(path), record);
  // Two writes have happened by now; neither may leave a temporary file beside the token file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// GCM under one key is broken by a nonce used twice: every write draws a new one, also for the same record.
TEST(ProtectedTokenFile, EveryWriteHasANonceOfItsOwn) {
  TempDir dir;
  const auto path = dir / "token.json";
  const CredentialRecord record = sample_record();
  // Four marker bytes and one version byte come first, so the nonce fills bytes 5 to 16.
  constexpr std::size_t kHeader = 5, kNonce = 12;
  std::set<std::string> nonces, files;
  for (int i = 0; i < 8; ++i) {
    write_token_file(path, record);
    const std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), kHeader + kNonce);
    nonces.insert(bytes.substr(kHeader, kNonce));
    files.insert(bytes);
    EXPECT_EQ(read_token_file(path), record);
  }
  // A set drops duplicates, so eight entries after eight writes mean that no nonce came twice.
  EXPECT_EQ(nonces.size(), 8u);
  EXPECT_EQ(files.size(), 8u);
}

TEST(ProtectedTokenFile, DamagedFilesAreReadErrors) {
  TempDir dir;
  const auto good = dir / "token.json";
  write_token_file(good, sample_record());
  const std::string bytes = read_file(good);

  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  std::string flipped_body = bytes;
  // XOR always changes the byte, whatever it held; the middle of the file lies well past the 17
  // bytes of header and nonce.
  flipped_body[bytes.size() / 2] ^= 0x01;
  std::string flipped_tag = bytes;
  flipped_tag.back() ^= 0x80;
  std::string other_version = bytes;
  // The raw value 9, not the digit character; the expected message prints it as "version 9".
  other_version[4] = 9;
  std::string flipped_nonce = bytes;
  flipped_nonce[6] ^= 0x10;
  // Cutting 20 bytes leaves enough to get past the length check, so decryption must fail; 10 bytes
  // end inside the nonce and count as too short.
  const Case cases[] = {
      {"body byte", flipped_body, "cannot be decrypted"},
      {"tag byte", flipped_tag, "cannot be decrypted"},
      {"nonce byte", flipped_nonce, "cannot be decrypted"},
      {"truncated", bytes.substr(0, bytes.size() - 20), "cannot be decrypted"},
      {"header only", bytes.substr(0, 10), "damaged (too short)"},
      {"newer format", other_version, "unknown format (version 9)"},
  };
  for (const Case& c : cases) {
    // Damaged copies overwrite the original path because its key is available there; in another
    // folder the missing key would be reported instead.
    const auto path = dir / "token.json";
    write_file(path, c.content);
    std::string error = read_error(path);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
  }
}

TEST(ProtectedTokenFile, LostKeyIsAReadError) {
  TempDir first;
  TempDir second;
  write_token_file(first / "token.json", sample_record());
  // The same bytes in another application folder have no key there.
  write_file(second / "token.json", read_file(first / "token.json"));
  std::string error = read_error(second / "token.json");
  EXPECT_NE(error.find("key is not available"), std::string::npos) << error;
}

TEST(ProtectedTokenFile, UnwritableFolderIsAWriteError) {
  TempDir dir;
  // The parent folder is never created, so the write must throw instead of making it or failing
  // silently.
  EXPECT_THROW(write_token_file(dir / "missing-folder" / "token.json", sample_record()), std::runtime_error);
}

}  // namespace
}  // namespace kelo::account
