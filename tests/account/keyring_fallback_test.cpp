// With a session bus but no Secret Service on it (CTest runs this binary in a dbus-run-session of its
// own), the token key goes to a private key file, quickly, and one console line says so.
#include "account/account.h"
#include "platform/keyring.h"

#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using ::testing::HasSubstr;

TEST(KeyringFallback, NoSecretServiceOnTheBusFailsFast) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "this test runs on a bus of its own";
  auto start = steady_clock::now();
  EXPECT_THROW(platform::keyring_lookup("anything"), platform::KeyringError);
  EXPECT_LT(steady_clock::now() - start, seconds(3));
}

TEST(KeyringFallback, TokenKeyGoesToAPrivateKeyFileWithOneConsoleLine) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.token = "ya29.fallback-test";
  record.refresh_token = "1//fallback-test";
  record.expiry = time_point_cast<microseconds>(Clock::now()) + hours(1);

  ::testing::internal::CaptureStdout();
  auto start = steady_clock::now();
  write_token_file(path, record);
  auto took = steady_clock::now() - start;
  write_token_file(path, record);
  EXPECT_EQ(read_token_file(path), record);
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(console.rfind("[token] ", 0), 0u) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_THAT(console, HasSubstr(key_file_for(path).string()));

  ASSERT_TRUE(std::filesystem::exists(key_file_for(path)));
  struct stat st {};
  ASSERT_EQ(stat(key_file_for(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.find("ya29"), std::string::npos);

  // The key file is what opens it.
  std::filesystem::remove(key_file_for(path));
  EXPECT_THROW(read_token_file(path), std::runtime_error);
}

}  // namespace
}  // namespace kelo::account
