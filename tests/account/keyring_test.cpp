// The Secret Service keeps the token key. Runs in the test script's private D-Bus session, where an
// unlocked test keyring answers; without one these tests fail.
#include "platform/keyring.h"
#include "account/account.h"
#include "util/crypto.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::run_program;
using kelo::testing::TempDir;

std::string unique_item() {
  unsigned char raw[8];
  util::random_bytes(raw, sizeof raw);
  std::string out = "test-item-";
  for (unsigned char c : raw) out += "0123456789abcdef"[c & 15];
  return out;
}

// What secret-tool, a separate client of the same Secret Service, finds for `item`.
std::string secret_tool_lookup(const std::string& item) {
  std::string out;
  int status = run_program({"secret-tool", "lookup", platform::kKeyringAppAttribute,
                            platform::kKeyringAppValue, platform::kKeyringItemAttribute, item},
                           &out);
  return status == 0 ? out : "";
}

TEST(Keyring, NeedsTheTestSessionBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run inside dbus-run-session with an unlocked gnome-keyring (scripts/test does this)";
}

TEST(Keyring, StoresFindsReplacesAndRemovesASecret) {
  const std::string item = unique_item();
  EXPECT_EQ(platform::keyring_lookup(item), std::nullopt);
  platform::keyring_store(item, "Kelo Driftkeep test", "first secret");
  EXPECT_EQ(platform::keyring_lookup(item), "first secret");
  EXPECT_EQ(secret_tool_lookup(item), "first secret");
  platform::keyring_store(item, "Kelo Driftkeep test", "second secret");
  EXPECT_EQ(platform::keyring_lookup(item), "second secret");
  EXPECT_TRUE(platform::keyring_remove(item));
  EXPECT_EQ(platform::keyring_lookup(item), std::nullopt);
  EXPECT_FALSE(platform::keyring_remove(item));
}

TEST(Keyring, TokenKeyIsKeptInTheSecretServiceNotInAFile) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.token = "ya29.keyring-test";
  record.refresh_token = "1//keyring-test";
  record.expiry = time_point_cast<microseconds>(Clock::now()) + hours(1);

  ::testing::internal::CaptureStdout();
  write_token_file(path, record);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "");
  EXPECT_FALSE(std::filesystem::exists(key_file_for(path)));
  auto key = platform::keyring_lookup(keyring_item_for(path));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);  // 32 bytes in base64
  EXPECT_EQ(secret_tool_lookup(keyring_item_for(path)), *key);

  EXPECT_EQ(read_token_file(path), record);
  // The key is read from there: without it the file cannot be opened.
  ASSERT_TRUE(platform::keyring_remove(keyring_item_for(path)));
  EXPECT_THROW(read_token_file(path), std::runtime_error);
}

// A keyring that was slow once (as it may be just after logon) still holds the token's key: once it has
// gone unanswered, other calls leave it alone, but a read of a token whose key is kept nowhere else asks
// it again, and from its answer on the keyring is used as before.
TEST(Keyring, ATokenWhoseKeyIsInTheKeyringIsReadAfterTheKeyringWasSlowOnce) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.token = "ya29.slow-once";
  record.refresh_token = "1//slow-once";
  write_token_file(path, record);
  ASSERT_FALSE(std::filesystem::exists(key_file_for(path)));

  // No keyring answers within no time at all.
  EXPECT_THROW(platform::keyring_lookup(unique_item(), milliseconds(0)), platform::KeyringError);
  EXPECT_THROW(platform::keyring_lookup(keyring_item_for(path)), platform::KeyringError);

  EXPECT_EQ(read_token_file(path), record);
  EXPECT_TRUE(platform::keyring_lookup(keyring_item_for(path)));
  ASSERT_TRUE(platform::keyring_remove(keyring_item_for(path)));
}

// Disconnect leaves no key behind: not in the keyring, not in a key file. Revocation fails here (nothing
// listens), which changes nothing about that.
TEST(Keyring, DisconnectDeletesTheTokenKey) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.refresh_token = "1//keyring-disconnect";
  write_token_file(path, record);
  ASSERT_TRUE(platform::keyring_lookup(keyring_item_for(path)));
  kelo::testing::write_file(key_file_for(path), "a key file left from a time without keyring");

  const kelo::testing::RefusingPort closed;
  ::testing::internal::CaptureStdout();
  DisconnectOutcome outcome = disconnect(path, closed.url() + "/revoke", {});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.revocation, DisconnectOutcome::Revocation::not_confirmed);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(platform::keyring_lookup(keyring_item_for(path)), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(keyring_item_for(path)), "");
  EXPECT_FALSE(std::filesystem::exists(key_file_for(path)));
}

}  // namespace
}  // namespace kelo::account
