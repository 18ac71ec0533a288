// With a session bus but no Secret Service on it (CTest runs this binary in a dbus-run-session of its
// own), the token key goes to a private key file without waiting for the time limit, and one console line
// says so; a Secret Service that never answers is given up at the time limit, once for the process.
#include "account/account.h"
#include "platform/keyring.h"

#include "test_support.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(KeyringFallback, NoSecretServiceOnTheBusFailsWithoutWaitingForTheLimit) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "this test runs on a bus of its own";
  // A limit longer than any test runs: only the bus's own answer can end this call.
  try {
    platform::keyring_lookup("anything", minutes(1));
    ADD_FAILURE() << "no error";
  } catch (const platform::KeyringError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("did not answer")));
  }
}

TEST(KeyringFallback, TokenKeyGoesToAPrivateKeyFileWithOneConsoleLine) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.token = "ya29.fallback-test";
  record.refresh_token = "1//fallback-test";
  record.expiry = time_point_cast<microseconds>(Clock::now()) + hours(1);

  ::testing::internal::CaptureStdout();
  write_token_file(path, record);
  write_token_file(path, record);
  EXPECT_EQ(read_token_file(path), record);
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(console.rfind("[token] ", 0), 0u) << console;
  // The reason is the bus's answer: the time limit was not waited out.
  EXPECT_THAT(console, Not(HasSubstr("did not answer"))) << console;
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

// A plain token file read by two threads at once (the account lookup and a run at start-up): each would
// rewrite it in the protected form with a new key, and the file must end up sealed with the key that the
// key file holds. Without a keyring both go to the key file at once, so the two meet every time.
TEST(KeyringFallback, APlainFileProtectedByTwoThreadsAtOnceStaysReadable) {
  CredentialRecord record;
  record.token = "ya29.two-readers";
  record.refresh_token = "1//two-readers";
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto path = dir / "token.json";
    kelo::testing::write_file(path, record_to_json(record).dump());
    std::barrier start(2);
    auto reader = [&] {
      start.arrive_and_wait();
      EXPECT_EQ(read_token_file(path), record);
    };
    std::thread first(reader), second(reader);
    first.join();
    second.join();
    ASSERT_EQ(read_file(path).rfind("KDTF", 0), 0u) << "not rewritten in the protected form";
    EXPECT_NO_THROW(EXPECT_EQ(read_token_file(path), record));
  }
}

// Swallows every call that comes in, like a keyring stuck behind a prompt nobody answers, and counts them.
std::atomic<int> calls_swallowed{0};

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    ++calls_swallowed;
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// A Secret Service on the test's bus that never answers.
class SilentSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "this test runs on a bus of its own";
    GError* error = nullptr;
    silent = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(silent) << error->message;
    g_dbus_connection_add_filter(silent, &drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    ASSERT_EQ(owner, 1u);  // the primary owner of the name
  }
  void TearDown() override {
    if (silent) g_object_unref(silent);
  }
  GDBusConnection* silent = nullptr;
};

TEST_F(SilentSecretService, IsGivenUpAtTheTimeLimitAndNotAskedAgain) {
  auto start = steady_clock::now();
  try {
    platform::keyring_lookup("anything", milliseconds(400));
    ADD_FAILURE() << "no error";
  } catch (const platform::KeyringError& e) {
    EXPECT_THAT(e.what(), HasSubstr("did not answer within 0.4 s"));
  }
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(390));
  // The limit, the half second a cancelled call is given to come back, and slack for a busy machine:
  // it is given up, not waited for.
  EXPECT_LT(took, milliseconds(400 + 500) + seconds(10));
  EXPECT_GT(calls_swallowed.load(), 0);

  // From now on every call fails with that reason, and none reaches the keyring.
  const int asked = calls_swallowed.load();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    try {
      if (i == 0)
        platform::keyring_store("anything", "label", "secret", minutes(1));
      else if (i == 1)
        platform::keyring_lookup("anything", minutes(1));
      else
        platform::keyring_remove("anything", minutes(1));
      ADD_FAILURE() << "no error";
    } catch (const platform::KeyringError& e) {
      EXPECT_THAT(e.what(), HasSubstr("did not answer within 0.4 s; it is not asked again"));
    }
  }
  EXPECT_EQ(calls_swallowed.load(), asked);
}

// Behind a silent keyring the token is written once with the key file after one wait; reading it back and
// writing it again go to the key file straight away, and the console says so once.
TEST_F(SilentSecretService, TheTokenKeyGoesToTheKeyFileAfterOneWait) {
  TempDir dir;
  const auto path = dir / "token.json";
  CredentialRecord record;
  record.token = "ya29.silent-test";
  record.refresh_token = "1//silent-test";
  record.expiry = time_point_cast<microseconds>(Clock::now()) + hours(1);

  ::testing::internal::CaptureStdout();
  write_token_file(path, record);
  const int asked = calls_swallowed.load();
  EXPECT_EQ(read_token_file(path), record);
  write_token_file(path, record);
  EXPECT_EQ(read_token_file(path), record);
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(calls_swallowed.load(), asked);
  EXPECT_TRUE(std::filesystem::exists(key_file_for(path)));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_THAT(console, HasSubstr("did not answer within 5 s")) << console;
  EXPECT_THAT(console, HasSubstr(key_file_for(path).string())) << console;
}

}  // namespace
}  // namespace kelo::account
