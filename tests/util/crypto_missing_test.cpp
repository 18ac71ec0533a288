// A program whose libcrypto cannot be loaded: every use says so plainly, and nothing crashes. This test's
// copy of the crypto code is built to look for a library that is not there.
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::util {
namespace {

template <typename F>
std::string error_of(F call) {
  try {
    call();
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "no error";
}

TEST(CryptoMissing, EveryCallSaysWhichLibraryCouldNotBeLoaded) {
  const std::string expected = "Could not load the cryptography library libkelo-no-crypto.so.3: ";
  unsigned char buffer[16] = {};
  const std::string key(kAesKeySize, 'k'), nonce(kGcmNonceSize, 'n');
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  for (const std::string& message : {
           error_of([] { Digest d(DigestKind::md5); }),
           error_of([] { digest_of(DigestKind::sha256, "abc"); }),
           error_of([&] { random_bytes(buffer, sizeof buffer); }),
           error_of([&] { aes_gcm_seal(k, n, "", "plain"); }),
           error_of([&] { aes_gcm_open(k, n, "", std::string(32, 'x')); }),
           error_of([&] { base64_encode(buffer, sizeof buffer); }),
           // Asked again, it is tried again, and says the same.
           error_of([] { Digest d(DigestKind::sha256); }),
       }) {
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    EXPECT_NE(message.find("libkelo-no-crypto.so.3: cannot open shared object file"), std::string::npos)
        << message;
  }
  // Wiping needs no library.
  std::string secret = "secret";
  wipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(6, '\0'));
}

}  // namespace
}  // namespace kelo::util
