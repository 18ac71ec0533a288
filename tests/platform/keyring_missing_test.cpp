// A machine whose libsecret cannot be loaded: every keyring call fails with a KeyringError that names the
// library (the token code then keeps its key in the key file), and nothing crashes. This test's copy of
// the keyring code is built to look for a library that is not there.
#include "platform/keyring.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::platform {
namespace {

template <typename F>
std::string error_of(F call) {
  try {
    call();
  } catch (const KeyringError& e) {
    return e.what();
  }
  return "no error";
}

TEST(KeyringMissing, EveryCallSaysWhichLibraryCouldNotBeLoaded) {
  const std::string expected = "Could not load the keyring library libkelo-no-secret.so.0: ";
  for (const std::string& message : {
           error_of([] { keyring_lookup("item"); }),
           error_of([] { keyring_store("item", "label", "secret"); }),
           error_of([] { keyring_remove("item"); }),
           error_of([] { keyring_lookup("item"); }),
       }) {
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kelo::platform
